// Declarations shared by the engine's own sources: the commands run under a session lock and the
// raising of a recorded failure.
#pragma once

#include <Python.h>

#include <string>

#include "core/records.h"
#include "core/session.h"

// Runs one statement and returns its result (null on failure): blocking, or cooperatively through
// the wait callback when one is registered (an exception raised by the callback stays set).
ZRTResult* session_execute(SessionLock& s, const char* query) noexcept;
// Runs one command that returns no rows; 0, or -1 with the failure recorded in error.
int exec_command(SessionLock& s, SessionError& error, const char* query) noexcept;
// "SET param TO 'value'" (TO DEFAULT for "default"); 0 or -1 as exec_command.
int set_guc(SessionLock& s, SessionError& error, const char* param, const char* value) noexcept;
// The implicit BEGIN (with the session's characteristics) when a transaction must start; 0 or -1.
int begin_transaction(SessionLock& s, SessionError& error) noexcept;
// ROLLBACK of an open transaction; 0 or -1.
int abort_transaction(SessionLock& s, SessionError& error) noexcept;

// What the server reports about a new session, read under the mutex.
struct SessionParameters {
  bool has_encoding = false;
  std::string encoding;  // the client encoding, copied from the handle
};
// Stores the quoting flag and the versions in the record and copies the client encoding.
SessionParameters read_session_parameters(SessionLock& s) noexcept;
// Checks the protocol and sets the codecs of the client encoding; needs the interpreter lock. 0 or -1.
int apply_session_parameters(connectionObject* conn, const SessionParameters& params) noexcept;
// The session parameters that decide whether "SET DATESTYLE" is needed.
bool dsn_requests_replication(const char* dsn) noexcept;
bool datestyle_is_iso(ZRTConnection* vxconn) noexcept;
// Marks the connection closed and destroys its handle; the mutex is held.
void close_under_lock(SessionLock& s) noexcept;

// Raises the recorded failure: the class chosen by the failed result's SQLSTATE (with its message,
// code, the result itself and `curs` when given), or OperationalError with the library's text.
// Returns -1.
int raise_session_error(connectionObject* conn, cursorObject* curs, SessionError& error) noexcept;

// Hands a statement result received outside zrt_execute to the cursor (its previous result freed)
// and turns it into cursor state as zrt_execute does: 1, or -1 with the exception set (the error of
// a failed result, raised with the cursor).
int curs_take_result(cursorObject* curs, ZRTResult* res, int count_only) noexcept;

// One description item of a result column; new reference or nullptr.
PyObject* column_from_result(connectionObject* conn, const ZRTResult* res, int column) noexcept;
