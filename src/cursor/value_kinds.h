// The Python values that the fast paths (executemany's parameters sent apart from the statement,
// copy_records) format themselves: by exact type, while the adapter registered for the type is the
// built-in one, so that a program's own adapter is always honoured.
#pragma once

#include <Python.h>

#include "core/pyref.h"

enum class ValueKind : unsigned char {
  other,  // formatted through its registered adapter
  boolean,
  integer,
  floating,
  decimal,
  text,
  bytes,  // bytes, bytearray or memoryview
  date,
  time,
  datetime,
  delta,
  uuid,  // with the UUID adapter registered, or none
  array,
  record,     // a plain tuple, or the named tuple of a registered composite type
  json,       // an extras.Json
  json_dict,  // a value whose registered adapter is extras.Json
  numpy,      // a numpy scalar without an adapter
};

// The built-in adapters and the types the kinds are told by: the module's factories (borrowed:
// they live as long as it) and the types of the modules the program imported.
struct BuiltinAdapters {
  PyObject* date_adapter = nullptr;
  PyObject* time_adapter = nullptr;
  PyObject* datetime_adapter = nullptr;
  PyObject* delta_adapter = nullptr;
  PyRef uuid_type, uuid_adapter, json_type, sql_in_adapter, numpy_generic;
};

// Reads them; 0, or -1 with an exception set.
int builtin_adapters_load(BuiltinAdapters& b) noexcept;
// The adapter factory registered for the exact type (borrowed), or null when none.
PyObject* registered_adapter(PyTypeObject* type) noexcept;
// The kind of a value of the exact type.
ValueKind builtin_value_kind(const BuiltinAdapters& b, PyTypeObject* type) noexcept;
