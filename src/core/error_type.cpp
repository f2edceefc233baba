// The native base exception type "torvane2.Error" (server message, SQLSTATE, cursor and the
// failed result it owns), the SQLSTATE class registry and the helper that raises errors tied to a
// cursor. An Error frees its result exactly once, in its deallocator; its `diag` is the engine's
// Diagnostics view of that result.
#include <Python.h>
#include <structmember.h>

#include <cstdio>
#include <cstring>

#include "core/errors.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/pytype.h"
#include "core/records.h"
#include "core/sqlstate.h"
#include "core/text.h"

// Calls exc with the decoded message, attaches the cursor, then sets the instance as the pending
// exception. The pointer returned is borrowed from the error indicator and stays valid only until
// that error is cleared or replaced.
PyObject* raise_with_cursor(PyObject* exc, PyObject* cursor, const connectionObject* conn, const char* msg) noexcept {
  PyRef text = PyRef::steal(chars_to_text(msg, conn ? conn->codec_decoder : nullptr));
  if (!text) return nullptr;
  PyObject* inst = PyObject_CallFunctionObjArgs(exc, text.get(), nullptr);
  if (!inst) return nullptr;
  // Only instances of the native Error or its subclasses have a cursor slot; any other class is
  // raised without one.
  if (cursor && PyObject_TypeCheck(inst, &errorType)) {
    Py_INCREF(cursor);
    // XSETREF releases any cursor the constructor may already have stored.
    Py_XSETREF(reinterpret_cast<errorObject*>(inst)->cursor, cursor);
  }
  PyErr_SetObject(exc, inst);
  Py_DECREF(inst);  // the error indicator keeps it alive
  return inst;
}

// ---------------------------------------------------------------------------------------------
// SQLSTATE classes

PyObject* sqlstate_errors;

// Maps a SQLSTATE by its class (the first two characters) to a DB-API class; code must hold at
// least two characters and end with a NUL. For example, "23505" gives IntegrityError, "0A000"
// NotSupportedError, "40001" TransactionRollbackError, "57014" QueryCanceledError and "57P01"
// OperationalError.
PyObject* sqlstate_base_class(const char* code) noexcept {
  switch (code[0]) {
    case '0': return code[1] == 'A' ? NotSupportedError : DatabaseError;
    case '2':
      switch (code[1]) {
        case '0':
        case '1': return ProgrammingError;
        case '2': return DataError;
        case '3': return IntegrityError;
        case '4':
        case '5':
        case 'B':
        case 'D':
        case 'F': return InternalError;
        case '6':
        case '7':
        case '8': return OperationalError;
        default: return DatabaseError;
      }
    case '3':
      switch (code[1]) {
        case '4': return OperationalError;
        case '8':
        case '9':
        case 'B': return InternalError;
        case 'D':
        case 'F': return ProgrammingError;
        default: return DatabaseError;
      }
    case '4':
      switch (code[1]) {
        case '0': return TransactionRollbackError;
        case '2':
        case '4': return ProgrammingError;
        default: return DatabaseError;
      }
    case '5': return strcmp(code, "57014") == 0 ? QueryCanceledError : OperationalError;
    case 'F':
    case 'P':
    case 'X': return InternalError;
    case 'H': return OperationalError;
    default: return DatabaseError;
  }
}

// A class created by sqlstate_errors_init takes precedence. Before that call, or for a code not in
// the table, the class rule alone decides.
PyObject* sqlstate_class(const char* code) noexcept {
  if (sqlstate_errors) {
    PyObject* cls = PyDict_GetItemString(sqlstate_errors, code);  // borrowed; leaves no error pending
    if (cls) return cls;
  }
  return sqlstate_base_class(code);
}

