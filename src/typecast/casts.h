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

// The value of the n decimal digits at s (0 < n <= 8), or -1 when a byte among them is not a digit.
// The digits are gathered in one word, read within s[0..n), and converted together.
static inline long typecast_digits8(const char* s, int n) noexcept {
  uint64_t word;
  if (n >= 4) {
    uint32_t first, last;  // overlapping when n < 8
    memcpy(&first, s, 4);
    memcpy(&last, s + n - 4, 4);
    word = first | (static_cast<uint64_t>(last) >> (8 * (8 - n)) << 32);
  } else {
    word = static_cast<uint64_t>(static_cast<unsigned char>(s[0])) |
           static_cast<uint64_t>(static_cast<unsigned char>(s[n / 2])) << (8 * (n / 2)) |
           static_cast<uint64_t>(static_cast<unsigned char>(s[n - 1])) << (8 * (n - 1));
  }
  // The digits moved to the high bytes, the first one lowest: the low bytes read as leading zeros.
  const int unused = 8 * (8 - n);
  word <<= unused;
  const uint64_t zeros = 0x3030303030303030u << unused;
  const uint64_t high_nibbles = 0xf0f0f0f0f0f0f0f0u << unused;
  if ((word & high_nibbles) != zeros || ((word + 0x0606060606060606u) & high_nibbles) != zeros) return -1;
  word -= zeros;
  word = (word & 0x0f0f0f0f0f0f0f0fu) * 2561 >> 8;
  word = (word & 0x00ff00ff00ff00ffu) * 6553601 >> 16;
  return static_cast<long>((word & 0x0000ffff0000ffffu) * 42949672960001u >> 32);
}

// Reads the integers the server sends (an optional minus and up to 18 decimal digits, no leading
// zero) without the general parser, which int(text, 0) would be; false for any other text. Inline:
// a fetch of integers calls it for every cell.
static inline bool typecast_small_integer(const char* s, Py_ssize_t len, long* out) noexcept {
  static_assert(sizeof(long) == 8, "18 digits fit a long");
  if (len < 1) return false;
  const bool negative = s[0] == '-';  // a '+' is left to the general parser
  const Py_ssize_t n = len - negative;
  const char* p = s + negative;
  if (n < 1 || n > 18 || (p[0] == '0' && n > 1)) return false;
  long value;
  if (n <= 8) {
    value = typecast_digits8(p, static_cast<int>(n));
  } else if (n <= 16) {
    long high = typecast_digits8(p, static_cast<int>(n - 8)), low = typecast_digits8(p + n - 8, 8);
    value = (high | low) < 0 ? -1 : high * 100000000 + low;
  } else {
    value = 0;
    for (Py_ssize_t i = 0; i < n && value >= 0; ++i) {
      unsigned digit = static_cast<unsigned char>(p[i]) - '0';
      value = digit > 9 ? -1 : value * 10 + digit;
    }
  }
  if (value < 0) return false;
  *out = negative ? -value : value;
  return true;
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
int chunk_type_ready() noexcept;

// Makes the typecasters of binary forms (typecast_binary_results.cpp); 0 or -1.
int typecast_binary_init() noexcept;

// A new typecaster (typecast.cpp); the object takes new references to what it is given.
PyObject* typecast_new(PyObject* name, PyObject* values, cast_function c_cast, PyObject* castobj,
                       PyObject* baseobj) noexcept;

// The typecaster being applied, as recorded in *ctx->typecaster (the cursor's `typecaster` field,
// or, for a conversion called without a cursor, the one kept for the calling thread). Borrowed, may
// be null.
PyObject* typecast_current(const CastContext* ctx) noexcept;
