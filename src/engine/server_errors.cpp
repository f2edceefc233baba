// Server error reporting: turns a recorded failure (a failed result, or the client library's text)
// into the exception class chosen by SQLSTATE, carrying the message, code, cursor and result.
#include <cstring>

#include "core/errors.h"
#include "core/globals.h"
#include "core/text.h"
#include "engine/engine.h"

namespace {

// Decodes a server text; a decoding failure is printed and cleared, leaving the field null.
PyObject* decode_or_report(const char* text, PyObject* decoder) {
  PyObject* out = chars_to_text(text, decoder);
  if (!out) PyErr_Print();
  return out;
}

// The failure of a command without a result: the library's own text.
int raise_library_text(connectionObject* conn, const SessionError& error) {
  if (error.busy) {
    PyErr_SetString(ProgrammingError, "the connection cannot be used while a COPY on it is underway");
    return -1;
  }
  if (error.closed) {
    PyErr_SetString(InterfaceError, "connection already closed");
    return -1;
  }
  if (error.text.empty()) {
    PyErr_SetString(OperationalError, "unknown error");
    return -1;
  }
  // The client library's text may not be UTF-8: decode it like the server's messages.
  PyRef msg = PyRef::steal(chars_to_text(error.text.c_str(), conn->codec_decoder));
  if (msg) PyErr_SetObject(OperationalError, msg.get());
  return -1;
}

}  // namespace

int raise_session_error(connectionObject* conn, PyObject* cursor, SessionError& error) noexcept {
  // An exception already pending is the first error: keep it.
  if (PyErr_Occurred()) return -1;
  if (!error.result) return raise_library_text(conn, error);
  const ZRTResult* res = error.result.get();
  const char* message = ZRTResultGetErrorString(res);
  const char* code = nullptr;
  if (message && *message) {
    code = ZRTResultGetErrorField(res, ZRT_DIAG_SQLSTATE);
  } else {
    message = error.text.c_str();
  }
  if (!*message) {
    tv_raise(DatabaseError, "error with status %s and no message from the libzrt",
             ZRTResultStatusName(ZRTResultGetStatus(res)));
    return -1;
  }
  PyObject* cls = code ? sqlstate_class(code) : error.connection_bad ? OperationalError : DatabaseError;
  const char* shown = message;
  if (strlen(message) > 8 && (strncmp(message, "ERROR:  ", 8) == 0 || strncmp(message, "FATAL:  ", 8) == 0 ||
                              strncmp(message, "PANIC:  ", 8) == 0))
    shown = message + 8;

  PyRef vxerror = PyRef::steal(decode_or_report(message, conn->codec_decoder));
  PyRef vxcode = PyRef::steal(decode_or_report(code, conn->codec_decoder));

  PyObject* inst = raise_with_cursor(cls, cursor, conn, shown);
  if (!inst || !PyObject_TypeCheck(inst, &errorType)) return -1;
  auto* err = reinterpret_cast<errorObject*>(inst);
  Py_XINCREF(conn->codec_decoder);
  Py_XSETREF(err->codec_decoder, conn->codec_decoder);
  Py_XSETREF(err->vxerror, vxerror.release());
  Py_XSETREF(err->vxcode, vxcode.release());
  if (err->vxres) ZRTResultFree(err->vxres);
  err->vxres = error.result.release();
  return -1;
}
