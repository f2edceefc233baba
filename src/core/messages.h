// Server notices and notifications on their way from libzrt to the connection's `notices` and
// `notifies`. libzrt hands them over inside its own calls, where no Python code may run: they wait
// in the connection's queues (the notice queue is bounded) until the session lock is released,
// which detaches them under the mutex and delivers them once the interpreter lock is back.
#pragma once

#include <Python.h>

#include "core/records.h"

// The most recent notices kept while the connection is locked; older ones are dropped unseen, so
// a statement raising any number of notices holds a bounded amount of memory.
constexpr int notice_queue_limit = 1000;
// The entries a `notices` list keeps after each delivery: the most recent ones.
constexpr Py_ssize_t notices_kept = 50;

// The messages one session lock hands over, detached from the connection under the mutex.
struct ServerMessages {
  connNotice* notices = nullptr;
  connNotify* notifies = nullptr;

  explicit operator bool() const noexcept { return notices || notifies; }
};

// Links entry at the tail of a queue (connNotice or connNotify); needs the mutex.
template <typename Entry>
void queue_append(Entry*& head, Entry*& tail, Entry* entry) noexcept {
  entry->next = nullptr;
  if (tail)
    tail->next = entry;
  else
    head = entry;
  tail = entry;
}

// The libzrt notice callback: queues a copy of the text without any Python call (it runs inside
// libzrt calls, with the mutex held and possibly without the interpreter lock).
extern "C" void server_notice_callback(void* arg, const char* message);
// Takes both queues out of the connection; needs the mutex (or an unshared connection).
ServerMessages server_messages_detach(connectionObject* conn) noexcept;
// Appends the notifications to `notifies` as Notify objects, then the notices to `notices` (a list
// keeps its last 50 entries), oldest first, and frees them. Needs the interpreter lock and not the
// mutex; never raises, and an exception already set is kept.
void server_messages_deliver(connectionObject* conn, ServerMessages messages) noexcept;
// Frees detached messages without delivering them.
void server_messages_free(ServerMessages messages) noexcept;
