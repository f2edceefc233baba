// The execution engine: runs statements through libzrt under the connection's mutex, turns
// results into cursor state, and raises server errors with the class chosen by SQLSTATE.
#pragma once

#include <Python.h>

#include "connection/connection.h"
#include "cursor/cursor.h"

int zrt_execute(cursorObject* curs, const char* query, int async, int count_only, int skip_begin) noexcept;
int zrt_execute_blocking(cursorObject* curs, const char* query, int count_only, int skip_begin) noexcept;
int zrt_execute_nonblocking(cursorObject* curs, const char* query) noexcept;
PyObject* column_from_result(connectionObject* conn, const ZRTResult* res, int column) noexcept;

// Runs one command with conn->lock held and the GIL released (*tstate holds the saved thread
// state, updated when the GIL is taken back temporarily). 0 when the command succeeded; -1
// otherwise, leaving the failure in conn->vxres or conn->pending_error for zrt_complete_error.
int zrt_execute_command_locked(connectionObject* conn, const char* query, PyThreadState** tstate) noexcept;

// Raises the exception for a failed result (from *slot, or the cursor's result) or the
// connection's last error.
void zrt_raise(connectionObject* conn, cursorObject* curs, ZRTResult** slot) noexcept;
// Raises the failure of a command run by zrt_execute_command_locked.
void zrt_complete_error(connectionObject* conn) noexcept;

// Runs body(&tstate) with the interpreter lock released and conn->lock held; body may take the
// interpreter lock back through tstate and must release it again. With process_notices, pending
// server notices are moved to `notices` before the mutex is released. Returns body's result.
template <typename Body>
int conn_run_locked(connectionObject* conn, Body&& body, bool process_notices = false) noexcept {
  PyThreadState* tstate = PyEval_SaveThread();
  pthread_mutex_lock(&conn->lock);
  int rv = body(&tstate);
  if (process_notices) {
    PyEval_RestoreThread(tstate);
    conn_notice_process(conn);
    tstate = PyEval_SaveThread();
  }
  pthread_mutex_unlock(&conn->lock);
  PyEval_RestoreThread(tstate);
  return rv;
}
