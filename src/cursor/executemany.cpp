// executemany: the statement run once per parameter set. Without autocommit the statements are
// gathered in pages, and each page goes to the server in one pipelined exchange. A data statement
// whose parameters are all None, str, numbers, bytes, dates and times or UUIDs adapted by the
// built-in adapters is prepared once per page and each set's values are sent apart from its text,
// typed as their literals would be (a str only where the server takes a string type: a string it converts
// would report its failure at the literal's place in the statement); any other set is merged into
// the statement text as execute() merges it. Either way the outcome is the one of running the
// statements one by one.
#include <Python.h>
#include <datetime.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapters/adapter_types.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "cursor/cursor_int.h"
#include "cursor/interpolate.h"
#include "cursor/sql_lexer.h"
#include "cursor/value_kinds.h"
#include "engine/engine.h"
#include "log/mylog.h"

void put_be(std::string& data, uint64_t v, int bytes) noexcept {
  char buf[8];
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) buf[i] = static_cast<char>(v & 0xff);
  data.append(buf, static_cast<size_t>(bytes));
}

// Days from 2000-01-01 to the date (proleptic Gregorian).
int64_t days_since_2000(int y, int m, int d) noexcept {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 - 10957;
}

// Appends repr(v) of a finite float: found without the search for the shortest digits when the
// value is written in fixed notation (1e-4 <= |v| < 1e16) with at most 15 significant digits. With
// so few digits at most one decimal of each length converts back to v: the one with the fewest
// decimals is repr's (its digits end in no zero, and "123.0" keeps one).
void append_float_repr(std::string& data, double v) noexcept {
  const double a = std::fabs(v);
  double scale = 1;
  for (int decimals = 0; a >= 1e-4 && a < 1e15 && decimals <= 19; ++decimals, scale *= 10) {
    const double scaled = std::nearbyint(a * scale);
    if (scaled >= 1e15) break;
    if (scaled / scale != a) continue;  // both exact: the quotient is the double the text reads as
    char digits[20];
    int len = 0;
    for (auto n = static_cast<uint64_t>(scaled); n > 0 || len == 0; n /= 10)
      digits[len++] = static_cast<char>('0' + n % 10);
    char text[48];  // sign, "0." and 19 zeros, 15 digits and a point, or ".0"
    char* p = text;
    if (v < 0) *p++ = '-';
    if (len <= decimals) {
      *p++ = '0';
      *p++ = '.';
      for (int i = len; i < decimals; ++i) *p++ = '0';
    }
    for (int i = len - 1; i >= 0; --i) {
      *p++ = digits[i];
      if (i == decimals && i > 0) *p++ = '.';
    }
    if (decimals == 0) {
      *p++ = '.';
      *p++ = '0';
    }
    data.append(text, static_cast<size_t>(p - text));
    return;
  }
  char* text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (!text) return;
  data += text;
  PyMem_Free(text);
}

namespace {

// Statements of executemany sent in one exchange at most, and the text (or parameter bytes) they
// add up to.
constexpr Py_ssize_t page_statements = 1000;
constexpr Py_ssize_t page_bytes = 1 << 20;

// ---- parameter sets sent apart from the statement ----------------------------------------------

// The server's types of the parameters, chosen as the literal of each value would be typed.
enum : unsigned int {
  unknown_oid = 0,
  text_oid = 25,
  bpchar_oid = 1042,
  varchar_oid = 1043,
  unknown_literal_oid = 705,
  bool_oid = 16,
  bytea_oid = 17,
  int8_oid = 20,
  int4_oid = 23,
  float8_oid = 701,
  date_oid = 1082,
  time_oid = 1083,
  timestamp_oid = 1114,
  timestamptz_oid = 1184,
  interval_oid = 1186,
  timetz_oid = 1266,
  numeric_oid = 1700,
  uuid_oid = 2950,
};

// The server's string types: a str sent apart as one of them is stored as its literal would be.
bool is_string_type(unsigned int oid) { return oid == text_oid || oid == varchar_oid || oid == bpchar_oid; }

// A statement prepared for executemany: its text with $1..$n, and the key of each parameter (the
// index of a %s, or the name of a %(name)s, each name once).
struct PreparedStatement {
  PyRef text;
  PyRef keys;
  bool named = false;
  Py_ssize_t positional = 0;  // the %s placeholders
  bool utf8 = false;          // str values go as their UTF-8 text: the client encoding
  BuiltinAdapters builtins;
  std::vector<std::pair<PyTypeObject*, ValueKind>> kinds;  // the verdicts so far, cleared with each page
  // The parameter types the server settled, per list of the literals' types (0 for a str or None).
  struct Settled {
    std::vector<unsigned int> literal, server;
    bool refused;  // the server refused the statement prepared so: such sets are merged
  };
  std::vector<Settled> settled;
  std::vector<unsigned int> to_describe;  // the literals' types of the set that needs describing
  std::vector<char> is_text;              // per parameter of the set being added: a str
  // Per parameter: a float there is prepared of no type, and sent as float8 where the server infers
  // float8 (an item of an INSERT's one VALUES row: the value is only assigned to its column, where
  // float8 stores what the numeric literal of repr()'s digits stores). Cleared where the server
  // infers another type: the literal's numeric then.
  std::vector<char> float8_at;
  std::vector<char> is_float8;  // per parameter of the set being added: a float so sent
};

// The parameter sets of one page, gathered before it is sent.
struct PreparedPage {
  PyRef sets;                       // the parameter sets (list), for the query text of any of them
  std::string data;                 // the values' bytes, one after the other
  std::vector<unsigned int> types;  // per set and parameter
  std::vector<int> formats, lengths;
  std::vector<Py_ssize_t> offsets;  // in data; -1 for NULL
  std::vector<char> retype;         // per set: its types differ from the set's before
  Py_ssize_t count() const { return sets ? PyList_GET_SIZE(sets.get()) : 0; }
};

// Reads the outline of an INSERT of one VALUES row, whose text holds $n parameters:
//   INSERT INTO name [AS alias] [(columns)] [OVERRIDING word VALUE] VALUES (items) [ON ... | RETURNING ...]
// and finds the items that are a parameter alone. Anything else it reads finds none: a VALUES
// list of several rows (their types are resolved together), INSERT ... SELECT, a VALUES row in
// a set operation or with ORDER BY or LIMIT.
class InsertOutline {
 public:
  InsertOutline(const char* q, Py_ssize_t len, const QuotingStyle& style) : q_(q), len_(len), style_(style) {}

