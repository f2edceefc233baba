// The connection's set_client_encoding method; the change itself runs in the engine.
#include "connection/connection_int.h"
#include "core/globals.h"
#include "engine/engine.h"

PyObject* torva_conn_set_client_encoding(PyObject* self, PyObject* args) noexcept {
  auto* conn = reinterpret_cast<connectionObject*>(self);
  if (conn->closed > 0) return tv_raise(InterfaceError, "connection already closed");
  if (conn->async == 1) return tv_raise(ProgrammingError, "set_client_encoding cannot be used in asynchronous mode");
  if (conn->status == CONN_STATUS_PREPARED)
    return tv_raise(ProgrammingError, "%s cannot be used with a prepared two-phase transaction", "set_client_encoding");
  const char* encoding;
  if (!PyArg_ParseTuple(args, "s", &encoding)) return nullptr;
  if (conn_set_client_encoding(conn, encoding) < 0) return nullptr;
  Py_RETURN_NONE;
}
