// Typecasting of result text to Python values: the typecaster type, the global registries and
// the built-in casters.
#pragma once

#include <Python.h>

extern PyTypeObject typecastType;
extern PyObject* string_types;  // global oid -> typecaster for text results
extern PyObject* binary_types;  // global oid -> typecaster for binary results
extern PyObject* typecast_default;

// Readies the typecaster and chunk types; 0 or -1.
int typecast_types_ready() noexcept;
// Installs the built-in typecasters and publishes string_types/binary_types; 0 or -1.
int typecast_init(PyObject* module) noexcept;
// Converts one value (s null for SQL NULL) with a typecaster; new reference or nullptr.
PyObject* typecast_cast(PyObject* caster, const char* s, Py_ssize_t len, PyObject* curs) noexcept;

struct cursorObject;
// The typecaster for a type oid (Python int): cursor, connection, then global registries
// (borrowed reference; null with an exception on failure).
PyObject* curs_get_cast(cursorObject* curs, PyObject* oid) noexcept;
extern PyObject* typecast_binary_default;  // the built-in "BINARY" typecaster
