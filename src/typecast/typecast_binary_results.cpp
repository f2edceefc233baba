// Values of rows that came in their types' binary forms: for each built-in conversion whose result
// the binary form gives exactly, the conversion of that form, held by a typecaster of its own that
// a fetch uses as it uses the text ones. Every conversion gives the value its text one gives.
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "core/globals.h"
#include "core/pyref.h"
#include "typecast/casts.h"
#include "typecast/typecast.h"

namespace {

// The integer of `Bits` bits written most significant byte first at s.
template <typename Bits>
Bits read_be(const char* s) {
  Bits v;
  memcpy(&v, s, sizeof v);
  if constexpr (sizeof v == 2) return static_cast<Bits>(__builtin_bswap16(v));
  if constexpr (sizeof v == 4) return static_cast<Bits>(__builtin_bswap32(v));
  if constexpr (sizeof v == 8) return static_cast<Bits>(__builtin_bswap64(v));
}

PyObject* binary_integer(const char* s, Py_ssize_t len, const CastContext*) noexcept {
  switch (len) {
    case 2: return PyLong_FromLong(read_be<int16_t>(s));
    case 4: return PyLong_FromLong(read_be<int32_t>(s));
    case 8: return PyLong_FromLongLong(read_be<int64_t>(s));
    default: PyErr_SetString(DataError, "bad binary integer length"); return nullptr;
  }
}

PyObject* binary_float8(const char* s, Py_ssize_t len, const CastContext*) noexcept {
  if (len != 8) {
    PyErr_SetString(DataError, "bad binary float length");
    return nullptr;
  }
  const auto bits = read_be<uint64_t>(s);
  double d;
  memcpy(&d, &bits, sizeof d);
  return PyFloat_FromDouble(d);
}

PyObject* binary_boolean(const char* s, Py_ssize_t len, const CastContext*) noexcept {
  if (len != 1) {
    PyErr_SetString(DataError, "bad binary boolean length");
    return nullptr;
  }
  return PyBool_FromLong(s[0] != 0);
}

struct BinaryDecoder {
  cast_function text;    // the built-in text conversion
  unsigned type;         // of the values
  cast_function binary;  // the conversion of their binary form
  PyObject* caster;      // the typecaster holding it, made at setup
};

// A text type's binary form is its text in the client encoding: its text conversion reads it.
BinaryDecoder decoders[] = {
    {typecast_INTEGER_cast, 20, binary_integer, nullptr},
    {typecast_INTEGER_cast, 21, binary_integer, nullptr},
    {typecast_INTEGER_cast, 23, binary_integer, nullptr},
    {typecast_FLOAT_cast, 701, binary_float8, nullptr},
    {typecast_BOOLEAN_cast, 16, binary_boolean, nullptr},
    {typecast_PYDATE_cast, 1082, typecast_binary_date, nullptr},
    {typecast_PYDATETIME_cast, 1114, typecast_binary_timestamp, nullptr},
    {typecast_STRING_cast, 19, typecast_STRING_cast, nullptr},
    {typecast_STRING_cast, 25, typecast_STRING_cast, nullptr},
    {typecast_STRING_cast, 1042, typecast_STRING_cast, nullptr},
    {typecast_STRING_cast, 1043, typecast_STRING_cast, nullptr},
    {typecast_BYTES_cast, 19, typecast_BYTES_cast, nullptr},
    {typecast_BYTES_cast, 25, typecast_BYTES_cast, nullptr},
    {typecast_BYTES_cast, 1042, typecast_BYTES_cast, nullptr},
    {typecast_BYTES_cast, 1043, typecast_BYTES_cast, nullptr},
};

}  // namespace

int typecast_binary_init() noexcept {
  for (BinaryDecoder& d : decoders) {
    PyRef name = PyRef::steal(PyUnicode_FromFormat("BINARY_%u", d.type));
    PyRef values = PyRef::steal(name ? Py_BuildValue("(I)", d.type) : nullptr);
    if (!values) return -1;
    d.caster = typecast_new(name.get(), values.get(), d.binary, nullptr, nullptr);
    if (!d.caster) return -1;
  }
  return 0;
}

PyObject* typecast_binary_caster(PyObject* caster, unsigned type) noexcept {
  if (Py_TYPE(caster) != &typecastType) return nullptr;
  const cast_function text = reinterpret_cast<typecastObject*>(caster)->c_cast;
  for (const BinaryDecoder& d : decoders)
    if (d.text == text && d.type == type && text) return d.caster;
  return nullptr;
}
