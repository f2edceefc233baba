// Conversions of the server's date, time, timestamp and interval text to date, time, datetime and
// timedelta objects, built through the interpreter's datetime C interface. The parsers read at most
// `len` bytes and stop early at a zero byte; they check no characters and leave the range checks to
// the datetime constructors, so every text gives a value or a Python exception. Their accumulators
// saturate instead of wrapping, so digits beyond the 32-bit range never turn into a field that
// looks valid.
#include <Python.h>
#include <datetime.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/globals.h"
#include "core/pyref.h"
#include "core/records.h"
#include "core/text.h"
#include "typecast/casts.h"

namespace {

int64_t saturate32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v; }

// A decimal accumulator: any character other than the parser's own punctuation counts as a digit.
// Taking an empty accumulator gives -1, which no date or time field accepts, so a missing number
// never reads as zero.
class Accumulator {
 public:
  void push(char c) {
    value_ = saturate32(value_ * 10 + (c - '0'));
    set_ = true;
  }
  bool set() const { return set_; }
  int take() {
    int v = set_ ? static_cast<int>(value_) : -1;
    value_ = 0;
    set_ = false;
    return v;
  }

 private:
  int64_t value_ = 0;
  bool set_ = false;
};

bool is_text(const char* s, Py_ssize_t len, const char* text) {
  return static_cast<size_t>(len) == strlen(text) && memcmp(s, text, static_cast<size_t>(len)) == 0;
}

struct DateParts {
  int year = 0, month = 0, day = 0;
};

struct TimeParts {
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  int offset = 0;  // seconds east of UTC
};

// Moves the whole units of *part into *next, rounding down, so that *part ends in [0, unit). Only a
// division and a remainder: no product that could overflow, whatever the part.
void carry(int64_t* part, int64_t unit, int64_t* next) {
  int64_t whole = *part / unit, rest = *part % unit;
  if (rest < 0) {
    rest += unit;
    --whole;
  }
  *part = rest;
  *next += whole;
}

// Reads year, month and day separated by a blank, "-" or "T"; a text ending in "BC" counts years
// backwards (1 BC is year 0). Returns the number of parts found (3 for a good date) and sets *rest
// to the text after the third separator.
int typecast_parse_date(const char* s, Py_ssize_t len, DateParts* date, const char** rest, Py_ssize_t* rest_len) {
  int* fields[3] = {&date->year, &date->month, &date->day};
  int parts = 0;
  Accumulator acc;
  Py_ssize_t i = 0;
  while (i < len && s[i]) {
    char c = s[i++];
    if (c == ' ' || c == '-' || c == 'T') {
      *fields[parts++] = acc.take();
      if (parts == 3) break;
    } else {
      acc.push(c);
    }
  }
  if (acc.set()) {
    date->day = acc.take();
    ++parts;
  }
  if (len >= 2 && s[len - 2] == 'B' && s[len - 1] == 'C')
    date->year = static_cast<int>(saturate32(1 - static_cast<int64_t>(date->year)));
  *rest = s + i;
  *rest_len = len - i;
  return parts;
}

// Reads hour:minute:second[.fraction][+-hh[:mm[:ss]]], skipping blanks and the letters of "BC".
// Returns the number of the component reached: 3 for hour, minute and second, 4 with a fraction,
// 5 or 6 with an offset; -1 for a point or sign where none can stand.
int typecast_parse_time(const char* s, Py_ssize_t len, TimeParts* time) {
  int index = 0, offset_sign = 1, fraction_digits = 0;
  int offset_parts[3] = {0, 0, 0};
  int* slots[6] = {&time->hour, &time->minute, &time->second, &time->microsecond, &offset_parts[0], &offset_parts[1]};
  Accumulator acc;
  for (Py_ssize_t i = 0; i < len && s[i] && index < 7; ++i) {
    char c = s[i];
    switch (c) {
      case ' ':
      case 'B':
      case 'C': break;
      case ':': {
        int v = acc.take();
        if (index < 6) *slots[index] = v;
        ++index;
        break;
      }
      case '.':
        if (index != 2) return -1;
        time->second = acc.take();
        index = 3;
        break;
      case '+':
      case '-':
        if (index != 2 && index != 3) return -1;
        if (c == '-') offset_sign = -1;
        *slots[index] = acc.take();
        index = 4;
        break;
      default:
        acc.push(c);
        if (index == 3) ++fraction_digits;
    }
  }
  if (acc.set()) {
    if (index < 6)
      *slots[index++] = acc.take();
    else
      offset_parts[2] = acc.take();
  }
  if (time->microsecond != 0)
    for (int d = fraction_digits; d < 6; ++d)
      time->microsecond = static_cast<int>(saturate32(time->microsecond * 10LL));
  if (time->hour == 24) time->hour = 0;
  time->offset = static_cast<int>(
      saturate32(offset_sign * (offset_parts[0] * 3600LL + offset_parts[1] * 60LL + offset_parts[2])));
  return index;
}

