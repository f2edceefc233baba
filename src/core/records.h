// The records every subsystem reads: the connection and a description Column, with their status
// values. The type objects are defined by the connection and engine folders; they are declared here
// because lower layers check instances against them. Records are standard layout: member tables
// address their fields by offsetof.
#pragma once

#include <Python.h>
#include <pthread.h>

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

// The COPY of an asynchronous connection whose data the application moves itself (the cursor's copy
// methods): asked for with the statement, then open in one direction, until its end is read or sent
// (ENDED: the end of a COPY TO has been read, not yet reported).
enum { ASYNC_COPY_NONE = 0, ASYNC_COPY_WANTED = 1, ASYNC_COPY_OUT = 2, ASYNC_COPY_IN = 3, ASYNC_COPY_ENDED = 4 };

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

// One server notification read from libzrt, not yet moved to `notifies`.
struct connNotify {
  ZRTnotify* record;  // owned (ZRTFreeMemory)
  connNotify* next;
};

typedef PyObject* (*fast_decoder_fn)(const char*, Py_ssize_t, const char*);
typedef PyObject* (*fast_encoder_fn)(PyObject*);

struct AsyncPipeline;   // executemany's exchange sent by an asynchronous connection (engine/engine_int.h)
struct StatementCache;  // the cursor's templates of statements (cursor/interpolate.h)

// A connection owns its libzrt handle, cancel handle, mutex and message queues; every field is
// released by the deallocator. The handle and the notice and notification queues are only touched
// with `lock` held (the engine's session lock), or before the object is shared.
struct connectionObject {
  PyObject_HEAD
  pthread_mutex_t lock;     // held around every use of vxconn; taken only without the GIL
  pthread_cond_t released;  // signalled when a kept session ends
  pthread_t keeper;         // the thread keeping the session, when `kept` (both under `lock`)
  int kept;                 // a session is kept across Python calls: other threads wait for it
  char* dsn;                // connection string with the password masked (PyMem)
  char* encoding;           // cleaned client encoding name, or null (PyMem)
  int closed;               // 0 open, 1 closed, 2 broken
  int txn_mark;             // bumped by every transaction-ending command
  int status;               // CONN_STATUS_*
  PyObject* twophase_xid;   // current two-phase transaction id, or null
  int async;                // 1 for an asynchronous connection
  int protocol_version;
  int server_version;
  ZRTConnection* vxconn;  // the session, or null
  ZRTCancelHandle* cancel_handle;
  PyObject* async_owner;  // weak reference to the cursor of the outstanding asynchronous statement
  int async_status;       // ASYNC_*: also off ASYNC_DONE while a cooperative statement waits
  int async_copy;         // ASYNC_COPY_*
  ZRTResult* vxres;       // results read by poll(), until taken (mutex held)
  PyObject* notices;
  connNotice* notice_queue;  // head: oldest pending notice
  connNotice* notice_tail;
  int notice_count;  // entries in notice_queue, at most notice_queue_limit
  PyObject* notifies;
  connNotify* notify_queue;  // head: oldest pending notification
  connNotify* notify_tail;
  PyObject* string_types;  // per-connection text typecasters: oid -> typecaster
  PyObject* binary_types;  // per-connection binary typecasters (see typecast.h)
  int e_quote_needed;      // standard_conforming_strings is off: escaped literals take E''
  int quoting;             // how the session reads string literals, left by each session lock (atomic)
  PyObject* weakreflist;   // borrowed: the list of weak references, cleared by PyObject_ClearWeakRefs
  PyObject* stream_owner;  // borrowed: the cursor whose streamed statement holds the session, or null
  int stream_pages;        // stream_owner's are executemany's pages under way, not a streamed statement
  pthread_t pages_thread;  // the thread of the executemany whose pages are under way (stream_pages)
  int autocommit;
  PyObject* cursor_factory;
  fast_decoder_fn fast_decoder;  // the UTF-8, Latin-1 or ASCII decoder of the connection's codec, or null
  PyObject* codec_encoder;
  PyObject* codec_decoder;
  int isolation_level;              // 1..4 explicit, 5 server default
  int readonly;                     // SETTING_*
  int deferrable;                   // SETTING_*
  int database_mode;                // DATABASE_MODE_*
  StatementCache* statement_cache;  // templates of the last statements run, or null (owned)
  fast_encoder_fn fast_encoder;     // the encoder of fast_decoder's encoding, or null
  AsyncPipeline* async_pipeline;    // the pipelined exchange of an asynchronous connection, or null (owned)
};

// Column: the 7-item description of one result column, plus table oid and column.
struct columnObject {
  PyObject_HEAD
  PyObject* name;
  PyObject* type_code;
  PyObject* display_size;
  PyObject* internal_size;
  PyObject* precision;
  PyObject* scale;
  PyObject* null_ok;
  PyObject* table_oid;
  PyObject* table_column;
};

extern PyTypeObject connectionType;
extern PyTypeObject notifyType;
extern PyTypeObject columnType;
