// The native base exception type "torvane2.Error" and the helpers that raise errors tied to a
// cursor and decode server texts.
#include <Python.h>
#include "module/pytype.h"
#include <structmember.h>

#include "module/error.h"
#include "module/module.h"
#include "cursor/cursor.h"

// Turns a C string from the server into a Python str. A null pointer gives None. Without a codec
// decoder the text is read as ASCII with 'replace', so each non-ASCII byte becomes U+FFFD;
// otherwise the connection's decoder is used. Returns a new reference, or null with an error set.
PyObject* chars_to_text(const char* text, PyObject* decoder) noexcept {
  if (!text) Py_RETURN_NONE;
  if (!decoder) return PyUnicode_DecodeASCII(text, static_cast<Py_ssize_t>(strlen(text)), "replace");
  PyRef bytes = PyRef::steal(PyBytes_FromString(text));
  if (!bytes) return nullptr;
  // The decoder is called as decoder(bytes, 'replace'), and its result is read as a tuple whose
  // first item is the text.
  PyRef result = PyRef::steal(PyObject_CallFunction(decoder, "Os", bytes.get(), "replace"));
  if (!result) return nullptr;
  // PyTuple_GetItem borrows its item, so the item gets its own reference before result is released
  // at return.
  PyObject* out = PyTuple_GetItem(result.get(), 0);
  Py_XINCREF(out);
  return out;
}

// Builds an instance of exc from msg, decoding msg with the codec of the cursor's connection when
// there is one, and sets that instance as the current exception.
PyObject* raise_with_cursor(PyObject* exc, PyObject* cursor, const char* msg) noexcept {
  PyObject* decoder = nullptr;
  if (cursor) {
    connectionObject* conn = reinterpret_cast<cursorObject*>(cursor)->connection;
    if (conn) decoder = conn->codec_decoder;
  }
  PyRef text = PyRef::steal(chars_to_text(msg, decoder));
  if (!text) return nullptr;
  PyObject* inst = PyObject_CallFunctionObjArgs(exc, text.get(), nullptr);
  if (!inst) return nullptr;
  // Only instances of this module's Error type or its subclasses have the cursor field, so for any
  // other exc the cursor is not recorded. The new reference replaces whatever the instance held.
  if (cursor && PyObject_TypeCheck(inst, &errorType)) {
    Py_INCREF(cursor);
    Py_XSETREF(reinterpret_cast<errorObject*>(inst)->cursor, cursor);
  }
  PyErr_SetObject(exc, inst);
  Py_DECREF(inst);  // the error indicator keeps it alive
  return inst;
}

PyObject* sqlstate_errors;

// Picks a DB-API class from the first two characters of a SQLSTATE code: '23505' reads '2', '3'
// and gives IntegrityError, and '0A000' gives NotSupportedError. A code shorter than two
// characters meets its terminating zero and gives DatabaseError. The result is a borrowed module
// global.
PyObject* sqlstate_base_class(const char* code) noexcept {
  switch (code[0]) {
    case '0':
      return code[1] == 'A' ? NotSupportedError : DatabaseError;
    case '2':
      switch (code[1]) {
        case '0': case '1': return ProgrammingError;
        case '2': return DataError;
        case '3': return IntegrityError;
        case '4': case '5': case 'B': case 'D': case 'F': return InternalError;
        case '6': case '7': case '8': return OperationalError;
        default: return DatabaseError;
      }
    case '3':
      switch (code[1]) {
        case '4': return OperationalError;
        case '8': case '9': case 'B': return InternalError;
        case 'D': case 'F': return ProgrammingError;
        default: return DatabaseError;
      }
    case '4':
      switch (code[1]) {
        case '0': return TransactionRollbackError;
        case '2': case '4': return ProgrammingError;
        default: return DatabaseError;
      }
    case '5':
      // Only the exact code 57014 maps to QueryCanceledError; every other code of class 5, such as
      // '57P01', gives OperationalError.
      return strcmp(code, "57014") == 0 ? QueryCanceledError : OperationalError;
    case 'F': case 'P': case 'X':
      return InternalError;
    case 'H':
      return OperationalError;
    default:
      return DatabaseError;
  }
}