// The two digits at s as a number, or -1 when either is not a digit.
int two_digits(const char* s) {
  unsigned high = static_cast<unsigned char>(s[0]) - '0', low = static_cast<unsigned char>(s[1]) - '0';
  return high > 9 || low > 9 ? -1 : static_cast<int>(high * 10 + low);
}

// The date as the server writes it in the ISO style, "YYYY-MM-DD" (AD, four-digit years), alone or
// before a blank, read at fixed places; *rest is set as typecast_parse_date sets it. False for any
// other text, which typecast_parse_date reads to the same parts.
bool iso_date(const char* s, Py_ssize_t len, DateParts* date, const char** rest, Py_ssize_t* rest_len) {
  if (len < 10 || (len > 10 && s[10] != ' ') || s[4] != '-' || s[7] != '-' || s[len - 1] == 'C') return false;
  int century = two_digits(s), year = two_digits(s + 2), month = two_digits(s + 5), day = two_digits(s + 8);
  if ((century | year | month | day) < 0) return false;
  date->year = century * 100 + year;
  date->month = month;
  date->day = day;
  Py_ssize_t used = len > 10 ? 11 : 10;
  *rest = s + used;
  *rest_len = len - used;
  return true;
}

// The time as the server writes it, "HH:MM:SS[.F][+HH[:MM[:SS]]]" with one to six fraction digits
// and a sign of either kind, read at fixed places: what typecast_parse_time returns and sets for
// it, or 0 for any other text, which typecast_parse_time reads.
int iso_time(const char* s, Py_ssize_t len, TimeParts* time) {
  if (len < 8 || s[2] != ':' || s[5] != ':') return 0;
  int hour = two_digits(s), minute = two_digits(s + 3), second = two_digits(s + 6);
  if ((hour | minute | second) < 0) return 0;
  int result = 3;
  Py_ssize_t i = 8;
  int microsecond = 0;
  if (i < len && s[i] == '.') {
    Py_ssize_t start = ++i;
    for (; i < len && i - start < 6 && static_cast<unsigned>(s[i] - '0') <= 9; ++i)
      microsecond = microsecond * 10 + (s[i] - '0');
    if (i == start) return 0;
    for (Py_ssize_t d = i - start; d < 6; ++d) microsecond *= 10;
    result = 4;
  }
  int offset = 0;
  if (i < len && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    int parts[3] = {0, 0, 0};
    int n = 0;  // parts read
    for (++i;; ++i) {
      if (len - i < 2 || (parts[n] = two_digits(s + i)) < 0) return 0;
      i += 2;
      if (++n == 3 || i == len || s[i] != ':') break;
    }
    offset = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
    result = n == 1 ? 5 : 6;
  }
  if (i != len) return 0;
  time->hour = hour == 24 ? 0 : hour;
  time->minute = minute;
  time->second = second;
  time->microsecond = microsecond;
  time->offset = offset;
  return result;
}

// torvane2.tz.FixedOffsetTimezone, the factory cursors start with. Its instances are cached per
// offset by the class itself; the table below keeps those for whole-minute offsets within a day so
// that a result full of aware values calls no Python code. Both belong to the main interpreter.
PyObject* default_factory;
PyObject* default_tzinfos[2 * 24 * 60 + 1];

