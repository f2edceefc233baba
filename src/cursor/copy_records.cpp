// copy_records: rows of Python values stored through "COPY table (columns) FROM stdin". A reader
// object owns the formatting of one call's rows and hands the COPY its chunks: each read() formats
// the next rows, `size` of them or 64 KiB at most, so memory stays flat whatever the iterable's
// length. cursor.copy_records runs the COPY with the reader as its file; torvane2.aio's
// copy_records takes the reader from cursor._copy_records_reader and moves its chunks itself.
//
// The values of the built-in types are formatted here while their built-in adapter is the one
// registered for their exact type (the registry is read once per call): None, bool, int, float,
// Decimal, str, bytes, bytearray, memoryview, date, time, datetime, timedelta, UUID, lists (arrays)
// and tuples (composite values). extras.Json values and the dicts registered for it are written as
// their JSON text, numpy scalars as their item(). Any other value goes through its adapter, whose
// SQL literal is taken when it is one whose text is certain: NULL, a number or word ("1.5",
// "true"), or a string literal ('...' or E'...' with \\ and \' only), each with an optional "::type"
// cast after it. Other literals (expressions, ARRAY[...], ROW(...)) are refused with the value's type.
//
// The format is chosen once per call, after asking the server the columns' types: binary when each
// column's type has a binary writer here (integers, float8, text, varchar, bool, date, timestamp,
// timestamptz, bytea, numeric, uuid) and the first row's values are of the kinds those take (the
// server then reads the values without parsing their text, a quarter faster); text otherwise. A
// later value that the chosen writer can't take fails the call with a TypeError.
//
// A failure while formatting or reading the rows ends the COPY with its message: the server keeps
// nothing of the call, and the failure itself is raised.
#include <Python.h>
#include <datetime.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "adapters/adapter_types.h"
#include "adapters/adapters.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"
#include "cursor/cursor_int.h"
#include "cursor/value_kinds.h"

namespace {

// A chunk ends after this many bytes even when it holds fewer than `size` rows.
constexpr size_t chunk_bytes = 64 * 1024;

// How a column's values go in the binary format, by the column's type; none: the text format.
enum class Wire : unsigned char {
  none,
  int2,
  int4,
  int8,
  float8,
  text,
  boolean,
  date,
  timestamp,
  timestamptz,
  bytea,
  numeric,
  uuid
};

// The bytes of a chunk in the binary format, written in place: a field costs a bounds check and a
// few stores.
class BinaryChunk {
 public:
  void clear() noexcept { size_ = 0; }
  const char* data() const noexcept { return bytes_.data(); }
  size_t size() const noexcept { return size_; }
  // Appends the low Bytes bytes of v, big-endian.
  template <int Bytes>
  void put(uint64_t v) {
    store<Bytes>(room(Bytes), v);
    size_ += Bytes;
  }
  // Appends a field of Bytes bytes: its length, then v.
  template <int Bytes>
  void put_field(uint64_t v) {
    char* p = room(4 + Bytes);
    store<4>(p, Bytes);
    store<Bytes>(p + 4, v);
    size_ += 4 + Bytes;
  }
  void append(const char* s, size_t n) {
    memcpy(room(n), s, n);
    size_ += n;
  }

