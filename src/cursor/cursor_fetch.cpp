// Fetching rows: fetchone, fetchmany, fetchall and iteration, for unnamed cursors (rows of the
// result the cursor holds) and named cursors (a FETCH first, then its rows). Values are converted
// straight from the result's buffers with the typecaster chosen once per column.
#include <Python.h>

#include <algorithm>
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

// Pauses the collector for as long as it lives, when it runs and `pause` asks: the objects made
// meanwhile trigger no passes. Python typecasters and row factories run with the collector as the
// program left it (lift() before them, resume() after; a tzinfo factory, called from within a
// built-in conversion, runs paused), and a collector the program stops meanwhile stays stopped:
// only the pause made here is undone, on every exit.
class CollectorPause {
 public:
  explicit CollectorPause(bool pause) noexcept : paused_(pause && PyGC_Disable()) {}
  ~CollectorPause() { lift(); }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
  void lift() noexcept {
    if (paused_) PyGC_Enable();
  }
  void resume() noexcept {
    if (paused_) paused_ = PyGC_Disable();
  }

 private:
  bool paused_;
};

// A new tuple of n items that the collector does not track, for the caller to fill (or to null the
// items left before freeing it): a row is tracked only once one of its values is found to be a
// container that could reach back to it. A batch of many rows makes its tuples as the tuple type
// makes its own when no freed tuple is at hand, without the tracking that would be undone at once;
// a few rows take the tuples the interpreter keeps for reuse, which (unlike new ones) do not bring
// the collector's next pass nearer, statement after statement.
// The freed tuples of a size that the interpreter keeps for reuse, at most.
constexpr Py_ssize_t reused_tuples = 2000;

PyObject* untracked_tuple(int n, bool many) {
#if PY_VERSION_HEX < 0x030E0000
  if (many) return reinterpret_cast<PyObject*>(PyObject_GC_NewVar(PyTupleObject, &PyTuple_Type, n));
#else
  // Later tuples cache their hash in a field of their own, which only the tuple type initializes.
  (void)many;
#endif
  PyObject* row = PyTuple_New(n);
  if (row) PyObject_GC_UnTrack(row);
  return row;
}

// The fetch plan of a batch of rows: each column's typecaster readied once, and the cells of a block
// of the batch's rows, read together. Made from the cursor's column typecasters, which no code run
// while rows are built can replace (BuildingRow), nor free the result the cells point into; a
// result taken in place of the cursor's gets a plan of its own.
class FetchPlan {
 public:
  FetchPlan(cursorObject* curs, Py_ssize_t rows) noexcept : columns_(ResultView(curs->vxres).columns()) {
    size_t n = static_cast<size_t>(columns_);
    if (columns_ > inline_casts) {
      casts_ = heap_casts_ = static_cast<ReadyCast*>(PyMem_Malloc(n * sizeof(ReadyCast)));
      if (!casts_) {
        PyErr_NoMemory();
        return;
      }
    }
    if (columns_ > inline_cells) {
      cells_ = heap_cells_ = static_cast<ZRTCell*>(PyMem_Malloc(n * sizeof(ZRTCell)));
      if (!cells_) {
        PyErr_NoMemory();
        return;
      }
    }
    Py_ssize_t fit = columns_ > 0 ? std::max(inline_cells / columns_, 1) : inline_cells;
    block_rows_ = static_cast<int>(std::min(fit, std::max<Py_ssize_t>(rows, 1)));
    for (int j = 0; j < columns_; ++j) casts_[j] = typecast_ready(PyTuple_GET_ITEM(curs->column_casters, j));
    ready_ = true;
  }
  ~FetchPlan() {
    PyMem_Free(heap_casts_);
    PyMem_Free(heap_cells_);
  }
  FetchPlan(const FetchPlan&) = delete;
  FetchPlan& operator=(const FetchPlan&) = delete;

  // False with an exception when the plan could not be made.
  bool ready() const noexcept { return ready_; }
  int columns() const noexcept { return columns_; }
  const ReadyCast& cast(int column) const noexcept { return casts_[column]; }

  // Reads the cells of up to `count` rows of the cursor's result from `row` on (no more than a
  // block), which cells() then gives, row by row: the number of rows read, or -1 with an exception
  // for a row outside the result.
  int read_block(cursorObject* curs, int row, Py_ssize_t count) noexcept {
    int rows =
        ResultView(curs->vxres).row_cells(row, static_cast<int>(std::min<Py_ssize_t>(block_rows_, count)), cells_);
    if (rows < 1) PyErr_SetString(InterfaceError, "the row is outside the result");
    return rows < 1 ? -1 : rows;
  }
  const ZRTCell* cells() const noexcept { return cells_; }

  // The value of a cell of `column`, converted in `ctx`; Python conversions run with the collector
  // as the program left it.
  PyObject* value(int column, const ZRTCell& cell, const CastContext& ctx, CollectorPause& pause) const noexcept {
    const ReadyCast& cast = casts_[column];
    if (cast.direct) return typecast_apply(cast, cell.value, cell.length, &ctx);
    return python_value(cast, cell, ctx, pause);
  }

 private:
  static PyObject* python_value(const ReadyCast& cast, const ZRTCell& cell, const CastContext& ctx,
                                CollectorPause& pause) noexcept {
    pause.lift();
    PyObject* value = typecast_cast(cast.caster, cell.value, cell.length, &ctx);
    pause.resume();
    return value;
  }