PyRef load_default_factory() {
  PyRef tz = PyRef::steal(PyImport_ImportModule("torvane2.tz"));
  if (!tz) return PyRef();
  return PyRef::steal(PyObject_GetAttrString(tz.get(), "FixedOffsetTimezone"));
}

bool main_interpreter() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

// The default factory as loaded once by the main interpreter (borrowed), or nullptr.
PyObject* cached_default_factory() {
  if (!default_factory && main_interpreter()) {
    default_factory = load_default_factory().release();
    if (!default_factory) PyErr_Clear();  // nothing cached: the factory is called as any other
  }
  return default_factory;
}

// The cursor's tzinfo_factory (None when it has none); without a cursor the default factory, so
// that calling a typecaster directly keeps the offset. New reference or nullptr.
PyRef tzinfo_factory(const CastContext* ctx) {
  if (ctx->tzinfo_factory) {
    PyObject* factory = *ctx->tzinfo_factory;
    return PyRef::borrow(factory ? factory : Py_None);
  }
  PyObject* cached = cached_default_factory();
  return cached ? PyRef::borrow(cached) : load_default_factory();
}

// factory(minutes) with the offset rounded to whole minutes, halves away from zero; a new
// reference or nullptr. The factory is held for the call, which may replace the cursor's.
PyObject* make_tzinfo(PyRef factory, int offset) {
  long minutes = static_cast<long>((offset >= 0 ? offset + 30LL : offset - 30LL) / 60);
  PyObject** slot = nullptr;
  if (factory.get() == cached_default_factory() && minutes >= -24 * 60 && minutes <= 24 * 60) {
    slot = &default_tzinfos[minutes + 24 * 60];
    if (*slot) return PyRef::borrow(*slot).release();
  }
  PyRef arg = PyRef::steal(PyLong_FromLong(minutes));
  if (!arg) return nullptr;
  PyObject* tzinfo = PyObject_CallOneArg(factory.get(), arg.get());
  if (tzinfo && slot && !*slot) *slot = PyRef::borrow(tzinfo).release();
  return tzinfo;
}

// The tzinfo for a parsed time: None without an offset or without a factory. New reference.
PyObject* tzinfo_for(const CastContext* ctx, int time_result, int offset) {
  if (time_result < 5) Py_RETURN_NONE;
  PyRef factory = tzinfo_factory(ctx);
  if (!factory) return nullptr;
  if (factory.get() == Py_None) return factory.release();
  return make_tzinfo(std::move(factory), offset);
}

int parse_time_checked(const char* s, Py_ssize_t len, TimeParts* time) {
  int n = iso_time(s, len, time);
  if (n == 0) n = typecast_parse_time(s, len, time);
  if (n < 3 || n > 6) {
    tv_raise(DataError, "unable to parse time");
    return -1;
  }
  if (time->second >= 60) {  // a leap second is carried into the minute
    time->second -= 60;
    time->minute = static_cast<int>(saturate32(time->minute + 1LL));
  }
  return n;
}

// The datetime of a text holding a date and an optional time; the tzinfo comes from the cursor's
// factory when the text has an offset.
PyObject* parse_datetime(const char* s, Py_ssize_t len, const CastContext* ctx) {
  DateParts date;
  const char* rest;
  Py_ssize_t rest_len;
  if (!iso_date(s, len, &date, &rest, &rest_len) && typecast_parse_date(s, len, &date, &rest, &rest_len) != 3)
    return tv_raise(DataError, "unable to parse date");
  TimeParts time;
  int time_result = 0;
  if (rest_len > 0) {
    time_result = parse_time_checked(rest, rest_len, &time);
    if (time_result < 0) return nullptr;
  }
  if (date.year > 9999) date.year = 9999;
  PyRef tzinfo = PyRef::steal(tzinfo_for(ctx, time_result, time.offset));
  if (!tzinfo) return nullptr;
  return PyDateTimeAPI->DateTime_FromDateAndTime(date.year, date.month, date.day, time.hour, time.minute, time.second,
                                                 time.microsecond, tzinfo.get(), PyDateTimeAPI->DateTimeType);
}

