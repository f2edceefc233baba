// The connection's refusals as one table, walked in order by conn_require.
#include "engine/require.h"

#include "core/errors.h"
#include "core/globals.h"
#include "engine/engine.h"
#include "engine/session.h"

namespace {

// The connection's refusals in the order they are made.
struct Refusal {
  ConnNeed need;
  PyObject** exception;
  const char* message;  // formatted with the method's name, or the server version for the two-phase one
};

const Refusal refusals[] = {
    {CONN_OPEN, &InterfaceError, "connection already closed"},
    {CONN_NOT_ASYNC, &ProgrammingError, "%s cannot be used in asynchronous mode"},
    {CONN_NO_ASYNC_QUERY, &ProgrammingError, "%s cannot be used while an asynchronous query is underway"},
    {CONN_NOT_PREPARED, &ProgrammingError, "%s cannot be used with a prepared two-phase transaction"},
    {CONN_NO_WAIT_CALLBACK, &ProgrammingError, "%s cannot be used with an asynchronous callback."},
    {CONN_CONNECTED, &OperationalError, "asynchronous connection attempt underway"},
    {CONN_NOT_TWOPHASE, &ProgrammingError, "%s cannot be used during a two-phase transaction"},
    {CONN_TWOPHASE_SUPPORTED, &NotSupportedError, "server version %d: two-phase transactions not supported"},
    {CONN_IDLE, &ProgrammingError, "%s cannot be used inside a transaction"},
    {CONN_NOT_STREAMING, &ProgrammingError, nullptr},  // conn_refuse_streaming names the cursor
};

// The needs of `needs` that the connection fails now. Straight tests, no table walk: every method
// of a cursor pays this check, a fetch of each row included.
unsigned failed_needs(const connectionObject* c, unsigned needs) {
  unsigned failed = 0;
  if ((needs & CONN_OPEN) && c->closed > 0) failed |= CONN_OPEN;
  if ((needs & CONN_NOT_ASYNC) && c->async == 1) failed |= CONN_NOT_ASYNC;
  if ((needs & CONN_NO_ASYNC_QUERY) && (c->async_owner || c->async_pipeline)) failed |= CONN_NO_ASYNC_QUERY;
  if ((needs & CONN_NOT_PREPARED) && c->status == CONN_STATUS_PREPARED) failed |= CONN_NOT_PREPARED;
  if ((needs & CONN_NO_WAIT_CALLBACK) && wait_callback_set()) failed |= CONN_NO_WAIT_CALLBACK;
  if ((needs & CONN_CONNECTED) && c->status != CONN_STATUS_READY && c->status != CONN_STATUS_BEGIN &&
      c->status != CONN_STATUS_PREPARED)
    failed |= CONN_CONNECTED;
  if ((needs & CONN_NOT_TWOPHASE) && c->twophase_xid) failed |= CONN_NOT_TWOPHASE;
  if ((needs & CONN_TWOPHASE_SUPPORTED) && c->server_version <= 80099) failed |= CONN_TWOPHASE_SUPPORTED;
  if ((needs & CONN_IDLE) && c->status != CONN_STATUS_READY) failed |= CONN_IDLE;
  if ((needs & (CONN_NOT_STREAMING | CONN_NOT_ASYNC | CONN_NO_ASYNC_QUERY)) && c->stream_owner)
    failed |= CONN_NOT_STREAMING;
  return failed;
}

}  // namespace

int conn_require(const connectionObject* conn, unsigned needs, const char* method) noexcept {
  // A cursor's own needs (bits 16 and up) ask nothing of the connection: a fetch's check tests nothing here.
  unsigned failed = needs & ((1u << 16) - 1) ? failed_needs(conn, needs) : 0;
  if (failed & CONN_NOT_STREAMING && conn->stream_pages && !pthread_equal(conn->pages_thread, pthread_self())) {
    // Another thread's executemany has pages under way: its session lock waits for them to end, as it
    // waits for another thread's statement.
    { SessionLock wait(const_cast<connectionObject*>(conn)); }
    failed = failed_needs(conn, needs);
  }
  if (!failed) return 0;
  for (const Refusal& r : refusals) {
    if (!(failed & r.need)) continue;
    if (r.need == CONN_NOT_STREAMING) return conn_refuse_streaming(conn, method);
    if (r.need == CONN_TWOPHASE_SUPPORTED)
      tv_raise(*r.exception, r.message, conn->server_version);
    else
      tv_raise(*r.exception, r.message, method);
    break;
  }
  return -1;
}

int conn_refuse_streaming(const connectionObject* conn, const char* method) noexcept {
  char message[192];
  PyOS_snprintf(
      message, sizeof message,
      conn->stream_pages
          ? "%s cannot be used while the executemany of the cursor at %p has statements under way"
          : "%s cannot be used while the streaming cursor at %p has unread rows: read them or close that cursor",
      method, static_cast<void*>(conn->stream_owner));
  raise_with_cursor(ProgrammingError, conn->stream_owner, conn, message);
  return -1;
}