// A class registered in sqlstate_errors for the exact code wins, and a missing dict or key falls
// back to the prefix rule. PyDict_GetItemString returns a borrowed reference, so the caller must
// not release the result.
PyObject* sqlstate_class(const char* code) noexcept {
  if (sqlstate_errors) {
    PyObject* cls = PyDict_GetItemString(sqlstate_errors, code);
    if (cls) return cls;
  }
  return sqlstate_base_class(code);
}

int sqlstate_errors_init(PyObject*) noexcept { return 0; }

namespace {

void error_dealloc(PyObject* self) noexcept {
  auto* e = reinterpret_cast<errorObject*>(self);
  // The object is untracked first so the collector cannot visit it while its fields are being
  // cleared.
  PyObject_GC_UnTrack(self);
  Py_CLEAR(e->vxerror);
  Py_CLEAR(e->vxcode);
  Py_CLEAR(e->cursor);
  Py_CLEAR(e->codec_decoder);
  // Clears the base exception's own fields, such as its args and traceback, which live in the same
  // object.
  reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_clear(self);
  // The result handle is not a Python object, so traverse and clear skip it, and it is freed only
  // here.
  if (e->vxres) ZRTResultFree(e->vxres);
  Py_TYPE(self)->tp_free(self);
}

int error_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  auto* e = reinterpret_cast<errorObject*>(self);
  Py_VISIT(e->vxerror);
  Py_VISIT(e->vxcode);
  Py_VISIT(e->cursor);
  Py_VISIT(e->codec_decoder);
  return reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_traverse(self, visit, arg);
}

// Drops the same four references that traverse reports; vxres stays until dealloc.
int error_clear(PyObject* self) noexcept {
  auto* e = reinterpret_cast<errorObject*>(self);
  Py_CLEAR(e->vxerror);
  Py_CLEAR(e->vxcode);
  Py_CLEAR(e->cursor);
  Py_CLEAR(e->codec_decoder);
  return reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_clear(self);
}

// T_OBJECT members read as None while the field is null, and READONLY refuses assignment from
// Python. codec_decoder is not exposed.
PyMemberDef error_members[] = {
    {const_cast<char*>("vxerror"), T_OBJECT, offsetof(errorObject, vxerror), READONLY,
     const_cast<char*>("The error message returned by the backend, if available, else None")},
    {const_cast<char*>("vxcode"), T_OBJECT, offsetof(errorObject, vxcode), READONLY,
     const_cast<char*>("The error code returned by the backend, if available, else None")},
    {const_cast<char*>("cursor"), T_OBJECT, offsetof(errorObject, cursor), READONLY,
     const_cast<char*>("The cursor that raised the exception, if available, else None")},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

PyTypeObject errorType = tv_type("torvane2.Error", sizeof(errorObject));
PyTypeObject diagnosticsType = tv_type("torvane2.extensions.Diagnostics", sizeof(PyObject));

// Must run before errorType is used or subclassed, and PyInit__torvane calls it before the module
// is created. tp_base is set here because PyType_Ready copies the inherited slots from it.
int error_type_ready() noexcept {
  errorType.tp_dealloc = error_dealloc;
  // HAVE_GC is why tp_traverse and tp_clear are set, and BASETYPE lets other classes derive from
  // this type.
  errorType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  errorType.tp_doc = "Base class for error exceptions.";
  errorType.tp_traverse = error_traverse;
  errorType.tp_clear = error_clear;
  errorType.tp_members = error_members;
  errorType.tp_base = reinterpret_cast<PyTypeObject*>(PyExc_Exception);
  return PyType_Ready(&errorType);
}
