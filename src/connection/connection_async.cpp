// The connection's non-blocking methods (poll, fileno, isexecuting, cancel) and the module
// functions that register the process-wide wait callback. The exchanges themselves run in the
// engine.
#include <Python.h>

#include "connection/connection.h"
#include "connection/connection_int.h"
#include "core/globals.h"
#include "engine/engine.h"
#include "engine/info.h"

PyObject* torva_conn_poll(PyObject* self, PyObject*) noexcept {
  connectionObject* conn = as_conn(self);
  // poll() would take the streamed rows off the session.
  if (conn_require(conn, CONN_OPEN | CONN_NOT_STREAMING, "poll") < 0) return nullptr;
  int state = engine_poll(conn);
  if (state == POLL_ERROR && PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(state);
}

PyObject* torva_conn_fileno(PyObject* self, PyObject*) noexcept {
  connectionObject* conn = as_conn(self);
  if (conn_require(conn, CONN_OPEN, "fileno") < 0) return nullptr;
  return PyLong_FromLong(engine_session_number(conn, SessionItem::socket));
}

PyObject* torva_conn_isexecuting(PyObject* self, PyObject*) noexcept {
  connectionObject* conn = as_conn(self);
  if (!conn->async) Py_RETURN_FALSE;
  if (conn->status != CONN_STATUS_READY || conn->async_owner || conn->async_pipeline ||
      conn->async_copy >= ASYNC_COPY_OUT)
    Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

PyObject* torva_conn_cancel(PyObject* self, PyObject*) noexcept {
  connectionObject* conn = as_conn(self);
  if (conn_require(conn, CONN_OPEN | CONN_NOT_PREPARED | CONN_CONNECTED, "cancel") < 0) return nullptr;
  if (engine_cancel(conn) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* torva_set_wait_callback(PyObject*, PyObject* f) noexcept {
  wait_callback_replace(f == Py_None ? nullptr : f);
  Py_RETURN_NONE;
}

PyObject* torva_get_wait_callback(PyObject*, PyObject*) noexcept { return wait_callback_get(); }
