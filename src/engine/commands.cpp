// Transaction and session commands: the implicit BEGIN with isolation level, read-only and
// deferrable clauses, COMMIT/ROLLBACK, reset, the SET command builder and the session
// characteristics. Each runs under the session lock; a failure is raised once it is released.
#include <cstdio>
#include <cstring>

#include "core/errors.h"
#include "core/globals.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/engine_int.h"

// Indexed by conn->isolation_level. Slot 0 has no name, and the "default" entry makes set_guc emit
// SET ... TO DEFAULT.
const char* const isolation_names[6] = {nullptr,        "READ COMMITTED",   "REPEATABLE READ",
                                        "SERIALIZABLE", "READ UNCOMMITTED", "default"};

namespace {
// Indexed by conn->readonly and conn->deferrable; index 2 adds nothing to BEGIN.
const char* const readonly_clauses[] = {" READ WRITE", " READ ONLY", ""};
const char* const deferrable_clauses[] = {" NOT DEFERRABLE", " DEFERRABLE", ""};
const char* const setting_values[] = {"off", "on", "default"};

// Upper bound on the SET and BEGIN texts; set_guc checks it, and the fixed BEGIN patterns stay
// well under it.
constexpr size_t command_size = 256;

// Raises the error of a COMMIT that the server answered with ROLLBACK: the transaction has ended and
// nothing of it was stored.
void raise_rolled_back() {
  PyErr_SetString(sqlstate_class("25P02"),
                  "the transaction was rolled back: a statement failed in it, so COMMIT ended it with ROLLBACK");
  // Normalizing turns the pending error into an instance, so its vxcode can be set to the SQLSTATE
  // it was raised for.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && PyObject_TypeCheck(value, &errorType))
    Py_XSETREF(reinterpret_cast<errorObject*>(value)->vxcode, PyUnicode_FromString("25P02"));
  PyErr_Clear();  // a failed copy of the code only loses the attribute
  PyErr_Restore(type, value, tb);
}

// Runs one ending command (COMMIT/ROLLBACK).
int end_transaction(connectionObject* conn, const char* command, bool ready_on_failure) {
  SessionError error;
  // Read before COMMIT is sent, since afterwards the server is no longer inside the failed
  // transaction.
  bool failed_transaction = false;  // the server turns this COMMIT into a ROLLBACK
  {
    SessionLock s(conn);
    int sent = 0;
    if (s.busy()) {
      s.fail(error, nullptr);  // a COPY of this thread is underway: the transaction stays as it is
    } else {
      // In autocommit mode or outside a transaction nothing is sent; sent stays 0 and the
      // connection is simply marked READY.
      if (!conn->autocommit && conn->status == CONN_STATUS_BEGIN) {
        conn->txn_mark++;
        failed_transaction = ZRTConnectionGetTransactionStatus(s.handle()) == ZRT_TRANS_INERROR;
        sent = exec_command(s, error, command);
      }
      // A failed COMMIT ends the transaction unless the server is still in it (the command never
      // took effect).
      int server = ZRTConnectionGetTransactionStatus(s.handle());
      // A ROLLBACK that fails leaves the status at BEGIN. A COMMIT that fails while the server is
      // idle sets READY; if the server still reports a transaction, the status stays BEGIN.
      if (sent == 0 || (ready_on_failure && server != ZRT_TRANS_INTRANS && server != ZRT_TRANS_INERROR))
        conn->status = CONN_STATUS_READY;
    }
  }
  // The error is raised only now, after the session lock has been released.
  if (error) return raise_session_error(conn, nullptr, error);
  // A ROLLBACK in a failed transaction is the expected way out, so only COMMIT reports that the
  // server rolled back.
  if (failed_transaction && strcmp(command, "COMMIT") == 0) {
    raise_rolled_back();
    return -1;
  }
  return 0;
}

// The first failing command stops the reset and leaves the status unchanged; READY is set only
// when every command succeeded.
int reset_session(SessionLock& s, SessionError& error) {
  connectionObject* conn = s.conn();
  if (s.busy()) {
    s.fail(error, nullptr);
    return -1;
  }
  conn->txn_mark++;
  if (!conn->autocommit && conn->status == CONN_STATUS_BEGIN && exec_command(s, error, "ABORT") < 0) return -1;
  // Servers below 80300 get RESET ALL followed by SET SESSION AUTHORIZATION DEFAULT; newer ones
  // get the single DISCARD ALL.
  if (conn->server_version < 80300) {
    if (exec_command(s, error, "RESET ALL") < 0) return -1;
    if (exec_command(s, error, "SET SESSION AUTHORIZATION DEFAULT") < 0) return -1;
  } else if (exec_command(s, error, "DISCARD ALL") < 0) {
    return -1;
  }
  conn->status = CONN_STATUS_READY;
  return 0;
}

}  // namespace

