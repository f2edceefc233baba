// Types as data: each type is described by one TypeSpec (name, size, flags and a table of slots,
// as PyType_Spec does) from which its static type object is filled and readied; a slot the filler
// does not know is refused, so nothing given in a table is ever dropped. Also the helpers that
// keep method, member and getset tables free of casts, and the traverse/clear pair generated from
// one list of a record's owned fields.
#pragma once

#include <Python.h>
#include <structmember.h>

#include <cstddef>

// One type: its slots (a {0, nullptr}-terminated PyType_Slot table) and what has no slot id.
struct TypeSpec {
  const char* name;
  Py_ssize_t basicsize;
  unsigned long flags;
  PyType_Slot* slots;
  Py_ssize_t weaklistoffset = 0;
  PySequenceMethods* as_sequence = nullptr;
  PyMappingMethods* as_mapping = nullptr;
  PyTypeObject* base = nullptr;
  PyBufferProcs* as_buffer = nullptr;
};

// Fills the static type object from spec and readies it; 0 or -1 with an exception set.
int tv_type_ready(PyTypeObject* type, const TypeSpec& spec) noexcept;
// tv_type_ready, then publishes the type on the module under `name`; 0 or -1.
int tv_type_add(PyObject* module, const char* name, PyTypeObject* type, const TypeSpec& spec) noexcept;

// Method table entries without casts at the call site.
using TvKwFunction = PyObject* (*)(PyObject*, PyObject*, PyObject*) noexcept;
inline PyCFunction tv_kwfunc(TvKwFunction f) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}
using TvFastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t) noexcept;
inline PyCFunction tv_fastfunc(TvFastFunction f) noexcept {  // METH_FASTCALL
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}
using TvFastKwFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept;
inline PyCFunction tv_fastkwfunc(TvFastKwFunction f) noexcept {  // METH_FASTCALL | METH_KEYWORDS
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}
inline PyGetSetDef tv_getset(const char* name, getter get, setter set, const char* doc,
                             void* closure = nullptr) noexcept {
  return {name, get, set, doc, closure};
}
#define TV_MEMBER(Record, name, type, field, flags, doc) \
  PyMemberDef { name, type, offsetof(Record, field), flags, doc }

// The owned object fields of a record, as offsets: the one list that a type's traverse and clear
// are made from, so that no field is visited twice or forgotten. An object field through which the
// record holds no reference says so with a comment that starts with "borrowed" (tests/test_records.py
// checks that every object field is one or the other).
#define TV_OWNED(Record, field) static_cast<Py_ssize_t>(offsetof(Record, field))

// Whether no field is listed twice (checked at compile time next to each list).
template <size_t N>
constexpr bool tv_distinct_fields(const Py_ssize_t (&fields)[N]) {
  for (size_t i = 0; i < N; ++i)
    for (size_t j = i + 1; j < N; ++j)
      if (fields[i] == fields[j]) return false;
  return true;
}

template <size_t N>
int tv_traverse_fields(PyObject* self, const Py_ssize_t (&fields)[N], visitproc visit, void* arg) noexcept {
  char* base = reinterpret_cast<char*>(self);
  for (Py_ssize_t offset : fields) Py_VISIT(*reinterpret_cast<PyObject**>(base + offset));
  return 0;
}

template <size_t N>
void tv_clear_fields(PyObject* self, const Py_ssize_t (&fields)[N]) noexcept {
  char* base = reinterpret_cast<char*>(self);
  for (Py_ssize_t offset : fields) Py_CLEAR(*reinterpret_cast<PyObject**>(base + offset));
}
