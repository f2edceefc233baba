// The native conversions behind the built-in typecasters, shared between the typecast sources.
// Every conversion returns None for a null text and honours the length it is given (texts are
// not always followed by a zero byte).
#pragma once

#include <Python.h>

#include "typecast/typecast.h"

// Scalars (typecast_builtins.cpp).
PyObject* typecast_STRING_cast(const char* s, Py_ssize_t len, PyObject* curs) noexcept;
PyObject* typecast_BYTES_cast(const char* s, Py_ssize_t len, PyObject* curs) noexcept;
PyObject* typecast_INTEGER_cast(const char* s, Py_ssize_t len, PyObject* curs) noexcept;
PyObject* typecast_FLOAT_cast(const char* s, Py_ssize_t len, PyObject* curs) noexcept;
PyObject* typecast_DECIMAL_cast(const char* s, Py_ssize_t len, PyObject* curs) noexcept;
PyObject* typecast_BOOLEAN_cast(const char* s, Py_ssize_t len, PyObject* curs) noexcept;
PyObject* typecast_UNKNOWN_cast(const char* s, Py_ssize_t len, PyObject* curs) noexcept;

// Dates and times (typecast_datetime.cpp).
PyObject* typecast_PYDATETIME_cast(const char* s, Py_ssize_t len, PyObject* curs) noexcept;
PyObject* typecast_PYDATETIMETZ_cast(const char* s, Py_ssize_t len, PyObject* curs) noexcept;
PyObject* typecast_PYTIME_cast(const char* s, Py_ssize_t len, PyObject* curs) noexcept;
PyObject* typecast_PYDATE_cast(const char* s, Py_ssize_t len, PyObject* curs) noexcept;
PyObject* typecast_PYINTERVAL_cast(const char* s, Py_ssize_t len, PyObject* curs) noexcept;
// Readies the date and time conversions with the datetime interface module setup imported; 0 or -1.
int typecast_datetime_init() noexcept;

// Arrays (typecast_array.cpp): elements go through the cursor's current typecaster's baseobj.
PyObject* typecast_GENERIC_ARRAY_cast(const char* s, Py_ssize_t len, PyObject* curs) noexcept;

// bytea (typecast_binary.cpp), and the readying of the chunk type that holds decoded bytes.
PyObject* typecast_BINARY_cast(const char* s, Py_ssize_t len, PyObject* curs) noexcept;
int chunk_type_ready() noexcept;

// A new typecaster (typecast.cpp); the object takes new references to what it is given.
PyObject* typecast_new(PyObject* name, PyObject* values, cast_function c_cast, PyObject* castobj,
                       PyObject* baseobj) noexcept;

// The typecaster being applied: the cursor's `typecaster` field, or, for a conversion called
// without a cursor, the one typecast_cast keeps for the calling thread. Borrowed, may be null.
PyObject* typecast_current(PyObject* curs) noexcept;
