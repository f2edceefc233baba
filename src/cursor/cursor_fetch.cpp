// Fetching rows: fetchone, fetchmany, fetchall and iteration, for unnamed cursors (rows of the
// result the cursor holds) and named cursors (a FETCH first, then its rows). Values are converted
// straight from the result's buffers with the typecaster chosen once per column.
#include <Python.h>

#include <string>

#include "core/globals.h"
#include "core/pyref.h"
#include "cursor/cursor_int.h"
#include "engine/outcome.h"
#include "typecast/typecast.h"

void curs_prefetch(cursorObject* curs) noexcept {
  if (!curs->vxres) curs_reset_result_state(curs);
}

namespace {

// Marks the cursor as building a row for as long as it lives: the Python code run meanwhile (row
// factory, typecasters, tzinfo factory) cannot close the cursor or run a statement on it, which
// would free the result being read, also in the middle of one value (an array's elements).
class BuildingRow {
 public:
  explicit BuildingRow(cursorObject* curs) noexcept : curs_(curs) { curs_->building_row = 1; }
  ~BuildingRow() { curs_->building_row = 0; }
  BuildingRow(const BuildingRow&) = delete;
  BuildingRow& operator=(const BuildingRow&) = delete;

 private:
  cursorObject* curs_;
};

// Builds one row of the cursor's result, its values converted in `ctx`; the caller marks the cursor
// as building a row meanwhile.
PyObject* build_row(cursorObject* curs, int row, const CastContext& ctx) {
  const ResultView res(curs->vxres.get());
  PyRef casters = PyRef::borrow(curs->column_casters);
  int n = res.columns();
  // Held here: the row factory may replace its own attribute.
  PyRef factory = PyRef::borrow(curs->row_factory);
  bool plain = !factory || factory.get() == Py_None;
  PyRef out = PyRef::steal(plain ? PyTuple_New(n) : PyObject_CallFunctionObjArgs(factory.get(), curs, nullptr));
  if (!out) return nullptr;
  bool acyclic = plain;  // no value so far can be part of a reference cycle
  for (int j = 0; j < n; ++j) {
    int len;
    const char* text = res.cell(row, j, &len);
    PyRef value = PyRef::steal(typecast_cast(PyTuple_GET_ITEM(casters.get(), j), text, len, &ctx));
    if (!value) return nullptr;
    if (plain) {
      acyclic = acyclic && typecast_never_cyclic(value.get());
      PyTuple_SET_ITEM(out.get(), j, value.release());
    } else if (PySequence_SetItem(out.get(), j, value.get()) < 0) {
      return nullptr;
    }
  }
  // A tuple of such values can never be part of a reference cycle: untracking it now spares the
  // collector's passes over it that a million-row fetch would trigger.
  if (acyclic) PyObject_GC_UnTrack(out.get());
  return out.release();
}

// Builds the row at rownumber and moves past it (also when the build fails); frees the result of
// the connection's asynchronous cursor after its last row.
PyObject* next_row(cursorObject* curs, const CastContext& ctx) {
  PyObject* row;
  {
    BuildingRow building(curs);
    row = build_row(curs, curs->rownumber, ctx);
  }
  curs->rownumber++;
  if (curs->rownumber >= curs->rowcount && curs->connection->async_owner &&
      PyWeakref_GetObject(curs->connection->async_owner) == reinterpret_cast<PyObject*>(curs))
    curs->vxres.reset();
  return row;
}

// The checks of a fetch; then the result state is cleared when the cursor holds no result, and an
// unnamed cursor without rows refuses.
int check_fetch(cursorObject* curs, const char* method) {
  if (curs_require(curs, curs_read_needs(curs), method) < 0) return -1;
  curs_prefetch(curs);
  if (!curs->name && curs->no_rows) {
    PyErr_SetString(ProgrammingError, "no results to fetch");
    return -1;
  }
  return 0;
}

// Sends "FETCH FORWARD <count> FROM <name>" for a named cursor; the cursor then holds the FETCH
// result.
int named_fetch(cursorObject* curs, const std::string& count) {
  if (curs_send_command(curs, "FETCH FORWARD " + count + " FROM " + curs->quoted_name, curs->withhold) < 0) return -1;
  curs_prefetch(curs);
  return 0;
}

}  // namespace