// Runs once, after the DB-API classes exist, because each new class takes its base from
// sqlstate_base_class.
int sqlstate_errors_init(PyObject* module) noexcept {
  if (sqlstate_errors) {
    PyErr_SetString(PyExc_SystemError, "sqlstate_errors_init(): already called");
    return -1;
  }
  PyRef errors_mod = PyRef::steal(PyImport_ImportModule("torvane2.errors"));
  // A failed import is not fatal: the classes are then published only in the registry.
  if (!errors_mod) PyErr_Clear();  // the classes stay reachable through sqlstate_errors

  sqlstate_errors = PyDict_New();
  if (!sqlstate_errors) return -1;
  // PyModule_AddObject takes one reference on success; this extra one is the global's own.
  Py_INCREF(sqlstate_errors);
  if (PyModule_AddObject(module, "sqlstate_errors", sqlstate_errors) < 0) {
    Py_DECREF(sqlstate_errors);
    return -1;
  }

  char qualname[128];
  for (size_t i = 0; i < sqlstate_table_size; ++i) {
    const SqlstateRow& row = sqlstate_table[i];
    int n = snprintf(qualname, sizeof qualname, "torvane2.errors.%s", row.name);
    // snprintf returns the length it needed, so n at or past the buffer size means the name was
    // cut short.
    if (n < 0 || static_cast<size_t>(n) >= sizeof qualname) {
      PyErr_Format(PyExc_SystemError, "SQLSTATE class name too long: %s", row.name);
      return -1;
    }
    // Each class subclasses the one its code gets without a registry; the class for "23505", for
    // instance, derives from IntegrityError.
    PyRef cls = PyRef::steal(PyErr_NewException(qualname, sqlstate_base_class(row.code), nullptr));
    if (!cls) return -1;
    if (PyDict_SetItemString(sqlstate_errors, row.code, cls.get()) < 0) return -1;
    if (errors_mod && PyObject_SetAttrString(errors_mod.get(), row.name, cls.get()) < 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Error

namespace {

// The object fields an Error owns beyond those of Exception, which its base visits and clears.
constexpr Py_ssize_t error_owned[] = {
    TV_OWNED(errorObject, vxerror),
    TV_OWNED(errorObject, vxcode),
    TV_OWNED(errorObject, cursor),
    TV_OWNED(errorObject, codec_decoder),
};
static_assert(tv_distinct_fields(error_owned), "a field listed twice");

// Visits this type's own fields first, then calls Exception's traverse for the base fields.
int error_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  if (int rv = tv_traverse_fields(self, error_owned, visit, arg)) return rv;
  return reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_traverse(self, visit, arg);
}

int error_clear(PyObject* self) noexcept {
  tv_clear_fields(self, error_owned);
  return reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_clear(self);
}

// Untracking comes first so the collector cannot visit the object during teardown. The result is
// not a Python object, so it is freed here rather than in error_clear, and exchange nulls the
// field before the free.
void error_dealloc(PyObject* self) noexcept {
  auto* e = reinterpret_cast<errorObject*>(self);
  PyObject_GC_UnTrack(self);
  error_clear(self);
  if (e->vxres) ZRTResultFree(std::exchange(e->vxres, nullptr));
  Py_TYPE(self)->tp_free(self);
}

// Each access builds a new Diagnostics object around this Error.
PyObject* error_get_diag(PyObject* self, void*) noexcept {
  return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&diagnosticsType), self, nullptr);
}

// Adds "vxerror" and "vxcode" to a state dictionary, each only when the field is set.
int error_fill_state(errorObject* e, PyObject* state) {
  if (e->vxerror && PyDict_SetItemString(state, "vxerror", e->vxerror) < 0) return -1;
  if (e->vxcode && PyDict_SetItemString(state, "vxcode", e->vxcode) < 0) return -1;
  return 0;
}

// Exception's own reduction, (class, args) or (class, args, __dict__), extended with the server
// fields. The cursor, the decoder and the failed result are not part of the pickled form.
PyObject* error_reduce(PyObject* self, PyObject*) noexcept {
  // The base reduction is looked up on Exception and called with self, which bypasses this
  // override.
  PyRef base_reduce = PyRef::steal(PyObject_GetAttrString(PyExc_Exception, "__reduce__"));
  if (!base_reduce) return nullptr;
  PyRef reduced = PyRef::steal(PyObject_CallFunctionObjArgs(base_reduce.get(), self, nullptr));
  if (!reduced) return nullptr;
  // A reduction that is not a tuple is passed through untouched.
  if (!PyTuple_Check(reduced.get())) return reduced.release();
  auto* e = reinterpret_cast<errorObject*>(self);
  Py_ssize_t size = PyTuple_GET_SIZE(reduced.get());
  // A two-item reduction means there is no instance dictionary, so a fresh dictionary carries only
  // the server fields.
  if (size == 2) {
    PyRef state = PyRef::steal(PyDict_New());
    if (!state || error_fill_state(e, state.get()) < 0) return nullptr;
    return PyTuple_Pack(3, PyTuple_GET_ITEM(reduced.get(), 0), PyTuple_GET_ITEM(reduced.get(), 1), state.get());
  }
  if (size == 3 && PyDict_Check(PyTuple_GET_ITEM(reduced.get(), 2))) {
    // The instance has attributes of its own (notes, user attributes): keep them next to the
    // server fields rather than losing either on the way back.
    PyRef state = PyRef::steal(PyDict_Copy(PyTuple_GET_ITEM(reduced.get(), 2)));
    if (!state || error_fill_state(e, state.get()) < 0) return nullptr;
    return PyTuple_Pack(3, PyTuple_GET_ITEM(reduced.get(), 0), PyTuple_GET_ITEM(reduced.get(), 1), state.get());
  }
  // Any other shape is returned as Exception produced it, without the server fields.
  return reduced.release();
}

// Receives the state built by error_reduce.
PyObject* error_setstate(PyObject* self, PyObject* state) noexcept {
  if (state == Py_None) Py_RETURN_NONE;
  if (!PyDict_Check(state)) return tv_raise(PyExc_TypeError, "state is not a dictionary");
  auto* e = reinterpret_cast<errorObject*>(self);
  PyObject* vxerror = PyDict_GetItemString(state, "vxerror");  // borrowed or null
  PyObject* vxcode = PyDict_GetItemString(state, "vxcode");
  // Any other entry is an attribute of the instance's own dictionary, restored as Exception does.
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(state, &pos, &key, &value)) {
    if (PyUnicode_Check(key) &&
        (PyUnicode_CompareWithASCIIString(key, "vxerror") == 0 || PyUnicode_CompareWithASCIIString(key, "vxcode") == 0))
      continue;
    if (PyObject_SetAttr(self, key, value) < 0) return nullptr;
  }
  // An absent key leaves its field null, so a state without that key clears any previous value.
  Py_XINCREF(vxerror);
  Py_XSETREF(e->vxerror, vxerror);
  Py_XINCREF(vxcode);
  Py_XSETREF(e->vxcode, vxcode);
  // A restored Error never refers to a cursor, which matches error_reduce leaving the cursor out.
  Py_CLEAR(e->cursor);
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// Tables

PyMemberDef error_members[] = {
    TV_MEMBER(errorObject, "vxerror", T_OBJECT, vxerror, READONLY,
              "The error message returned by the backend, if available, else None"),
    TV_MEMBER(errorObject, "vxcode", T_OBJECT, vxcode, READONLY,
              "The error code returned by the backend, if available, else None"),
    TV_MEMBER(errorObject, "cursor", T_OBJECT, cursor, READONLY,
              "The cursor that raised the exception, if available, else None"),
    {nullptr, 0, 0, 0, nullptr},
};

// diag is computed on each read and has no setter.
PyGetSetDef error_getsets[] = {
    tv_getset("diag", error_get_diag, nullptr, "A Diagnostics object to get further information about the error"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef error_methods[] = {
    {"__reduce__", error_reduce, METH_NOARGS, nullptr},
    {"__setstate__", error_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot error_slots[] = {
    {Py_tp_doc, const_cast<char*>("Base class for error exceptions.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(error_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(error_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(error_clear)},
    {Py_tp_methods, error_methods},
    {Py_tp_members, error_members},
    {Py_tp_getset, error_getsets},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC pairs with error_traverse and error_clear, and BASETYPE lets the SQLSTATE
// classes and Python code subclass the type.
const TypeSpec error_spec = {"torvane2.Error", sizeof(errorObject),
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, error_slots};

}  // namespace

PyTypeObject errorType;

// The base is set on the type object before readying because the TypeSpec carries none; this must
// run before anything subclasses errorType.
int error_type_ready() noexcept {
  errorType.tp_base = reinterpret_cast<PyTypeObject*>(PyExc_Exception);
  return tv_type_ready(&errorType, error_spec);
}
