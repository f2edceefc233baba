// The connection record shared by every subsystem, its status values, and the internal
// connection operations. A connection owns its libzrt handle, cancel handle, mutex, pending
// result and notice queue; every field is released by the deallocator.
#pragma once

#include <Python.h>
#include <pthread.h>

#include "module/pyref.h"
#include "zrt.h"

enum {
  CONN_STATUS_SETUP = 0,
  CONN_STATUS_READY = 1,
  CONN_STATUS_BEGIN = 2,
  CONN_STATUS_PREPARED = 5,
  CONN_STATUS_CONNECTING = 20,
  CONN_STATUS_DATESTYLE = 21,
};

enum { ASYNC_DONE = 0, ASYNC_READ = 1, ASYNC_WRITE = 2 };

enum {
  DATABASE_MODE_NONE = 0,
  DATABASE_MODE_ORACLE = 1,
  DATABASE_MODE_PG = 2,
  DATABASE_MODE_MYSQL = 3,
  DATABASE_MODE_SQLSERVER = 4,
  DATABASE_MODE_OTHER = 5,
};

enum { ISOLATION_LEVEL_DEFAULT = 5 };  // ISOLATION_SERVER_DEFAULT
enum { SETTING_OFF = 0, SETTING_ON = 1, SETTING_DEFAULT = 2 };

// One server notice received by the libzrt callback, not yet moved to `notices`.
struct connNotice {
  char* message;  // owned (malloc)
  connNotice* next;
};

typedef PyObject* (*fast_decoder_fn)(const char*, Py_ssize_t, const char*);

struct connectionObject {
  PyObject_HEAD
  pthread_mutex_t lock;       // held around every use of vxconn that may block; waited for without the GIL
  char* dsn;                  // connection string with the password masked (PyMem)
  char* pending_error;        // message for the next zrt_complete_error, or null (PyMem)
  char* encoding;             // cleaned client encoding name, or null (PyMem)
  int closed;                 // 0 open, 1 closed, 2 broken
  int txn_mark;               // bumped by every transaction-ending command
  int status;                 // CONN_STATUS_*
  PyObject* twophase_xid;     // current two-phase transaction id, or null
  int async;                  // 1 for an asynchronous connection
  int protocol_version;
  int server_version;
  ZRTConnection* vxconn;      // the session, or null
  ZRTCancelHandle* cancel_handle;
  PyObject* async_owner;      // weak reference to the object running an async/cooperative query
  int async_status;           // ASYNC_*
  ZRTResult* vxres;           // last result, owned until handed to a cursor or freed
  PyObject* notices;
  connNotice* notice_queue;   // head: oldest pending notice
  connNotice* notice_tail;
  PyObject* notifies;
  PyObject* string_types;     // per-connection text typecasters: oid -> typecaster
  PyObject* binary_types;
  int e_quote_needed;         // standard_conforming_strings is off: escaped literals take E''
  PyObject* weakreflist;
  int autocommit;
  PyObject* cursor_factory;
  fast_decoder_fn fast_decoder;  // UTF-8 or Latin-1 decoder, or null
  PyObject* codec_encoder;
  PyObject* codec_decoder;
  int isolation_level;        // 1..4 explicit, 5 server default
  int readonly;               // SETTING_*
  int deferrable;             // SETTING_*
  int database_mode;          // DATABASE_MODE_*
};

extern PyTypeObject connectionType;

// Takes the connection's mutex, releasing the interpreter lock while waiting; the GIL is held
// again on return. Use ConnLock where the GIL is already released.
void conn_lock_with_gil(connectionObject* conn) noexcept;

// Scoped mutex holder for code that already runs without the interpreter lock.
class ConnLock {
 public:
  explicit ConnLock(connectionObject* c) noexcept : c_(c) { pthread_mutex_lock(&c_->lock); }
  ~ConnLock() { pthread_mutex_unlock(&c_->lock); }
  ConnLock(const ConnLock&) = delete;
  ConnLock& operator=(const ConnLock&) = delete;
 private:
  connectionObject* c_;
};

