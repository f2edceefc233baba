// Two-phase commit exchanges, each run with the connection's mutex held and the interpreter lock
// released; failures are raised once the mutex is released.
#include "engine/twophase.h"

#include <cstdlib>
#include <cstring>

#include "engine/engine.h"
#include "module/module.h"

namespace {

enum class Outcome { done, failed, closed, no_memory };

// "<command> '<escaped text>'" (E'' when the session needs it), malloc'ed; null when out of memory.
// Runs without the interpreter lock: no Python allocation.
char* quoted_command(connectionObject* conn, const char* command, const char* text, size_t length) {
  size_t command_length = strlen(command);
  size_t size = command_length + 2 * length + 8;
  char* query = static_cast<char*>(malloc(size));
  if (!query) return nullptr;
  char* p = query;
  memcpy(p, command, command_length);
  p += command_length;
  *p++ = ' ';
  if (conn->e_quote_needed) *p++ = 'E';
  *p++ = '\'';
  int error = 0;
  p += ZRTescapeStringConn(conn->vxconn, p, text, length, &error);
  *p++ = '\'';
  *p = '\0';
  return query;
}

int raise_outcome(connectionObject* conn, Outcome outcome) {
  switch (outcome) {
    case Outcome::done: return 0;
    case Outcome::closed: PyErr_SetString(InterfaceError, "connection already closed"); return -1;
    case Outcome::no_memory: PyErr_NoMemory(); return -1;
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
        char* query = quoted_command(conn, command, text, static_cast<size_t>(length));
        if (!query)
          outcome = Outcome::no_memory;
        else if (zrt_execute_command_locked(conn, query, tstate) < 0)
          outcome = Outcome::failed;
        free(query);
        return 0;
      },
      true);
  return raise_outcome(conn, outcome);
}
