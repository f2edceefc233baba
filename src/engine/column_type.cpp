// The Column type: one item of a cursor's description, a 7-item sequence whose items are also
// named attributes, plus the table OID and column number of the result column; and the Column of
// one column of a result.
#include <Python.h>
#include <structmember.h>

#include "core/pyref.h"
#include "core/pytype.h"
#include "core/records.h"
#include "core/text.h"
#include "engine/engine.h"

namespace {

// Count of items seen through len(), indexing and the tuple view; table_oid and table_column sit
// past it and are reached only as attributes.
constexpr Py_ssize_t sequence_length = 7;

// init and setstate index the result as nine fields in kwlist order, so fields[0] is name and
// fields[8] is table_column.
PyObject** column_fields(columnObject* c) { return &c->name; }

// Every argument is optional and may be given by position or keyword; an omitted one leaves its
// field as it was, which after PyType_GenericNew is NULL and reads back as None.
int column_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"name",  "type_code", "display_size", "internal_size", "precision",
                                 "scale", "null_ok",   "table_oid",    "table_column",  nullptr};
  PyObject* values[9] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOOOO", const_cast<char**>(kwlist), &values[0], &values[1],
                                   &values[2], &values[3], &values[4], &values[5], &values[6], &values[7], &values[8]))
    return -1;
  PyObject** fields = column_fields(reinterpret_cast<columnObject*>(self));
  // values[i] pairs with fields[i] because the kwlist order matches the field order that
  // column_fields exposes.
  for (int i = 0; i < 9; ++i) {
    if (!values[i]) continue;
    Py_INCREF(values[i]);
    // The new reference is taken before Py_XSETREF drops the old one, so a field set again to the
    // same object is never freed in between.
    Py_XSETREF(fields[i], values[i]);
  }
  return 0;
}

// The object fields a Column owns (any object may be stored in them, so the type is tracked by
// the garbage collector): its traverse and clear are made from this one list.
constexpr Py_ssize_t column_owned[] = {
    TV_OWNED(columnObject, name),          TV_OWNED(columnObject, type_code), TV_OWNED(columnObject, display_size),
    TV_OWNED(columnObject, internal_size), TV_OWNED(columnObject, precision), TV_OWNED(columnObject, scale),
    TV_OWNED(columnObject, null_ok),       TV_OWNED(columnObject, table_oid), TV_OWNED(columnObject, table_column),
};
// Compilation stops if one offset appears twice, since traverse and clear are both built from this
// list.
static_assert(tv_distinct_fields(column_owned), "a field listed twice");

int column_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  return tv_traverse_fields(self, column_owned, visit, arg);
}

int column_clear(PyObject* self) noexcept {
  tv_clear_fields(self, column_owned);
  return 0;
}

void column_dealloc(PyObject* self) noexcept {
  // Untracking comes before the fields are cleared, so the collector never visits an object that
  // is half torn down.
  PyObject_GC_UnTrack(self);
  column_clear(self);
  // tp_free is taken from the object's own type, so instances of subclasses (the type has
  // Py_TPFLAGS_BASETYPE) are freed by their type.
  Py_TYPE(self)->tp_free(self);
}

PyObject* column_repr(PyObject* self) noexcept {
  auto* c = reinterpret_cast<columnObject*>(self);
  // Fields that were never set are still NULL, so they are printed as None rather than passed to
  // %R.
  return PyUnicode_FromFormat("Column(name=%R, type_code=%R)", c->name ? c->name : Py_None,
                              c->type_code ? c->type_code : Py_None);
}

Py_ssize_t column_len(PyObject*) noexcept { return sequence_length; }

PyObject* column_getitem(PyObject* self, Py_ssize_t i) noexcept {
  // Negative indexes count from the end, so -1 becomes 6 (null_ok); -8 stays negative and raises
  // IndexError.
  if (i < 0) i += sequence_length;
  if (i < 0 || i >= sequence_length) {
    PyErr_SetString(PyExc_IndexError, "index out of range");
    return nullptr;
  }
  PyObject* value = column_fields(reinterpret_cast<columnObject*>(self))[i];
  // A field that was never set reads as None, keeping the seven-item view complete.
  if (!value) value = Py_None;
  Py_INCREF(value);
  return value;
}