// datetime.max or datetime.min for the texts "infinity" and "-infinity", with tzinfo; nullptr
// without an exception for any other text.
PyObject* infinite_datetime(const char* s, Py_ssize_t len, PyObject* tzinfo) {
  if (is_text(s, len, "infinity"))
    return PyDateTimeAPI->DateTime_FromDateAndTime(9999, 12, 31, 23, 59, 59, 999999, tzinfo,
                                                   PyDateTimeAPI->DateTimeType);
  if (is_text(s, len, "-infinity"))
    return PyDateTimeAPI->DateTime_FromDateAndTime(1, 1, 1, 0, 0, 0, 0, tzinfo, PyDateTimeAPI->DateTimeType);
  return nullptr;
}

bool is_infinity(const char* s, Py_ssize_t len) { return is_text(s, len, "infinity") || is_text(s, len, "-infinity"); }

// timedelta(days, seconds, microseconds) from 64-bit parts, normalized here so that parts beyond
// the C int range of the constructor still give the right value or timedelta's OverflowError.
PyObject* make_timedelta(int64_t days, int64_t seconds, int64_t microseconds) {
  carry(&microseconds, 1000000, &seconds);
  carry(&seconds, 86400, &days);
  if (days < -999999999 || days > 999999999)
    return tv_raise(PyExc_OverflowError, "days=%lld; must have magnitude <= 999999999", static_cast<long long>(days));
  return PyDateTimeAPI->Delta_FromDelta(static_cast<int>(days), static_cast<int>(seconds),
                                        static_cast<int>(microseconds), 1, PyDateTimeAPI->DeltaType);
}

// timedelta(0, 0, int(text)): the interval given as a bare number of microseconds.
PyObject* interval_from_usecs(const char* s, Py_ssize_t len) {
  char* text = static_cast<char*>(PyMem_Malloc(static_cast<size_t>(len) + 1));
  if (!text) return PyErr_NoMemory();
  memcpy(text, s, static_cast<size_t>(len));
  text[len] = '\0';
  char* end;
  PyRef number = PyRef::steal(PyLong_FromString(text, &end, 0));
  bool trailing = number && end != text + len;  // only a zero byte stops the conversion early
  PyMem_Free(text);
  if (!number) return nullptr;
  if (trailing) {
    PyRef shown = PyRef::steal(PyUnicode_DecodeUTF8(s, len, "replace"));
    if (!shown) return nullptr;
    PyErr_Format(PyExc_ValueError, "expected number of microseconds, got %U", shown.get());
    return nullptr;
  }
  int overflow;
  long long usecs = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  if (usecs == -1 && PyErr_Occurred()) return nullptr;
  if (overflow)  // far beyond timedelta's range: its own constructor reports it
    return PyObject_CallFunction(reinterpret_cast<PyObject*>(PyDateTimeAPI->DeltaType), "iiO", 0, 0, number.get());
  return make_timedelta(0, 0, usecs);
}

// A component too big for 32 bits: the text may still be a microsecond count.
PyObject* interval_overflow(const char* s, Py_ssize_t len) {
  PyObject* value = interval_from_usecs(s, len);
  if (value) return value;
  PyErr_Clear();
  return tv_raise(PyExc_OverflowError, "interval component too big");
}

// Microseconds of a fraction read as an integer with its count of digits.
int64_t fraction_to_usecs(int64_t digits_value, int digits) {
  if (digits <= 6) {
    for (; digits < 6; ++digits) digits_value *= 10;
    return digits_value;
  }
  int64_t scale = 1;
  for (int d = 6; d < digits && scale <= INT32_MAX; ++d) scale *= 10;
  return (digits_value + scale / 2) / scale;
}

}  // namespace

int typecast_datetime_init() noexcept {
  PyDateTimeAPI = static_cast<PyDateTime_CAPI*>(datetime_capi);
  if (PyDateTimeAPI) return 0;
  PyErr_SetString(PyExc_ImportError, "datetime initialization failed");
  return -1;
}