  // The numbers (1-based) of the parameters standing alone as items of the row.
  std::vector<Py_ssize_t> bare_items() {
    std::vector<Py_ssize_t> numbers;
    if (!(keyword("INSERT") && keyword("INTO") && name())) return {};
    while (punct('.'))
      if (!name()) return {};
    if (keyword("AS") && !name()) return {};
    if (at('(') && !skip_to_close(true)) return {};
    if (keyword("OVERRIDING") && !(name() && keyword("VALUE"))) return {};
    if (!(keyword("VALUES") && punct('('))) return {};
    for (;;) {
      blank();
      const Py_ssize_t number = parameter_at(i_);
      if (!skip_to_close(false)) return {};
      if (number > 0) numbers.push_back(number);
      if (q_[i_++] == ')') break;
    }
    blank();
    if (i_ < len_ && q_[i_] != ';' && !keyword("ON") && !keyword("RETURNING")) return {};
    return numbers;
  }

 private:
  void blank() { i_ = sql_skip_blank(q_, len_, i_, style_); }
  bool at(char c) {
    blank();
    return i_ < len_ && q_[i_] == c;
  }
  bool punct(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  bool keyword(const char* word) {
    blank();
    if (!sql_keyword_at(q_, len_, i_, word)) return false;
    i_ += static_cast<Py_ssize_t>(strlen(word));
    return true;
  }
  // A name: a word or a quoted identifier.
  bool name() {
    blank();
    if (i_ >= len_) return false;
    SqlWalk walk(q_, len_, style_, i_);
    if (q_[i_] == '"') {
      i_ = walk.text_part_end();
      return true;
    }
    const auto letter = [](char c) { return Py_ISALPHA(c) || c == '_' || (c & 0x80); };
    if (!letter(q_[i_])) return false;
    while (!walk.done() && (letter(q_[walk.pos()]) || Py_ISDIGIT(q_[walk.pos()]) || q_[walk.pos()] == '$'))
      walk.step_char();
    i_ = walk.pos();
    return true;
  }
  // The number of the parameter whose $n stands alone from q[i] up to the item's end, else 0.
  Py_ssize_t parameter_at(Py_ssize_t i) const {
    if (i >= len_ || q_[i] != '$') return 0;
    Py_ssize_t number = 0, j = i + 1;
    for (; j < len_ && Py_ISDIGIT(q_[j]) && number < 65536; ++j) number = number * 10 + (q_[j] - '0');
    j = sql_skip_blank(q_, len_, j, style_);
    return j < len_ && (q_[j] == ',' || q_[j] == ')') ? number : 0;
  }
  // Moves past the ')' that matches the '(' at the current position (a `group`), or else to the ','
  // or ')' that ends the item of a row starting there. False when the text ends first.
  bool skip_to_close(bool group) {
    int depth = 0;
    for (SqlWalk walk(q_, len_, style_, i_); !walk.done(); walk.step()) {
      const char c = q_[walk.pos()];
      if (depth == 0 && !group && (c == ',' || c == ')')) {
        i_ = walk.pos();
        return true;
      }
      depth += c == '(' || c == '[';
      depth -= c == ')' || c == ']';
      if (depth == 0 && group) {
        walk.step();
        i_ = walk.pos();
        return true;
      }
    }
    return false;
  }

  const char* q_;
  Py_ssize_t len_;
  QuotingStyle style_;
  Py_ssize_t i_ = 0;
};

// Makes the statement with $n placeholders from the statement bytes; false when the statement
// cannot take that path (the error, if any, is cleared: today's path reports it for each set).
bool make_prepared(cursorObject* curs, PyObject* statement, const QuotingStyle& style, PreparedStatement& out) {
  if (!one_data_command(statement, style)) return false;
  PyRef parts = PyRef::steal(split_placeholders(statement, curs, style, false));
  PyRef keys = PyRef::steal(PyList_New(0));
  PyRef numbers = PyRef::steal(PyDict_New());  // name -> its $n
  if (!parts || !keys || !numbers) {
    PyErr_Clear();
    return false;
  }
  std::string text;
  std::vector<char> reused;  // per parameter: its $n appears more than once
  const Py_ssize_t n = PyList_GET_SIZE(parts.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* part = PyList_GET_ITEM(parts.get(), i);
    if (PyBytes_Check(part)) {
      text.append(PyBytes_AS_STRING(part), static_cast<size_t>(PyBytes_GET_SIZE(part)));
      continue;
    }
    Py_ssize_t number;
    if (PyUnicode_Check(part)) {
      out.named = true;
      PyObject* known = PyDict_GetItemWithError(numbers.get(), part);
      if (known) {
        number = PyLong_AsSsize_t(known);
        reused[static_cast<size_t>(number - 1)] = 1;
      } else {
        number = PyList_GET_SIZE(keys.get()) + 1;
        PyRef value = PyRef::steal(PyLong_FromSsize_t(number));
        if (PyErr_Occurred() || !value || PyDict_SetItem(numbers.get(), part, value.get()) < 0 ||
            PyList_Append(keys.get(), part) < 0) {
          PyErr_Clear();
          return false;
        }
        reused.push_back(0);
      }
    } else {
      ++out.positional;
      number = PyList_GET_SIZE(keys.get()) + 1;
      if (PyList_Append(keys.get(), part) < 0) {
        PyErr_Clear();
        return false;
      }
      reused.push_back(0);
    }
    // A $n right after or before a word's characters would be read otherwise ("$$1" opens a dollar
    // quote, "$1" and a digit is another parameter).
    const auto word = [](char c) { return Py_ISALNUM(c) || c == '_' || c == '$' || (c & 0x80); };
    PyObject* next = i + 1 < n ? PyList_GET_ITEM(parts.get(), i + 1) : nullptr;
    if ((!text.empty() && word(text.back())) ||
        (next && PyBytes_Check(next) && PyBytes_GET_SIZE(next) > 0 && word(PyBytes_AS_STRING(next)[0])))
      return false;
    text += '$';
    text += std::to_string(number);
  }
  // A statement without parameters has no values to send apart: its text is the statement of every set.
  if (PyList_GET_SIZE(keys.get()) == 0 || PyList_GET_SIZE(keys.get()) > 65535) return false;
  out.text = PyRef::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!out.text) {
    PyErr_Clear();
    return false;
  }
  out.keys = std::move(keys);
  out.float8_at.assign(reused.size(), 0);
  for (const Py_ssize_t number : InsertOutline(text.data(), static_cast<Py_ssize_t>(text.size()), style).bare_items())
    if (number <= static_cast<Py_ssize_t>(reused.size()) && !reused[static_cast<size_t>(number - 1)])
      out.float8_at[static_cast<size_t>(number - 1)] = 1;
  const char* encoding = curs->connection->encoding;
  out.utf8 = encoding && strcmp(encoding, "UTF8") == 0;

