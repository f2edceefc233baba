// The session lock and the server notice queue it hands over to Python once the mutex is released.
#include "core/session.h"

#include <cstdlib>
#include <cstring>

#include "core/text.h"

SessionLock::SessionLock(connectionObject* conn) noexcept : conn_(conn), ts_(PyEval_SaveThread()) {
  if (!conn_) return;
  pthread_mutex_lock(&conn_->lock);
  const pthread_t self = pthread_self();
  while (conn_->kept && !pthread_equal(conn_->keeper, self)) pthread_cond_wait(&conn_->released, &conn_->lock);
  nested_ = conn_->kept != 0;
}

void SessionLock::keep() noexcept {
  if (!conn_ || nested_ || keeping_) return;
  keeping_ = true;
  conn_->kept = 1;
  conn_->keeper = pthread_self();
}

SessionLock::~SessionLock() {
  connNotice* notices = nullptr;
  if (conn_) {
    if (keeping_) {
      conn_->kept = 0;
      pthread_cond_broadcast(&conn_->released);
    }
    notices = std::exchange(conn_->notice_queue, nullptr);
    conn_->notice_tail = nullptr;
    pthread_mutex_unlock(&conn_->lock);
  }
  PyEval_RestoreThread(ts_);
  if (notices) conn_notice_deliver(conn_, notices);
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

extern "C" void conn_notice_callback(void* arg, const char* message) {
  auto* conn = static_cast<connectionObject*>(arg);
  auto* notice = static_cast<connNotice*>(malloc(sizeof(connNotice)));
  if (!notice) return;
  notice->message = strdup(message);
  if (!notice->message) {
    free(notice);
    return;
  }
  notice->next = nullptr;
  if (conn->notice_tail)
    conn->notice_tail->next = notice;
  else
    conn->notice_queue = notice;
  conn->notice_tail = notice;
}

void conn_notice_free(connNotice* queue) noexcept {
  while (queue) {
    connNotice* next = queue->next;
    free(queue->message);
    free(queue);
    queue = next;
  }
}

void conn_notice_deliver(connectionObject* conn, connNotice* queue) noexcept {
  // Decoding runs Python code (a codec): keep an exception the caller is about to report.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  for (connNotice* n = queue; n; n = n->next) {
    PyRef msg = PyRef::steal(conn_chars_to_text(conn, n->message));
    if (!msg || !conn->notices || !PyList_Check(conn->notices) || PyList_Append(conn->notices, msg.get()) < 0)
      PyErr_Clear();
  }
  conn_notice_free(queue);
  PyErr_Restore(type, value, tb);
}
