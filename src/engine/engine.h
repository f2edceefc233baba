// The execution engine: every blocking exchange with the server goes through here (statements,
// BEGIN and the transaction commands, SET, the connect and reset sequences, the password-algorithm
// query), each under the connection's session lock. Failures are raised with the class chosen by
// SQLSTATE once the lock is released.
#pragma once

#include <Python.h>

#include "core/pyref.h"
#include "core/records.h"

// Readies the Column type and publishes it on the module; 0 or -1.
int engine_setup_types(PyObject* module) noexcept;
// Readies the Diagnostics type and publishes it on the module; 0 or -1.
int diagnostics_setup_type(PyObject* module) noexcept;

// Statements: sends query on the cursor's connection (after the implicit BEGIN unless skip_begin)
// and turns its result into cursor state; with async only sends it. 0/1, or -1 with an exception.
int zrt_execute(cursorObject* curs, const char* query, int async, int count_only, int skip_begin) noexcept;
// executemany's statements (bytes) sent in one pipelined exchange inside the connection's
// transaction (BEGIN first when none is open); their results reach the cursor in order as
// zrt_execute with count_only would hand them one by one, adding each row count to *total (-1 once
// one is unknown). The first failing statement raises its own error and those after it are not run.
// 0, -1 with an exception, or 1 when the session is not in a transaction block (nothing was sent:
// one by one keeps each statement's own effect; also when a wait callback is registered, which
// drives each exchange itself).
int zrt_execute_pipeline(cursorObject* curs, PyObject* const* statements, Py_ssize_t n, long* total) noexcept;
// Adds one statement's row count to executemany's running total: -1 once any count is unknown.
inline void add_rowcount(long* total, int rowcount) noexcept {
  if (*total != -1) *total = rowcount == -1 ? -1 : *total + rowcount;
}
// Clears the cursor's result state: no rows, unknown row count, no description or typecasters.
void curs_reset_result_state(cursorObject* curs) noexcept;

// Hands a statement result received outside zrt_execute (owned, may be null; the cursor's previous
// result is freed) to the cursor and turns it into cursor state as zrt_execute does: 0 for no
// result, 1, or -1 with the exception set (the error of a failed result, raised with the cursor).
int curs_take_result(cursorObject* curs, ZRTResult* res, int count_only = 0) noexcept;

// What poll() asks the caller to wait for.
enum { POLL_OK = 0, POLL_READ = 1, POLL_WRITE = 2, POLL_ERROR = 3 };
// One step of connecting an asynchronous connection, or of reading the outstanding statement's
// results (delivered to its cursor when complete); a POLL_* value, POLL_ERROR normally with an
// exception set.
int conn_poll(connectionObject* conn) noexcept;

// The process-wide wait callback: with one registered, every exchange that would block sends its
// request and calls it with the connection, and the callback drives poll() to completion.
bool wait_callback_set() noexcept;
PyObject* wait_callback_get() noexcept;            // new reference (None when there is none)
void wait_callback_replace(PyObject* f) noexcept;  // null or a callable; needs the interpreter lock
// Calls the callback with the connection; 0, or -1 with its exception (or OperationalError).
int call_wait_callback(connectionObject* conn) noexcept;

// Connecting: opens the session (asynchronously when async is 1), runs the session set-up and reads
// the compatibility mode; 0 or -1. The connection is marked broken when it fails.
int conn_connect(connectionObject* conn, const char* dsn, long async) noexcept;
// Reads the session's parameters, sets the codecs, the cancel handle and the ISO date style; 0 or -1.
int conn_session_setup(connectionObject* conn) noexcept;
// Closes the session (the handle is taken out of the record under the mutex); never fails.
void conn_close(connectionObject* conn) noexcept;
// Closes the session and frees what else the connection holds of it (the cancel handle, a result
// poll() read that no cursor took, server messages never delivered); for the deallocator.
void engine_release_connection(connectionObject* conn) noexcept;

// Transaction and session commands; 0 or -1 with an exception set.
int zrt_commit(connectionObject* conn) noexcept;
int zrt_abort(connectionObject* conn) noexcept;
int zrt_reset(connectionObject* conn) noexcept;
// The isolation levels by number (1..4, and 5 for the server's default), as SQL names them.
extern const char* const isolation_names[6];
// Arguments are -1 for "unchanged", else the new value (isolation 1..5, SETTING_* for the others).
int conn_set_session(connectionObject* conn, int autocommit, int isolation_level, int readonly,
                     int deferrable) noexcept;
// Ends the transaction and changes the client encoding on the server and in the codecs; 0 or -1.
int conn_set_client_encoding(connectionObject* conn, const char* name) noexcept;

// The password encrypted by the client library with the algorithm the server asks for (or algo
// when given): a round trip on the connection. New str, or nullptr with ProgrammingError.
PyObject* conn_encrypt_password(connectionObject* conn, const char* password, const char* user,
                                const char* algo) noexcept;

// Whether a statement result (or none) is the copy-both start of a replication stream.
bool result_is_copy_both(const ZRTResult* res) noexcept;
// Replication streams (copy-both mode, started by a replication command through zrt_execute). Each
// raises its failure tied to the cursor and returns -1.
// Takes one whole copy-data message without blocking; the available input is read from the socket at
// most once per *input_read (the caller's flag, set once it has been done). >0: the message length,
// `message` owning its bytes; 0: none complete yet, or the copy ended without error.
int zrt_copy_receive(cursorObject* curs, bool* input_read, ZrtText& message) noexcept;
// Sends one copy-data message and flushes it; 0 or -1.
int zrt_copy_send(cursorObject* curs, const char* data, int length) noexcept;
// Waits, with the interpreter lock released, until the connection's socket is readable or the
// timeout has passed; a signal meanwhile runs the interpreter's handlers. 0 or -1.
int zrt_wait_readable(cursorObject* curs, long seconds, long microseconds) noexcept;
