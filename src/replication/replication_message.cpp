// The Python type ReplicationMessage: one data message of a replication stream, with the cursor that
// read it, its payload and the positions and send time from its header.
#include <Python.h>
#include <datetime.h>
#include <structmember.h>

#include "core/globals.h"
#include "core/pytype.h"
#include "replication/replication_int.h"

// Calls datetime.fromtimestamp through the DateTimeType of the datetime C API held in
// datetime_capi, so that pointer must be set before any message's send_time is read.
PyObject* repl_local_datetime(double seconds) noexcept {
  auto* api = static_cast<PyDateTime_CAPI*>(datetime_capi);
  return PyObject_CallMethod(reinterpret_cast<PyObject*>(api->DateTimeType), "fromtimestamp", "d", seconds);
}

namespace {

replicationMessageObject* as_message(PyObject* self) { return reinterpret_cast<replicationMessageObject*>(self); }

// The cursor must be a cursorType instance; the header fields start at zero and are filled in
// after construction by the stream's data_message. Calling __init__ again swaps in the new cursor
// and payload and releases the old ones.
int message_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  PyObject *cursor, *payload;
  if (!PyArg_ParseTuple(args, "O!O", &cursorType, &cursor, &payload)) return -1;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    PyErr_SetString(PyExc_TypeError, "ReplicationMessage takes no keyword arguments");
    return -1;
  }
  replicationMessageObject* m = as_message(self);
  Py_INCREF(cursor);
  Py_XSETREF(m->cursor, cursor);
  Py_INCREF(payload);
  Py_XSETREF(m->payload, payload);
  m->data_size = 0;
  m->data_start = 0;
  m->wal_end = 0;
  m->send_time = 0;
  return 0;
}

// The object fields a message owns: its traverse and clear are made from this one list.
const Py_ssize_t message_owned[] = {
    TV_OWNED(replicationMessageObject, cursor),
    TV_OWNED(replicationMessageObject, payload),
};

int message_clear(PyObject* self) noexcept {
  tv_clear_fields(self, message_owned);
  return 0;
}

int message_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  return tv_traverse_fields(self, message_owned, visit, arg);
}

// Untracking comes first so the collector never visits a message whose fields are half cleared.
void message_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  message_clear(self);
  Py_TYPE(self)->tp_free(self);
}

// Each position prints as its high and low 32-bit halves in hex: 0x100000020 shows as 1/20.
PyObject* message_repr(PyObject* self) noexcept {
  replicationMessageObject* m = as_message(self);
  return PyUnicode_FromFormat(
      "<ReplicationMessage object at %p; data_size: %d; data_start: %x/%x; wal_end: %x/%x; send_time: %lld>", self,
      m->data_size, static_cast<unsigned int>(m->data_start >> 32), static_cast<unsigned int>(m->data_start),
      static_cast<unsigned int>(m->wal_end >> 32), static_cast<unsigned int>(m->wal_end), m->send_time);
}

PyObject* message_get_send_time(PyObject* self, void*) noexcept {
  // send_time counts microseconds from 2000-01-01; adding 946684800 seconds moves it to the 1970
  // epoch, so a send_time of 0 gives 2000-01-01 00:00:00 UTC in local time. The double keeps
  // microseconds only while the value stays within its 53-bit precision.
  return repl_local_datetime(static_cast<double>(as_message(self)->send_time) / 1000000 + 946684800);
}

#define MESSAGE_MEMBER(...) TV_MEMBER(replicationMessageObject, __VA_ARGS__)

// T_OBJECT members read as None while their field is still null, as between tp_new and __init__.
PyMemberDef message_members[] = {
    MESSAGE_MEMBER("cursor", T_OBJECT, cursor, READONLY, "Related ReplcationCursor object."),
    MESSAGE_MEMBER("payload", T_OBJECT, payload, READONLY, "The actual message data."),
    MESSAGE_MEMBER("data_size", T_INT, data_size, READONLY, "Raw size of the message data in bytes."),
    MESSAGE_MEMBER("data_start", T_ULONGLONG, data_start, READONLY, "LSN position of the start of this message."),
    MESSAGE_MEMBER("wal_end", T_ULONGLONG, wal_end, READONLY, "LSN position of the current end of WAL on the server."),
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef message_getsets[] = {
    tv_getset("send_time", message_get_send_time, nullptr,
              "send_time - Timestamp of the replication message departure from the server."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_GenericNew zero-fills the object, so cursor and payload start null and message_init's
// Py_XSETREF has nothing to release.
PyType_Slot message_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(message_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(message_repr)},
    {Py_tp_doc, const_cast<char*>("A replication protocol message.")},
    {Py_tp_traverse, reinterpret_cast<void*>(message_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(message_clear)},
    {Py_tp_members, message_members},
    {Py_tp_getset, message_getsets},
    {Py_tp_init, reinterpret_cast<void*>(message_init)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC pairs with the traverse and clear slots over the two owned fields.
const TypeSpec message_spec = {
    "torvane2.extensions.ReplicationMessage",
    sizeof(replicationMessageObject),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    message_slots,
};

}  // namespace

// Stays zeroed until replication_message_setup_type fills it in.
PyTypeObject replicationMessageType;

int replication_message_setup_type(PyObject* module) noexcept {
  return tv_type_add(module, "ReplicationMessage", &replicationMessageType, message_spec);
}
