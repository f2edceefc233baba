// Typecasting of result text to Python values: the typecaster type, the global registries and
// the built-in casters. Typecasters are immutable once made; registries map an OID (Python int)
// to a typecaster and only grow or have entries replaced.
#pragma once

#include <Python.h>

// Native conversion: the value's text (null for SQL NULL), its length in bytes (the text need not
// be followed by a zero byte) and the cursor reading it (may be null when a typecaster is called
// from Python without one). Returns a new reference, or nullptr with an exception set.
typedef PyObject* (*cast_function)(const char* s, Py_ssize_t len, PyObject* curs);

extern PyObject* string_types;  // global oid -> typecaster for text results
// Global oid -> typecaster for binary results. Published with the connection's and the cursor's for
// users to fill, but nothing reads any of them yet: every column is cast through string_types, binary
// ones too (a cursor declared BINARY), since casters are not told a result's format.
extern PyObject* binary_types;
extern PyObject* typecast_default;

// Readies the typecaster and chunk types; 0 or -1.
int typecast_types_ready() noexcept;
// Installs the built-in typecasters and publishes string_types/binary_types; 0 or -1.
int typecast_init(PyObject* module) noexcept;
// Converts one value (s null for SQL NULL) with a typecaster; new reference or nullptr.
// Sets the cursor's `typecaster` to `caster` while the conversion runs; curs may be null.
PyObject* typecast_cast(PyObject* caster, const char* s, Py_ssize_t len, PyObject* curs) noexcept;

// True for a value that can never be part of a reference cycle, which the garbage collector need
// not track a container of: an object of a type the collector ignores, a tuple it does not
// track, or a memoryview over a decoded bytea chunk (which refers to nothing).
bool typecast_never_cyclic(PyObject* v) noexcept;

struct cursorObject;
// The typecaster for a type oid (Python int): cursor, connection, then global registries
// (borrowed reference; null with an exception on failure).
PyObject* curs_get_cast(cursorObject* curs, PyObject* oid) noexcept;
extern PyObject* typecast_binary_default;  // the built-in "BINARY" typecaster

// Module functions new_type, new_array_type and register_type with their documentation.
PyObject* torva_new_type(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* torva_new_array_type(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* torva_register_type(PyObject* self, PyObject* args) noexcept;
extern const char torva_new_type_doc[];
extern const char torva_new_array_type_doc[];
extern const char torva_register_type_doc[];
