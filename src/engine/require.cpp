// The connection's refusals as one table, walked in order by conn_require.
#include "engine/require.h"

#include "core/globals.h"
#include "engine/engine.h"

namespace {

struct Refusal {
  ConnNeed need;
  bool (*refused)(const connectionObject* conn);
  PyObject** exception;
  const char* message;  // formatted with the method's name, or the server version for the two-phase one
};

const Refusal refusals[] = {
    {CONN_OPEN, [](const connectionObject* c) { return c->closed > 0; }, &InterfaceError, "connection already closed"},
    {CONN_NOT_ASYNC, [](const connectionObject* c) { return c->async == 1; }, &ProgrammingError,
     "%s cannot be used in asynchronous mode"},
    {CONN_NO_ASYNC_QUERY, [](const connectionObject* c) { return c->async_owner != nullptr; }, &ProgrammingError,
     "%s cannot be used while an asynchronous query is underway"},
    {CONN_NOT_PREPARED, [](const connectionObject* c) { return c->status == CONN_STATUS_PREPARED; }, &ProgrammingError,
     "%s cannot be used with a prepared two-phase transaction"},
    {CONN_NO_WAIT_CALLBACK, [](const connectionObject*) { return wait_callback_set(); }, &ProgrammingError,
     "%s cannot be used with an asynchronous callback."},
    {CONN_CONNECTED,
     [](const connectionObject* c) {
       return c->status != CONN_STATUS_READY && c->status != CONN_STATUS_BEGIN && c->status != CONN_STATUS_PREPARED;
     },
     &OperationalError, "asynchronous connection attempt underway"},
    {CONN_NOT_TWOPHASE, [](const connectionObject* c) { return c->twophase_xid != nullptr; }, &ProgrammingError,
     "%s cannot be used during a two-phase transaction"},
    {CONN_TWOPHASE_SUPPORTED, [](const connectionObject* c) { return c->server_version <= 80099; }, &NotSupportedError,
     "server version %d: two-phase transactions not supported"},
    {CONN_IDLE, [](const connectionObject* c) { return c->status != CONN_STATUS_READY; }, &ProgrammingError,
     "%s cannot be used inside a transaction"},
};

}  // namespace

int conn_require(const connectionObject* conn, unsigned needs, const char* method) noexcept {
  for (const Refusal& r : refusals) {
    if (!(needs & r.need) || !r.refused(conn)) continue;
    if (r.need == CONN_TWOPHASE_SUPPORTED)
      tv_raise(*r.exception, r.message, conn->server_version);
    else
      tv_raise(*r.exception, r.message, method);
    return -1;
  }
  return 0;
}
