// The notice and notification queues of a connection and their delivery to Python.
#include "core/messages.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/pyref.h"
#include "core/text.h"

namespace {

void free_notices(connNotice* queue) {
  while (queue) {
    connNotice* next = queue->next;
    free(queue->message);
    free(queue);
    queue = next;
  }
}

void free_notifies(connNotify* queue) {
  while (queue) {
    connNotify* next = queue->next;
    ZRTFreeMemory(queue->record);
    free(queue);
    queue = next;
  }
}

// Calls sink.append(item); false with an exception set when it fails (a deleted attribute included).
bool append_to(PyObject* sink, PyObject* item) {
  static PyObject* append_name = PyUnicode_InternFromString("append");
  if (!append_name) return false;
  if (!sink) {
    PyErr_SetString(PyExc_AttributeError, "the connection has no sink for server messages");
    return false;
  }
  PyRef done = PyRef::steal(PyObject_CallMethodObjArgs(sink, append_name, item, nullptr));
  return static_cast<bool>(done);
}

bool deliver_notify(connectionObject* conn, PyObject* sink, const ZRTnotify* record) {
  PyRef pid = PyRef::steal(PyLong_FromLong(record->be_pid));
  PyRef channel = PyRef::steal(conn_chars_to_text(conn, record->relname));
  PyRef payload = PyRef::steal(conn_chars_to_text(conn, record->extra ? record->extra : ""));
  if (!pid || !channel || !payload) return false;
  PyRef notify = PyRef::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&notifyType), pid.get(),
                                                           channel.get(), payload.get(), nullptr));
  return notify && append_to(sink, notify.get());
}

// Each notification is delivered on its own: one that fails is dropped and the others still arrive.
void deliver_notifies(connectionObject* conn, connNotify* queue) {
  PyRef sink = PyRef::borrow(conn->notifies);
  for (connNotify* n = queue; n; n = n->next)
    if (!deliver_notify(conn, sink.get(), n->record)) PyErr_Clear();
  free_notifies(queue);
}

// The first notice that cannot be delivered ends the delivery: the rest are dropped.
void deliver_notices(connectionObject* conn, connNotice* queue) {
  PyRef sink = PyRef::borrow(conn->notices);
  for (connNotice* n = queue; n; n = n->next) {
    PyRef text = PyRef::steal(conn_chars_to_text(conn, n->message));
    if (!text || !append_to(sink.get(), text.get())) {
      PyErr_Clear();
      break;
    }
  }
  free_notices(queue);
  if (sink && PyList_Check(sink.get())) {
    Py_ssize_t size = PyList_GET_SIZE(sink.get());
    if (size > notices_kept && PyList_SetSlice(sink.get(), 0, size - notices_kept, nullptr) < 0) PyErr_Clear();
  }
}

}  // namespace

extern "C" void server_notice_callback(void* arg, const char* message) {
  auto* conn = static_cast<connectionObject*>(arg);
  auto* notice = static_cast<connNotice*>(malloc(sizeof(connNotice)));
  if (!notice) return;
  notice->message = strdup(message);
  if (!notice->message) {
    free(notice);
    return;
  }
  queue_append(conn->notice_queue, conn->notice_tail, notice);
  if (++conn->notice_count > notice_queue_limit) {
    connNotice* oldest = conn->notice_queue;
    conn->notice_queue = oldest->next;
    conn->notice_count--;
    free(oldest->message);
    free(oldest);
  }
}

ServerMessages server_messages_detach(connectionObject* conn) noexcept {
  ServerMessages messages;
  messages.notices = std::exchange(conn->notice_queue, nullptr);
  messages.notifies = std::exchange(conn->notify_queue, nullptr);
  conn->notice_tail = nullptr;
  conn->notice_count = 0;
  conn->notify_tail = nullptr;
  return messages;
}

void server_messages_deliver(connectionObject* conn, ServerMessages messages) noexcept {
  if (!messages) return;
  // The sinks' append and the codec are Python code: they may close the connection, drop the last
  // reference to it, or run statements on it (delivering their own messages meanwhile).
  PyRef keep = PyRef::borrow(reinterpret_cast<PyObject*>(conn));
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  deliver_notifies(conn, messages.notifies);
  deliver_notices(conn, messages.notices);
  PyErr_Restore(type, value, tb);
}

void server_messages_free(ServerMessages messages) noexcept {
  free_notifies(messages.notifies);
  free_notices(messages.notices);
}
