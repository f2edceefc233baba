// Typecasting of result text to Python values: the typecaster type, the global registries and
// the built-in casters. Typecasters are immutable once made; registries map an OID (Python int)
// to a typecaster and only grow or have entries replaced.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

struct connectionObject;

// What a conversion reads besides the value's text, given by the cursor reading the values (which
// this layer does not know), or made for a typecaster called from Python without one.
struct CastContext {
  PyObject* cursor;                 // handed to Python conversions as their second argument; null: None
  connectionObject* connection;     // its encoding decodes text; null: UTF-8
  PyObject* const* tzinfo_factory;  // the cursor's factory field, read at each use; null: the default factory
  PyObject** typecaster;            // where the typecaster being applied is recorded while it runs
  PyObject** string_types;          // the cursor's own registry field (register_type makes it); null: none
};

// Native conversion: the value's text (null for SQL NULL), its length in bytes (the text need not
// be followed by a zero byte) and the context of the conversion. Returns a new reference, or
// nullptr with an exception set.
typedef PyObject* (*cast_function)(const char* s, Py_ssize_t len, const CastContext* ctx);

extern PyObject* string_types;  // global oid -> typecaster for text results
// Global oid -> typecaster of the binary form of a type's values, published with the connection's and
// the cursor's for the program to fill: read for the rows a statement asks in binary itself (see
// typecast_binary_lookup). A cursor declared BINARY gets binary rows that are still cast through
// string_types, its casters not told a result's format.
extern PyObject* binary_types;
extern PyObject* typecast_default;

// Readies the typecaster and chunk types; 0 or -1.
int typecast_types_ready() noexcept;
// Installs the built-in typecasters and publishes string_types/binary_types; 0 or -1.
int typecast_init(PyObject* module) noexcept;
// Converts one value (s null for SQL NULL) with a typecaster; new reference or nullptr. Records
// `caster` in *ctx->typecaster while the conversion runs.
PyObject* typecast_cast(PyObject* caster, const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;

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

// A typecaster readied for a run of values (a fetch readies each column's once per batch of rows):
// a built-in conversion, an array's too when its elements' conversion is built-in, is called
// straight; a Python conversion through typecast_cast.
struct ReadyCast {
  PyObject* caster;      // borrowed
  cast_function direct;  // the built-in conversion, or null
  bool acyclic;          // every value it gives can never be part of a reference cycle
  bool integer;          // the built-in integer conversion: the integers the server sends are read inline
};
ReadyCast typecast_ready(PyObject* caster) noexcept;
// Converts one value (s null for SQL NULL) as typecast_cast does; new reference or nullptr.
inline PyObject* typecast_apply(const ReadyCast& cast, const char* s, Py_ssize_t len, const CastContext* ctx) noexcept {
  long number;
  // No code can run while the integer is read: no typecaster need be recorded as being applied.
  if (cast.integer && s && typecast_small_integer(s, len, &number)) return PyLong_FromLong(number);
  if (!cast.direct) return typecast_cast(cast.caster, s, len, ctx);
  if (!s) Py_RETURN_NONE;  // what every built-in conversion gives for NULL
  // An array conversion reads its element typecaster from the one recorded as being applied.
  PyObject* outer = *ctx->typecaster;
  *ctx->typecaster = cast.caster;
  PyObject* value = cast.direct(s, len, ctx);
  *ctx->typecaster = outer;
  return value;
}

// True for a value that can never be part of a reference cycle, which the garbage collector need
// not track a container of: an object of a type the collector ignores, a tuple it does not
// track, or a memoryview over a decoded bytea chunk (which refers to nothing).
bool typecast_never_cyclic(PyObject* v) noexcept;

// The typecaster for a type oid (Python int): the cursor's registry, the connection's (either may
// be null), then the global one, else the default (borrowed reference; null with an exception on
// failure).
PyObject* typecast_lookup(PyObject* cursor_types, PyObject* connection_types, PyObject* oid) noexcept;
// Fills *ctx with the conversion context of obj when it is a cursor; false when it is not.
using CursorContext = bool (*)(PyObject* obj, CastContext* ctx);
// A cursor given from Python (caster(value, cursor), register_type(caster, cursor)) is read through
// this function, which the cursor layer installs when the module initializes.
void typecast_set_cursor_context(CursorContext context) noexcept;
extern PyObject* typecast_binary_default;  // the built-in "BINARY" typecaster
// The built-in typecaster of the binary form of `type` values that gives what `caster` gives for
// their text, or null (no exception) when there is none: a caster of the program's, or a type
// whose binary form gives a different value (float4, timestamptz) or is not read here. Borrowed.
PyObject* typecast_binary_caster(PyObject* caster, unsigned type) noexcept;
// The typecaster reading the binary form of `type` values with a typecaster of binary_types: one of
// the program's, with a Python conversion (of the values, or of an array's elements), reads their
// bytes; a built-in one reads them as typecast_binary_caster. New reference; null without an
// exception when it cannot read them, with one on failure.
PyObject* typecast_binary_reader(PyObject* caster, unsigned type) noexcept;
// The typecaster reading the binary form of `type` values (`oid`, the same as a Python int) for a
// cursor with these registries (any may be null or None): the first level of lookup that holds the
// type (the cursor's, the connection's, the global registries, binary_types before string_types at
// each) decides: its binary typecaster (typecast_binary_reader), else the binary decoder of its text
// typecaster (typecast_binary_caster); the default typecaster's decoder when none holds it. New
// reference; null without an exception when the values are to come as text, with one on failure.
PyObject* typecast_binary_lookup(PyObject* cursor_types, PyObject* cursor_binary, PyObject* connection_types,
                                 PyObject* connection_binary, PyObject* oid, unsigned type) noexcept;

// Module functions new_type, new_array_type and register_type with their documentation.
PyObject* torva_new_type(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* torva_new_array_type(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* torva_register_type(PyObject* self, PyObject* args) noexcept;
extern const char torva_new_type_doc[];
extern const char torva_new_array_type_doc[];
extern const char torva_register_type_doc[];