  if (builtin_adapters_load(out.builtins) < 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// The kind of a value of this exact type, while its built-in adapter is the one registered: those
// this file sends apart (a str only as UTF-8 text, bytes as such, a UUID once its adapter is).
ValueKind kind_of(PreparedStatement& st, PyTypeObject* type) {
  for (const auto& known : st.kinds)
    if (known.first == type) return known.second;
  ValueKind kind = builtin_value_kind(st.builtins, type);
  const bool sent_apart = kind == ValueKind::boolean || kind == ValueKind::integer || kind == ValueKind::floating ||
                          kind == ValueKind::decimal || kind == ValueKind::date || kind == ValueKind::time ||
                          kind == ValueKind::datetime || kind == ValueKind::delta ||
                          (kind == ValueKind::text && st.utf8) || (kind == ValueKind::bytes && type == &PyBytes_Type) ||
                          (kind == ValueKind::uuid && st.builtins.uuid_adapter &&
                           registered_adapter(type) == st.builtins.uuid_adapter.get());
  if (!sent_apart) kind = ValueKind::other;
  st.kinds.emplace_back(type, kind);
  return kind;
}

// The type a decimal integer literal takes: int4, int8 or numeric by its value.
unsigned int integer_literal_type(const char* digits) {
  errno = 0;
  char* end;
  const long long n = strtoll(digits, &end, 10);
  if (errno != 0 || *end) return numeric_oid;
  return n >= INT32_MIN && n <= INT32_MAX ? int4_oid : int8_oid;
}

// Appends the text a value's str() or isoformat() gave (ASCII) to data; false when it cannot.
bool append_str(std::string& data, PyObject* text) {
  if (!text) return false;
  Py_ssize_t size;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (!utf8 || memchr(utf8, '\0', static_cast<size_t>(size))) return false;
  data.append(utf8, static_cast<size_t>(size));
  return true;
}

// Appends a value's bytes to the page as its literal would be typed (a finite float as float8 of
// no type with `float8`): false when the value cannot go apart from the statement (its set then
// takes today's path).
bool append_value(PreparedStatement& st, PreparedPage& page, PyObject* value, bool float8) {
  const size_t start = page.data.size();
  unsigned int type = unknown_oid;
  int format = 0;
  bool ok = true;
  if (value == Py_None) {
    page.types.push_back(unknown_oid);
    page.formats.push_back(0);
    page.lengths.push_back(0);
    page.offsets.push_back(-1);
    return true;
  }
  switch (kind_of(st, Py_TYPE(value))) {
    case ValueKind::other:
    case ValueKind::array:  // never sent apart (kind_of)
    case ValueKind::record:
    case ValueKind::json:
    case ValueKind::json_dict:
    case ValueKind::numpy: return false;
    case ValueKind::boolean:
      type = bool_oid;
      format = 1;
      page.data += value == Py_True ? '\1' : '\0';
      break;
    case ValueKind::integer: {
      int overflow;
      const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
      if (n == -1 && PyErr_Occurred()) return false;
      if (overflow) {
        type = numeric_oid;
        PyRef text = PyRef::steal(PyObject_Str(value));
        ok = append_str(page.data, text.get());
      } else {
        format = 1;
        const bool small = n >= INT32_MIN && n <= INT32_MAX;
        type = small ? int4_oid : int8_oid;
        put_be(page.data, static_cast<uint64_t>(n), small ? 4 : 8);
      }
      break;
    }
    case ValueKind::floating: {
      const double v = PyFloat_AS_DOUBLE(value);
      const bool literal = std::isfinite(v) && !(v == 0 && std::signbit(v));
      if (literal && !float8) {
        // A literal with a dot or an exponent is numeric: the digits of repr() as they are.
        type = numeric_oid;
        append_float_repr(page.data, v);
        if (PyErr_Occurred()) return false;
      } else {
        type = literal ? unknown_oid : float8_oid;
        format = 1;
        uint64_t bits;
        memcpy(&bits, &v, sizeof bits);
        put_be(page.data, bits, 8);
      }
      break;
    }
    case ValueKind::decimal: {
      PyRef text = PyRef::steal(PyObject_Str(value));
      const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
      if (!s) return false;
      // Non-finite values are numeric literals by name; finite ones are written as numbers, whose
      // type the literal decides: an integral one without exponent is an integer literal.
      const char* digits = s + (*s == '-');
      bool integral = *digits != '\0', plain = integral;
      for (const char* c = digits; *c; ++c) {
        integral = integral && Py_ISDIGIT(*c);
        plain = plain && (Py_ISDIGIT(*c) || *c == '.' || *c == 'E' || *c == 'e' || *c == '+' || *c == '-');
      }
      if (strstr(s, "NaN")) {
        page.data += "NaN";
      } else if (strstr(s, "Infinity")) {
        page.data += s;
      } else if (plain) {
        page.data += s;
      } else {
        return false;
      }
      type = integral ? integer_literal_type(s) : numeric_oid;
      break;
    }
    case ValueKind::text:
      // Typed as a string literal: the server infers the type (a set goes merged unless it is text).
      ok = append_str(page.data, value);
      break;
    case ValueKind::bytes:
      type = bytea_oid;
      format = 1;
      page.data.append(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
      break;
    case ValueKind::datetime:
      if (reinterpret_cast<PyDateTime_DateTime*>(value)->hastzinfo) {
        type = timestamptz_oid;
        PyRef text = PyRef::steal(PyObject_CallMethod(value, "isoformat", nullptr));
        ok = text && PyUnicode_Check(text.get()) && append_str(page.data, text.get());
      } else {
        type = timestamp_oid;
        format = 1;
        const int64_t days = days_since_2000(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value),
                                             PyDateTime_GET_DAY(value));
        const int64_t seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(value) * 3600 +
                                PyDateTime_DATE_GET_MINUTE(value) * 60 + PyDateTime_DATE_GET_SECOND(value);
        put_be(page.data, static_cast<uint64_t>(seconds * 1000000 + PyDateTime_DATE_GET_MICROSECOND(value)), 8);
      }
      break;
    case ValueKind::date: {
      type = date_oid;
      char buf[16];
      snprintf(buf, sizeof buf, "%04d-%02d-%02d", PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value),
               PyDateTime_GET_DAY(value));
      page.data += buf;
      break;
    }
    case ValueKind::time: {
      type = reinterpret_cast<PyDateTime_Time*>(value)->hastzinfo ? timetz_oid : time_oid;
      PyRef text = PyRef::steal(PyObject_CallMethod(value, "isoformat", nullptr));
      ok = text && PyUnicode_Check(text.get()) && append_str(page.data, text.get());
      break;
    }
    case ValueKind::delta: {
      type = interval_oid;
      char buf[64];
      snprintf(buf, sizeof buf, "%d days %d.%06d seconds", PyDateTime_DELTA_GET_DAYS(value),
               PyDateTime_DELTA_GET_SECONDS(value), PyDateTime_DELTA_GET_MICROSECONDS(value));
      page.data += buf;
      break;
    }
    case ValueKind::uuid: {
      type = uuid_oid;
      PyRef text = PyRef::steal(PyObject_Str(value));
      ok = text && PyUnicode_Check(text.get()) && append_str(page.data, text.get());
      break;
    }
  }
  if (!ok) {
    PyErr_Clear();
    page.data.resize(start);
    return false;
  }
  page.types.push_back(type);
  page.formats.push_back(format);
  page.lengths.push_back(static_cast<int>(page.data.size() - start));
  page.offsets.push_back(static_cast<Py_ssize_t>(start));
  if (format == 0) page.data += '\0';  // the client library reads a text value up to its zero byte
  return true;
}

// How a parameter set was taken: added to the page; to be merged into the statement text (it cannot
// go apart from it, or does not fit the placeholders: today's path then reports that); or first the
// server must settle the types of its parameters (st.to_describe).
enum class Added { yes, merged, describe };

// The types the server settled for parameters of these literals' types, or null when not known yet.
const PreparedStatement::Settled* settled_types(const PreparedStatement& st, const unsigned int* literal, size_t n) {
  for (const auto& known : st.settled)
    if (std::equal(known.literal.begin(), known.literal.end(), literal, literal + n)) return &known;
  return nullptr;
}

Added add_set(PreparedStatement& st, PreparedPage& page, PyObject* vars) {
  const Py_ssize_t nparams = PyList_GET_SIZE(st.keys.get());
  if (st.named ? !PyDict_CheckExact(vars) : !(PyTuple_CheckExact(vars) || PyList_CheckExact(vars)))
    return Added::merged;
  if (!st.named && PySequence_Fast_GET_SIZE(vars) != st.positional) return Added::merged;
  if (!page.sets) {
    page.sets = PyRef::steal(PyList_New(0));
    if (!page.sets) {
      PyErr_Clear();
      return Added::merged;
    }
  }
  const size_t data_size = page.data.size(), values = page.types.size();
  st.is_text.assign(static_cast<size_t>(nparams), 0);
  st.is_float8.assign(static_cast<size_t>(nparams), 0);
  bool ok = true;
  for (Py_ssize_t k = 0; ok && k < nparams; ++k) {
    const auto at = static_cast<size_t>(k);
    // Held, and looked up again for each parameter: a value's own code (a tzinfo's utcoffset()) may
    // change the set; one that no longer fits the placeholders is merged, which reports it.
    PyRef value = PyRef::borrow(st.named ? PyDict_GetItemWithError(vars, PyList_GET_ITEM(st.keys.get(), k))
                                : k < PySequence_Fast_GET_SIZE(vars) ? PySequence_Fast_ITEMS(vars)[k]
                                                                     : nullptr);
    ok = value && append_value(st, page, value.get(), st.float8_at[at]);
    st.is_text[at] = ok && PyUnicode_CheckExact(value.get());
    st.is_float8[at] = ok && st.float8_at[at] && page.types.back() == unknown_oid && page.formats.back() == 1;
  }
  Added added = ok ? Added::yes : Added::merged;
  bool again = false;  // a float went as float8 where the server takes another type
  unsigned int* types = page.types.data() + values;
  const PreparedStatement::Settled* settled = ok ? settled_types(st, types, static_cast<size_t>(nparams)) : nullptr;
  if (ok && !settled) {
    st.to_describe.assign(types, types + nparams);
    added = Added::describe;
  } else if (ok) {
    // A str goes apart only where the server takes it as a string type: it then converts nothing
    // (a length beyond a column's is refused as for the literal), whereas a literal it cannot
    // convert would be reported at its place in the statement.
    for (Py_ssize_t k = 0; k < nparams && !settled->refused; ++k) {
      const auto at = static_cast<size_t>(k);
      if (st.is_text[at] && !is_string_type(settled->server[at])) added = Added::merged;
      if (st.is_float8[at] && settled->server[at] != float8_oid) {
        st.float8_at[at] = 0;
        again = true;
      }
    }
    if (settled->refused || again) added = Added::merged;
  }
  if (added == Added::yes && PyList_Append(page.sets.get(), vars) < 0) added = Added::merged;
  if (added != Added::yes) {
    PyErr_Clear();
    page.data.resize(data_size);
    page.types.resize(values);
    page.formats.resize(values);
    page.lengths.resize(values);
    page.offsets.resize(values);
    return again ? add_set(st, page, vars) : added;
  }
  std::copy(settled->server.begin(), settled->server.end(), types);
  const Py_ssize_t set = page.count() - 1;
  page.retype.push_back(set == 0 ||
                        !std::equal(page.types.begin() + static_cast<std::ptrdiff_t>(values), page.types.end(),
                                    page.types.begin() + static_cast<std::ptrdiff_t>(values - nparams)));
  return Added::yes;
}

// Asks the server the types of the parameters for the literals' types in st.to_describe, or reads
// its answer from the outcome of the exchange an asynchronous connection sent for them
// (engine_send_describe); 0 or -1.
int describe_parameters(cursorObject* curs, PreparedStatement& st, PipelineOutcome* sent = nullptr) {
  const size_t n = st.to_describe.size();
  PreparedStatement::Settled settled{st.to_describe, std::vector<unsigned int>(n), false};
  const int rv = sent ? engine_described_types(curs->connection, *sent, static_cast<int>(n), settled.server.data())
                      : engine_describe_prepared(curs->connection, PyBytes_AS_STRING(st.text.get()),
                                                 static_cast<int>(n), settled.literal.data(), settled.server.data());
  if (rv < 0) return -1;
  settled.refused = rv == 1;
  // A parameter left of unknown type is prepared as it was: for the server to infer.
  for (unsigned int& type : settled.server)
    if (type == unknown_literal_oid) type = unknown_oid;
  st.settled.push_back(std::move(settled));
  return 0;
}

// What makes the query text of one parameter set (curs_query_text): the statement, the set and how
// the session read the statement (its quoting style, packed in an int).
PyObject* query_maker(PyObject* statement, PyObject* vars, const QuotingStyle& style) {
  PyRef packed = PyRef::steal(PyLong_FromLong(static_cast<long>(style.charset) << 2 | style.backslash_escapes << 1 |
                                              static_cast<long>(style.session)));
  return packed ? PyTuple_Pack(3, statement, vars, packed.get()) : nullptr;
}

QuotingStyle unpack_style(PyObject* packed) {
  const long bits = PyLong_AsLong(packed);
  QuotingStyle style;
  style.session = bits & 1;
  style.backslash_escapes = bits & 2;
  style.charset = static_cast<Charset>(bits >> 2);
  return style;
}

}  // namespace

PyObject* curs_query_text(cursorObject* curs) noexcept {
  if (!curs->query) Py_RETURN_NONE;
  if (PyTuple_Check(curs->query)) {
    // Held: the values' own code, run while the text is made, may run another statement.
    const PyRef maker = PyRef::borrow(curs->query);
    PyObject* text = curs_interpolate(curs, PyTuple_GET_ITEM(maker.get(), 0), PyTuple_GET_ITEM(maker.get(), 1),
                                      unpack_style(PyTuple_GET_ITEM(maker.get(), 2)));
    if (!text) return nullptr;
    if (curs->query == maker.get())
      Py_SETREF(curs->query, text);
    else
      Py_DECREF(text);
  }
  Py_INCREF(curs->query);
  return curs->query;
}

namespace {

// What one executemany call keeps across its pages.
struct ManyState {
  cursorObject* curs = nullptr;
  long total = 0;
  ZrtResultRef* kept = nullptr;  // the rows returned, with returning=True
  QuotingStyle style;
  PyRef query_bytes;  // the query as statement bytes, made for the first parameter set
};

// Runs one statement of executemany on its own; 0 or -1.
int execute_one(ManyState& m, PyObject* statement) {
  cursorObject* curs = m.curs;
  Py_INCREF(statement);
  Py_XSETREF(curs->query, statement);
  if (curs_run_statement(curs, PyBytes_AS_STRING(statement), 0, m.kept ? 0 : 1, 0) < 0) return -1;
  add_rowcount(&m.total, curs->rowcount);
  if (m.kept && curs->vxres && curs_keep_rows(curs, m.kept, curs->vxres) < 0) return -1;
  return 0;
}

// Runs statements[0, n) in one pipelined exchange, or one by one when the session is not in a
// transaction block; 0 or -1.
int execute_together(ManyState& m, PyObject* const* statements, Py_ssize_t n) {
  if (n == 0) return 0;
  m.curs->vxres.reset();
  PipelineOutcome outcome;
  int rv = engine_execute_pipeline(m.curs->connection, statements, n, outcome);
  if (rv == 0) rv = curs_take_pipeline(m.curs, statements, outcome, &m.total, m.kept);
  for (Py_ssize_t i = 0; rv == 1 && i < n; ++i)
    if (execute_one(m, statements[i]) < 0) return -1;
  return rv < 0 ? -1 : 0;
}

// Runs the statements gathered in `page` (a list, emptied afterwards) in order: runs of statements
// the pipeline takes go together, any other runs on its own. 0 or -1.
int run_page(ManyState& m, PyObject* page) {
  const Py_ssize_t n = PyList_GET_SIZE(page);
  if (n == 0) return 0;
  const QuotingStyle style = curs_quoting(m.curs);
  PyObject* const* items = PySequence_Fast_ITEMS(page);
  Py_ssize_t start = 0;
  int rv = 0;
  for (Py_ssize_t i = 0; rv == 0 && i <= n; ++i) {
    if (i < n && one_data_command(items[i], style)) continue;
    rv = execute_together(m, items + start, i - start);
    if (rv == 0 && i < n) rv = execute_one(m, items[i]);
    start = i + 1;
  }
  if (PyList_SetSlice(page, 0, n, nullptr) < 0) return -1;
  return rv;
}

// Runs the statements gathered before the error that stopped the gathering; that error stays set
// unless one of them fails first, whose error then replaces it. 0 when they all ran, -1 otherwise.
int run_page_before_error(ManyState& m, PyObject* page) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (run_page(m, page) < 0) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return -1;
  }
  PyErr_Restore(type, value, tb);
  return 0;
}

