// The connection's non-blocking methods (poll, _poll_idle, fileno, isexecuting, cancel) and the module
// functions that register the process-wide wait callback. The exchanges themselves run in the
// engine.
#include <Python.h>

#include <climits>

#include "connection/connection.h"
#include "connection/connection_int.h"
#include "core/globals.h"
#include "engine/engine.h"
#include "engine/info.h"

// Refuses a closed connection, or one whose session a streaming cursor holds, before asking the
// engine to advance; the engine's poll state is returned to Python as a plain int.
PyObject* torva_conn_poll(PyObject* self, PyObject*) noexcept {
  connectionObject* conn = as_conn(self);
  // poll() would take the streamed rows off the session.
  if (conn_require(conn, CONN_OPEN | CONN_NOT_STREAMING, "poll") < 0) return nullptr;
  int state = engine_poll(conn);
  // POLL_ERROR only becomes an exception when the engine left a Python error pending; without one,
  // the number itself is returned like any other state.
  if (state == POLL_ERROR && PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(state);
}

// Both arguments are converted before the connection is checked, so a wrong count or type raises
// TypeError or OverflowError even on a closed connection.
PyObject* torva_conn_poll_idle(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs != 2) return tv_raise(PyExc_TypeError, "_poll_idle() takes 2 arguments (%zd given)", nargs);
  int values[2];
  for (int i = 0; i < 2; ++i) {
    const long value = PyLong_AsLong(args[i]);
    if (value == -1 && PyErr_Occurred()) return nullptr;
    // A long outside the C int range is refused rather than truncated: where long is 64 bits,
    // 2147483648 raises OverflowError instead of becoming a negative timeout.
    if (value < INT_MIN || value > INT_MAX) return tv_raise(PyExc_OverflowError, "_poll_idle() argument out of range");
    values[i] = static_cast<int>(value);
  }
  connectionObject* conn = as_conn(self);
  if (conn_require(conn, CONN_OPEN | CONN_NOT_STREAMING, "poll") < 0) return nullptr;
  int state = engine_poll_idle(conn, values[0], values[1]);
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
  // A synchronous connection always answers False. An asynchronous one answers True while its
  // status is not READY, a cursor owns the pending exchange, a pipeline is open, or a copy is at
  // or past ASYNC_COPY_OUT.
  if (!conn->async) Py_RETURN_FALSE;
  if (conn->status != CONN_STATUS_READY || conn->async_owner || conn->async_pipeline ||
      conn->async_copy >= ASYNC_COPY_OUT)
    Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

PyObject* torva_conn_cancel(PyObject* self, PyObject*) noexcept {
  connectionObject* conn = as_conn(self);
  // Cancelling needs an open, connected session that is not in a prepared two-phase state.
  if (conn_require(conn, CONN_OPEN | CONN_NOT_PREPARED | CONN_CONNECTED, "cancel") < 0) return nullptr;
  if (engine_cancel(conn) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* torva_set_wait_callback(PyObject*, PyObject* f) noexcept {
  // None is stored as a null callback, which clears it; any other object is handed on unchecked.
  wait_callback_replace(f == Py_None ? nullptr : f);
  Py_RETURN_NONE;
}

PyObject* torva_get_wait_callback(PyObject*, PyObject*) noexcept { return wait_callback_get(); }