 private:
  template <int Bytes>
  static void store(char* p, uint64_t v) {
    v = __builtin_bswap64(v << (64 - 8 * Bytes));  // the low Bytes bytes first, most significant first
    memcpy(p, &v, Bytes);
  }
  char* room(size_t n) {
    if (bytes_.size() - size_ < n) bytes_.resize(std::max(2 * bytes_.size(), size_ + n));
    return &bytes_[size_];
  }
  std::string bytes_;  // the first size_ are the chunk's
  size_t size_ = 0;
};

// What formatting the rows of one call needs: its statements, the connection's encoding, the
// adapters the values' types have, and the row being formatted.
struct RecordFormat {
  PyRef cursor;  // the call's, held: its connection lives as long
  connectionObject* conn = nullptr;
  PyRef text_statement;  // the COPY in the text format (bytes)
  std::string binary_statement, types_query;
  bool utf8 = false;
  BuiltinAdapters builtins;
  std::vector<std::pair<PyTypeObject*, ValueKind>> kinds;
  std::vector<std::pair<PyTypeObject*, ValueKind>> column_kinds;  // per column, that of its last value
  Py_ssize_t size = 8192;                                         // the rows of a chunk, at most
  Py_ssize_t columns = -1;  // the values of each row; -1 until the first row without a column list
  Py_ssize_t row = 0;       // the rows read so far
  Py_ssize_t column = 0;    // the value being formatted
  bool ended = false;       // the iterable is exhausted
  bool binary = false;      // the binary format: wires holds each column's
  std::vector<Wire> wires;
  // Per column, the type whose values its wire was found to take (their kind beside it): the next
  // values of the type go without a check.
  std::vector<std::pair<PyTypeObject*, ValueKind>> taken;
  PyRef iter, pending;                      // the rows, and the first one, read before the COPY starts
  bool keep_failure = false;                // read()'s failure is raised for the call (the blocking one)
  PyRef failure_type, failure, failure_tb;  // why read() failed
  std::string out, scratch, digits;         // the chunk in the text format, a value's text, its digits
  BinaryChunk binary_out;                   // the chunk in the binary format
};

int init_format(RecordFormat& f, cursorObject* curs) {
  f.conn = curs->connection;
  f.utf8 = f.conn->encoding && strcmp(f.conn->encoding, "UTF8") == 0;
  PyDateTimeAPI = static_cast<PyDateTime_CAPI*>(datetime_capi);  // this file's copy of the API pointer
  return builtin_adapters_load(f.builtins);
}

ValueKind kind_of(RecordFormat& f, PyTypeObject* type) {
  for (const auto& known : f.kinds)
    if (known.first == type) return known.second;
  const ValueKind kind = builtin_value_kind(f.builtins, type);
  f.kinds.emplace_back(type, kind);
  return kind;
}

// The kind of a value of the current column, remembered for the column's next value.
ValueKind column_kind(RecordFormat& f, PyTypeObject* type) {
  auto& last = f.column_kinds[static_cast<size_t>(f.column)];
  if (last.first != type) last = {type, kind_of(f, type)};
  return last.second;
}

// The exception raised for the value being formatted, its place in the rows named.
void raise_at(RecordFormat& f, PyObject* exc, const char* what) {
  tv_raise(exc, "copy_records: row %zd, column %zd: %s", f.row, f.column + 1, what);
}

// ---- the text of one value, as the server reads it before the COPY escapes -------------------------

template <typename T>
void append_number(std::string& out, T n) {
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

void append_padded(std::string& out, int n, int width) {
  char buf[12];
  char* p = buf + sizeof buf;
  for (unsigned v = static_cast<unsigned>(n); v > 0 || p == buf + sizeof buf; v /= 10)
    *--p = static_cast<char>('0' + v % 10);
  while (buf + sizeof buf - p < width) *--p = '0';
  out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

void append_clock(std::string& out, int hour, int minute, int second, int micro) {
  append_padded(out, hour, 2);
  out += ':';
  append_padded(out, minute, 2);
  out += ':';
  append_padded(out, second, 2);
  if (micro) {
    out += '.';
    append_padded(out, micro, 6);
  }
}

// "+HH:MM" (":SS" when it has seconds) of a time or datetime with a tzinfo whose utcoffset() is not
// None; 0 or -1.
int append_offset(std::string& out, PyObject* value) {
  PyObject* tzinfo = PyDateTime_Check(value) ? PyDateTime_DATE_GET_TZINFO(value) : PyDateTime_TIME_GET_TZINFO(value);
  if (tzinfo == Py_None) return 0;
  PyRef offset = PyRef::steal(PyObject_CallMethod(value, "utcoffset", nullptr));
  if (!offset) return -1;
  if (offset.get() == Py_None) return 0;
  if (!PyDelta_Check(offset.get())) {
    PyErr_SetString(PyExc_TypeError, "utcoffset() must return a timedelta or None");
    return -1;
  }
  long seconds = PyDateTime_DELTA_GET_DAYS(offset.get()) * 86400L + PyDateTime_DELTA_GET_SECONDS(offset.get());
  out += seconds < 0 ? '-' : '+';
  seconds = std::labs(seconds);
  append_padded(out, static_cast<int>(seconds / 3600), 2);
  out += ':';
  append_padded(out, static_cast<int>(seconds / 60 % 60), 2);
  if (seconds % 60) {
    out += ':';
    append_padded(out, static_cast<int>(seconds % 60), 2);
  }
  return 0;
}

void append_date(std::string& out, PyObject* value) {
  append_padded(out, PyDateTime_GET_YEAR(value), 4);
  out += '-';
  append_padded(out, PyDateTime_GET_MONTH(value), 2);
  out += '-';
  append_padded(out, PyDateTime_GET_DAY(value), 2);
}

void append_float(std::string& out, double v) {
  if (std::isnan(v))
    out += "NaN";
  else if (std::isinf(v))
    out += v > 0 ? "Infinity" : "-Infinity";
  else if (v == 0 && std::signbit(v))
    out += "-0";  // what execute()'s '-0.0'::float8 gives a float, numeric or text column
  else
    append_float_repr(out, v);  // as execute() writes it
}

// Appends the text of an int, float, Decimal or UUID (ASCII, nothing to escape); 0 or -1.
int append_int(std::string& out, PyObject* value) {
  int overflow;
  long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (!overflow) {
    if (n == -1 && PyErr_Occurred()) return -1;
    append_number(out, n);
    return 0;
  }
  PyRef text = PyRef::steal(PyObject_Str(value));
  const char* digits = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!digits) return -1;
  out += digits;
  return 0;
}

int append_decimal(std::string& out, PyObject* value) {
  PyRef text = PyRef::steal(PyObject_Str(value));
  const char* digits = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!digits) return -1;
  // Decimal writes "NaN", "-NaN", "sNaN" (the only texts with an N): the server knows one NaN.
  out += strchr(digits, 'N') ? "NaN" : digits;
  return 0;
}

// The 128 bits of a UUID, high half first; 0 or -1.
int uuid_halves(PyObject* value, unsigned long long halves[2]) {
  PyRef number = PyRef::steal(PyObject_GetAttrString(value, "int"));
  PyRef shift = PyRef::steal(PyLong_FromLong(64));
  PyRef high = number && shift ? PyRef::steal(PyNumber_Rshift(number.get(), shift.get())) : PyRef();
  if (!high) return -1;
  halves[0] = PyLong_AsUnsignedLongLongMask(high.get());
  halves[1] = PyLong_AsUnsignedLongLongMask(number.get());
  return PyErr_Occurred() ? -1 : 0;
}

int append_uuid(std::string& out, PyObject* value) {
  unsigned long long halves[2];
  if (uuid_halves(value, halves) < 0) return -1;
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[(halves[i / 16] >> (60 - 4 * (i % 16))) & 0xf];
  }
  return 0;
}