// Merges one parameter set into the statement and adds it to the page of merged statements (sent
// once it is full); 0 or -1.
int add_merged(ManyState& m, PyObject* page, Py_ssize_t* page_size, PyObject* vars) {
  PyRef merged = m.query_bytes ? PyRef::steal(curs_interpolate(m.curs, m.query_bytes.get(), vars, m.style))
                               : PyRef();  // the query itself was refused
  if (!merged || curs_check_no_nul(merged.get()) < 0) {
    // As when the statement fails before being sent on its own: the cursor holds no query.
    if (run_page_before_error(m, page) == 0) Py_CLEAR(m.curs->query);
    return -1;
  }
  if (PyList_Append(page, merged.get()) < 0) return -1;
  *page_size += PyBytes_GET_SIZE(merged.get());
  if ((PyList_GET_SIZE(page) >= page_statements || *page_size >= page_bytes) && run_page(m, page) < 0) return -1;
  if (PyList_GET_SIZE(page) == 0) *page_size = 0;
  return 0;
}

// The page's sets as the engine sends them (pointing into the page, which must outlive it).
struct PageBatch {
  std::vector<const char*> values;
  std::vector<ParameterSet> sets;
  PreparedBatch batch;

  PageBatch(const PreparedStatement& st, const PreparedPage& page)
      : values(page.offsets.size()), sets(static_cast<size_t>(page.count())) {
    const size_t nparams = static_cast<size_t>(PyList_GET_SIZE(st.keys.get()));
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = page.offsets[i] < 0 ? nullptr : page.data.data() + page.offsets[i];
    for (size_t i = 0; i < sets.size(); ++i) {
      const size_t at = i * nparams;
      sets[i] = ParameterSet{page.retype[i] ? page.types.data() + at : nullptr, values.data() + at,
                             page.lengths.data() + at, page.formats.data() + at};
    }
    batch = PreparedBatch{PyBytes_AS_STRING(st.text.get()), static_cast<int>(nparams), sets.data(), page.count()};
  }
  PageBatch(const PageBatch&) = delete;
  PageBatch& operator=(const PageBatch&) = delete;
};

