// The session lock, which hands the server messages received under it over to Python once the
// mutex is released.
#include "core/session.h"

// Gives up the interpreter lock before waiting on the mutex, which is taken only without it, so a
// mutex holder waiting for the interpreter lock cannot deadlock with this thread.
SessionLock::SessionLock(connectionObject* conn) noexcept : conn_(conn), ts_(PyEval_SaveThread()) {
  if (conn_) pthread_mutex_lock(&conn_->lock);
}

SessionLock::~SessionLock() {
  // Detached under the mutex and delivered once the interpreter lock is back, as delivery creates
  // Python objects.
  ServerMessages messages;
  if (conn_) {
    messages = conn_messages_detach(conn_);
    pthread_mutex_unlock(&conn_->lock);
  }
  PyEval_RestoreThread(ts_);
  conn_messages_deliver(conn_, messages);
}

void SessionLock::fail(SessionError& error, ZRTResult* res) noexcept {
  error.failed = true;
  error.result.reset(res);
  ZRTConnection* vxconn = handle();
  if (!vxconn) {
    error.closed = true;
    return;
  }
  if (ZRTConnectionGetStatus(vxconn) == ZRT_CONNECTION_BAD) {
    error.connection_bad = true;
    // Marks the connection broken (2).
    conn_->closed = 2;
  }
  const char* message = res ? ZRTResultGetErrorString(res) : nullptr;
  if (!message || !*message) {
    message = ZRTConnectionGetLastError(vxconn);
    error.text = message ? message : "";
  }
}

void SessionLock::fail_text(SessionError& error, const char* text) noexcept {
  error.failed = true;
  error.text = text;
}
