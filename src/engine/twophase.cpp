// Two-phase commit exchanges, each run with the connection's mutex held and the interpreter lock
// released; failures are raised once the mutex is released.
#include "engine/twophase.h"

#include <cstdlib>
#include <cstring>

#include "engine/engine.h"
#include "module/module.h"

namespace {

enum class Outcome { done, failed, closed, no_memory, not_encodable };

// "<command> '<escaped text>'" (E'' when the session needs it) into *query (malloc'ed). Runs
// without the interpreter lock: no Python allocation. The library refuses text that is not valid
// in the client encoding: what it would write is not the identifier given, so nothing is sent.
Outcome quoted_command(connectionObject* conn, const char* command, const char* text, size_t length, char** out) {
  size_t command_length = strlen(command);
  size_t size = command_length + 2 * length + 8;
  char* query = static_cast<char*>(malloc(size));
  if (!query) return Outcome::no_memory;
  char* p = query;
  memcpy(p, command, command_length);
  p += command_length;
  *p++ = ' ';
  if (conn->e_quote_needed) *p++ = 'E';
  *p++ = '\'';
  int error = 0;
  p += ZRTescapeStringConn(conn->vxconn, p, text, length, &error);
  if (error) {
    free(query);
    return Outcome::not_encodable;
  }
  *p++ = '\'';
  *p = '\0';
  *out = query;
  return Outcome::done;
}

int raise_outcome(connectionObject* conn, Outcome outcome) {
  switch (outcome) {
    case Outcome::done: return 0;
    case Outcome::closed: PyErr_SetString(InterfaceError, "connection already closed"); return -1;
    case Outcome::no_memory: PyErr_NoMemory(); return -1;
    case Outcome::not_encodable:
      PyErr_SetString(PyExc_ValueError, "the transaction id is not valid in the client encoding");
      return -1;
    case Outcome::failed: zrt_complete_error(conn); return -1;
  }
  return -1;
}

}  // namespace

int conn_tpc_begin(connectionObject* conn) noexcept {
  Outcome outcome = Outcome::done;
  conn_run_locked(
      conn,
      [&](PyThreadState** tstate) {
        if (!conn->vxconn)
          outcome = Outcome::closed;
        else if (zrt_begin_locked(conn, tstate) < 0)
          outcome = Outcome::failed;
        return 0;
      },
      true);
  return raise_outcome(conn, outcome);
}

int conn_tpc_command(connectionObject* conn, const char* command, const char* text, Py_ssize_t length) noexcept {
  Outcome outcome = Outcome::done;
  conn_run_locked(
      conn,
      [&](PyThreadState** tstate) {
        if (!conn->vxconn) {
          outcome = Outcome::closed;
          return 0;
        }
        conn->txn_mark++;
        char* query = nullptr;
        outcome = quoted_command(conn, command, text, static_cast<size_t>(length), &query);
        if (outcome == Outcome::done && zrt_execute_command_locked(conn, query, tstate) < 0) outcome = Outcome::failed;
        free(query);
        return 0;
      },
      true);
  return raise_outcome(conn, outcome);
}
