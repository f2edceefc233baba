// A zero-initialised static type object with its name and basic size; each type's source file
// fills in its slots before the type is readied.
#pragma once

#include <Python.h>

inline PyTypeObject tv_type(const char* name, Py_ssize_t basicsize) noexcept {
  PyTypeObject t{};
  t.ob_base.ob_base.ob_refcnt = 1;
  t.tp_name = name;
  t.tp_basicsize = basicsize;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  return t;
}
