// Server notifications received on a connection: taken from libzrt under the session lock and
// queued on the connection, to be delivered to `notifies` when the lock is released.
#include <atomic>
#include <cstdlib>

#include "core/messages.h"
#include "engine/engine_int.h"

namespace {

// A queue entry made ahead, shared by every connection: a notification is taken from libzrt only
// once there is an entry to queue it in (one that cannot be queued stays with libzrt), and the
// common exchange, which brings none, allocates nothing.
std::atomic<connNotify*> spare_entry{nullptr};

}  // namespace

void engine_notifies_process(SessionLock& s) noexcept {
  connectionObject* conn = s.conn();
  if (!conn) return;
  connNotify* entry = spare_entry.exchange(nullptr);
  for (;;) {
    if (!entry && !(entry = static_cast<connNotify*>(malloc(sizeof(connNotify))))) return;
    entry->record = ZRTGetNotify(s.handle());
    if (!entry->record) break;
    queue_append(conn->notify_queue, conn->notify_tail, entry);
    entry = nullptr;
  }
  free(spare_entry.exchange(entry));
}