PyObject* typecast_PYDATE_cast(const char* s, Py_ssize_t len, const CastContext*) noexcept {
  if (!s) Py_RETURN_NONE;
  if (is_text(s, len, "infinity")) return PyDateTimeAPI->Date_FromDate(9999, 12, 31, PyDateTimeAPI->DateType);
  if (is_text(s, len, "-infinity")) return PyDateTimeAPI->Date_FromDate(1, 1, 1, PyDateTimeAPI->DateType);
  DateParts date;
  const char* rest;
  Py_ssize_t rest_len;
  if (!iso_date(s, len, &date, &rest, &rest_len) && typecast_parse_date(s, len, &date, &rest, &rest_len) != 3)
    return tv_raise(DataError, "unable to parse date");
  if (date.year > 9999) date.year = 9999;
  return PyDateTimeAPI->Date_FromDate(date.year, date.month, date.day, PyDateTimeAPI->DateType);
}

PyObject* typecast_PYTIME_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept {
  if (!s) Py_RETURN_NONE;
  TimeParts time;
  int time_result = parse_time_checked(s, len, &time);
  if (time_result < 0) return nullptr;
  PyRef tzinfo = PyRef::steal(tzinfo_for(ctx, time_result, time.offset));
  if (!tzinfo) return nullptr;
  return PyDateTimeAPI->Time_FromTime(time.hour, time.minute, time.second, time.microsecond, tzinfo.get(),
                                      PyDateTimeAPI->TimeType);
}

PyObject* typecast_PYDATETIMETZ_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept {
  if (!s) Py_RETURN_NONE;
  if (is_infinity(s, len)) {
    PyRef factory = tzinfo_factory(ctx);
    if (!factory) return nullptr;
    PyRef tzinfo = factory.get() == Py_None ? std::move(factory) : PyRef::steal(make_tzinfo(std::move(factory), 0));
    if (!tzinfo) return nullptr;
    return infinite_datetime(s, len, tzinfo.get());
  }
  return parse_datetime(s, len, ctx);
}

PyObject* typecast_PYDATETIME_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept {
  if (!s) Py_RETURN_NONE;
  if (is_infinity(s, len)) return infinite_datetime(s, len, Py_None);
  return parse_datetime(s, len, ctx);
}

// The server's interval output in its default style, e.g. "1 year 2 mons -3 days +04:05:06.5":
// each count keeps the sign written before it; one sign covers the whole time part.
PyObject* typecast_PYINTERVAL_cast(const char* s, Py_ssize_t len, const CastContext*) noexcept {
  if (!s) Py_RETURN_NONE;
  if (len == 0) return interval_from_usecs(s, len);
  enum Stage { START, YEARS, MONTHS, DAYS, HOURS, MINUTES, FRACTION };
  int64_t acc = 0, years = 0, months = 0, days = 0, hours = 0, minutes = 0, seconds = 0;
  int sign = 1, fraction_digits = 0;
  Stage stage = START;
  // Stores a count with its sign, moves to `next` and skips the rest of the unit's word.
  auto count = [&](int64_t* field, Stage next, Py_ssize_t* i) {
    *field = sign * acc;
    sign = 1;
    acc = 0;
    stage = next;
    while (*i + 1 < len && s[*i + 1] != ' ' && s[*i + 1] != '\0') ++*i;
  };
  for (Py_ssize_t i = 0; i < len && s[i]; ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      acc = acc * 10 + (c - '0');
      if (acc > INT32_MAX) return interval_overflow(s, len);
      if (stage == FRACTION) ++fraction_digits;
      continue;
    }
    switch (c) {
      case '-': sign = -1; break;
      case 'y':
        if (stage == START) count(&years, YEARS, &i);
        break;
      case 'm':
        if (stage <= YEARS) count(&months, MONTHS, &i);
        break;
      case 'd':
        if (stage <= MONTHS) count(&days, DAYS, &i);
        break;
      case ':':
        if (stage <= DAYS) {
          hours = acc;
          stage = HOURS;
          acc = 0;
        } else if (stage == HOURS) {
          minutes = acc;
          stage = MINUTES;
          acc = 0;
        }
        break;
      case '.':
        if (stage == MINUTES) {
          seconds = acc;
          stage = FRACTION;
          acc = 0;
        }
        break;
      case 'P': return tv_raise(NotSupportedError, "iso_8601 intervalstyle currently not supported");
      default: break;
    }
  }
  int64_t usecs = 0;
  switch (stage) {
    case START: return interval_from_usecs(s, len);
    case HOURS: minutes = acc; break;
    case MINUTES: seconds = acc; break;
    case FRACTION: usecs = fraction_to_usecs(acc, fraction_digits); break;
    default: break;
  }
  return make_timedelta(years * 365 + months * 30 + days, sign * (hours * 3600 + minutes * 60 + seconds), sign * usecs);
}

