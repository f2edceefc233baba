// Server notifications received on a connection.
#include "engine/engine_int.h"

void conn_notifies_process(SessionLock& s) noexcept {
  // Notifications are delivered to Python once the Notify type exists; until then they are
  // consumed so that libzrt does not accumulate them.
  ZRTnotify* n;
  while ((n = ZRTGetNotify(s.handle())) != nullptr) ZRTFreeMemory(n);
}
