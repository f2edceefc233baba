// The connection's set_client_encoding method; the change itself runs in the engine.
#include "connection/connection_int.h"
#include "core/globals.h"
#include "engine/engine.h"

PyObject* torva_conn_set_client_encoding(PyObject* self, PyObject* args) noexcept {
  auto* conn = reinterpret_cast<connectionObject*>(self);
  if (conn_require(conn, CONN_OPEN | CONN_NOT_ASYNC | CONN_NOT_PREPARED, "set_client_encoding") < 0) return nullptr;
  const char* encoding;
  if (!PyArg_ParseTuple(args, "s", &encoding)) return nullptr;
  if (engine_set_client_encoding(conn, encoding) < 0) return nullptr;
  Py_RETURN_NONE;
}
