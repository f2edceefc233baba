// Values of rows that came in their types' binary forms: for each built-in conversion whose result
// the binary form gives exactly, the conversion of that form, held by a typecaster of its own that
// a fetch uses as it uses the text ones; and for arrays of those types, read by the array
// conversion of the text ones, the conversion of the array's binary form around the element's.
// Every conversion gives the value its text one gives.
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <iterator>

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

PyObject* bad_numeric() { return tv_raise(DataError, "malformed binary numeric"); }

// The two decimal digits of each number below 100, one after the other.
struct DecimalPairs {
  char text[200];
  constexpr DecimalPairs() : text() {
    for (int i = 0; i < 100; ++i) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DecimalPairs decimal_pairs;

// Writes the four decimal digits of a base-10000 digit.
void write_four_digits(char* p, unsigned digit) {
  memcpy(p, decimal_pairs.text + 2 * (digit / 100), 2);
  memcpy(p + 2, decimal_pairs.text + 2 * (digit % 100), 2);
}

// A numeric's text as the server writes it, from its binary form: the number of its base-10000
// digits, the weight of the first, its sign (or NaN, Infinity, -Infinity), its display scale and the
// digits. The text: a minus for a negative value, the integer part without leading zeros ("0" below
// one), then, for a display scale above zero, the point and that many digits (the digits left out of
// the binary form are zeros). A new ASCII str, or null with an exception.
PyObject* numeric_text(const char* s, Py_ssize_t len) {
  if (len < 8) return bad_numeric();
  const int count = read_be<int16_t>(s), weight = read_be<int16_t>(s + 2);
  const unsigned sign = read_be<uint16_t>(s + 4), scale = read_be<uint16_t>(s + 6);
  if (count < 0 || len != 8 + 2 * static_cast<Py_ssize_t>(count)) return bad_numeric();
  switch (sign) {
    case 0x0000:
    case 0x4000: break;
    case 0xc000: return PyUnicode_FromString("NaN");
    case 0xd000: return PyUnicode_FromString("Infinity");
    case 0xf000: return PyUnicode_FromString("-Infinity");
    default: return bad_numeric();
  }
  const char* digits = s + 8;
  unsigned largest = 0;  // of the digits read, which must be below 10000
  auto digit = [&](int i) -> unsigned {
    if (i < 0 || i >= count) return 0;
    const unsigned d = read_be<uint16_t>(digits + 2 * i);
    largest = d > largest ? d : largest;
    return d;
  };
  const unsigned first = weight < 0 ? 0 : digit(0);
  const int first_width = first >= 1000 ? 4 : first >= 100 ? 3 : first >= 10 ? 2 : 1;
  const Py_ssize_t size = (sign == 0x4000) + (weight < 0 ? 1 : first_width + 4 * static_cast<Py_ssize_t>(weight)) +
                          (scale > 0 ? 1 + scale : 0);
  // Digits are written four at a time, up to three beyond the text's end.
  char small[64];
  char* text = size + 4 <= static_cast<Py_ssize_t>(sizeof small) ? small : static_cast<char*>(PyMem_Malloc(size + 4));
  if (!text) return PyErr_NoMemory();
  char* p = text;
  if (sign == 0x4000) *p++ = '-';
  int d = weight + 1;  // the digit written next
  if (weight < 0) {
    *p++ = '0';
  } else {
    // The first digit without its leading zeros: its four characters shifted down over them.
    uint32_t four;
    write_four_digits(p, first);
    memcpy(&four, p, 4);
    four >>= 8 * (4 - first_width);
    memcpy(p, &four, 4);
    p += first_width;
    for (d = 1; d <= weight; ++d, p += 4) write_four_digits(p, digit(d));
  }
  if (scale > 0) {
    *p++ = '.';
    for (unsigned written = 0; written < scale; written += 4, ++d, p += 4) write_four_digits(p, digit(d));
  }
  PyObject* str = largest > 9999 ? bad_numeric() : typecast_ascii_text(text, size);
  if (text != small) PyMem_Free(text);
  return str;
}

PyObject* binary_numeric(const char* s, Py_ssize_t len, const CastContext*) noexcept {
  PyRef text = PyRef::steal(numeric_text(s, len));
  return text ? typecast_decimal(text.get()) : nullptr;
}

// The float conversion of numerics (NUMBER, and FLOAT when registered for them) reads their text.
PyObject* binary_numeric_float(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept {
  PyRef text = PyRef::steal(numeric_text(s, len));
  if (!text) return nullptr;
  return typecast_FLOAT_cast(static_cast<const char*>(PyUnicode_DATA(text.get())), PyUnicode_GET_LENGTH(text.get()),
                             ctx);
}

// A "char" is sent as its byte, and written as text as that byte, a byte beyond ASCII as a backslash
// and three octal digits, the zero byte as the empty text: the text conversion reads that text.
template <cast_function text_cast>
PyObject* binary_char(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept {
  if (len != 1) return tv_raise(DataError, "bad binary \"char\" length");
  const auto byte = static_cast<unsigned char>(s[0]);
  if (byte < 0x80) return text_cast(s, byte ? 1 : 0, ctx);
  const char octal[] = {'\\', static_cast<char>('0' + (byte >> 6)), static_cast<char>('0' + (byte >> 3 & 7)),
                        static_cast<char>('0' + (byte & 7))};
  return text_cast(octal, sizeof octal, ctx);
}

// Writes the eight lowercase hexadecimal digits of the four bytes at s: each nibble spread to a byte
// of its own, in the order of the text, then turned into its digit all at once.
void write_hex_of_four(char* out, const char* s) {
  uint64_t x = read_be<uint32_t>(s);
  x = (x | x << 16) & 0x0000ffff0000ffffu;
  x = (x | x << 8) & 0x00ff00ff00ff00ffu;
  x = (x | x << 4) & 0x0f0f0f0f0f0f0f0fu;
  const uint64_t letters = (x + 0x0606060606060606u) >> 4 & 0x0101010101010101u;  // 1 for a nibble above 9
  x = __builtin_bswap64(x + 0x3030303030303030u + letters * ('a' - '0' - 10));
  memcpy(out, &x, 8);
}

// A uuid is sent as its 16 bytes, and written as text in lowercase hexadecimal in groups of 8, 4, 4, 4
// and 12 digits joined by hyphens: the text conversion reads that text.
PyObject* binary_uuid(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept {
  if (len != 16) return tv_raise(DataError, "bad binary uuid length");
  char text[36];  // written eight digits at a time, those after a hyphen's place then moved up
  write_hex_of_four(text, s);
  write_hex_of_four(text + 9, s + 4);
  memmove(text + 14, text + 13, 4);
  text[13] = '-';
  write_hex_of_four(text + 19, s + 8);
  memmove(text + 24, text + 23, 4);
  text[23] = '-';
  write_hex_of_four(text + 28, s + 12);
  text[8] = text[18] = '-';
  return typecast_STRING_cast(text, 36, ctx);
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
    {typecast_BINARY_cast, 17, typecast_binary_bytea, nullptr},
    {typecast_PYDATE_cast, 1082, typecast_binary_date, nullptr},
    {typecast_PYDATETIME_cast, 1114, typecast_binary_timestamp, nullptr},
    {typecast_DECIMAL_cast, 1700, binary_numeric, nullptr},
    {typecast_FLOAT_cast, 1700, binary_numeric_float, nullptr},
    {typecast_STRING_cast, 18, binary_char<typecast_STRING_cast>, nullptr},
    {typecast_BYTES_cast, 18, binary_char<typecast_BYTES_cast>, nullptr},
    {typecast_STRING_cast, 2950, binary_uuid, nullptr},  // the default conversion: uuid values as str
    {typecast_STRING_cast, 19, typecast_STRING_cast, nullptr},
    {typecast_STRING_cast, 25, typecast_STRING_cast, nullptr},
    {typecast_STRING_cast, 1042, typecast_STRING_cast, nullptr},
    {typecast_STRING_cast, 1043, typecast_STRING_cast, nullptr},
    {typecast_BYTES_cast, 19, typecast_BYTES_cast, nullptr},
    {typecast_BYTES_cast, 25, typecast_BYTES_cast, nullptr},
    {typecast_BYTES_cast, 1042, typecast_BYTES_cast, nullptr},
    {typecast_BYTES_cast, 1043, typecast_BYTES_cast, nullptr},
};

PyObject* malformed_array() { return tv_raise(DataError, "malformed binary array"); }

// Reads the elements of one level of an array's binary form from *p on (up to end): for the last
// level, each element's length (-1 for NULL) and bytes, converted with `element`; for the others,
// the lists of the next level. A new list, or null with an exception.
PyObject* array_level(const char** p, const char* end, const int32_t* sizes, int levels, const ReadyCast& element,
                      const CastContext* ctx) {
  PyRef list = PyRef::steal(PyList_New(sizes[0]));
  if (!list) return nullptr;
  for (int32_t i = 0; i < sizes[0]; ++i) {
    PyObject* value;
    if (levels > 1) {
      value = array_level(p, end, sizes + 1, levels - 1, element, ctx);
    } else {
      if (end - *p < 4) return malformed_array();
      const int32_t length = read_be<int32_t>(*p);
      *p += 4;
      if (length < -1 || length > end - *p) return malformed_array();
      value = typecast_apply(element, length < 0 ? nullptr : *p, length < 0 ? 0 : length, ctx);
      if (length > 0) *p += length;
    }
    if (!value) return nullptr;
    PyList_SET_ITEM(list.get(), i, value);
  }
  return list.release();
}

}  // namespace

PyObject* typecast_binary_array(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept {
  if (!s) Py_RETURN_NONE;
  auto* caster = reinterpret_cast<typecastObject*>(typecast_current(ctx));
  if (!caster || !caster->baseobj)
    return tv_raise(Error, "internal error: array typecaster without element typecaster");
  const char* end = s + len;
  if (len < 12) return malformed_array();
  const int32_t dimensions = read_be<int32_t>(s);
  if (dimensions == 0) return PyList_New(0);
  constexpr int max_dimensions = 17;  // as many levels of braces as the text conversion reads
  if (dimensions < 0 || dimensions > max_dimensions || len - 12 < 8 * static_cast<Py_ssize_t>(dimensions))
    return malformed_array();
  int32_t sizes[max_dimensions];
  const char* p = s + 12 + 8 * dimensions;
  Py_ssize_t elements = 1;  // no more than the lengths that the bytes left can hold
  for (int i = 0; i < dimensions; ++i) {
    sizes[i] = read_be<int32_t>(s + 12 + 8 * i);
    if (sizes[i] < 0 || (sizes[i] > 0 && elements > (end - p) / 4 / sizes[i])) return malformed_array();
    elements *= sizes[i];
  }
  PyObject* list = array_level(&p, end, sizes, dimensions, typecast_ready(caster->baseobj), ctx);
  if (list && p != end) {
    Py_DECREF(list);
    return malformed_array();
  }
  return list;
}

namespace {

// The array types whose binary form is read, with their element types.
struct ArrayType {
  unsigned type, element;
};
const ArrayType array_types[] = {
    {1005, 21},   {1007, 23}, {1016, 20}, {1022, 701}, {1000, 16},   {1182, 1082}, {1115, 1114},
    {1231, 1700}, {1002, 18}, {1003, 19}, {1009, 25},  {1014, 1042}, {1015, 1043}, {1001, 17},
};

// A typecaster of an array's binary form, per array type and element decoder: made at setup.
struct ArrayDecoder {
  unsigned type;
  const BinaryDecoder* element;
  PyObject* caster;
};
ArrayDecoder array_decoders[std::size(array_types) * 2];  // at most two decoders per element type
size_t array_decoder_count;

PyObject* new_caster(unsigned type, cast_function binary, PyObject* element) {
  PyRef name = PyRef::steal(PyUnicode_FromFormat("BINARY_%u", type));
  PyRef values = PyRef::steal(name ? Py_BuildValue("(I)", type) : nullptr);
  return values ? typecast_new(name.get(), values.get(), binary, nullptr, element) : nullptr;
}

// The decoder of the binary form of `type` values that gives what `caster` gives for their text.
const BinaryDecoder* scalar_decoder(PyObject* caster, unsigned type) {
  if (Py_TYPE(caster) != &typecastType) return nullptr;
  const cast_function text = reinterpret_cast<typecastObject*>(caster)->c_cast;
  for (const BinaryDecoder& d : decoders)
    if (d.text == text && d.type == type && text) return &d;
  return nullptr;
}

}  // namespace

int typecast_binary_init() noexcept {
  array_decoder_count = 0;
  for (BinaryDecoder& d : decoders) {
    d.caster = new_caster(d.type, d.binary, nullptr);
    if (!d.caster) return -1;
  }
  for (const ArrayType& a : array_types) {
    for (const BinaryDecoder& d : decoders) {
      if (d.type != a.element) continue;
      if (array_decoder_count == std::size(array_decoders))
        return tv_raise(Error, "too many binary array decoders"), -1;
      PyObject* caster = new_caster(a.type, typecast_binary_array, d.caster);
      if (!caster) return -1;
      array_decoders[array_decoder_count++] = {a.type, &d, caster};
    }
  }
  return 0;
}

PyObject* typecast_binary_python(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept {
  auto* caster = reinterpret_cast<typecastObject*>(typecast_current(ctx));
  if (!caster || !caster->baseobj || Py_TYPE(caster->baseobj) != &typecastType)
    return tv_raise(Error, "internal error: binary typecaster without the program's typecaster");
  PyRef value = PyRef::steal(s ? PyBytes_FromStringAndSize(s, len) : Py_NewRef(Py_None));
  if (!value) return nullptr;
  return PyObject_CallFunctionObjArgs(reinterpret_cast<typecastObject*>(caster->baseobj)->castobj, value.get(),
                                      ctx->cursor ? ctx->cursor : Py_None, nullptr);
}

PyObject* typecast_binary_reader(PyObject* caster, unsigned type) noexcept {
  if (Py_TYPE(caster) != &typecastType) return nullptr;
  auto* program = reinterpret_cast<typecastObject*>(caster);
  if (program->castobj) return typecast_new(program->name, program->values, typecast_binary_python, nullptr, caster);
  PyObject* element = program->baseobj;
  if (program->c_cast == typecast_GENERIC_ARRAY_cast && element && Py_TYPE(element) == &typecastType &&
      reinterpret_cast<typecastObject*>(element)->castobj) {
    PyRef reader = PyRef::steal(typecast_binary_reader(element, 0));
    return reader ? typecast_new(program->name, program->values, typecast_binary_array, nullptr, reader.get())
                  : nullptr;
  }
  return Py_XNewRef(typecast_binary_caster(caster, type));
}

PyObject* typecast_binary_caster(PyObject* caster, unsigned type) noexcept {
  if (const BinaryDecoder* d = scalar_decoder(caster, type)) return d->caster;
  // An array of the text conversion's, whose elements' text conversion has a decoder of their binary form.
  if (Py_TYPE(caster) != &typecastType) return nullptr;
  auto* array = reinterpret_cast<typecastObject*>(caster);
  if (array->c_cast != typecast_GENERIC_ARRAY_cast || !array->baseobj) return nullptr;
  for (const ArrayType& a : array_types) {
    if (a.type != type) continue;
    const BinaryDecoder* element = scalar_decoder(array->baseobj, a.element);
    for (size_t i = 0; element && i < array_decoder_count; ++i)
      if (array_decoders[i].type == type && array_decoders[i].element == element) return array_decoders[i].caster;
  }
  return nullptr;
}
