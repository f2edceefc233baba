// The session lock: the one way to use a connection's libzrt handle once the connection is shared.
// It gives up the interpreter lock, then takes the connection's mutex, so the mutex is never waited
// for with the interpreter lock held, and no Python code can run while the mutex is held (any
// allocation can run a finalizer that uses the same connection). What an exchange leaves behind on
// failure is taken into a SessionError while the mutex is held, so no other thread's exchange can
// replace or free it; it is raised once the lock is gone.
#pragma once

#include <Python.h>

#include <string>
#include <utility>

#include "core/messages.h"
#include "core/pyref.h"
#include "core/records.h"

// The failure of an exchange, owned by the thread that ran it: the failed result, or the client
// library's error text when there is no result (both copied under the mutex).
struct SessionError {
  ZrtResultRef result;  // the failed result, or null
  std::string text;     // the library's message when there is no result
  bool failed = false;
  bool connection_bad = false;  // the handle reported a broken connection
  bool closed = false;          // the handle was gone: closed by another thread
  bool busy = false;            // this thread keeps the session for an exchange underway (a COPY)

  explicit operator bool() const noexcept { return failed; }
};

class SessionLock {
 public:
  // Needs the interpreter lock; returns with the mutex held and the interpreter lock released. A
  // null connection holds no mutex (for escaping that may run without a connection). While another
  // thread keeps the session (keep()), or has executemany's pages under way, waits until they end.
  explicit SessionLock(connectionObject* conn) noexcept;
  // Ends a kept session, releases the mutex, takes the interpreter lock back, then delivers the
  // server notices and notifications received meanwhile to the connection's `notices` and `notifies`.
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  connectionObject* conn() const noexcept { return conn_; }
  // The handle, or null when the connection was closed (possibly by another thread meanwhile) or
  // when this thread keeps the session in an outer lock: an exchange of several steps (a COPY) is
  // underway on it, and a callback run between its steps must not start another.
  ZRTConnection* handle() const noexcept { return conn_ && !nested_ ? conn_->vxconn : nullptr; }

  // Keeps the session for this thread until this lock ends, also while with_gil runs Python code:
  // other threads wait for it instead of interleaving their exchanges with this one, and the
  // locks this thread takes meanwhile see no handle.
  void keep() noexcept;
  // This thread keeps the session in an outer lock (handle() is null for that reason alone).
  bool busy() const noexcept { return nested_ && conn_->vxconn; }

  // Records a failure in `error`: takes `res` (null when the library returned no result) and, when
  // there is no result or it carries no message, copies the library's message. A broken
  // connection is marked closed (2).
  void fail(SessionError& error, ZRTResult* res) noexcept;
  // Records a failure with a message of this extension's own.
  void fail_text(SessionError& error, const char* text) noexcept;

  // Runs f with the interpreter lock and without the mutex (for a Python callback between two steps
  // of an exchange); the mutex is taken again before returning. The connection may have been used
  // or closed meanwhile: check handle() afterwards.
  template <typename F>
  decltype(auto) with_gil(F&& f) {
    if (conn_) pthread_mutex_unlock(&conn_->lock);
    PyEval_RestoreThread(ts_);
    struct Relock {
      SessionLock* s;
      ~Relock() {
        s->ts_ = PyEval_SaveThread();
        if (s->conn_) pthread_mutex_lock(&s->conn_->lock);
      }
    } relock{this};
    return std::forward<F>(f)();
  }

 private:
  connectionObject* conn_;
  PyThreadState* ts_;
  bool nested_ = false;   // inside a session this thread keeps
  bool keeping_ = false;  // this lock keeps the session
};