  static constexpr int inline_casts = 16;
  static constexpr int inline_cells = 256;
  int columns_;
  bool ready_ = false;
  int block_rows_ = 1;  // rows read together
  ReadyCast inline_casts_[inline_casts];
  ZRTCell inline_cells_[inline_cells];
  ReadyCast* heap_casts_ = nullptr;
  ZRTCell* heap_cells_ = nullptr;
  ReadyCast* casts_ = inline_casts_;
  ZRTCell* cells_ = inline_cells_;
};

// The cursor's rows are tuples: it has no row factory.
bool plain_rows(const cursorObject* curs) { return !curs->row_factory || curs->row_factory == Py_None; }

// Builds a tuple of the values of one row's cells with `plan`, converted in `ctx`.
PyObject* build_tuple(FetchPlan& plan, const ZRTCell* cells, const CastContext& ctx, CollectorPause& pause, bool many) {
  const int n = plan.columns();
  PyObject* row = untracked_tuple(n, many);
  if (!row) return nullptr;
  PyObject** items = &PyTuple_GET_ITEM(row, 0);
  bool acyclic = true;  // no value so far can be part of a reference cycle
  for (int j = 0; j < n; ++j) {
    PyObject* value = plan.value(j, cells[j], ctx, pause);
    if (!value) {
      std::fill(items + j, items + n, nullptr);
      Py_DECREF(row);
      return nullptr;
    }
    items[j] = value;
    acyclic = acyclic && (plan.cast(j).acyclic || typecast_never_cyclic(value));
  }
  // A tuple of values that can never be part of a reference cycle stays untracked: the collector
  // is spared the passes over it that a million-row fetch would trigger.
  if (!acyclic) PyObject_GC_Track(row);
  return row;
}

// Builds a row of the cursor's row factory from one row's cells with `plan`, its values converted in
// `ctx`.
PyObject* build_factory_row(cursorObject* curs, FetchPlan& plan, const ZRTCell* cells, const CastContext& ctx,
                            CollectorPause& pause) {
  // Held here: the row factory may replace its own attribute.
  PyRef factory = PyRef::borrow(curs->row_factory);
  pause.lift();
  PyRef out = PyRef::steal(PyObject_CallFunctionObjArgs(factory.get(), curs, nullptr));
  pause.resume();
  if (!out) return nullptr;
  for (int j = 0; j < plan.columns(); ++j) {
    PyRef value = PyRef::steal(plan.value(j, cells[j], ctx, pause));
    if (!value) return nullptr;
    pause.lift();
    int stored = PySequence_SetItem(out.get(), j, value.get());
    pause.resume();
    if (stored < 0) return nullptr;
  }
  return out.release();
}

// Frees the result of the connection's asynchronous cursor once its last row is read.
void release_read_result(cursorObject* curs) {
  if (curs->rownumber >= curs->rowcount && curs->connection->async_owner &&
      PyWeakref_GetObject(curs->connection->async_owner) == reinterpret_cast<PyObject*>(curs))
    curs->vxres.reset();
}

// Builds `count` rows from rownumber on, into out[0..count) (new references): tuples, or what the
// row factory makes. Moves past each row, also one whose build fails; 0, or -1 with the rows built
// so far in `out`.
int build_batch(cursorObject* curs, Py_ssize_t count, PyObject** out) {
  const CastContext ctx = curs_cast_context(curs);
  int status = 0;
  {
    BuildingRow building(curs);
    FetchPlan plan(curs, count);
    if (!plan.ready()) return -1;
    // A batch of plain rows makes many objects and runs no Python code of the program but its
    // typecasters: the collector waits for the whole batch.
    CollectorPause pause(count > 1 && plain_rows(curs));
    for (Py_ssize_t i = 0; i < count && status == 0;) {
      int rows = plan.read_block(curs, curs->rownumber, count - i);
      if (rows < 0) {
        status = -1;
        break;
      }
      const ZRTCell* cells = plan.cells();
      for (int r = 0; r < rows; ++r, ++i, cells += plan.columns()) {
        // Read at each row: a typecaster may set the row factory.
        out[i] = plain_rows(curs) ? build_tuple(plan, cells, ctx, pause, count > reused_tuples)
                                  : build_factory_row(curs, plan, cells, ctx, pause);
        curs->rownumber++;
        if (!out[i]) {
          status = -1;
          break;
        }
      }
    }
  }
  release_read_result(curs);
  return status;
}

// Builds the row at rownumber and moves past it (also when the build fails).
PyObject* next_row(cursorObject* curs) {
  PyObject* row = nullptr;
  build_batch(curs, 1, &row);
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
  // Its items start null: a list left part-filled by a failed batch frees what it holds.
  PyRef list = PyRef::steal(PyList_New(count));
  if (!list) return nullptr;
  // No Python code can reach the list before it is returned: the collections that the row
  // allocations trigger need not walk it until then (the rows that can hold others are tracked).
  PyObject_GC_UnTrack(list.get());
  PyObject** items = PySequence_Fast_ITEMS(list.get());
  if (build_batch(curs, count, items) < 0) return nullptr;
  PyObject_GC_Track(list.get());
  return list.release();
}

PyObject* curs_fetchone(PyObject* self, PyObject*) noexcept {
  cursorObject* curs = as_curs(self);
  if (check_fetch(curs, "fetchone") < 0) return nullptr;
  if (curs->name && named_fetch(curs, "1") < 0) return nullptr;
  if (curs->rownumber >= curs->rowcount && curs_stream_refill(curs) < 0) return nullptr;
  if (curs->rownumber >= curs->rowcount) Py_RETURN_NONE;
  return next_row(curs);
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
  if (curs->rownumber < curs->rowcount) return next_row(curs);
  return nullptr;
}
