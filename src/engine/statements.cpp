// Statement execution: sends statement texts through libzrt under the session lock and hands back
// what the statement gave (its result, the failure the lock recorded, the transfer of a COPY it
// started) once the lock is released. The caller turns that outcome into its own state.
#include <utility>
#include <vector>

#include "core/globals.h"
#include "core/pyref.h"
#include "engine/engine.h"
#include "engine/engine_int.h"

namespace {

// Sends a described statement (see engine_execute_described) and waits for its result.
ZRTResult* execute_described(SessionLock& s, const char* query, const std::vector<unsigned>& binary_types,
                             bool& binary) {
  connectionObject* conn = s.conn();
  if (wait_callback_set() || conn->async_status != ASYNC_DONE || conn->stream_owner) return session_execute(s, query);
  int asked = 0;
  ZRTResult* res = ZRTStatementExecuteDescribed(s.handle(), query, binary_types.data(),
                                                static_cast<int>(binary_types.size()), &asked);
  binary = asked != 0;
  return res;
}

// Runs the statement under the session lock: sent as it is, or described first when `binary_types`
// is given.
int execute(connectionObject* conn, const char* query, bool skip_begin, const std::vector<unsigned>* binary_types,
            StatementOutcome& outcome) {
  SessionError& error = outcome.error;
  bool sent = false;
  {
    SessionLock s(conn);
    if (ZRTConnectionGetStatus(s.handle()) != ZRT_CONNECTION_OK) {
      // Broken, closed by another thread while this one waited, or kept by this thread's COPY.
      s.fail(error, nullptr);
    } else if (skip_begin || begin_transaction(s, error) == 0) {
      sent = true;
      ZRTResult* res = binary_types ? execute_described(s, query, *binary_types, outcome.binary)
                                    : session_execute(s, query);
      const int status = ZRTResultGetStatus(res);
      if (!res) {
        s.fail(error, nullptr);
      } else if (is_error_status(status)) {
        s.fail(error, res);
      } else {
        outcome.result.reset(res);
        outcome.result.compact();
        if (starts_copy_transfer(status)) copy_transfer(s, status, outcome.copy);
      }
      engine_notifies_process(s);
    }
  }
  // A statement that failed with a result is handed back like any other: its caller keeps the
  // status message and names itself in the error. Other failures (the BEGIN, no result at all) are
  // the connection's.
  if (error && !(sent && error.result)) return raise_session_error(conn, nullptr, error);
  if (error) outcome.result = std::move(error.result);
  return 0;
}

}  // namespace

int engine_execute(connectionObject* conn, const char* query, bool skip_begin, StatementOutcome& outcome) noexcept {
  return execute(conn, query, skip_begin, nullptr, outcome);
}

int engine_execute_described(connectionObject* conn, const char* query, const std::vector<unsigned>& binary_types,
                             StatementOutcome& outcome) noexcept {
  return execute(conn, query, false, &binary_types, outcome);
}

int engine_send(connectionObject* conn, const char* query, PyObject* owner, bool copy, IdleWait* idle) noexcept {
  // The owner is set together with the statement, under the lock: a poller in another thread sees
  // both or neither.
  PyRef owner_ref = PyRef::steal(PyWeakref_NewRef(owner, nullptr));
  if (!owner_ref) return -1;
  SessionError error;
  bool sent = false;
  {
    SessionLock s(conn);
    if (ZRTConnectionGetStatus(s.handle()) != ZRT_CONNECTION_OK || !ZRTStatementSend(s.handle(), query)) {
      s.fail(error, nullptr);
    } else {
      int flushed = ZRTConnectionFlush(s.handle());
      if (flushed == 0 || flushed == 1) {
        conn->async_status = flushed == 0 ? ASYNC_READ : ASYNC_WRITE;
        conn->async_copy = copy ? ASYNC_COPY_WANTED : ASYNC_COPY_NONE;
        // The previous owner (normally none) moves to owner_ref, released after the lock.
        owner_ref.reset(std::exchange(conn->async_owner, owner_ref.release()));
        sent = true;
        if (idle) idle->state = poll_query_step(s, error, idle);
      } else {
        // The statement may be partly sent: nothing can resume the session.
        s.fail(error, nullptr);
        conn->closed = 2;
      }
    }
  }
  if (error) {
    raise_session_error(conn, nullptr, error);
    // A step that failed leaves the statement where nothing can resume it, as a failed poll() does.
    if (sent && conn->closed == 0) conn->closed = 2;
    return -1;
  }
  return idle && idle->state == POLL_ERROR ? -1 : 0;
}
