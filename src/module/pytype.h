// A zero-initialised static type object with its name and basic size; each type's source file
// fills in its slots before the type is readied.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <vector>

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

// Joins null-terminated method or getset tables contributed by several source files into one
// table that lives for the process (one per Def type and call site).
template <typename Def>
Def* tv_join_tables(std::initializer_list<const Def*> tables) {
  auto* joined = new std::vector<Def>;
  for (const Def* table : tables)
    for (const Def* d = table; tv_def_name(*d); ++d) joined->push_back(*d);
  joined->push_back(Def{});
  return joined->data();
}