namespace {

struct CivilDate {
  int year;  // astronomical: 0 is 1 BC
  int month, day;
};

// The proleptic Gregorian date of a day counted from 2000-01-01, from 4713 BC (the first day of a date
// or timestamp) to some 5.8 million years on (past the last): unsigned 32-bit arithmetic suffices.
CivilDate civil_date(int64_t day) {
  // Days from 0000-03-01 less 20 eras of 400 years, with years starting in March.
  constexpr unsigned era_days = 146097;
  const auto z = static_cast<uint32_t>(day + 730425 + 20 * int64_t{era_days});
  const uint32_t era = z / era_days, doe = z % era_days;
  const uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint32_t mp = (5 * doy + 2) / 153;
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{static_cast<int>(yoe + era * 400) - 8000 + (month <= 2), month,
                   static_cast<int>(doy - (153 * mp + 2) / 5 + 1)};
}

bool python_year(const CivilDate& date) { return date.year >= 1 && date.year <= 9999; }

// The date as the server writes it in the ISO style ("BC" after years before 1), for the text
// conversions to read a year outside Python's range as they read it in text.
int iso_date_text(char* out, size_t size, const CivilDate& date, const char* time) {
  const bool bc = date.year < 1;
  return snprintf(out, size, "%04lld-%02d-%02d%s%s", static_cast<long long>(bc ? 1 - date.year : date.year), date.month,
                  date.day, time, bc ? " BC" : "");
}

}  // namespace

PyObject* typecast_binary_date(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept {
  if (len != 4) return tv_raise(DataError, "bad binary date length");
  uint32_t bits;
  memcpy(&bits, s, sizeof bits);
  const auto days = static_cast<int32_t>(__builtin_bswap32(bits));
  if (days == INT32_MAX) return typecast_PYDATE_cast("infinity", 8, ctx);
  if (days == INT32_MIN) return typecast_PYDATE_cast("-infinity", 9, ctx);
  const CivilDate date = civil_date(days);
  if (python_year(date)) return PyDateTimeAPI->Date_FromDate(date.year, date.month, date.day, PyDateTimeAPI->DateType);
  char text[48];
  const int n = iso_date_text(text, sizeof text, date, "");
  return typecast_PYDATE_cast(text, n, ctx);
}

PyObject* typecast_binary_timestamp(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept {
  if (len != 8) return tv_raise(DataError, "bad binary timestamp length");
  uint64_t bits;
  memcpy(&bits, s, sizeof bits);
  const auto usecs = static_cast<int64_t>(__builtin_bswap64(bits));
  if (usecs == INT64_MAX) return typecast_PYDATETIME_cast("infinity", 8, ctx);
  if (usecs == INT64_MIN) return typecast_PYDATETIME_cast("-infinity", 9, ctx);
  constexpr int64_t day_usecs = 86400000000;
  int64_t day = usecs / day_usecs, rest = usecs % day_usecs;
  if (rest < 0) {
    rest += day_usecs;
    --day;
  }
  const CivilDate date = civil_date(day);
  const int hour = static_cast<int>(rest / 3600000000), minute = static_cast<int>(rest / 60000000 % 60);
  const int second = static_cast<int>(rest / 1000000 % 60), micro = static_cast<int>(rest % 1000000);
  if (python_year(date))
    return PyDateTimeAPI->DateTime_FromDateAndTime(date.year, date.month, date.day, hour, minute, second, micro,
                                                   Py_None, PyDateTimeAPI->DateTimeType);
  char time[32];
  snprintf(time, sizeof time, " %02d:%02d:%02d.%06d", hour, minute, second, micro);
  char text[64];
  const int n = iso_date_text(text, sizeof text, date, time);
  return typecast_PYDATETIME_cast(text, n, ctx);
}