// Takes the page gathered (the next one starts empty), to be sent.
PreparedPage next_page(PreparedStatement& st, PreparedPage& gathered) {
  PreparedPage page = std::move(gathered);
  gathered = PreparedPage();
  st.kinds.clear();  // the adapters are read again for the next page
  return page;
}

// Hands the outcome of the page's sets over to the cursor, as running them one by one would; 0 or -1.
int take_prepared(ManyState& m, const PreparedPage& page, PipelineOutcome& outcome) {
  cursorObject* curs = m.curs;
  // The query is that of the set whose result the cursor takes last: the first failing one, or the
  // last; made only when it is read.
  Py_ssize_t last = outcome.received - 1;
  for (Py_ssize_t i = 0; i < outcome.received; ++i) {
    const ResultStatus status = ResultView(outcome.results[i].get()).status();
    if (status != ResultStatus::command_ok && status != ResultStatus::tuples_ok) {
      last = i;
      break;
    }
  }
  if (last >= 0) {
    PyObject* maker = query_maker(m.query_bytes.get(), PyList_GET_ITEM(page.sets.get(), last), m.style);
    if (!maker) return -1;
    Py_XSETREF(curs->query, maker);
  }
  std::vector<PyObject*> queries(static_cast<size_t>(page.count()), curs->query);
  return curs_take_pipeline(curs, queries.data(), outcome, &m.total, m.kept);
}

