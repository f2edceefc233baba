// The Diagnostics type: the read-only view of the fields of the failed result an Error owns, one
// attribute per field of the server's error report. A Diagnostics object keeps its Error alive.
#include <Python.h>

#include <cstdint>

#include "core/errors.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/pytype.h"
#include "core/text.h"
#include "engine/engine.h"

namespace {

// Instance layout: the standard object header and one owned reference to the Error whose failed
// result the attributes read.
struct diagnosticsObject {
  PyObject_HEAD
  errorObject* err;  // the error described (owned)
};

// Accepts exactly one positional argument, which must be an Error or a subclass of it, and rejects
// any keyword argument. Returns a new Diagnostics that holds its own reference to that Error.
PyObject* diagnostics_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0)
    return tv_raise(PyExc_TypeError, "Diagnostics() takes no keyword arguments");
  PyObject* err;
  if (!PyArg_ParseTuple(args, "O", &err)) return nullptr;
  if (!PyObject_TypeCheck(err, &errorType)) return tv_raise(PyExc_TypeError, "The argument must be a torvane2.Error");
  auto* self = reinterpret_cast<diagnosticsObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  // The reference is taken only after allocation succeeds, so a failed tp_alloc leaves the Error's
  // count untouched. The reference taken here is the one that clear releases.
  Py_INCREF(err);
  self->err = reinterpret_cast<errorObject*>(err);
  return reinterpret_cast<PyObject*>(self);
}

// Offsets of the owned fields, shared by traverse and clear so both always cover the same members.
// The static_assert rejects, at compile time, a field that is listed twice.
constexpr Py_ssize_t diagnostics_owned[] = {TV_OWNED(diagnosticsObject, err)};
static_assert(tv_distinct_fields(diagnostics_owned), "a field listed twice");

// Reports err to the garbage collector, so a reference cycle that passes through the Error can be
// found and collected.
int diagnostics_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  return tv_traverse_fields(self, diagnostics_owned, visit, arg);
}

// Drops the owned references; the getter checks err for null and answers None in that case.
int diagnostics_clear(PyObject* self) noexcept {
  tv_clear_fields(self, diagnostics_owned);
  return 0;
}

// Untracks the object before clearing it, so the collector never visits an object that is partly
// torn down.
void diagnostics_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  diagnostics_clear(self);
  Py_TYPE(self)->tp_free(self);
}

// Getter of one field; the closure is the field's one-character code.
PyObject* diagnostics_get_field(PyObject* self, void* closure) noexcept {
  // None when the Error is already cleared or owns no failed result.
  errorObject* err = reinterpret_cast<diagnosticsObject*>(self)->err;
  if (!err || !err->vxres) Py_RETURN_NONE;
  // Recovers the field code that DIAG_FIELD stored in the closure pointer through intptr_t.
  int code = static_cast<int>(reinterpret_cast<intptr_t>(closure));
  return chars_to_text(ZRTResultGetErrorField(err->vxres, code), err->codec_decoder);
}

// Builds a read-only entry (no setter) whose closure carries the field code as a pointer-sized
// integer.
#define DIAG_FIELD(name, code) \
  tv_getset(name, diagnostics_get_field, nullptr, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(code)))

// The table ends with the all-null sentinel entry.
PyGetSetDef diagnostics_getsets[] = {
    DIAG_FIELD("severity", ZRT_DIAG_SEVERITY),
    DIAG_FIELD("severity_nonlocalized", ZRT_DIAG_SEVERITY_NONLOCALIZED),
    DIAG_FIELD("sqlstate", ZRT_DIAG_SQLSTATE),
    DIAG_FIELD("message_primary", ZRT_DIAG_MESSAGE_PRIMARY),
    DIAG_FIELD("message_detail", ZRT_DIAG_MESSAGE_DETAIL),
    DIAG_FIELD("message_hint", ZRT_DIAG_MESSAGE_HINT),
    DIAG_FIELD("statement_position", ZRT_DIAG_STATEMENT_POSITION),
    DIAG_FIELD("internal_position", ZRT_DIAG_INTERNAL_POSITION),
    DIAG_FIELD("internal_query", ZRT_DIAG_INTERNAL_QUERY),
    DIAG_FIELD("context", ZRT_DIAG_CONTEXT),
    DIAG_FIELD("schema_name", ZRT_DIAG_SCHEMA_NAME),
    DIAG_FIELD("table_name", ZRT_DIAG_TABLE_NAME),
    DIAG_FIELD("column_name", ZRT_DIAG_COLUMN_NAME),
    DIAG_FIELD("datatype_name", ZRT_DIAG_DATATYPE_NAME),
    DIAG_FIELD("constraint_name", ZRT_DIAG_CONSTRAINT_NAME),
    DIAG_FIELD("source_file", ZRT_DIAG_SOURCE_FILE),
    DIAG_FIELD("source_line", ZRT_DIAG_SOURCE_LINE),
    DIAG_FIELD("source_function", ZRT_DIAG_SOURCE_FUNCTION),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef DIAG_FIELD

PyType_Slot diagnostics_slots[] = {
    {Py_tp_doc, const_cast<char*>("Details from a database error report.\n\n"
                                  "The object is returned by the ``diag`` attribute of the ``Error`` object.\n"
                                  "Each attribute reads one field of the server's error report and is None\n"
                                  "when the field is absent, e.g. ``severity`` reads the ``S`` field.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(diagnostics_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(diagnostics_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(diagnostics_clear)},
    {Py_tp_getset, diagnostics_getsets},
    {Py_tp_new, reinterpret_cast<void*>(diagnostics_new)},
    {0, nullptr},
};

// The GC flag is needed because each instance owns a reference and supplies traverse and clear.
const TypeSpec diagnostics_spec = {"torvane2.extensions.Diagnostics", sizeof(diagnosticsObject),
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, diagnostics_slots};

}  // namespace

PyTypeObject diagnosticsType;

// Returns tv_type_add's result, which the header gives as 0 or -1.
int diagnostics_setup_type(PyObject* module) noexcept {
  return tv_type_add(module, "Diagnostics", &diagnosticsType, diagnostics_spec);
}
