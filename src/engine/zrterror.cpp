// Server error reporting: turns a failed result, or the connection's last error, into the
// exception class chosen by SQLSTATE, carrying the message, code, cursor and failed result.
#include <cstring>

#include "engine/engine.h"
#include "module/error.h"
#include "module/module.h"

namespace {

// Decodes a server text; a decoding failure is printed and cleared, leaving the field null.
PyObject* decode_or_report(const char* text, PyObject* decoder) {
  PyObject* out = chars_to_text(text, decoder);
  if (!out) PyErr_Print();
  return out;
}

void raise_without_message(int status) {
  tv_raise(DatabaseError, "error with status %s and no message from the libzrt", ZRTResultStatusName(status));
}

}  // namespace

void zrt_raise(connectionObject* conn, cursorObject* curs, ZRTResult** slot) noexcept {
  if (!conn) {
    PyErr_SetString(DatabaseError, "torvane went torvatic and raised a null error");
    return;
  }
  PyObject* default_class = DatabaseError;
  if (conn->vxconn && ZRTConnectionGetStatus(conn->vxconn) == ZRT_CONNECTION_BAD) {
    conn->closed = 2;
    default_class = OperationalError;
  }
  if (!slot && curs) slot = &curs->vxres;

  const char* message = nullptr;
  const char* code = nullptr;
  if (slot && *slot && ZRTResultGetErrorString(*slot)) {
    message = ZRTResultGetErrorString(*slot);
    code = ZRTResultGetErrorField(*slot, ZRT_DIAG_SQLSTATE);
  } else {
    message = conn->vxconn ? ZRTConnectionGetLastError(conn->vxconn) : nullptr;
    if (!message) {
      raise_without_message(slot ? ZRTResultGetStatus(*slot) : ZRTConnectionGetStatus(conn->vxconn));
      return;
    }
  }
  if (!*message) {
    raise_without_message(slot ? ZRTResultGetStatus(*slot) : ZRTConnectionGetStatus(conn->vxconn));
    return;
  }

  PyObject* cls = code ? sqlstate_class(code) : default_class;
  const char* shown = message;
  if (strlen(message) > 8 && (strncmp(message, "ERROR:  ", 8) == 0 || strncmp(message, "FATAL:  ", 8) == 0 ||
                              strncmp(message, "PANIC:  ", 8) == 0))
    shown = message + 8;

  PyRef vxerror = PyRef::steal(decode_or_report(message, conn->codec_decoder));
  PyRef vxcode = PyRef::steal(decode_or_report(code, conn->codec_decoder));

  PyObject* inst = raise_with_cursor(cls, reinterpret_cast<PyObject*>(curs), shown);
  if (!inst || !PyObject_TypeCheck(inst, &errorType)) return;
  auto* err = reinterpret_cast<errorObject*>(inst);
  Py_XINCREF(conn->codec_decoder);
  Py_XSETREF(err->codec_decoder, conn->codec_decoder);
  Py_XSETREF(err->vxerror, vxerror.release());
  Py_XSETREF(err->vxcode, vxcode.release());
  if (err->vxres) ZRTResultFree(err->vxres);
  err->vxres = nullptr;
  if (slot && *slot) err->vxres = std::exchange(*slot, nullptr);
}

void zrt_complete_error(connectionObject* conn) noexcept {
  if (conn->vxres) {
    zrt_raise(conn, nullptr, &conn->vxres);
  } else {
    // An exception already pending (raised while the command ran) is the first error: keep it.
    if (!PyErr_Occurred()) {
      if (conn->pending_error) {
        // The client library's text may not be UTF-8: decode it like the server's messages.
        PyRef msg = PyRef::steal(chars_to_text(conn->pending_error, conn->codec_decoder));
        if (msg) PyErr_SetObject(OperationalError, msg.get());
      } else {
        PyErr_SetString(OperationalError, "unknown error");
      }
    }
    if (conn->vxconn && ZRTConnectionGetStatus(conn->vxconn) == ZRT_CONNECTION_BAD) conn->closed = 2;
  }
  PyMem_Free(conn->pending_error);
  conn->pending_error = nullptr;
}
