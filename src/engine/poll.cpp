// Non-blocking operation: the poll() state machine that completes an asynchronous connection (and
// its session set-up) and reads the results of outstanding statements, the process-wide wait
// callback, and the cooperative execution of statements through that callback.
//
// Every libzrt call of a step runs under the session lock, so a close() from another thread never
// destroys the handle under a poll. A cooperative statement gives the mutex up while the callback
// runs (the callback polls, and may use or close the connection); `async_status` stays off
// ASYNC_DONE meanwhile, which refuses any other statement on the connection.
#include <poll.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/globals.h"
#include "core/pyref.h"
#include "engine/engine.h"
#include "engine/engine_int.h"
#include "engine/require.h"

namespace {

// The registered callback (an owned reference), or null. Replaced with the interpreter lock held;
// read without it only to learn whether one is registered.
std::atomic<PyObject*> wait_callback{nullptr};

// What turns an asynchronous statement's outcome into its cursor's state (installed once, when the
// module initializes).
OutcomeReceiver outcome_receiver;

bool is_copy_status(int status) { return status == ZRT_COPY_OUT || status == ZRT_COPY_IN || status == ZRT_COPY_BOTH; }

// Reads what has arrived: 0 when every result of the statement is in `vxres`, 1 when more is to
// come, -1 when the input could not be read (recorded in error).
int read_results(SessionLock& s, SessionError& error) {
  connectionObject* conn = s.conn();
  if (!ZRTConnectionForceRead(s.handle())) {
    // A server that ends the session reports why first: that report is the error, not the lost
    // connection that follows it.
    ZRTResult* reported = conn->vxres && ZRTResultGetStatus(conn->vxres) == ZRT_FATAL_ERROR ? conn->vxres : nullptr;
    if (reported) conn->vxres = nullptr;
    s.fail(error, reported);
    return -1;
  }
  engine_notifies_process(s);
  for (;;) {
    if (ZRTConnectionIsBusy(s.handle())) return 1;
    ZRTResult* res = ZRTConnectionGetResult(s.handle());
    if (!res) {
      // No result while the server is still running the statement: its results are lost.
      if (ZRTConnectionGetTransactionStatus(s.handle()) != ZRT_TRANS_ACTIVE) return 0;
      s.fail_text(error, "the results of the statement could not be read");
      return -1;
    }
    if (conn->vxres && ZRTResultGetStatus(conn->vxres) == ZRT_FATAL_ERROR) {
      ZRTResultFree(res);  // the first error is the one reported
      continue;
    }
    if (conn->vxres) ZRTResultFree(conn->vxres);
    conn->vxres = res;
    if (is_copy_status(ZRTResultGetStatus(res))) return 0;
  }
}

// A failed step of connecting, or of a statement under way, leaves the session where nothing can
// resume it: the connection is marked broken.
int broken_on_error(connectionObject* conn, int state) {
  if (state == POLL_ERROR && conn->closed == 0) conn->closed = 2;
  return state;
}

// Hands the outcome of a completed asynchronous statement to the cursor that sent it, or drops it
// when that cursor has gone. Runs with the interpreter lock, while the poller that completed the
// statement keeps the session: another poller waits until the cursor holds its result. The
// outcome is destroyed here, with the interpreter lock.
int deliver_result(connectionObject* conn, StatementOutcome outcome) {
  PyRef owner_ref = PyRef::steal(std::exchange(conn->async_owner, nullptr));
  PyObject* owner = PyWeakref_GetObject(owner_ref.get());
  if (!owner) return POLL_ERROR;
  if (owner == Py_None) {
    PyErr_SetString(InterfaceError, "the asynchronous cursor has disappeared");
    return POLL_ERROR;
  }
  PyRef cursor = PyRef::borrow(owner);
  return outcome_receiver(cursor.get(), outcome) < 0 ? POLL_ERROR : POLL_OK;
}

// Waits until the session's socket is ready for what the outstanding exchange needs next, as
// engine_poll_idle describes; whether it is. The mutex stays held, as during a blocking statement:
// the session is the outstanding statement's anyway.
bool wait_ready(SessionLock& s, const IdleWait& idle) {
  // While sending, input counts too: the server may be waiting for its answers to be read before it
  // reads more, and the step's flush reads them.
  const bool sending = s.conn()->async_status == ASYNC_WRITE;
  const short events = sending ? POLLIN | POLLOUT : POLLIN;
  // What an earlier step read (the end of a COPY's data brings its result along) needs no wait.
  if (!sending && !ZRTConnectionIsBusy(s.handle())) return true;
  pollfd wanted[2] = {{ZRTConnectionGetSocket(s.handle()), events, 0}, {idle.other, POLLIN, 0}};
  return poll(wanted, idle.other >= 0 ? 2 : 1, idle.timeout_ms) > 0 && wanted[0].revents;
}

// Sends what the outstanding exchange has left to send: true once all of it is sent, and its results
// are then read in the same step (the client library reads while it sends, so what the server
// answered meanwhile, possibly all of it, is no longer on the socket); else false with `state`
// POLL_WRITE, or with the failure recorded.
bool flush_sent(SessionLock& s, SessionError& error, int& state) {
  const int flushed = ZRTConnectionFlush(s.handle());
  if (flushed == 0) {
    s.conn()->async_status = ASYNC_READ;
    return true;
  }
  if (flushed == 1)
    state = POLL_WRITE;
  else
    s.fail(error, nullptr);
  return false;
}

}  // namespace

