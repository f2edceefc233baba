// Declarations shared by the replication sources: the records of the replication connection, cursor
// and message, the wall-clock times the stream keeps, and the stream operations behind the cursor's
// methods.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/records.h"
#include "cursor/cursor.h"

enum { REPLICATION_PHYSICAL = 12345678, REPLICATION_LOGICAL = 87654321 };

// A UTC wall-clock time (or an interval): seconds since 1970-01-01 and microseconds.
struct ReplTime {
  int64_t seconds;
  int32_t microseconds;
};

// Now, from the system clock, to the millisecond.
ReplTime repl_now() noexcept;

// A connection opened in the server's replication mode; always in autocommit.
struct replicationConnectionObject {
  connectionObject conn;
  long replication_type;  // REPLICATION_PHYSICAL or REPLICATION_LOGICAL
};

// A cursor that starts a replication stream and reads and acknowledges it. Positions only grow.
struct replicationCursorObject {
  cursorObject cur;
  unsigned int in_consume : 1;   // consume_stream is running
  unsigned int decode : 1;       // payloads are decoded to str
  ReplTime io_time;              // latest data received from or feedback sent to the server
  ReplTime status_interval;      // feedback goes out at least this often
  unsigned long long write_lsn;  // positions reported to the server as written, flushed, applied
  unsigned long long flush_lsn;
  unsigned long long apply_lsn;
  unsigned long long wal_end;            // the server's end of WAL from the latest message
  unsigned long long latest_data_start;  // start of the latest data message
  ReplTime feedback_time;                // latest feedback sent
  unsigned long long app_flush_lsn;      // highest flush position given by the application itself
};

// One data message of the stream.
struct replicationMessageObject {
  PyObject_HEAD
  PyObject* cursor;   // the replication cursor that read it
  PyObject* payload;  // bytes, or str when the cursor decodes
  int data_size;      // payload size in bytes
  unsigned long long data_start;
  unsigned long long wal_end;
  long long send_time;  // microseconds since 2000-01-01 00:00:00 UTC
};

extern PyTypeObject replicationConnectionType;
extern PyTypeObject replicationCursorType;
extern PyTypeObject replicationMessageType;

inline replicationCursorObject* as_repl_curs(PyObject* self) noexcept {
  return reinterpret_cast<replicationCursorObject*>(self);
}

int replication_connection_setup_type(PyObject* module) noexcept;
int replication_cursor_setup_type(PyObject* module) noexcept;
int replication_message_setup_type(PyObject* module) noexcept;

// A naive local datetime for a count of seconds since 1970 (datetime.fromtimestamp); new reference.
PyObject* repl_local_datetime(double seconds) noexcept;

// The stream (replication_stream.cpp). Each returns 0, or -1 with an exception set.
// Sends one feedback message with the cursor's positions, asking the server to reply when `reply`.
int engine_send_replication_feedback(replicationCursorObject* repl, int reply) noexcept;
// Reads at most one data message without blocking (*message stays null when none is complete),
// sending the feedback that is due and answering keepalives on the way.
int engine_read_replication_message(replicationCursorObject* repl, PyObject** message) noexcept;
// Hands each data message to consume and sleeps on the socket in between, until consume or the stream
// fails: always -1.
int repl_copy_both(replicationCursorObject* repl, PyObject* consume) noexcept;
