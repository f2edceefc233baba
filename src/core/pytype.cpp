// Filling a static type object from its TypeSpec. Every slot id used by the extension's types has a
// case here; any other id fails the module's import instead of being ignored.
#include "core/pytype.h"

namespace {

// Stores one slot's pointer in the matching type field, cast to that field's function type. An id
// with no case sets SystemError and returns -1, so a slot given in a table is never dropped
// silently.
int fill_slot(PyTypeObject* t, const PyType_Slot& slot) {
  void* p = slot.pfunc;
  switch (slot.slot) {
    case Py_tp_dealloc: t->tp_dealloc = reinterpret_cast<destructor>(p); return 0;
    case Py_tp_repr: t->tp_repr = reinterpret_cast<reprfunc>(p); return 0;
    case Py_tp_str: t->tp_str = reinterpret_cast<reprfunc>(p); return 0;
    case Py_tp_hash: t->tp_hash = reinterpret_cast<hashfunc>(p); return 0;
    case Py_tp_call: t->tp_call = reinterpret_cast<ternaryfunc>(p); return 0;
    case Py_tp_doc: t->tp_doc = static_cast<const char*>(p); return 0;
    case Py_tp_traverse: t->tp_traverse = reinterpret_cast<traverseproc>(p); return 0;
    case Py_tp_clear: t->tp_clear = reinterpret_cast<inquiry>(p); return 0;
    case Py_tp_richcompare: t->tp_richcompare = reinterpret_cast<richcmpfunc>(p); return 0;
    case Py_tp_iter: t->tp_iter = reinterpret_cast<getiterfunc>(p); return 0;
    case Py_tp_iternext: t->tp_iternext = reinterpret_cast<iternextfunc>(p); return 0;
    case Py_tp_methods: t->tp_methods = static_cast<PyMethodDef*>(p); return 0;
    case Py_tp_members: t->tp_members = static_cast<PyMemberDef*>(p); return 0;
    case Py_tp_getset: t->tp_getset = static_cast<PyGetSetDef*>(p); return 0;
    case Py_tp_init: t->tp_init = reinterpret_cast<initproc>(p); return 0;
    case Py_tp_new: t->tp_new = reinterpret_cast<newfunc>(p); return 0;
    case Py_tp_free: t->tp_free = reinterpret_cast<freefunc>(p); return 0;
    default: PyErr_Format(PyExc_SystemError, "type %s: unsupported slot %d", t->tp_name, slot.slot); return -1;
  }
}

}  // namespace

// Returns 0 at once for a type already readied, so calling tv_type_add after tv_type_ready does
// not refill it. Otherwise it sets the object header by hand: a reference count of 1 keeps the
// static object from ever reaching deallocation, and the metatype is PyType_Type.
int tv_type_ready(PyTypeObject* t, const TypeSpec& spec) noexcept {
  if (t->tp_flags & Py_TPFLAGS_READY) return 0;
  Py_SET_REFCNT(t, 1);
  Py_SET_TYPE(t, &PyType_Type);
  t->tp_name = spec.name;
  t->tp_basicsize = spec.basicsize;
  t->tp_flags = spec.flags;
  t->tp_weaklistoffset = spec.weaklistoffset;
  t->tp_as_sequence = spec.as_sequence;
  t->tp_as_mapping = spec.as_mapping;
  t->tp_as_buffer = spec.as_buffer;
  // Without a base, PyType_Ready makes the type derive from object.
  if (spec.base) t->tp_base = spec.base;
  // Walks the table up to its {0, nullptr} terminator. The first unknown id stops here, before
  // PyType_Ready, so the type stays unready.
  for (const PyType_Slot* s = spec.slots; s->slot; ++s)
    if (fill_slot(t, *s) < 0) return -1;
  return PyType_Ready(t);
}

int tv_type_add(PyObject* module, const char* name, PyTypeObject* type, const TypeSpec& spec) noexcept {
  if (tv_type_ready(type, spec) < 0) return -1;
  // PyModule_AddObject takes this reference only on success, so the reference is released again
  // when it fails.
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}
