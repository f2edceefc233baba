// Two-phase commit exchanges, each under the session lock; failures are raised once it is released.
#include "engine/twophase.h"

#include <cstdlib>
#include <cstring>

#include "core/globals.h"
#include "engine/engine_int.h"
#include "engine/quoting.h"

namespace {

enum class Quoting { done, no_memory, not_encodable };

// "<command> '<escaped text>'" into *out (malloc'ed). Runs under the session lock: no Python
// allocation. The library escapes as the session reads literals now, and the E'' form follows the
// quoting style the last lock left, read from the same setting: the two agree even after the user
// changed standard_conforming_strings in the session. The library refuses text that is not valid
// in the client encoding: what it would write is not the identifier given, so nothing is sent.
Quoting quoted_command(SessionLock& s, const char* command, const char* text, size_t length, char** out) {
  size_t command_length = strlen(command);
  char* query = static_cast<char*>(malloc(command_length + 2 * length + 8));
  if (!query) return Quoting::no_memory;
  char* p = query;
  memcpy(p, command, command_length);
  p += command_length;
  *p++ = ' ';
  if (engine_quoting_style(s.conn()).backslash_escapes) *p++ = 'E';
  *p++ = '\'';
  int error = 0;
  p += ZRTescapeStringConn(s.handle(), p, text, length, &error);
  if (error) {
    free(query);
    return Quoting::not_encodable;
  }
  *p++ = '\'';
  *p = '\0';
  *out = query;
  return Quoting::done;
}

}  // namespace

int engine_tpc_begin(connectionObject* conn) noexcept {
  SessionError error;
  {
    SessionLock s(conn);
    if (!s.handle())
      s.fail(error, nullptr);  // closed by another thread meanwhile
    else
      begin_transaction(s, error);
  }
  return error ? raise_session_error(conn, nullptr, error) : 0;
}

int engine_tpc_command(connectionObject* conn, const char* command, const char* text, Py_ssize_t length) noexcept {
  SessionError error;
  Quoting quoting = Quoting::done;
  {
    SessionLock s(conn);
    if (!s.handle()) {
      s.fail(error, nullptr);
    } else {
      conn->txn_mark++;
      char* query = nullptr;
      quoting = quoted_command(s, command, text, static_cast<size_t>(length), &query);
      if (quoting == Quoting::done) exec_command(s, error, query);
      free(query);
    }
  }
  if (quoting == Quoting::no_memory) {
    PyErr_NoMemory();
    return -1;
  }
  if (quoting == Quoting::not_encodable) {
    PyErr_SetString(PyExc_ValueError, "the transaction id is not valid in the client encoding");
    return -1;
  }
  return error ? raise_session_error(conn, nullptr, error) : 0;
}
