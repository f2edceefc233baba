// Changing the client encoding: the SET on the server, then the codecs of the connection, set back
// on the server when Python has no codec for the new encoding.
#include <cstring>
#include <string>

#include "core/globals.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/engine_int.h"
#include "log/mylog.h"

namespace {

// Sets the server back to the encoding the connection still decodes with, after the server
// accepted a new encoding that has no Python codec: otherwise the two sides would disagree and
// every non-ASCII text would be garbled in both directions. The pending exception is kept; a
// failure of the restoring SET is dropped in its favour.
void restore_server_encoding(connectionObject* conn) {
  if (!conn->encoding) return;
  // Copied because conn->encoding may only be read with the interpreter lock held.
  std::string previous = conn->encoding;
  // Kept aside: a wait callback may run during the SET.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  {
    SessionError ignored;
    SessionLock s(conn);
    set_guc(s, ignored, "client_encoding", previous.c_str());
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

}  // namespace

int engine_set_client_encoding(connectionObject* conn, const char* name) noexcept {
  char* clean = clear_encoding_name(name);
  if (!clean) return -1;
  if (conn->encoding && strcmp(clean, conn->encoding) == 0) {
    PyMem_Free(clean);
    return 0;
  }
  TVLOG(TVLOG_DEBUG3, "INFO", "self->encoding: %s\n", conn->encoding ? conn->encoding : "(null)");
  SessionError error;
  {
    SessionLock s(conn);
    if (abort_transaction(s, error) == 0) set_guc(s, error, "client_encoding", clean);
  }
  PyMem_Free(clean);
  if (error) return raise_session_error(conn, nullptr, error);
  if (conn_apply_encoding(conn, name) < 0) {
    restore_server_encoding(conn);
    return -1;
  }
  TVLOG(TVLOG_DEBUG2, "INFO", "self->encoding: encoding set to %s\n", conn->encoding);
  return 0;
}