// The pages of parameter sets under way: the page sent last, whose answers are read once the next
// page is sent, or when the pages end. However executemany ends, what is left unread is dropped.
struct PagesUnderway {
  connectionObject* conn;
  PageExchangeRef exchange;
  PreparedPage unread;  // the sets of the page sent last

  explicit PagesUnderway(connectionObject* c) : conn(c) {}
  ~PagesUnderway() { engine_drop_pages(conn, exchange); }
  PagesUnderway(const PagesUnderway&) = delete;
  PagesUnderway& operator=(const PagesUnderway&) = delete;
};

// Sends the page of parameter sets gathered (emptied afterwards) against the prepared statement while
// the page sent before still runs, then hands that one's outcome over to the cursor: the server runs
// this page meanwhile, and the next is gathered while it does. One by one through today's path when
// the session is not in a transaction block. 0 or -1.
int send_page(ManyState& m, PreparedStatement& st, PreparedPage& gathered, PagesUnderway& pages) {
  if (gathered.count() == 0) return 0;
  PreparedPage page = next_page(st, gathered);
  cursorObject* curs = m.curs;
  PipelineOutcome previous;
  const int rv = engine_send_page(curs->connection, reinterpret_cast<PyObject*>(curs), PageBatch(st, page).batch,
                                  pages.exchange, previous);
  if (rv < 0) return -1;
  if (rv == 1) {
    for (Py_ssize_t i = 0; i < page.count(); ++i) {
      PyRef merged = PyRef::steal(
          curs_interpolate(curs, m.query_bytes.get(), PyList_GET_ITEM(page.sets.get(), i), m.style));
      if (!merged || execute_one(m, merged.get()) < 0) return -1;
    }
    return 0;
  }
  const PreparedPage before = std::exchange(pages.unread, std::move(page));
  if (!previous.results) return 0;  // the first page: none before it
  curs->vxres.reset();
  return take_prepared(m, before, previous);
}

// Sends the sets gathered, then reads the answers of the pages under way and hands them over to the
// cursor: the session is free again. 0 or -1.
int run_prepared_pages(ManyState& m, PreparedStatement& st, PreparedPage& gathered, PagesUnderway& pages) {
  if (send_page(m, st, gathered, pages) < 0) return -1;
  if (!pages.exchange) return 0;
  PipelineOutcome outcome;
  engine_read_last_page(m.curs->connection, pages.exchange, outcome);
  const PreparedPage page = std::exchange(pages.unread, PreparedPage());
  m.curs->vxres.reset();
  return take_prepared(m, page, outcome);
}

}  // namespace

PyObject* curs_executemany(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  TVLOG(TVLOG_DEBUG5, "INFO", "enter...\n");
  cursorObject* curs = as_curs(self);
  static const char* kwlist[] = {"query", "vars_list", "returning", nullptr};
  PyObject *query, *vars_list;
  int returning = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$p", const_cast<char**>(kwlist), &query, &vars_list, &returning))
    return nullptr;
  if (curs_require(curs, CURS_OPEN | CONN_NOT_ASYNC | CONN_NOT_PREPARED | CURS_UNNAMED, "executemany") < 0)
    return nullptr;
  curs->rowcount = -1;
  PyRef iter = PyRef::steal(PyObject_GetIter(vars_list));
  if (!iter) {
    TVLOG(TVLOG_DEBUG2, "ERROR", "RET_ERROR\n");
    return nullptr;
  }
  const bool oracle = curs->connection->database_mode == DATABASE_MODE_ORACLE;
  PyRef statement = PyRef::borrow(query);
  ColonNames names;
  if (oracle) {
    statement = PyRef::steal(convert_colon_placeholders(curs, query, names));
    if (!statement) return nullptr;
  }
  ZrtResultRef kept;
  ManyState m;
  m.curs = curs;
  m.kept = returning ? &kept : nullptr;
  int index = 0;
  // Without autocommit the statements are gathered in pages and each page is sent in one exchange;
  // with autocommit each statement runs on its own, so that a failure leaves every statement
  // before it committed.
  const bool together = !curs->connection->autocommit;
  PyRef page = PyRef::steal(PyList_New(0));
  if (!page) return nullptr;
  Py_ssize_t page_size = 0;
  // The statements of a page are all made before it is sent: one reading of the quoting serves them.
  if (together) m.style = curs_quoting(curs);
  // Parameter sets go apart from the statement when it can be prepared; a wait callback drives
  // each exchange itself, so it takes today's path.
  bool prepared = together && !wait_callback_set();
  PreparedStatement st;
  PreparedPage prepared_page;
  PagesUnderway pages(curs->connection);
  // A page is sent before the answers of the one before are read (the session held meanwhile) only
  // when reading the sets runs no code of the caller's: a generator, or another cursor's rows fetched
  // as they are read, may run statements on the connection between the sets.
  const bool overlapped = PyList_CheckExact(vars_list) || PyTuple_CheckExact(vars_list);
  while (PyRef vars = PyRef::steal(PyIter_Next(iter.get()))) {
    if (oracle) {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return nullptr;
      vars = PyRef::steal(create_dict_for_colon(dict.get(), names, vars.get()));
      if (!vars) return nullptr;
    }
    if (!together) {
      if (curs_execute_query(curs, statement.get(), vars.get(), 0, 1) < 0) return nullptr;
      add_rowcount(&m.total, curs->rowcount);
      if (m.kept && curs->vxres && curs_keep_rows(curs, m.kept, curs->vxres) < 0) return nullptr;
    } else {
      if (!m.query_bytes) {
        m.query_bytes = PyRef::steal(curs_validate_sql_basic(curs, statement.get()));
        prepared = prepared && m.query_bytes && make_prepared(curs, m.query_bytes.get(), m.style, st);
      }
      Added added = prepared ? add_set(st, prepared_page, vars.get()) : Added::merged;
      // The sets before it go first: the exchange that learns the types must not run between them.
      // (A second one follows where a float cannot go as float8 after all.)
      while (added == Added::describe) {
        if (run_prepared_pages(m, st, prepared_page, pages) < 0 || describe_parameters(curs, st) < 0) return nullptr;
        added = add_set(st, prepared_page, vars.get());
      }
      if (added == Added::yes) {
        if ((prepared_page.count() >= page_statements ||
             static_cast<Py_ssize_t>(prepared_page.data.size()) >= page_bytes) &&
            (overlapped ? send_page(m, st, prepared_page, pages) : run_prepared_pages(m, st, prepared_page, pages)) < 0)
          return nullptr;
      } else {
        // The sets before this one go first.
        if (run_prepared_pages(m, st, prepared_page, pages) < 0) return nullptr;
        if (add_merged(m, page.get(), &page_size, vars.get()) < 0) return nullptr;
        if (prepared && run_page(m, page.get()) < 0) return nullptr;
      }
    }
    TVLOG(TVLOG_DEBUG5, "INFO", "iter--%d\n", index++);
  }
  // An error of the iteration itself comes after the statements gathered so far.
  const bool iteration_failed = PyErr_Occurred() != nullptr;
  if (iteration_failed) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (run_prepared_pages(m, st, prepared_page, pages) < 0) {
      // A statement's failure comes first: it replaces the error of the iteration.
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
      return nullptr;
    }
    PyErr_Restore(type, value, tb);
  } else if (run_prepared_pages(m, st, prepared_page, pages) < 0) {
    return nullptr;
  }
  if ((iteration_failed ? run_page_before_error(m, page.get()) : run_page(m, page.get())) < 0) return nullptr;
  if (kept && curs_take_rows(curs, std::move(kept)) < 0) return nullptr;
  curs->rowcount = static_cast<int>(m.total);
  if (iteration_failed) return nullptr;
  TVLOG(TVLOG_DEBUG5, "INFO", "leave...\n");
  Py_RETURN_NONE;
}