// The bytes of a str in the connection's encoding: borrowed from the str when that is UTF-8, else
// held in *holder. Refuses a NUL, which no text column can hold. 0 or -1.
int text_bytes(RecordFormat& f, PyObject* value, PyRef* holder, const char** data, Py_ssize_t* len) {
  if (PyUnicode_IS_COMPACT_ASCII(value)) {  // the same bytes in every encoding
    *data = static_cast<const char*>(PyUnicode_DATA(value));
    *len = PyUnicode_GET_LENGTH(value);
  } else if (f.utf8) {
    *data = PyUnicode_AsUTF8AndSize(value, len);
    if (!*data) return -1;
  } else {
    *holder = PyRef::steal(conn_text_to_bytes(f.conn, value));
    if (!*holder) return -1;
    *data = PyBytes_AS_STRING(holder->get());
    *len = PyBytes_GET_SIZE(holder->get());
  }
  if (memchr(*data, '\0', static_cast<size_t>(*len))) {
    raise_at(f, PyExc_ValueError, "a string can't hold a NUL character");
    return -1;
  }
  return 0;
}

// A JSON text: Json(value).dumps(value) for a value registered for Json, value.dumps(value.adapted)
// for a Json. New str or null.
PyObject* json_text(RecordFormat& f, PyObject* value, ValueKind kind) {
  PyRef adapter = kind == ValueKind::json ? PyRef::borrow(value)
                                          : PyRef::steal(PyObject_CallOneArg(f.builtins.json_type.get(), value));
  PyRef adapted = adapter ? PyRef::steal(PyObject_GetAttrString(adapter.get(), "adapted")) : PyRef();
  PyRef text = adapted ? PyRef::steal(PyObject_CallMethod(adapter.get(), "dumps", "O", adapted.get())) : PyRef();
  if (text && !PyUnicode_Check(text.get())) {
    raise_at(f, PyExc_TypeError, "the JSON adapter's dumps() didn't return a str");
    return nullptr;
  }
  return text.release();
}

// The text inside a SQL literal whose meaning is certain (see the top of this file), appended to
// out; 1, 0 when the literal is of another form, -1 with an exception.
int unquote_literal(std::string& out, const char* s, Py_ssize_t len) {
  Py_ssize_t i = 0;
  while (i < len && s[i] == ' ') ++i;
  const size_t start = out.size();
  bool quoted = false;
  if (i < len && (s[i] == '\'' || ((s[i] == 'E' || s[i] == 'e') && i + 1 < len && s[i + 1] == '\''))) {
    const bool escapes = s[i] != '\'';
    i += escapes ? 2 : 1;
    for (;; ++i) {
      if (i >= len) return 0;
      if (s[i] == '\'' && i + 1 < len && s[i + 1] == '\'') {
        out += '\'';
        ++i;
      } else if (s[i] == '\'') {
        ++i;
        break;
      } else if (escapes && s[i] == '\\') {
        if (i + 1 >= len || (s[i + 1] != '\\' && s[i + 1] != '\'')) return 0;
        out += s[++i];
      } else {
        out += s[i];
      }
    }
    quoted = true;
  } else {
    while (i < len && (Py_ISALNUM(s[i]) || s[i] == '.' || s[i] == '+' || s[i] == '-' || s[i] == '_')) out += s[i++];
    if (out.size() == start) return 0;
  }
  // An optional cast: "::" and a type name, "[]" allowed.
  if (i + 1 < len && s[i] == ':' && s[i + 1] == ':') {
    i += 2;
    const Py_ssize_t name = i;
    while (i < len && (Py_ISALNUM(s[i]) || s[i] == '_' || s[i] == '[' || s[i] == ']' || s[i] == ' ')) ++i;
    if (i == name) return 0;
  }
  if (i != len) return 0;
  if (!quoted && out.compare(start, std::string::npos, "NULL") == 0) return 0;  // taken as None before
  return 1;
}

int append_raw(RecordFormat& f, std::string& out, PyObject* value, ValueKind kind);

// The value written for a value: the item() of a numpy scalar (None for NaT), else itself. Empty
// with an exception.
PyRef plain_value(RecordFormat& f, PyObject* value) {
  if (value == Py_None || kind_of(f, Py_TYPE(value)) != ValueKind::numpy) return PyRef::borrow(value);
  PyRef item = PyRef::steal(PyObject_CallMethod(value, "item", nullptr));
  return item && Py_TYPE(item.get()) == Py_TYPE(value) ? PyRef::borrow(value) : std::move(item);
}

// Appends an array element or composite field: quoted, with '"' and '\' escaped.
int append_quoted_element(RecordFormat& f, std::string& out, PyObject* value) {
  std::string text;
  if (append_raw(f, text, value, kind_of(f, Py_TYPE(value))) < 0) return -1;
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return 0;
}

// An array (a list: "{...}", nested lists as nested braces, None as NULL) or a composite value (a
// tuple: "(...)", None as an empty field).
int append_items(RecordFormat& f, std::string& out, PyObject* items, bool array) {
  if (Py_EnterRecursiveCall(" while formatting an array or composite value for COPY")) return -1;
  out += array ? '{' : '(';
  int rv = 0;
  for (Py_ssize_t i = 0; rv == 0 && i < PySequence_Fast_GET_SIZE(items); ++i) {
    if (i > 0) out += ',';
    PyRef item = plain_value(f, PySequence_Fast_ITEMS(items)[i]);
    if (!item)
      rv = -1;
    else if (item.get() == Py_None)
      out += array ? "NULL" : "";
    else if (array && PyList_CheckExact(item.get()) && kind_of(f, &PyList_Type) == ValueKind::array)
      rv = append_items(f, out, item.get(), true);
    else
      rv = append_quoted_element(f, out, item.get());
  }
  out += array ? '}' : ')';
  Py_LeaveRecursiveCall();
  return rv;
}

