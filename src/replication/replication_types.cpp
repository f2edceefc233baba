// The set-up of the replication types, in the order their bases allow.
#include "replication/replication.h"
#include "replication/replication_int.h"

int replication_setup_types(PyObject* module) noexcept {
  if (replication_connection_setup_type(module) < 0) return -1;
  if (replication_cursor_setup_type(module) < 0) return -1;
  return replication_message_setup_type(module);
}