// Holds the connection's mutex (if a connection is given) around a short, non-blocking use of
// vxconn such as escaping, by code that keeps the interpreter lock: the interpreter lock is given
// up only while waiting for the mutex, so a statement running in another thread cannot share the
// handle, and a close from another thread cannot destroy it meanwhile.
class ConnUseLock {
 public:
  explicit ConnUseLock(connectionObject* c) noexcept : c_(c) {
    if (c_) conn_lock_with_gil(c_);
  }
  ~ConnUseLock() {
    if (c_) pthread_mutex_unlock(&c_->lock);
  }
  ConnUseLock(const ConnUseLock&) = delete;
  ConnUseLock& operator=(const ConnUseLock&) = delete;
 private:
  connectionObject* c_;
};

int connection_setup(connectionObject* conn, const char* dsn, long async) noexcept;
int conn_connect(connectionObject* conn, const char* dsn, long async) noexcept;
int conn_session_setup(connectionObject* conn) noexcept;
void conn_close(connectionObject* conn) noexcept;
void conn_close_under_lock(connectionObject* conn) noexcept;
int zrt_make_non_blocking(connectionObject* conn) noexcept;
// Displayable copy of a connection string with any password replaced by "xxx" (PyMem), or null.
char* mask_dsn_password(const char* dsn) noexcept;
int dsn_requests_replication(const char* dsn) noexcept;
int conn_datestyle_is_iso(ZRTConnection* vxconn) noexcept;
// Reads "show database_mode" directly on the handle and stores the mode.
void conn_read_database_mode(connectionObject* conn) noexcept;
// Moves notices received by the libzrt callback into `notices`; needs the GIL.
void conn_notice_process(connectionObject* conn) noexcept;
void conn_notice_clean(connectionObject* conn) noexcept;
extern "C" void conn_notice_callback(void* arg, const char* message);

// Client encoding.
char* clear_encoding_name(const char* name) noexcept;
PyObject* conn_encoding_to_codec(const char* name, char** cleaned) noexcept;
int conn_apply_encoding(connectionObject* conn, const char* name) noexcept;
int conn_fetch_client_encoding(connectionObject* conn, ZRTConnection* vxconn) noexcept;
int conn_set_client_encoding(connectionObject* conn, const char* name) noexcept;
void conn_set_fast_codec(connectionObject* conn) noexcept;
PyObject* conn_bytes_to_text(connectionObject* conn, const char* str, Py_ssize_t len) noexcept;
PyObject* conn_chars_to_text(connectionObject* conn, const char* str) noexcept;
PyObject* conn_text_to_bytes(connectionObject* conn, PyObject* text) noexcept;

// Escaped, quoted identifier (libzrt allocation, free with ZRTFreeMemory) or null with an exception.
char* quote_identifier_text(connectionObject* conn, const char* text, Py_ssize_t length) noexcept;

// Moves pending server notifications into `notifies`; needs the GIL and conn->lock.
void conn_notifies_process(connectionObject* conn) noexcept;

// Transaction commands. The *_locked forms run with conn->lock held and the GIL released
// (*tstate is the saved thread state) and leave failures for zrt_complete_error; the others
// take the lock themselves and raise.
int zrt_begin_locked(connectionObject* conn, PyThreadState** tstate) noexcept;
int zrt_set_guc_locked(connectionObject* conn, const char* param, const char* value, PyThreadState** tstate) noexcept;
int zrt_commit(connectionObject* conn) noexcept;
int zrt_abort(connectionObject* conn) noexcept;
int zrt_abort_locked(connectionObject* conn, PyThreadState** tstate) noexcept;
int zrt_reset(connectionObject* conn) noexcept;
int zrt_reset_locked(connectionObject* conn, PyThreadState** tstate) noexcept;
int conn_set_session(connectionObject* conn, int autocommit, int isolation_level, int readonly, int deferrable) noexcept;

// Method and attribute tables contributed by the connection's source files, joined into the
// type's tables when the type is readied.
extern PyMethodDef connection_transaction_methods[];
extern PyMethodDef connection_encoding_methods[];
extern PyGetSetDef connection_transaction_getsets[];