int append_bytes_hex(std::string& out, PyObject* value) {
  Py_buffer view;
  if (PyObject_GetBuffer(value, &view, PyBUF_CONTIG_RO) < 0) return -1;
  static const char hex[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(view.buf);
  const size_t at = out.size();
  out.resize(at + 2 * static_cast<size_t>(view.len));
  for (Py_ssize_t i = 0; i < view.len; ++i) {
    out[at + 2 * static_cast<size_t>(i)] = hex[p[i] >> 4];
    out[at + 2 * static_cast<size_t>(i) + 1] = hex[p[i] & 0xf];
  }
  PyBuffer_Release(&view);
  return 0;
}

// Appends the text of a value (not None) of the kind as the server's input function reads it; 0 or -1.
int append_raw(RecordFormat& f, std::string& out, PyObject* value, ValueKind kind) {
  switch (kind) {
    case ValueKind::boolean: out += value == Py_True ? 't' : 'f'; return 0;
    case ValueKind::integer: return append_int(out, value);
    case ValueKind::floating: append_float(out, PyFloat_AS_DOUBLE(value)); return 0;
    case ValueKind::decimal: return append_decimal(out, value);
    case ValueKind::uuid: return append_uuid(out, value);
    case ValueKind::date: append_date(out, value); return 0;
    case ValueKind::time:
      append_clock(out, PyDateTime_TIME_GET_HOUR(value), PyDateTime_TIME_GET_MINUTE(value),
                   PyDateTime_TIME_GET_SECOND(value), PyDateTime_TIME_GET_MICROSECOND(value));
      return append_offset(out, value);
    case ValueKind::datetime:
      append_date(out, value);
      out += ' ';
      append_clock(out, PyDateTime_DATE_GET_HOUR(value), PyDateTime_DATE_GET_MINUTE(value),
                   PyDateTime_DATE_GET_SECOND(value), PyDateTime_DATE_GET_MICROSECOND(value));
      return append_offset(out, value);
    case ValueKind::delta:
      append_number(out, PyDateTime_DELTA_GET_DAYS(value));
      out += " days ";
      append_number(out, PyDateTime_DELTA_GET_SECONDS(value));
      out += '.';
      append_padded(out, PyDateTime_DELTA_GET_MICROSECONDS(value), 6);
      out += " seconds";
      return 0;
    case ValueKind::bytes: out += "\\x"; return append_bytes_hex(out, value);
    case ValueKind::array: return append_items(f, out, value, true);
    case ValueKind::record: return append_items(f, out, value, false);
    case ValueKind::text:
    case ValueKind::json:
    case ValueKind::json_dict: {
      PyRef json = kind == ValueKind::text ? PyRef::borrow(value) : PyRef::steal(json_text(f, value, kind));
      PyRef holder;
      const char* data;
      Py_ssize_t len;
      if (!json || text_bytes(f, json.get(), &holder, &data, &len) < 0) return -1;
      out.append(data, static_cast<size_t>(len));
      return 0;
    }
    case ValueKind::numpy:  // its item() is of its own type
    case ValueKind::other: break;
  }
  PyRef literal = PyRef::steal(microprotocol_getquoted(value, reinterpret_cast<PyObject*>(f.conn)));
  if (!literal) return -1;
  if (!PyBytes_Check(literal.get())) {
    raise_at(f, PyExc_TypeError, "the adapter's getquoted() didn't return bytes");
    return -1;
  }
  const char* s = PyBytes_AS_STRING(literal.get());
  const Py_ssize_t len = PyBytes_GET_SIZE(literal.get());
  const size_t start = out.size();
  const int rv = unquote_literal(out, s, len);
  if (rv > 0 && !memchr(out.data() + start, '\0', out.size() - start)) return 0;
  if (rv == 0) {
    tv_raise(PyExc_TypeError,
             "copy_records: row %zd, column %zd: can't copy a value of type '%s': its adapter gives %R, which is "
             "not a string literal, a number or a word; register an adapter for the type whose getquoted() gives "
             "one",
             f.row, f.column + 1, Py_TYPE(value)->tp_name, literal.get());
  } else if (rv > 0) {
    raise_at(f, PyExc_ValueError, "a value can't hold a NUL character");
  }
  return -1;
}

// Appends text to the row with the COPY's escapes: backslash, tab, newline and carriage return.
void append_escaped(std::string& out, const char* s, size_t len) {
  size_t run = 0;
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c > '\\' || (c != '\\' && c > '\r')) continue;  // the common case: nothing to escape
    const char escape = c == '\\' ? '\\' : c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : 0;
    if (!escape) continue;
    out.append(s + run, i - run);
    out += '\\';
    out += escape;
    run = i + 1;
  }
  out.append(s + run, len - run);
}

// Appends one value as a COPY field; 0 or -1.
int append_field(RecordFormat& f, PyObject* value) {
  if (value == Py_None) {
    f.out += "\\N";
    return 0;
  }
  const ValueKind kind = column_kind(f, Py_TYPE(value));
  switch (kind) {
    case ValueKind::text: {
      PyRef holder;
      const char* data;
      Py_ssize_t len;
      if (text_bytes(f, value, &holder, &data, &len) < 0) return -1;
      append_escaped(f.out, data, static_cast<size_t>(len));
      return 0;
    }
    case ValueKind::bytes: f.out += "\\\\x"; return append_bytes_hex(f.out, value);
    case ValueKind::boolean:
    case ValueKind::integer:
    case ValueKind::floating:
    case ValueKind::decimal:
    case ValueKind::uuid:
    case ValueKind::date:
    case ValueKind::time:
    case ValueKind::datetime:
    case ValueKind::delta: return append_raw(f, f.out, value, kind);  // nothing to escape
    case ValueKind::numpy: {
      PyRef item = plain_value(f, value);
      if (!item) return -1;
      if (item.get() != value) return append_field(f, item.get());
      break;
    }
    default: break;
  }
  f.scratch.clear();
  if (append_raw(f, f.scratch, value, kind) < 0) return -1;
  append_escaped(f.out, f.scratch.data(), f.scratch.size());
  return 0;
}

int append_binary_row(RecordFormat& f, PyObject* values);