int poll_query_step(SessionLock& s, SessionError& error, const IdleWait* idle) noexcept {
  connectionObject* conn = s.conn();
  const bool outstanding = conn->async_status != ASYNC_DONE;
  int state = POLL_ERROR;
  if (!s.handle()) {
    s.fail(error, nullptr);
  } else if (idle && outstanding && !wait_ready(s, *idle)) {
    state = conn->async_status == ASYNC_WRITE ? POLL_WRITE : POLL_READ;
  } else if (conn->async_status == ASYNC_WRITE && !flush_sent(s, error, state)) {
    // Still sending (POLL_WRITE), or failed.
  } else if (conn->async_pipeline && conn->async_pipeline->outstanding) {
    // Its outcome waits for the cursor to take it (engine_take_pipeline).
    const int more = pipeline_read(s);
    if (more == 0) conn->async_status = ASYNC_DONE;
    state = more ? POLL_READ : POLL_OK;
  } else {
    int more = read_results(s, error);
    if (more == 0) conn->async_status = ASYNC_DONE;
    if (more >= 0) state = more ? POLL_READ : POLL_OK;
    if (more == 0 && outstanding && conn->async && conn->async_owner) {
      StatementOutcome outcome;
      const int status = ZRTResultGetStatus(conn->vxres);
      outcome.result.reset(std::exchange(conn->vxres, nullptr));
      outcome.result.compact();
      s.keep();
      // A COPY the cursor's copy methods asked for stays open for their data; any other has no
      // file: it is ended here, and refused when delivered.
      if (starts_copy_transfer(status) && conn->async_copy == ASYNC_COPY_WANTED) {
        conn->async_copy = status == ZRT_COPY_OUT ? ASYNC_COPY_OUT : ASYNC_COPY_IN;
        outcome.copy.left_open = true;
      } else if (starts_copy_transfer(status)) {
        copy_transfer(s, status, outcome.copy);
      }
      state = s.with_gil([conn, &outcome] { return deliver_result(conn, std::move(outcome)); });
    }
  }
  return state;
}

namespace {

// One step of the outstanding statement (poll_query_step) under a lock of its own.
int poll_query(connectionObject* conn, const IdleWait* idle = nullptr) {
  bool outstanding = false;
  SessionError error;
  int state;
  {
    SessionLock s(conn);
    outstanding = conn->async_status != ASYNC_DONE;
    state = poll_query_step(s, error, idle);
  }
  if (!error) return state;
  raise_session_error(conn, nullptr, error);
  return outstanding ? broken_on_error(conn, POLL_ERROR) : POLL_ERROR;
}

// The session set-up of an asynchronous connection once libzrt has connected it: the parameters,
// the codecs and the cancel handle, then "SET DATESTYLE" sent when the server's is not ISO.
int setup_async_session(connectionObject* conn) {
  SessionParameters params;
  ZRTCancelHandle* cancel = nullptr;
  bool iso = false;
  {
    SessionLock s(conn);
    if (s.handle()) {
      params = read_session_parameters(s);
      cancel = ZRTGetCancelHandle(s.handle());
      iso = datestyle_is_iso(s.handle());
    }
  }
  if (!cancel && conn->closed == 1) {
    PyErr_SetString(InterfaceError, "connection already closed");
    return POLL_ERROR;
  }
  if (apply_session_parameters(conn, params) < 0) {
    if (cancel) ZRTFreeCancelHandle(cancel);
    return POLL_ERROR;
  }
  if (!cancel) {
    tv_raise(OperationalError, "can't get cancellation key");
    return POLL_ERROR;
  }
  if (conn->cancel_handle) ZRTFreeCancelHandle(conn->cancel_handle);
  conn->cancel_handle = cancel;
  // An asynchronous connection works in autocommit: the application sends its own BEGIN.
  conn->autocommit = 1;
  if (iso || dsn_requests_replication(conn->dsn)) {
    conn->status = CONN_STATUS_READY;
    return POLL_OK;
  }
  conn->status = CONN_STATUS_DATESTYLE;
  SessionError error;
  {
    SessionLock s(conn);
    if (conn->vxres) ZRTResultFree(std::exchange(conn->vxres, nullptr));
    if (ZRTStatementSend(s.handle(), "SET DATESTYLE TO 'ISO'"))
      conn->async_status = ASYNC_WRITE;
    else
      s.fail(error, nullptr);
  }
  if (error) return raise_session_error(conn, nullptr, error), POLL_ERROR;
  return POLL_WRITE;
}

int poll_connecting(connectionObject* conn) {
  int polled;
  std::string message;
  {
    SessionLock s(conn);
    polled = ZRTConnectionPoll(s.handle());
    if (polled == ZRT_POLLING_FAILED || polled == 4) {
      const char* text = s.handle() ? ZRTConnectionGetLastError(s.handle()) : nullptr;
      if (text) message = text;
    }
  }
  switch (polled) {
    case ZRT_POLLING_FAILED:
    case 4:
      PyErr_SetString(OperationalError, message.empty() ? "asynchronous connection failed" : message.c_str());
      return POLL_ERROR;
    case ZRT_POLLING_READING: return POLL_READ;
    case ZRT_POLLING_WRITING: return POLL_WRITE;
    case ZRT_POLLING_OK: return conn->async ? setup_async_session(conn) : POLL_OK;
    default: return POLL_ERROR;
  }
}

int poll_datestyle(connectionObject* conn) {
  int state = poll_query(conn);
  if (state != POLL_OK) return state;
  ZRTResult* res;
  {
    SessionLock s(conn);
    res = std::exchange(conn->vxres, nullptr);
  }
  ZrtResultRef owned(res);
  if (!res || ZRTResultGetStatus(res) != ZRT_COMMAND_OK) {
    PyErr_SetString(OperationalError, "can't set datestyle to ISO");
    return POLL_ERROR;
  }
  conn->status = CONN_STATUS_READY;
  return POLL_OK;
}

int poll_step(connectionObject* conn) {
  switch (conn->status) {
    case CONN_STATUS_SETUP: conn->status = CONN_STATUS_CONNECTING; return POLL_WRITE;
    case CONN_STATUS_CONNECTING: return broken_on_error(conn, poll_connecting(conn));
    case CONN_STATUS_DATESTYLE: return broken_on_error(conn, poll_datestyle(conn));
    case CONN_STATUS_READY:
    case CONN_STATUS_BEGIN:
    case CONN_STATUS_PREPARED: return poll_query(conn);
    default: return POLL_ERROR;
  }
}

}  // namespace