PyObject* column_as_tuple(PyObject* self) noexcept {
  PyObject* t = PyTuple_New(sequence_length);
  if (!t) return nullptr;
  // Indexes 0 to 6 are always in range, so column_getitem never returns NULL here and every tuple
  // slot is filled.
  for (Py_ssize_t i = 0; i < sequence_length; ++i) PyTuple_SET_ITEM(t, i, column_getitem(self, i));
  return t;
}

// Delegating to the tuple gives tuple behaviour for any key: c[1:3] returns (type_code,
// display_size), c[-1] returns null_ok, and a non-integer key raises as a tuple would.
PyObject* column_subscript(PyObject* self, PyObject* key) noexcept {
  PyRef t = PyRef::steal(column_as_tuple(self));
  return t ? PyObject_GetItem(t.get(), key) : nullptr;
}

// A Column compares like its seven-item tuple, so it equals a plain tuple with the same items;
// table_oid and table_column take no part in the comparison.
PyObject* column_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  PyRef t = PyRef::steal(column_as_tuple(self));
  return t ? PyObject_RichCompare(t.get(), other, op) : nullptr;
}

// Only the seven sequence items are returned, so table_oid and table_column are not in this state.
PyObject* column_getstate(PyObject* self, PyObject*) noexcept { return column_as_tuple(self); }

PyObject* column_setstate(PyObject* self, PyObject* state) noexcept {
  // None is accepted as state and changes nothing.
  if (state == Py_None) Py_RETURN_NONE;
  if (!PyTuple_Check(state)) {
    PyErr_SetString(PyExc_TypeError, "state is not a tuple");
    return nullptr;
  }
  Py_ssize_t n = PyTuple_GET_SIZE(state);
  // Items past the ninth are ignored, and a shorter tuple leaves the later fields untouched: a
  // seven-item state sets name through null_ok only.
  if (n > 9) n = 9;
  PyObject** fields = column_fields(reinterpret_cast<columnObject*>(self));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyTuple_GET_ITEM(state, i);
    Py_INCREF(v);
    Py_XSETREF(fields[i], v);
  }
  Py_RETURN_NONE;
}

PySequenceMethods column_sequence = {column_len, nullptr, nullptr, column_getitem, nullptr,
                                     nullptr,    nullptr, nullptr, nullptr,        nullptr};
PyMappingMethods column_mapping = {column_len, column_subscript, nullptr};