// The row's value of the current column, held: the code of a value before it (an adapter, a
// utcoffset()) may have changed a list row. Empty with an exception when the row lost that value.
PyRef row_value(RecordFormat& f, PyObject* values) {
  if (f.column < PySequence_Fast_GET_SIZE(values)) return PyRef::borrow(PySequence_Fast_ITEMS(values)[f.column]);
  tv_raise(PyExc_RuntimeError, "copy_records: row %zd changed size while it was being copied", f.row);
  return PyRef();
}

// Appends one row as a COPY line; 0 or -1.
int append_row(RecordFormat& f, PyObject* row) {
  PyRef values = PyTuple_CheckExact(row) ? PyRef::borrow(row) : PyRef::steal(PySequence_Fast(row, ""));
  if (!values) {
    PyErr_Clear();
    tv_raise(PyExc_TypeError, "copy_records: row %zd is a '%s', not a sequence", f.row, Py_TYPE(row)->tp_name);
    return -1;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(values.get());
  if (f.columns < 0) f.columns = n;
  if (f.column_kinds.empty()) f.column_kinds.resize(static_cast<size_t>(f.columns));
  if (n != f.columns || n == 0) {
    tv_raise(PyExc_ValueError, "copy_records: row %zd has %zd values, %zd expected", f.row, n, f.columns);
    return -1;
  }
  if (f.binary) return append_binary_row(f, values.get());
  for (f.column = 0; f.column < n; ++f.column) {
    if (f.column > 0) f.out += '\t';
    PyRef value = row_value(f, values.get());
    if (!value || append_field(f, value.get()) < 0) return -1;
  }
  f.out += '\n';
  return 0;
}

// ---- the binary format ------------------------------------------------------------------------------

Wire wire_of(unsigned long oid) {
  switch (oid) {
    case 21: return Wire::int2;
    case 23: return Wire::int4;
    case 20: return Wire::int8;
    case 701: return Wire::float8;
    case 25:    // text
    case 1043:  // varchar
      return Wire::text;
    case 16: return Wire::boolean;
    case 1082: return Wire::date;
    case 1114: return Wire::timestamp;
    case 1184: return Wire::timestamptz;
    case 17: return Wire::bytea;
    case 1700: return Wire::numeric;
    case 2950: return Wire::uuid;
    default: return Wire::none;
  }
}

// Whether a value of the kind (not None) goes to a column of the wire type in the binary format.
bool wire_takes(Wire wire, ValueKind kind, PyObject* value) {
  switch (wire) {
    case Wire::int2:
    case Wire::int4:
    case Wire::int8: return kind == ValueKind::integer;
    case Wire::float8: return kind == ValueKind::floating || kind == ValueKind::integer;
    case Wire::text: return kind == ValueKind::text;
    case Wire::boolean: return kind == ValueKind::boolean;
    case Wire::date: return kind == ValueKind::date;
    case Wire::timestamp: return kind == ValueKind::datetime;
    case Wire::timestamptz: return kind == ValueKind::datetime && PyDateTime_DATE_GET_TZINFO(value) != Py_None;
    case Wire::bytea: return kind == ValueKind::bytes;
    case Wire::numeric: return kind == ValueKind::decimal || kind == ValueKind::integer || kind == ValueKind::floating;
    case Wire::uuid: return kind == ValueKind::uuid;
    default: return false;
  }
}

// The server's "out of range" error for a value a column can't hold, raised before it is sent.
int out_of_range(RecordFormat& f, PyObject* value, const char* type) {
  PyObject* error = PyDict_GetItemString(sqlstate_errors, "22003");
  PyErr_Format(error ? error : DataError, "copy_records: row %zd, column %zd: value \"%S\" is out of range for type %s",
               f.row, f.column + 1, value, type);
  return -1;
}

// Appends the binary numeric of a number's text ("-12.50", "1E+30", "NaN", "-Infinity"); 0 or -1.
int append_numeric(RecordFormat& f, BinaryChunk& out, PyObject* value, const std::string& number) {
  const char* text = number.c_str();
  const bool word = Py_ISALPHA(text[text[0] == '-']);  // NaN or an infinity: a number starts with a digit
  const uint16_t special = !word                            ? 0
                           : strcmp(text, "NaN") == 0       ? 0xC000
                           : strcmp(text, "Infinity") == 0  ? 0xD000
                           : strcmp(text, "-Infinity") == 0 ? 0xF000
                                                            : 0;
  uint16_t sign = special;
  size_t i = 0;
  if (!special && (text[0] == '-' || text[0] == '+')) sign = text[i++] == '-' ? 0x4000 : 0;
  std::string& digits = f.digits;
  digits.clear();
  long point = -1;  // the digits before the decimal point
  for (; !special && i < number.size(); ++i) {
    if (Py_ISDIGIT(text[i]))
      digits += text[i];
    else if (text[i] == '.' && point < 0)
      point = static_cast<long>(digits.size());
    else
      break;
  }
  if (point < 0) point = static_cast<long>(digits.size());
  long exponent = 0;
  if (!special && i < number.size() && (text[i] == 'E' || text[i] == 'e')) {
    char* end;
    exponent = strtol(text + i + 1, &end, 10);
    i = static_cast<size_t>(end - text);
  }
  if (!special && (digits.empty() || i != number.size() || std::labs(exponent) > 1000000)) {
    return out_of_range(f, value, "numeric");
  }
  const long dscale = std::max(0L, static_cast<long>(digits.size()) - point - exponent);
  point += exponent;
  // The significant digits, [first, last): none for zero, which is positive.
  size_t first = 0, last = digits.size();
  while (first < last && digits[first] == '0') ++first;
  while (last > first && digits[last - 1] == '0') --last;
  if (first == last) sign = special;
  point -= static_cast<long>(first);
  // Base-10000 digits, `lead` zeros before the first decimal digit so that the point falls between
  // two of them.
  const auto lead = static_cast<size_t>((4 - (point % 4 + 4) % 4) % 4);
  const size_t count = last - first;
  const size_t ndigits = count == 0 ? 0 : (lead + count + 3) / 4;
  const long weight = count == 0 ? 0 : (point + static_cast<long>(lead)) / 4 - 1;
  if (ndigits > 0xffff || weight > INT16_MAX || weight < INT16_MIN || dscale > 0x3fff)
    return out_of_range(f, value, "numeric");
  out.put<4>(8 + 2 * ndigits);
  out.put<2>(ndigits);
  out.put<2>(static_cast<uint16_t>(weight));
  out.put<2>(sign);
  out.put<2>(static_cast<uint64_t>(dscale));
  for (size_t k = 0; k < 4 * ndigits; k += 4) {
    unsigned group = 0;
    for (size_t at = k; at < k + 4; ++at)
      group = group * 10 +
              (at >= lead && at - lead < count ? static_cast<unsigned>(digits[first + at - lead] - '0') : 0);
    out.put<2>(group);
  }
  return 0;
}

// Microseconds from 2000-01-01 00:00 to the datetime's own fields.
int64_t wall_microseconds(PyObject* value) {
  const int64_t days = days_since_2000(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value),
                                       PyDateTime_GET_DAY(value));
  const int64_t seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(value) * 3600 +
                          PyDateTime_DATE_GET_MINUTE(value) * 60 + PyDateTime_DATE_GET_SECOND(value);
  return seconds * 1000000 + PyDateTime_DATE_GET_MICROSECOND(value);
}

