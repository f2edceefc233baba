// The Notify type: a notification received from the server, with its sender's process ID, its
// channel and its payload; it also behaves as the 2-item tuple (pid, channel).
#include <Python.h>
#include <structmember.h>

#include "connection/connection_int.h"
#include "core/pyref.h"
#include "core/pytype.h"

namespace {

struct notifyObject {
  PyObject_HEAD
  PyObject* pid;
  PyObject* channel;
  PyObject* payload;
};

notifyObject* as_notify(PyObject* self) { return reinterpret_cast<notifyObject*>(self); }

// pid and channel are required and may be any object; when payload is omitted a new empty string
// stands in, and the local PyRef drops its own reference at return after the Notify has taken one,
// so Notify(1, 'ch') stores payload ''.
PyObject* notify_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"pid", "channel", "payload", nullptr};
  // Only payload starts as null, so a null after parsing means the caller did not pass it.
  PyObject *pid, *channel, *payload = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O", const_cast<char**>(kwlist), &pid, &channel, &payload))
    return nullptr;
  PyRef empty;
  if (!payload) {
    empty = PyRef::steal(PyUnicode_FromString(""));
    if (!empty) return nullptr;
    payload = empty.get();
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  notifyObject* n = as_notify(self);
  // The arguments are borrowed from args and kwargs, so each stored field takes its own new
  // reference.
  Py_INCREF(pid);
  n->pid = pid;
  Py_INCREF(channel);
  n->channel = channel;
  Py_INCREF(payload);
  n->payload = payload;
  return self;
}

// The object fields a Notify owns: its traverse and clear are made from this one list.
const Py_ssize_t notify_owned[] = {
    TV_OWNED(notifyObject, pid),
    TV_OWNED(notifyObject, channel),
    TV_OWNED(notifyObject, payload),
};

// Reports the three owned fields to the garbage collector through the shared offset list, so a
// cycle through any of them can be found.
int notify_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  return tv_traverse_fields(self, notify_owned, visit, arg);
}

int notify_clear(PyObject* self) noexcept {
  tv_clear_fields(self, notify_owned);
  return 0;
}

// Untracking first keeps the collector from visiting the object while its fields are being
// dropped; the references go before tp_free releases the memory.
void notify_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  notify_clear(self);
  Py_TYPE(self)->tp_free(self);
}

// A field cleared by the garbage collector reads as None.
PyObject* field(PyObject* value) { return value ? value : Py_None; }

// New reference to (pid, channel), the tuple view used by tuple comparison and by the hash when
// the payload is empty.
PyObject* pid_channel(notifyObject* n) { return PyTuple_Pack(2, field(n->pid), field(n->channel)); }

PyObject* all_fields(notifyObject* n) { return PyTuple_Pack(3, field(n->pid), field(n->channel), field(n->payload)); }

// Another Notify compares all three fields, a tuple compares with (pid, channel), and anything
// else is neither equal nor unequal.
PyObject* notify_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  PyRef mine;
  // Only exact Notify instances take the three-field path; a subclass instance is not matched here
  // and, not being a tuple, reaches the last return.
  if (Py_IS_TYPE(other, &notifyType)) {
    PyRef theirs = PyRef::steal(all_fields(as_notify(other)));
    if (!theirs) return nullptr;
    mine = PyRef::steal(all_fields(as_notify(self)));
    return mine ? PyObject_RichCompare(mine.get(), theirs.get(), op) : nullptr;
  }
  // Any tuple, including a tuple subclass, is compared element-wise with the pair, so Notify(1,
  // 'ch', 'x') == (1, 'ch') is true because the payload is left out.
  if (PyTuple_Check(other)) {
    mine = PyRef::steal(pid_channel(as_notify(self)));
    return mine ? PyObject_RichCompare(mine.get(), other, op) : nullptr;
  }
  Py_RETURN_FALSE;
}