PyMethodDef column_methods[] = {
    {"__getstate__", column_getstate, METH_NOARGS, nullptr},
    {"__setstate__", column_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#define COLUMN_MEMBER(name, doc) TV_MEMBER(columnObject, #name, T_OBJECT, name, READONLY, doc)

PyMemberDef column_members[] = {
    COLUMN_MEMBER(name, "The name of the column returned."),
    COLUMN_MEMBER(type_code,
                  "The Quillora OID of the column.\n\nYou can use the vx_type system table to get more informations "
                  "about the\ntype. This is the value used by torvane to decide what Python type use\nto represent "
                  "the value"),
    COLUMN_MEMBER(display_size,
                  "The actual length of the column in bytes.\n\nObtaining this value is computationally intensive, "
                  "so it is always None"),
    COLUMN_MEMBER(internal_size,
                  "The size in bytes of the column associated to this column on the server.\n\nSet to a negative "
                  "value for variable-size types."),
    COLUMN_MEMBER(precision, "Total number of significant digits in columns of type NUMERIC.\n\nNone for other types."),
    COLUMN_MEMBER(scale,
                  "Count of decimal digits in the fractional part in columns of type NUMERIC.\n\nNone for other "
                  "types."),
    COLUMN_MEMBER(null_ok, "Always none."),
    COLUMN_MEMBER(table_oid, "The OID of the table from which the column was fetched.\n\nNone if not available"),
    COLUMN_MEMBER(table_column,
                  "The number (within its table) of the column making up the result\n\nNone if not available. Note "
                  "that Quillora column numbers start at 1"),
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot column_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(column_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(column_repr)},
    {Py_tp_doc,
     const_cast<char*>(
         "Description of a column returned by a query.\n\nThe DBAPI demands this object to be a 7-items sequence. "
         "This object\nrespects this interface, but adds names for the exposed attributes\nand adds attribute not "
         "requested by the DBAPI.")},
    {Py_tp_traverse, reinterpret_cast<void*>(column_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(column_clear)},
    {Py_tp_richcompare, reinterpret_cast<void*>(column_richcompare)},
    {Py_tp_methods, column_methods},
    {Py_tp_members, column_members},
    {Py_tp_init, reinterpret_cast<void*>(column_init)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {0, nullptr},
};

const TypeSpec column_spec = {"torvane2.extensions.Column",
                              sizeof(columnObject),
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                              column_slots,
                              0,
                              &column_sequence,
                              &column_mapping};

}  // namespace

// Filled in by engine_setup_types; column_from_fields instantiates this type, so setup has to run
// first.
PyTypeObject columnType;

int engine_setup_types(PyObject* module) noexcept { return tv_type_add(module, "Column", &columnType, column_spec); }

// Collects the five attributes of result column i that column_from_fields turns into a Column.
ColumnFields column_fields(ResultView res, int i) noexcept {
  return ColumnFields{res.column_type(i), res.column_size(i), res.column_modifier(i), res.column_table(i),
                      res.column_table_column(i)};
}

// Returns a new Column, or NULL with an exception set; on every early return the PyRef releases
// the partly built object.
PyObject* column_from_fields(PyObject* name, const ColumnFields& fields) noexcept {
  const unsigned int oid = fields.type;
  const int size = fields.size;
  int m = fields.modifier;
  const unsigned int table = fields.table;
  const int tcol = fields.table_column;
  // Calling the type with no arguments runs column_init with nothing to copy, so every field
  // starts NULL and the assignments below fill only what applies.
  PyRef column = PyRef::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&columnType)));
  if (!column) return nullptr;
  auto* c = reinterpret_cast<columnObject*>(column.get());
  if (!(c->type_code = PyLong_FromUnsignedLong(oid))) return nullptr;
  Py_INCREF(name);
  Py_XSETREF(c->name, name);
  // A positive modifier is reduced by 4 before use; zero or a negative one such as -1 is left
  // unchanged.
  if (m > 0) m -= 4;
  long internal = size;
  // For size -1 the internal size comes from the modifier instead. With oid 1700 and modifier
  // 655366: m becomes 655362, and 655362 >> 16 gives 10; for any other oid the adjusted modifier
  // is used whole.
  if (size == -1) internal = oid == 1700 ? (m >> 16) : m;
  Py_XSETREF(c->internal_size, PyLong_FromLong(internal));
  if (!c->internal_size) return nullptr;
  // For oid 1700 the adjusted modifier holds precision in its upper 16 bits and scale in its lower
  // 16: 655362 gives precision 10 and scale 2. For any other type both fields stay None.
  if (oid == 1700) {
    Py_XSETREF(c->precision, PyLong_FromLong((m >> 16) & 0xFFFF));
    Py_XSETREF(c->scale, PyLong_FromLong(m & 0xFFFF));
    if (!c->precision || !c->scale) return nullptr;
  }
  // A table OID of 0 and a column number of 0 or less leave table_oid and table_column as None.
  if (table != 0) {
    Py_XSETREF(c->table_oid, PyLong_FromUnsignedLong(table));
    if (!c->table_oid) return nullptr;
  }
  if (tcol > 0) {
    Py_XSETREF(c->table_column, PyLong_FromLong(tcol));
    if (!c->table_column) return nullptr;
  }
  return column.release();
}