// Appends one value (not None) of the kind as a binary field of the wire type; 0 or -1.
int append_binary(RecordFormat& f, PyObject* value, ValueKind kind, Wire wire) {
  BinaryChunk& out = f.binary_out;
  switch (wire) {
    case Wire::int2:
    case Wire::int4:
    case Wire::int8: {
      int overflow;
      const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
      if (n == -1 && PyErr_Occurred()) return -1;
      const auto bits = static_cast<uint64_t>(n);
      if (wire == Wire::int8 && !overflow) {
        out.put_field<8>(bits);
      } else if (wire == Wire::int4 && !overflow && n >= INT32_MIN && n <= INT32_MAX) {
        out.put_field<4>(bits);
      } else if (wire == Wire::int2 && !overflow && n >= INT16_MIN && n <= INT16_MAX) {
        out.put_field<2>(bits);
      } else {
        return out_of_range(f, value, wire == Wire::int2 ? "smallint" : wire == Wire::int4 ? "integer" : "bigint");
      }
      return 0;
    }
    case Wire::float8: {
      const double d = kind == ValueKind::floating ? PyFloat_AS_DOUBLE(value) : PyLong_AsDouble(value);
      if (d == -1.0 && PyErr_Occurred()) return -1;
      uint64_t bits;
      memcpy(&bits, &d, sizeof bits);
      out.put_field<8>(bits);
      return 0;
    }
    case Wire::text: {
      PyRef holder;
      const char* data;
      Py_ssize_t len;
      if (text_bytes(f, value, &holder, &data, &len) < 0) return -1;
      out.put<4>(static_cast<uint64_t>(len));
      out.append(data, static_cast<size_t>(len));
      return 0;
    }
    case Wire::boolean: out.put_field<1>(value == Py_True); return 0;
    case Wire::date:
      out.put_field<4>(static_cast<uint64_t>(
          days_since_2000(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value))));
      return 0;
    case Wire::timestamp:
    case Wire::timestamptz: {
      int64_t micro = wall_microseconds(value);
      if (wire == Wire::timestamptz) {
        PyRef offset = PyRef::steal(PyObject_CallMethod(value, "utcoffset", nullptr));
        if (!offset) return -1;
        if (!PyDelta_Check(offset.get())) {
          raise_at(f, PyExc_TypeError, "a datetime without an offset from UTC for a timestamptz column");
          return -1;
        }
        micro -= (PyDateTime_DELTA_GET_DAYS(offset.get()) * int64_t{86400} +
                  PyDateTime_DELTA_GET_SECONDS(offset.get())) *
                     1000000 +
                 PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
      }
      out.put_field<8>(static_cast<uint64_t>(micro));
      return 0;
    }
    case Wire::bytea: {
      Py_buffer view;
      if (PyObject_GetBuffer(value, &view, PyBUF_CONTIG_RO) < 0) return -1;
      out.put<4>(static_cast<uint64_t>(view.len));
      out.append(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
      PyBuffer_Release(&view);
      return 0;
    }
    case Wire::numeric:
      f.scratch.clear();
      if (append_raw(f, f.scratch, value, kind) < 0) return -1;
      return append_numeric(f, out, value, f.scratch);
    case Wire::uuid: {
      unsigned long long halves[2];
      if (uuid_halves(value, halves) < 0) return -1;
      out.put<4>(16);
      out.put<8>(halves[0]);
      out.put<8>(halves[1]);
      return 0;
    }
    default: return 0;
  }
}

// The kind of a value (not None): that of the item() of a numpy scalar, which then replaces it.
ValueKind plain_kind(RecordFormat& f, PyRef& value, ValueKind kind) {
  if (kind != ValueKind::numpy) return kind;
  value = plain_value(f, value.get());
  return !value || value.get() == Py_None ? ValueKind::other : kind_of(f, Py_TYPE(value.get()));
}