int engine_poll(connectionObject* conn) noexcept { return poll_step(conn); }

int engine_poll_idle(connectionObject* conn, int other, int timeout_ms) noexcept {
  switch (conn->status) {
    case CONN_STATUS_READY:
    case CONN_STATUS_BEGIN:
    case CONN_STATUS_PREPARED: {
      const IdleWait idle{other, timeout_ms, -1};
      return poll_query(conn, &idle);
    }
    default: return poll_step(conn);  // still connecting: its steps do not wait
  }
}

void engine_set_outcome_receiver(OutcomeReceiver receiver) noexcept { outcome_receiver = receiver; }

bool wait_callback_set() noexcept { return wait_callback.load() != nullptr; }

PyObject* wait_callback_get() noexcept {
  PyObject* f = wait_callback.load();
  if (!f) f = Py_None;
  Py_INCREF(f);
  return f;
}

void wait_callback_replace(PyObject* f) noexcept {
  Py_XINCREF(f);
  Py_XDECREF(wait_callback.exchange(f));
}

int call_wait_callback(connectionObject* conn) noexcept {
  PyRef f = PyRef::borrow(wait_callback.load());
  if (!f) {
    PyErr_SetString(OperationalError, "wait callback not available");
    return -1;
  }
  PyRef rv = PyRef::steal(PyObject_CallOneArg(f.get(), reinterpret_cast<PyObject*>(conn)));
  return rv ? 0 : -1;
}

ZRTResult* session_execute(SessionLock& s, const char* query) noexcept {
  connectionObject* conn = s.conn();
  if (conn->async_status != ASYNC_DONE) {
    // A cooperative statement of this connection is waiting on its callback (or the callback itself
    // runs a statement on the connection it waits for), even if the callback was removed since.
    s.with_gil(
        [] { PyErr_SetString(ProgrammingError, "a single async query can be executed on the same connection"); });
    return nullptr;
  }
  if (conn->stream_owner) {
    // The rows of a streamed statement are underway: the client library would drop them unread.
    s.with_gil([conn] { conn_refuse_streaming(conn, "a statement"); });
    return nullptr;
  }
  if (!wait_callback_set()) return ZRTStatementExecute(s.handle(), query);
  if (conn->vxres) ZRTResultFree(std::exchange(conn->vxres, nullptr));
  if (!ZRTStatementSend(s.handle(), query)) return nullptr;
  conn->async_status = ASYNC_WRITE;
  const int waited = s.with_gil([conn] { return call_wait_callback(conn); });
  ZRTResult* res = std::exchange(conn->vxres, nullptr);
  const bool complete = conn->async_status == ASYNC_DONE;
  conn->async_status = ASYNC_DONE;
  if (waited == 0 && complete) return res;
  // The statement may still be running on the server: the session cannot be used any more.
  if (res) ZRTResultFree(res);
  close_under_lock(s);
  if (waited == 0)
    s.with_gil([] { PyErr_SetString(OperationalError, "the wait callback returned before the statement completed"); });
  return nullptr;
}