// Equal objects hash alike: with an empty payload a Notify equals (and hashes as) (pid, channel).
Py_hash_t notify_hash(PyObject* self) noexcept {
  notifyObject* n = as_notify(self);
  // The truth of the payload picks the tuple: Notify(1, 'ch') hashes as (1, 'ch'), the tuple it
  // equals, while a non-empty payload hashes all three fields.
  int has_payload = PyObject_IsTrue(field(n->payload));
  if (has_payload < 0) return -1;
  PyRef t = PyRef::steal(has_payload ? all_fields(n) : pid_channel(n));
  return t ? PyObject_Hash(t.get()) : -1;
}

PyObject* notify_repr(PyObject* self) noexcept {
  notifyObject* n = as_notify(self);
  return PyUnicode_FromFormat("Notify(%R, %R, %R)", field(n->pid), field(n->channel), field(n->payload));
}

// Fixed at two for the tuple view: the payload is not part of the sequence, so pid, channel = n
// unpacks cleanly.
Py_ssize_t notify_len(PyObject*) noexcept { return 2; }

// Negative indexes arrive here already counted from the end.
PyObject* notify_item(PyObject* self, Py_ssize_t i) noexcept {
  // Index 2 raises IndexError although a payload exists, which also ends iteration after two
  // items.
  notifyObject* n = as_notify(self);
  PyObject* value;
  switch (i) {
    case 0: value = field(n->pid); break;
    case 1: value = field(n->channel); break;
    default: PyErr_SetString(PyExc_IndexError, "index out of range"); return nullptr;
  }
  Py_INCREF(value);
  return value;
}

// Only the length and item slots are filled, in PySequenceMethods order; the rest stay null.
PySequenceMethods notify_sequence = {notify_len, nullptr, nullptr, notify_item, nullptr,
                                     nullptr,    nullptr, nullptr, nullptr,     nullptr};

// Each member reads the object at its field offset; READONLY makes assignment raise, and T_OBJECT
// reads a null field as None.
#define NOTIFY_MEMBER(name, doc) TV_MEMBER(notifyObject, #name, T_OBJECT, name, READONLY, doc)

PyMemberDef notify_members[] = {
    NOTIFY_MEMBER(pid, "The ID of the backend process that sent the notification."),
    NOTIFY_MEMBER(channel, "The name of the channel to which the notification was sent."),
    NOTIFY_MEMBER(payload, "The payload message of the notification (empty when the sender gave none)."),
    {nullptr, 0, 0, 0, nullptr},
};

// Both hash and richcompare are given, so Notify keeps a hash that agrees with its equality.
PyType_Slot notify_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(notify_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(notify_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(notify_hash)},
    {Py_tp_doc, const_cast<char*>("A notification received from the backend.\n\n"
                                  "`!Notify` instances are made available upon reception on the\n"
                                  "`~connection.notifies` member of the listening connection. The object\n"
                                  "can be also accessed as a 2 items tuple returning the members\n"
                                  ":samp:`({pid},{channel})` for backward compatibility.")},
    {Py_tp_traverse, reinterpret_cast<void*>(notify_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(notify_clear)},
    {Py_tp_richcompare, reinterpret_cast<void*>(notify_richcompare)},
    {Py_tp_members, notify_members},
    {Py_tp_new, reinterpret_cast<void*>(notify_new)},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC goes with the traverse and clear slots; Py_TPFLAGS_BASETYPE allows
// subclassing.
const TypeSpec notify_spec = {"torvane2.extensions.Notify",
                              sizeof(notifyObject),
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                              notify_slots,
                              0,
                              &notify_sequence};

}  // namespace

// Passed to tv_type_add by notify_setup_type; notify_richcompare recognizes Notify instances by
// this object's address.
PyTypeObject notifyType;

int notify_setup_type(PyObject* module) noexcept { return tv_type_add(module, "Notify", &notifyType, notify_spec); }
