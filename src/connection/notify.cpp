// Server notifications received on a connection.
#include "connection/connection.h"

void conn_notifies_process(connectionObject* conn) noexcept {
  // Notifications are delivered to Python once the Notify type exists; until then they are
  // consumed so that libzrt does not accumulate them.
  ZRTnotify* n;
  while ((n = ZRTGetNotify(conn->vxconn)) != nullptr) ZRTFreeMemory(n);
}