namespace {

// executemany of an asynchronous connection, one exchange at a time: each is sent here, read by
// poll() steps, then taken here. torvane2.aio keeps it between the calls (in a capsule).
struct SentMany {
  // How the sets go: each on its own (execute()), merged and pipelined, or apart from the prepared
  // statement (merged and pipelined where they cannot).
  enum class Mode { one_by_one, merged, prepared } mode = Mode::one_by_one;
  // The exchange under way.
  enum class Sent { nothing, describe, page, statements } sent = Sent::nothing;
  ManyState m;  // its cursor is the one of each call
  PreparedStatement st;
  PreparedPage page;     // the sets sent
  PreparedPage ready;    // the sets after them, made while the server runs those
  PreparedPage after;    // the sets sent after them in the same pipeline, taken once they are
  PyRef statements;      // the merged statements sent
  bool dropped = false;  // the page sent is one sent after a page that failed: its outcome is dropped
};

constexpr const char* sent_many_name = "torvane2._torvane.executemany";

void sent_many_free(PyObject* capsule) { delete static_cast<SentMany*>(PyCapsule_GetPointer(capsule, sent_many_name)); }

// The statements merged with the sets from `start` that a pipeline takes, up to a page, sent
// together: how many, or -1 when none is (the set at `start` then runs on its own). -2 with an
// exception.
Py_ssize_t send_merged(SentMany& many, PyObject* sets, Py_ssize_t start) {
  cursorObject* curs = many.m.curs;
  PyRef statements = PyRef::steal(PyList_New(0));
  if (!statements) return -2;
  Py_ssize_t size = 0;
  for (Py_ssize_t i = start; i < PyList_GET_SIZE(sets) && i - start < page_statements && size < page_bytes; ++i) {
    PyRef vars = PyRef::borrow(PyList_GET_ITEM(sets, i));
    PyRef merged = PyRef::steal(curs_interpolate(curs, many.m.query_bytes.get(), vars.get(), many.m.style));
    if (!merged || curs_check_no_nul(merged.get()) < 0 || !one_data_command(merged.get(), many.m.style)) {
      PyErr_Clear();
      break;
    }
    if (PyList_Append(statements.get(), merged.get()) < 0) return -2;
    size += PyBytes_GET_SIZE(merged.get());
  }
  const Py_ssize_t n = PyList_GET_SIZE(statements.get());
  if (n == 0) return -1;
  curs->vxres.reset();
  const int rv = engine_send_pipeline(curs->connection, PySequence_Fast_ITEMS(statements.get()), n);
  if (rv != 0) return rv < 0 ? -2 : -1;
  many.statements = std::move(statements);
  many.sent = SentMany::Sent::statements;
  return n;
}

// Gathers the sets of the list from `start` into the page, up to a page's size: how the set that
// ended the gathering was taken (yes when the page is full or the list has ended).
Added gather(PreparedStatement& st, PreparedPage& page, PyObject* sets, Py_ssize_t start) {
  for (Py_ssize_t i = start; i < PyList_GET_SIZE(sets) && page.count() < page_statements &&
                             static_cast<Py_ssize_t>(page.data.size()) < page_bytes;
       ++i) {
    const Added added = add_set(st, page, PyRef::borrow(PyList_GET_ITEM(sets, i)).get());
    if (added != Added::yes) return added;
  }
  return Added::yes;
}

// Whether the page holds the sets of the list from `start`, the same objects in the same order.
bool holds_sets_at(const PreparedPage& page, PyObject* sets, Py_ssize_t start) {
  const Py_ssize_t n = page.count();
  if (n == 0 || start + n > PyList_GET_SIZE(sets)) return false;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyList_GET_ITEM(page.sets.get(), i) != PyList_GET_ITEM(sets, start + i)) return false;
  return true;
}

