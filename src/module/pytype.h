// A zero-initialised static type object with its name and basic size; each type's source file
// fills in its slots before the type is readied.
#pragma once

#include <Python.h>

#include <cstddef>
#include <initializer_list>

inline PyTypeObject tv_type(const char* name, Py_ssize_t basicsize) noexcept {
  PyTypeObject t{};
  t.ob_base.ob_base.ob_refcnt = 1;
  t.tp_name = name;
  t.tp_basicsize = basicsize;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  return t;
}

inline const char* tv_def_name(const PyMethodDef& d) { return d.ml_name; }
inline const char* tv_def_name(const PyGetSetDef& d) { return d.name; }

// Joins null-terminated method or getset tables contributed by several source files into `out`,
// a static table of the type that lives for the process; returns `out`. Tables that would not
// fit are cut short (capacity is fixed at compile time, far above what a type holds).
template <typename Def, size_t N>
Def* tv_join_tables(Def (&out)[N], std::initializer_list<const Def*> tables) {
  size_t n = 0;
  for (const Def* table : tables)
    for (const Def* d = table; tv_def_name(*d) && n + 1 < N; ++d) out[n++] = *d;
  out[n] = Def{};
  return out;
}
