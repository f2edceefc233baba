// Server notifications received on a connection: taken from libzrt under the session lock and
// queued on the connection, to be delivered to `notifies` when the lock is released.
#include <cstdlib>

#include "core/messages.h"
#include "engine/engine_int.h"

void engine_notifies_process(SessionLock& s) noexcept {
  connectionObject* conn = s.conn();
  if (!conn) return;
  for (;;) {
    // The queue entry is made first: a notification that cannot be queued stays with libzrt.
    auto* entry = static_cast<connNotify*>(malloc(sizeof(connNotify)));
    if (!entry) return;
    entry->record = ZRTGetNotify(s.handle());
    if (!entry->record) {
      free(entry);
      return;
    }
    queue_append(conn->notify_queue, conn->notify_tail, entry);
  }
}