PyObject* curs_build_rows(cursorObject* curs, Py_ssize_t count) noexcept {
  PyRef list = PyRef::steal(PyList_New(count));
  if (!list) return nullptr;
  // No Python code can reach the list before it is returned: the collections that the row
  // allocations trigger need not walk it until then (the rows that can hold others are tracked).
  PyObject_GC_UnTrack(list.get());
  const CastContext ctx = curs_cast_context(curs);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* row = next_row(curs, ctx);
    if (!row) return nullptr;
    PyList_SET_ITEM(list.get(), i, row);
  }
  PyObject_GC_Track(list.get());
  return list.release();
}

PyObject* curs_fetchone(PyObject* self, PyObject*) noexcept {
  cursorObject* curs = as_curs(self);
  if (check_fetch(curs, "fetchone") < 0) return nullptr;
  if (curs->name && named_fetch(curs, "1") < 0) return nullptr;
  if (curs->rownumber >= curs->rowcount && curs_stream_refill(curs) < 0) return nullptr;
  if (curs->rownumber >= curs->rowcount) Py_RETURN_NONE;
  return next_row(curs, curs_cast_context(curs));
}

PyObject* curs_fetchmany(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"size", nullptr};
  PyObject* size_arg = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", const_cast<char**>(kwlist), &size_arg)) return nullptr;
  cursorObject* curs = as_curs(self);
  long size = curs->arraysize;
  if (size_arg != Py_None) {
    size = PyLong_AsLong(size_arg);
    if (size == -1 && PyErr_Occurred()) return nullptr;
  }
  if (check_fetch(curs, "fetchmany") < 0) return nullptr;
  if (curs->streamed) return curs_stream_fetch(curs, size);
  // A negative size means all remaining rows, as on an unnamed cursor (FETCH FORWARD -n would
  // move backwards).
  if (curs->name && named_fetch(curs, size < 0 ? std::string("ALL") : std::to_string(size)) < 0) return nullptr;
  long remaining = static_cast<long>(curs->rowcount) - curs->rownumber;
  if (size < 0 || size > remaining) size = remaining;
  if (size <= 0 || remaining < 0) return PyList_New(0);
  return curs_build_rows(curs, size);
}

PyObject* curs_fetchall(PyObject* self, PyObject*) noexcept {
  cursorObject* curs = as_curs(self);
  if (check_fetch(curs, "fetchall") < 0) return nullptr;
  if (curs->streamed) return curs_stream_fetch(curs, -1);
  if (curs->name && named_fetch(curs, "ALL") < 0) return nullptr;
  long n = static_cast<long>(curs->rowcount) - curs->rownumber;
  if (n < 1) return PyList_New(0);
  return curs_build_rows(curs, n);
}

PyObject* curs_next(PyObject* self) noexcept {
  cursorObject* curs = as_curs(self);
  if (!curs->name) {
    PyObject* row = curs_fetchone(self, nullptr);
    if (row == Py_None) {
      Py_DECREF(row);
      return nullptr;  // StopIteration without an exception set
    }
    return row;
  }
  if (check_fetch(curs, "next") < 0) return nullptr;
  if (curs->rownumber >= curs->rowcount) {
    std::string fetch = "FETCH FORWARD " + std::to_string(curs->itersize) + " FROM " + curs->quoted_name;
    if (curs_send_command(curs, fetch, curs->withhold) < 0) return nullptr;
    curs_prefetch(curs);
  }
  if (curs->rownumber < curs->rowcount) return next_row(curs, curs_cast_context(curs));
  return nullptr;
}