// Appends a value (not None) of a type that the column's wire hasn't taken yet; 0 or -1.
int append_binary_value(RecordFormat& f, PyObject* item) {
  PyRef value = PyRef::borrow(item);
  const ValueKind kind = plain_kind(f, value, column_kind(f, Py_TYPE(item)));
  if (!value) return -1;
  if (value.get() == Py_None) {
    f.binary_out.put<4>(0xffffffff);
    return 0;
  }
  const auto column = static_cast<size_t>(f.column);
  const Wire wire = f.wires[column];
  if (!wire_takes(wire, kind, value.get())) {
    static const char* const takes[] = {"",
                                        "an int",
                                        "an int",
                                        "an int",
                                        "a float or an int",
                                        "a str",
                                        "a bool",
                                        "a date",
                                        "a datetime",
                                        "an aware datetime",
                                        "bytes",
                                        "a Decimal, an int or a float",
                                        "a UUID"};
    tv_raise(PyExc_TypeError,
             "copy_records: row %zd, column %zd: a '%s' value where the binary format, chosen from the first "
             "row's values, takes %s",
             f.row, f.column + 1, Py_TYPE(value.get())->tp_name, takes[static_cast<int>(wire)]);
    return -1;
  }
  // Whether a datetime is aware is told by the value; a numpy scalar's item() has a type of its own.
  if (value.get() == item && wire != Wire::timestamptz) f.taken[column] = {Py_TYPE(item), kind};
  return append_binary(f, value.get(), kind, wire);
}

// Appends one row in the binary format; 0 or -1.
int append_binary_row(RecordFormat& f, PyObject* values) {
  f.binary_out.put<2>(static_cast<uint64_t>(f.columns));
  for (f.column = 0; f.column < f.columns; ++f.column) {
    PyRef value = row_value(f, values);
    if (!value) return -1;
    const auto column = static_cast<size_t>(f.column);
    int rv = 0;
    if (value.get() == Py_None)
      f.binary_out.put<4>(0xffffffff);
    else if (Py_TYPE(value.get()) == f.taken[column].first)
      rv = append_binary(f, value.get(), f.taken[column].second, f.wires[column]);
    else
      rv = append_binary_value(f, value.get());
    if (rv < 0) return -1;
  }
  return 0;
}

// Whether the binary format takes every value of the row (None goes anywhere).
bool binary_takes(RecordFormat& f, PyObject* row) {
  if (!PyTuple_Check(row) && !PyList_Check(row)) return false;
  PyRef values = PyRef::steal(PySequence_Fast(row, ""));
  if (!values || PySequence_Fast_GET_SIZE(values.get()) != static_cast<Py_ssize_t>(f.wires.size())) return false;
  for (size_t i = 0; i < f.wires.size(); ++i) {
    // A value's code (a numpy item()) may have changed the row.
    if (static_cast<Py_ssize_t>(i) >= PySequence_Fast_GET_SIZE(values.get())) return false;
    PyRef value = PyRef::borrow(PySequence_Fast_ITEMS(values.get())[i]);
    if (value.get() == Py_None) continue;
    const ValueKind kind = plain_kind(f, value, kind_of(f, Py_TYPE(value.get())));
    if (!value) PyErr_Clear();
    if (!value || (value.get() != Py_None && !wire_takes(f.wires[i], kind, value.get()))) return false;
  }
  return true;
}

// Chooses the format from the columns' types (the oids of types_query's rows, 0 for a column the
// table doesn't have): binary when each has a binary writer here that takes the first row's value.
void choose_format(RecordFormat& f, const std::vector<unsigned long>& oids) {
  for (unsigned long oid : oids) {
    const Wire wire = wire_of(oid);
    if (wire == Wire::none) return;
    f.wires.push_back(wire);
  }
  const auto n = static_cast<Py_ssize_t>(oids.size());
  f.binary = n > 0 && (f.columns < 0 || f.columns == n) && binary_takes(f, f.pending.get());
  if (!f.binary) return;
  f.columns = n;
  f.taken.assign(oids.size(), {nullptr, ValueKind::other});
}

// The COPY data of the next rows, b"" after the last one.
PyObject* next_chunk(RecordFormat& f, Py_ssize_t rows) {
  if (f.ended) return PyBytes_FromStringAndSize(nullptr, 0);
  f.out.clear();
  f.binary_out.clear();
  if (f.binary && f.row == 0)
    f.binary_out.append("PGCOPY\n\xff\r\n\0\0\0\0\0\0\0\0\0", 19);  // signature, flags, extension
  for (Py_ssize_t i = 0; i < rows && f.out.size() + f.binary_out.size() < chunk_bytes; ++i) {
    PyRef row = f.pending ? std::move(f.pending) : PyRef::steal(PyIter_Next(f.iter.get()));
    if (!row) {
      if (PyErr_Occurred()) return nullptr;
      f.ended = true;
      if (f.binary) f.binary_out.put<2>(0xffff);  // the trailer
      break;
    }
    ++f.row;
    if (append_row(f, row.get()) < 0) return nullptr;
  }
  const char* data = f.binary ? f.binary_out.data() : f.out.data();
  const size_t size = f.binary ? f.binary_out.size() : f.out.size();
  if (size > INT_MAX) return tv_raise(PyExc_ValueError, "copy_records: a row of 2 GiB or more");
  return PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size));
}

// ---- the reader -------------------------------------------------------------------------------------

struct RecordReader {
  PyObject_HEAD
  RecordFormat format;
};

RecordFormat& format_of(PyObject* reader) { return reinterpret_cast<RecordReader*>(reader)->format; }

// read(rows=size): next_chunk, its failure kept for the blocking call to raise (the transfer raises
// the server's error for the COPY it ended).
PyObject* reader_read(PyObject* self, PyObject* args) noexcept {
  RecordFormat& f = format_of(self);
  Py_ssize_t rows = f.size;
  PyObject* chunk = PyArg_ParseTuple(args, "|n:read", &rows) ? next_chunk(f, rows) : nullptr;
  if (!chunk && f.keep_failure && !f.failure) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    f.failure_type = PyRef::borrow(type);
    f.failure = PyRef::borrow(value);
    f.failure_tb = PyRef::borrow(tb);
    PyErr_Restore(type, value, tb);
  }
  return chunk;
}