// Only ZRT_COMMAND_OK counts as success: a NULL result or any other status, including one that
// returns rows, goes to s.fail and yields -1.
int exec_command(SessionLock& s, SessionError& error, const char* query) noexcept {
  ZRTResult* res = session_execute(s, query);
  if (res && ZRTResultGetStatus(res) == ZRT_COMMAND_OK) {
    ZRTResultFree(res);
    return 0;
  }
  s.fail(error, res);
  return -1;
}

int set_guc(SessionLock& s, SessionError& error, const char* param, const char* value) noexcept {
  char query[command_size];
  // "default" becomes an unquoted DEFAULT; any other value is quoted as given, so ("datestyle",
  // "ISO") yields SET datestyle TO 'ISO'.
  int n = strcmp(value, "default") == 0 ? snprintf(query, sizeof query, "SET %s TO DEFAULT", param)
                                        : snprintf(query, sizeof query, "SET %s TO '%s'", param, value);
  // A negative return or a length that reached the buffer size means the text was cut, so nothing
  // is sent.
  if (n < 0 || static_cast<size_t>(n) >= sizeof query) {
    s.fail_text(error, "SET: query too large");
    return -1;
  }
  return exec_command(s, error, query);
}

int begin_transaction(SessionLock& s, SessionError& error) noexcept {
  connectionObject* conn = s.conn();
  // Does nothing in autocommit mode or when the status is not READY, for example a transaction
  // that has already begun.
  if (conn->autocommit || conn->status != CONN_STATUS_READY) return 0;
  bool sqlserver = conn->database_mode == DATABASE_MODE_SQLSERVER;
  char query[command_size];
  if (conn->isolation_level == ISOLATION_LEVEL_DEFAULT && conn->readonly == SETTING_DEFAULT &&
      conn->deferrable == SETTING_DEFAULT) {
    snprintf(query, sizeof query, "%s", sqlserver ? "BEGIN TRANSACTION" : "BEGIN");
  } else {
    const char* pattern;
    // Before server 80000 the characteristics go in a separate SET TRANSACTION within the same
    // query string. From 80000 on, level 3 with read-only 1 and deferrable 2 gives BEGIN ISOLATION
    // LEVEL SERIALIZABLE READ ONLY.
    if (conn->server_version >= 80000)
      pattern = sqlserver ? "BEGIN TRANSACTION%s%s%s%s" : "BEGIN%s%s%s%s";
    else
      pattern = sqlserver ? "BEGIN TRANSACTION;SET TRANSACTION%s%s%s%s" : "BEGIN;SET TRANSACTION%s%s%s%s";
    // Only levels 1 to 4 name a level; any other value adds no ISOLATION LEVEL clause.
    bool explicit_level = conn->isolation_level >= 1 && conn->isolation_level <= 4;
    snprintf(query, sizeof query, pattern, explicit_level ? " ISOLATION LEVEL " : "",
             explicit_level ? isolation_names[conn->isolation_level] : "", readonly_clauses[conn->readonly],
             deferrable_clauses[conn->deferrable]);
  }
  int rv = exec_command(s, error, query);
  // The status moves to BEGIN only when the command succeeded, so a failed BEGIN is attempted
  // again by the next statement.
  if (rv == 0) conn->status = CONN_STATUS_BEGIN;
  return rv;
}