// The sets from `start` gathered as executemany gathers them, up to a page, and sent apart from
// the prepared statement: how many; or first the exchange that learns their parameters' types (0);
// or -1 when the set at `start` cannot go so (it then runs on its own). -2 with an exception. The
// page after them is gathered while the server runs them, and sent by the next call when it starts
// there.
Py_ssize_t send_prepared(SentMany& many, PyObject* sets, Py_ssize_t start) {
  cursorObject* curs = many.m.curs;
  PreparedStatement& st = many.st;
  PreparedPage gathered = std::exchange(many.ready, PreparedPage());
  if (!holds_sets_at(gathered, sets, start)) {
    gathered = PreparedPage();
    const Added added = gather(st, gathered, sets, start);
    // A set that cannot join the sets before it waits for them to go first.
    if (gathered.count() == 0 && added == Added::merged) return -1;
    if (gathered.count() == 0) {
      const int rv = engine_send_describe(curs->connection, PyBytes_AS_STRING(st.text.get()),
                                          static_cast<int>(st.to_describe.size()), st.to_describe.data());
      if (rv != 0) return rv < 0 ? -2 : -1;
      many.sent = SentMany::Sent::describe;
      return 0;
    }
  }
  PreparedPage page = next_page(st, gathered);
  curs->vxres.reset();
  const int rv = engine_send_prepared(curs->connection, PageBatch(st, page).batch);
  if (rv != 0) return rv < 0 ? -2 : -1;
  many.page = std::move(page);
  many.sent = SentMany::Sent::page;
  gather(st, many.ready, sets, start + many.page.count());
  return many.page.count();
}

// The page made ready after the page sent, sent into the same pipeline while the server runs that
// one (its sets from `start`): how many sets, or -1 when it cannot go so (it goes once the page
// before is taken). The page after it is made meanwhile. -2 with an exception.
Py_ssize_t send_prepared_after(SentMany& many, PyObject* sets, Py_ssize_t start) {
  if (many.sent != SentMany::Sent::page || many.after.count() > 0 || !holds_sets_at(many.ready, sets, start)) return -1;
  PreparedStatement& st = many.st;
  PreparedPage page = next_page(st, many.ready);
  const int rv = engine_send_prepared_after(many.m.curs->connection, PageBatch(st, page).batch);
  if (rv != 0) {
    many.ready = std::move(page);
    return rv < 0 ? -2 : -1;
  }
  many.after = std::move(page);
  gather(st, many.ready, sets, start + many.after.count());
  return many.after.count();
}

// The executemany state of a capsule made by curs_start_many, for `curs`; null with an exception.
SentMany* sent_many(cursorObject* curs, PyObject* capsule) {
  auto* many = static_cast<SentMany*>(PyCapsule_GetPointer(capsule, sent_many_name));
  if (many) many->m.curs = curs;
  return many;
}

}  // namespace

PyObject* curs_start_many(PyObject* self, PyObject* query) noexcept {
  cursorObject* curs = as_curs(self);
  if (curs_require(curs, CURS_OPEN | CURS_UNNAMED, "executemany") < 0) return nullptr;
  std::unique_ptr<SentMany> many(new (std::nothrow) SentMany);
  if (!many) return PyErr_NoMemory();
  // Colon placeholders are converted per set by execute(); a query refused here is refused by it too.
  if (curs->connection->async && curs->connection->database_mode != DATABASE_MODE_ORACLE) {
    many->m.query_bytes = PyRef::steal(curs_validate_sql_basic(curs, query));
    if (many->m.query_bytes) {
      many->m.style = curs_quoting(curs);
      many->mode = make_prepared(curs, many->m.query_bytes.get(), many->m.style, many->st) ? SentMany::Mode::prepared
                                                                                           : SentMany::Mode::merged;
    }
    PyErr_Clear();
  }
  PyObject* capsule = PyCapsule_New(many.get(), sent_many_name, sent_many_free);
  if (capsule) many.release();
  return capsule;
}

PyObject* curs_send_many(PyObject* self, PyObject* args) noexcept {
  cursorObject* curs = as_curs(self);
  PyObject *capsule, *sets;
  Py_ssize_t start;
  int after = 0;
  if (!PyArg_ParseTuple(args, "OO!n|p", &capsule, &PyList_Type, &sets, &start, &after)) return nullptr;
  SentMany* many = sent_many(curs, capsule);
  if (!many || curs_require(curs, CURS_OPEN | CURS_UNNAMED, "executemany") < 0) return nullptr;
  if (after) {
    const Py_ssize_t sent = send_prepared_after(*many, sets, start);
    if (sent == -2) return nullptr;
    if (sent == -1) Py_RETURN_NONE;
    return PyLong_FromSsize_t(sent);
  }
  if (many->sent != SentMany::Sent::nothing) {
    PyErr_SetString(ProgrammingError, "the exchange sent before has not been taken");
    return nullptr;
  }
  if (start < 0 || start >= PyList_GET_SIZE(sets)) {
    PyErr_SetString(PyExc_IndexError, "no parameter set at that index");
    return nullptr;
  }
  Py_ssize_t sent = -1;
  if (many->mode == SentMany::Mode::prepared)
    sent = send_prepared(*many, sets, start);
  else if (many->mode == SentMany::Mode::merged)
    sent = send_merged(*many, sets, start);
  if (sent == -2) return nullptr;
  if (sent == -1) Py_RETURN_NONE;
  return PyLong_FromSsize_t(sent);
}

PyObject* curs_take_many(PyObject* self, PyObject* capsule) noexcept {
  cursorObject* curs = as_curs(self);
  SentMany* many = sent_many(curs, capsule);
  if (!many) return nullptr;
  const SentMany::Sent sent = std::exchange(many->sent, SentMany::Sent::nothing);
  const PreparedPage page = std::exchange(many->page, PreparedPage());
  const PyRef statements = std::move(many->statements);
  const bool dropped = std::exchange(many->dropped, false);
  const bool after = many->after.count() > 0;
  if (after) {
    // The page sent after this one is taken next.
    many->page = std::exchange(many->after, PreparedPage());
    many->sent = SentMany::Sent::page;
  }
  if (sent == SentMany::Sent::nothing) {
    PyErr_SetString(ProgrammingError, "no parameter sets were sent");
    return nullptr;
  }
  PipelineOutcome outcome;
  if (engine_take_pipeline(curs->connection, outcome) < 0) return nullptr;
  ManyState& m = many->m;
  m.total = 0;
  if (dropped) return PyLong_FromLong(0);
  curs->vxres.reset();  // (the outcome of a page sent after another follows that one's)
  if (sent == SentMany::Sent::describe)
    return describe_parameters(curs, many->st, &outcome) < 0 ? nullptr : PyLong_FromLong(0);
  const int rv = sent == SentMany::Sent::page
                     ? take_prepared(m, page, outcome)
                     : curs_take_pipeline(curs, PySequence_Fast_ITEMS(statements.get()), outcome, &m.total);
  if (rv < 0) {
    // The statements of the page sent after it were aborted: the cursor keeps this failure.
    many->dropped = after;
    return nullptr;
  }
  // The cursor's own count stays the last statement's, as one by one: a set that fails on its own
  // next leaves it so; torvane2.aio shows the total.
  return PyLong_FromLong(m.total);
}