// statement(types): the COPY statement, its format chosen from the rows of types_query.
PyObject* reader_statement(PyObject* self, PyObject* types) noexcept {
  RecordFormat& f = format_of(self);
  PyRef rows = PyRef::steal(PySequence_Fast(types, "statement() takes the rows of types_query"));
  if (!rows) return nullptr;
  std::vector<unsigned long> oids;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(rows.get()); ++i) {
    PyObject* row = PySequence_Fast_ITEMS(rows.get())[i];
    PyObject* oid = PyTuple_Check(row) && PyTuple_GET_SIZE(row) == 1 ? PyTuple_GET_ITEM(row, 0) : nullptr;
    if (!oid || (oid != Py_None && !PyLong_Check(oid)))
      return tv_raise(PyExc_TypeError, "statement() takes the rows of types_query, not %R", row);
    oids.push_back(oid == Py_None ? 0 : PyLong_AsUnsignedLongMask(oid));
  }
  if (f.pending && f.wires.empty()) choose_format(f, oids);
  if (!f.binary) return Py_NewRef(f.text_statement.get());
  return PyBytes_FromStringAndSize(f.binary_statement.data(), static_cast<Py_ssize_t>(f.binary_statement.size()));
}

// types_query: the query of the columns' types, or None when there is no row (nor anything to ask).
PyObject* reader_types_query(PyObject* self, void*) noexcept {
  RecordFormat& f = format_of(self);
  if (!f.pending) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(f.types_query.data(), static_cast<Py_ssize_t>(f.types_query.size()));
}

void reader_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  format_of(self).~RecordFormat();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef reader_methods[] = {
    {"read", reader_read, METH_VARARGS,
     "read(rows=size) -> bytes -- The COPY data of the next rows; b'' after the last."},
    {"statement", reader_statement, METH_O,
     "statement(types) -> bytes -- The COPY statement, its format chosen from the rows of types_query."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reader_getset[] = {
    {"types_query", reader_types_query, nullptr,
     "The query of the columns' types (bytes), or None when there is no row to store.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_methods, reader_methods},
    {Py_tp_getset, reader_getset},
    {0, nullptr},
};

PyType_Spec reader_spec = {"torvane2._torvane.RecordReader", sizeof(RecordReader), 0, Py_TPFLAGS_DEFAULT, reader_slots};

// A reader of copy_records' arguments, after the checks every COPY method makes, its first row read
// already. New reference or null.
PyObject* new_reader(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"table", "records", "columns", "size", nullptr};
  PyObject *records, *columns = Py_None;
  const char* table;
  Py_ssize_t size = 8192;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sO|O$n", const_cast<char**>(kwlist), &table, &records, &columns,
                                   &size))
    return nullptr;
  if (size <= 0) return tv_raise(PyExc_ValueError, "size must be positive, got %zd", size);
  static PyObject* type = nullptr;
  if (!type) type = PyType_FromSpec(&reader_spec);
  if (!type) return nullptr;
  auto* made = PyObject_New(RecordReader, reinterpret_cast<PyTypeObject*>(type));
  if (!made) return nullptr;
  new (&made->format) RecordFormat();
  PyRef reader = PyRef::steal(reinterpret_cast<PyObject*>(made));
  RecordFormat& f = made->format;
  cursorObject* curs = as_curs(self);
  f.cursor = PyRef::borrow(self);
  f.size = size;
  PyRef names;
  if (columns != Py_None) {
    names = PyRef::steal(PySequence_Tuple(columns));
    if (!names) return nullptr;
    f.columns = PyTuple_GET_SIZE(names.get());
  }
  f.text_statement = PyRef::steal(
      curs_copy_records_statements(curs, table, names.get(), f.binary_statement, f.types_query));
  if (!f.text_statement) return nullptr;
  f.iter = PyRef::steal(PyObject_GetIter(records));
  if (!f.iter || init_format(f, curs) < 0) return nullptr;
  f.pending = PyRef::steal(PyIter_Next(f.iter.get()));
  if (!f.pending && PyErr_Occurred()) return nullptr;
  return reader.release();
}

// The type oids of the result of types_query in the cursor.
std::vector<unsigned long> result_oids(cursorObject* curs) {
  std::vector<unsigned long> oids;
  const ResultView res(curs->vxres);
  const int n = curs->vxres ? res.rows() : 0;
  for (int i = 0; i < n; ++i) {
    int length = 0;
    const char* digits = res.cell(i, 0, &length);  // null for a column the table doesn't have
    unsigned long oid = 0;
    for (int k = 0; digits && k < length; ++k) oid = oid * 10 + static_cast<unsigned long>(digits[k] - '0');
    oids.push_back(oid);
  }
  return oids;
}

}  // namespace

PyObject* curs_copy_records(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  PyRef reader = PyRef::steal(new_reader(self, args, kwargs));
  if (!reader) return nullptr;
  cursorObject* curs = as_curs(self);
  RecordFormat& f = format_of(reader.get());
  f.keep_failure = true;
  if (f.pending) {
    if (curs_run_statement(curs, f.types_query.c_str(), 0, 0, 0) < 0) return nullptr;
    choose_format(f, result_oids(curs));
  }
  const char* sql = f.binary ? f.binary_statement.c_str() : PyBytes_AS_STRING(f.text_statement.get());
  const int rv = curs_run_statement(curs, sql, 0, 0, 0, reader.get(), f.size);
  if (rv < 0 && f.failure) {
    PyErr_Clear();
    PyErr_Restore(f.failure_type.release(), f.failure.release(), f.failure_tb.release());
  }
  if (rv < 0) return nullptr;
  return PyLong_FromLong(curs->rowcount);
}

PyObject* curs_copy_records_reader(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return new_reader(self, args, kwargs);
}
