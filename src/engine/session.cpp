// The session lock, which hands the server messages received under it over to Python once the
// mutex is released, and leaves the session's quoting style in the connection record.
#include "engine/session.h"

#include "engine/engine_int.h"

SessionLock::SessionLock(connectionObject* conn) noexcept : conn_(conn), ts_(PyEval_SaveThread()) {
  if (!conn_) return;
  pthread_mutex_lock(&conn_->lock);
  const pthread_t self = pthread_self();
  while ((conn_->kept && !pthread_equal(conn_->keeper, self)) ||
         (conn_->stream_pages && !pthread_equal(conn_->pages_thread, self)))
    pthread_cond_wait(&conn_->released, &conn_->lock);
  nested_ = conn_->kept != 0;
}

void SessionLock::keep() noexcept {
  if (!conn_ || nested_ || keeping_) return;
  keeping_ = true;
  conn_->kept = 1;
  conn_->keeper = pthread_self();
}

SessionLock::~SessionLock() {
  ServerMessages messages;
  if (conn_) {
    if (keeping_) {
      conn_->kept = 0;
      pthread_cond_broadcast(&conn_->released);
    }
    // Any exchange may have changed how the session reads literals; an outer lock refreshes it.
    if (!nested_) quoting_style_refresh(conn_);
    messages = server_messages_detach(conn_);
    pthread_mutex_unlock(&conn_->lock);
  }
  PyEval_RestoreThread(ts_);
  server_messages_deliver(conn_, messages);
}

void SessionLock::fail(SessionError& error, ZRTResult* res) noexcept {
  error.failed = true;
  error.result.reset(res);
  ZRTConnection* vxconn = handle();
  if (!vxconn) {
    if (busy())
      error.busy = true;
    else
      error.closed = true;
    return;
  }
  if (ZRTConnectionGetStatus(vxconn) == ZRT_CONNECTION_BAD) {
    error.connection_bad = true;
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
