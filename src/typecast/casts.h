// The native conversions behind the built-in typecasters, shared between the typecast sources.
// Every conversion returns None for a null text and honours the length it is given (texts are
// not always followed by a zero byte).
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "typecast/typecast.h"

// Instance layout of torvane2._torvane.type.
struct typecastObject {
  PyObject_HEAD
  PyObject* name;        // str normally; None when new_type was given no name
  PyObject* values;      // tuple of OIDs served
  cast_function c_cast;  // native conversion, or null
  PyObject* castobj;     // Python conversion fun(value, cursor), or null
  PyObject* baseobj;     // element typecaster of an array typecaster, or null
};

// A decoded binary value: the object under the memoryview returned for bytea values.
struct chunkObject {
  PyObject_HEAD
  char* base;  // the bytes, in the chunk's own allocation after these fields
  Py_ssize_t len;
};

extern PyTypeObject typecastType;
extern PyTypeObject chunkType;

// Scalars (typecast_builtins.cpp).
PyObject* typecast_STRING_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;
PyObject* typecast_BYTES_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;
PyObject* typecast_INTEGER_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;
PyObject* typecast_FLOAT_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;
PyObject* typecast_DECIMAL_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;
PyObject* typecast_BOOLEAN_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;
PyObject* typecast_UNKNOWN_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;
// Decimal(str), or float(str) when the decimal module cannot be imported: the value typecast_DECIMAL_cast
// gives for the text of str.
PyObject* typecast_decimal(PyObject* str) noexcept;

// True when no byte of s[0..len) is beyond ASCII.
static inline bool typecast_is_ascii(const char* s, Py_ssize_t len) {
  constexpr uint64_t high_bits = 0x8080808080808080u;
  uint64_t any = 0;
  Py_ssize_t i = 0;
  for (; len - i >= 8; i += 8) {
    uint64_t word;
    memcpy(&word, s + i, sizeof word);
    any |= word;
  }
  for (; i < len; ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & high_bits) == 0;
}

// A str of ASCII text, copied straight in.
static inline PyObject* typecast_ascii_text(const char* s, Py_ssize_t len) {
  PyObject* text = PyUnicode_New(len, 127);
  if (text) memcpy(PyUnicode_DATA(text), s, static_cast<size_t>(len));
  return text;
}

// Reads the decimal text of a float (an optional sign, digits with an optional point, an optional
// exponent) as float(text) does, when it can do so quickly and exactly (typecast_float.cpp); false
// for any other text, which the interpreter's parser then reads.
bool typecast_read_double(const char* s, Py_ssize_t len, double* out) noexcept;

// Dates and times (typecast_datetime.cpp).
PyObject* typecast_PYDATETIME_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;
PyObject* typecast_PYDATETIMETZ_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;
PyObject* typecast_PYTIME_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;
PyObject* typecast_PYDATE_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;
PyObject* typecast_PYINTERVAL_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;
// The binary forms of date and timestamp (days or microseconds from 2000-01-01, their extremes
// the infinities).
PyObject* typecast_binary_date(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;
PyObject* typecast_binary_timestamp(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;
// Readies the date and time conversions with the datetime interface module setup imported; 0 or -1.
int typecast_datetime_init() noexcept;

// Arrays (typecast_array.cpp): elements go through the baseobj of the typecaster being applied.
PyObject* typecast_GENERIC_ARRAY_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;

// bytea (typecast_binary.cpp), and the readying of the chunk type that holds decoded bytes.
PyObject* typecast_BINARY_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;
// The binary form of bytea, its bytes themselves, as typecast_BINARY_cast gives its text.
PyObject* typecast_binary_bytea(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;
int chunk_type_ready() noexcept;

// Binary forms (typecast_binary_results.cpp). The typecasters of their built-in conversions are
// made at setup; 0 or -1.
int typecast_binary_init() noexcept;
// An array's binary form: its number of dimensions, a flag of NULLs, its element type, the size and
// lower bound of each dimension, then its elements; as the text conversion gives it, nested lists of
// the elements (bounds left out), the empty array an empty list. The elements' conversion is the
// element typecaster of the typecaster being applied.
PyObject* typecast_binary_array(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;
// The conversion of a Python typecaster of binary_types, the baseobj of the typecaster being applied:
// castobj(the value's binary form as bytes, or None for NULL, cursor).
PyObject* typecast_binary_python(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;

// A new typecaster (typecast.cpp); the object takes new references to what it is given.
PyObject* typecast_new(PyObject* name, PyObject* values, cast_function c_cast, PyObject* castobj,
                       PyObject* baseobj) noexcept;

// The typecaster being applied, as recorded in *ctx->typecaster (the cursor's `typecaster` field,
// or, for a conversion called without a cursor, the one kept for the calling thread). Borrowed, may
// be null.
PyObject* typecast_current(const CastContext* ctx) noexcept;