int abort_transaction(SessionLock& s, SessionError& error) noexcept {
  connectionObject* conn = s.conn();
  if (conn->autocommit || conn->status != CONN_STATUS_BEGIN) return 0;
  if (s.busy()) {
    s.fail(error, nullptr);
    return -1;
  }
  conn->txn_mark++;
  int rv = exec_command(s, error, "ROLLBACK");
  if (rv == 0) conn->status = CONN_STATUS_READY;
  return rv;
}

// COMMIT passes ready_on_failure so a failed commit can still mark the connection READY; ROLLBACK
// does not.
int engine_commit(connectionObject* conn) noexcept { return end_transaction(conn, "COMMIT", true); }
int engine_abort(connectionObject* conn) noexcept { return end_transaction(conn, "ROLLBACK", false); }

int engine_reset(connectionObject* conn) noexcept {
  SessionError error;
  {
    SessionLock s(conn);
    reset_session(s, error);
  }
  if (error) return raise_session_error(conn, nullptr, error);
  // The two-phase transaction id is cleared only when the reset succeeded.
  Py_CLEAR(conn->twophase_xid);
  return 0;
}

// An argument of -1 leaves that setting unchanged.
int engine_set_session(connectionObject* conn, int autocommit, int isolation_level, int readonly,
                       int deferrable) noexcept {
  if (deferrable != -1 && conn->server_version < 90100) {
    tv_raise(ProgrammingError, "the 'deferrable' setting is only available from Quillora 9.1");
    return -1;
  }
  // Before server 80000, level 4 is sent as 1 and level 2 as 3.
  if (conn->server_version < 80000) {
    if (isolation_level == 4) isolation_level = 1;
    if (isolation_level == 2) isolation_level = 3;
  }
  int target_autocommit = autocommit != -1 ? autocommit : conn->autocommit;
  SessionError error;
  {
    SessionLock s(conn);
    int sent = 0;
    // When autocommit will be on, no BEGIN carries the characteristics, so they are set as the
    // session defaults instead.
    if (target_autocommit) {
      if (sent == 0 && isolation_level != -1)
        sent = set_guc(s, error, "default_transaction_isolation", isolation_names[isolation_level]);
      if (sent == 0 && readonly != -1)
        sent = set_guc(s, error, "default_transaction_read_only", setting_values[readonly]);
      if (sent == 0 && deferrable != -1)
        sent = set_guc(s, error, "default_transaction_deferrable", setting_values[deferrable]);
    } else if (conn->autocommit) {
      if (sent == 0 && conn->isolation_level != ISOLATION_LEVEL_DEFAULT)
        sent = set_guc(s, error, "default_transaction_isolation", "default");
      if (sent == 0 && conn->readonly != SETTING_DEFAULT)
        sent = set_guc(s, error, "default_transaction_read_only", "default");
      if (sent == 0 && conn->server_version >= 90100 && conn->deferrable != SETTING_DEFAULT)
        sent = set_guc(s, error, "default_transaction_deferrable", "default");
    }
    // The connection's fields change only if every SET succeeded; the first failure stops the
    // remaining SETs and keeps the old values.
    if (sent == 0) {
      if (autocommit != -1) conn->autocommit = autocommit;
      if (isolation_level != -1) conn->isolation_level = isolation_level;
      if (readonly != -1) conn->readonly = readonly;
      if (deferrable != -1) conn->deferrable = deferrable;
    }
  }
  return error ? raise_session_error(conn, nullptr, error) : 0;
}
