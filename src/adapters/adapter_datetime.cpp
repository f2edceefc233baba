// The datetime wrapper: adapts date, time, datetime and timedelta values to ISO literals with an
// explicit cast, and the module functions that build it (the *FromPy adapters registered for the
// four datetime types and the DB-API constructors Date, Time, Timestamp and their *FromTicks
// forms). A wrapper holds a strong reference to its value from construction to deallocation.
#include <Python.h>
#include <datetime.h>
#include <structmember.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "adapters/adapter_types.h"
#include "adapters/adapters.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/pytype.h"
#include "core/text.h"

namespace {

// Type codes of the wrapper.
enum : int { TIME_CODE = 0, DATE_CODE = 1, TIMESTAMP_CODE = 2, INTERVAL_CODE = 3 };

// A scalar adapter whose `adapted` is the date, time, datetime or timedelta value (the scalar adapter's
// functions release it), plus the kind of literal to make of it.
struct pydatetimeObject {
  // scalar comes first so that the shared scalar adapter functions (dealloc, traverse, clear) can
  // treat the wrapper as a scalarAdapterObject.
  scalarAdapterObject scalar;
  // Set at construction; pydatetime_new accepts any int here and leaves it to getquoted to reject
  // negative codes.
  int type;  // one of the type codes
};

PyTypeObject pydatetimeType;

pydatetimeObject* as_wrapper(PyObject* self) { return reinterpret_cast<pydatetimeObject*>(self); }

// A new wrapper of `type` holding value (stolen; a null value passes its failure through).
PyObject* wrap_as(PyTypeObject* type, PyObject* value, int code) {
  // Taking ownership first means the value is released if allocation fails, and a null value from
  // a failed constructor simply returns null with its error intact.
  PyRef owned = PyRef::steal(value);
  if (!owned) return nullptr;
  auto* self = as_wrapper(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->scalar.adapted = owned.release();
  self->type = code;
  return reinterpret_cast<PyObject*>(self);
}

PyObject* wrap(PyObject* value, int code) { return wrap_as(&pydatetimeType, value, code); }

// The code defaults to -1, so a wrapper built with only a value is accepted here but fails in
// getquoted with ValueError.
PyObject* pydatetime_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* obj;
  int code = -1;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0)
    return tv_raise(PyExc_TypeError, "%s() takes no keyword arguments", type->tp_name);
  if (!PyArg_ParseTuple(args, "O|i", &obj, &code)) return nullptr;
  // wrap_as steals its value, while the parsed argument is borrowed, hence the extra reference.
  Py_INCREF(obj);
  return wrap_as(type, obj, code);
}

// '<days> days <seconds>.<microseconds> seconds'::interval from the normalized timedelta fields.
PyObject* interval_literal(PyObject* delta) {
  // timedelta keeps seconds in 0..86399 and microseconds in 0..999999, with the sign carried by
  // days. So timedelta(seconds=-0.5) gives days -1, seconds 86399, microseconds 500000, rendered
  // as '-1 days 86399.500000 seconds'::interval. The longest output stays well under 80 bytes.
  char buf[80];
  snprintf(buf, sizeof buf, "'%d days %d.%06d seconds'::interval", PyDateTime_DELTA_GET_DAYS(delta),
           PyDateTime_DELTA_GET_SECONDS(delta), PyDateTime_DELTA_GET_MICROSECONDS(delta));
  return PyBytes_FromString(buf);
}

// Every code of INTERVAL_CODE or above is treated as an interval. Every other non-negative code
// quotes the value's isoformat() with a cast chosen by the code and by tzinfo.
PyObject* pydatetime_getquoted(PyObject* self, PyObject*) noexcept {
  pydatetimeObject* w = as_wrapper(self);
  if (w->type < 0) return tv_raise(PyExc_ValueError, "invalid datetime wrapper type code: %d", w->type);
  if (w->type >= INTERVAL_CODE) {
    if (!PyDelta_Check(w->scalar.adapted))
      return tv_raise(PyExc_TypeError, "an interval wrapper needs a timedelta, got %s",
                      Py_TYPE(w->scalar.adapted)->tp_name);
    return interval_literal(w->scalar.adapted);
  }
  const char* cast = "date";
  // Only date literals skip the tzinfo lookup. A date value wrapped with a time or timestamp code
  // fails here with AttributeError, because dates have no tzinfo.
  if (w->type != DATE_CODE) {
    PyRef tzinfo = PyRef::steal(PyObject_GetAttrString(w->scalar.adapted, "tzinfo"));
    if (!tzinfo) return nullptr;
    bool aware = tzinfo.get() != Py_None;
    // For example, a naive time(3, 4, 5) with TIME_CODE becomes '03:04:05'::time, and the same
    // value with a tzinfo becomes '03:04:05'::timetz.
    cast = w->type == TIME_CODE ? (aware ? "timetz" : "time") : (aware ? "timestamptz" : "timestamp");
  }
  PyRef iso = PyRef::steal(PyObject_CallMethod(w->scalar.adapted, "isoformat", nullptr));
  if (!iso) return nullptr;
  PyRef iso_bytes = PyRef::steal(as_bytes_or_raise(iso.get()));
  if (!iso_bytes) return nullptr;
  std::string literal = "'";
  literal.append(PyBytes_AS_STRING(iso_bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(iso_bytes.get())));
  literal.append("'::").append(cast);
  return PyBytes_FromStringAndSize(literal.data(), static_cast<Py_ssize_t>(literal.size()));
}

// The wrapper constructors of the four datetime types.

PyObject* wrap_argument(PyObject* args, PyTypeObject* type, int code) {
  PyObject* obj;
  // O! accepts the exact datetime type or a subclass and raises TypeError for anything else. Note
  // that datetime is a subclass of date, so DateFromPy accepts it too.
  if (!PyArg_ParseTuple(args, "O!", type, &obj)) return nullptr;
  Py_INCREF(obj);
  return wrap(obj, code);
}

PyObject* torva_DateFromPy(PyObject*, PyObject* args) noexcept {
  return wrap_argument(args, PyDateTimeAPI->DateType, DATE_CODE);
}

PyObject* torva_TimeFromPy(PyObject*, PyObject* args) noexcept {
  return wrap_argument(args, PyDateTimeAPI->TimeType, TIME_CODE);
}

PyObject* torva_TimestampFromPy(PyObject*, PyObject* args) noexcept {
  return wrap_argument(args, PyDateTimeAPI->DateTimeType, TIMESTAMP_CODE);
}

PyObject* torva_IntervalFromPy(PyObject*, PyObject* args) noexcept {
  return wrap_argument(args, PyDateTimeAPI->DeltaType, INTERVAL_CODE);
}

// Seconds with a fraction as whole seconds and microseconds (halves away from zero). A fraction
// that rounds to 1000000 microseconds is kept for the constructor to refuse. Seconds beyond the
// C int range (or NaN) get the constructor's own error.
int split_seconds(double seconds, int* whole, int* micro) {
  // Flooring keeps the microseconds non-negative: -0.5 splits into -1 and 500000, and 5.25 splits
  // into 5 and 250000. NaN fails both comparisons and takes the error path.
  double floor_seconds = std::floor(seconds);
  if (!(floor_seconds >= INT32_MIN && floor_seconds <= INT32_MAX)) {
    PyErr_SetString(PyExc_ValueError, "second must be in 0..59");
    return -1;
  }
  *whole = static_cast<int>(floor_seconds);
  *micro = static_cast<int>(std::round((seconds - floor_seconds) * 1000000.0));
  return 0;
}

PyObject* make_time(int hour, int minute, double seconds, PyObject* tzinfo) {
  int second, micro;
  if (split_seconds(seconds, &second, &micro) < 0) return nullptr;
  // The constructor's result goes straight to wrap, so an out-of-range hour or minute surfaces as
  // the constructor's own error.
  return wrap(PyDateTimeAPI->Time_FromTime(hour, minute, second, micro, tzinfo, PyDateTimeAPI->TimeType), TIME_CODE);
}

PyObject* make_timestamp(int year, int month, int day, int hour, int minute, double seconds, PyObject* tzinfo) {
  int second, micro;
  if (split_seconds(seconds, &second, &micro) < 0) return nullptr;
  return wrap(PyDateTimeAPI->DateTime_FromDateAndTime(year, month, day, hour, minute, second, micro, tzinfo,
                                                      PyDateTimeAPI->DateTimeType),
              TIMESTAMP_CODE);
}

PyObject* torva_Date(PyObject*, PyObject* args) noexcept {
  int year, month, day;
  if (!PyArg_ParseTuple(args, "iii", &year, &month, &day)) return nullptr;
  return wrap(PyDateTimeAPI->Date_FromDate(year, month, day, PyDateTimeAPI->DateType), DATE_CODE);
}

PyObject* torva_Time(PyObject*, PyObject* args) noexcept {
  int hour, minute;
  double seconds;
  // Without a fourth argument the time is naive and quotes as ::time.
  PyObject* tzinfo = Py_None;
  if (!PyArg_ParseTuple(args, "iid|O", &hour, &minute, &seconds, &tzinfo)) return nullptr;
  return make_time(hour, minute, seconds, tzinfo);
}

PyObject* torva_Timestamp(PyObject*, PyObject* args) noexcept {
  // Only the date is required; the time defaults to midnight with no tzinfo.
  int year, month, day, hour = 0, minute = 0;
  double seconds = 0.0;
  PyObject* tzinfo = Py_None;
  if (!PyArg_ParseTuple(args, "iii|iidO", &year, &month, &day, &hour, &minute, &seconds, &tzinfo)) return nullptr;
  return make_timestamp(year, month, day, hour, minute, seconds, tzinfo);
}

// The local broken-down time of the whole seconds of ticks, and the fraction left over.
int local_ticks(double ticks, struct tm* tm, double* fraction) {
  // Flooring gives a non-negative fraction: -1.5 ticks become whole second -2 with fraction 0.5.
  double whole = std::floor(ticks);
  // Beyond what time_t holds (or NaN) no local time exists.
  if (whole >= -9.2e18 && whole <= 9.2e18) {
    time_t t = static_cast<time_t>(whole);
    if (localtime_r(&t, tm)) {
      *fraction = ticks - whole;
      return 0;
    }
  }
  PyErr_SetString(InterfaceError, "failed localtime call");
  return -1;
}

PyObject* torva_DateFromTicks(PyObject*, PyObject* args) noexcept {
  double ticks, fraction;
  struct tm tm;
  if (!PyArg_ParseTuple(args, "d", &ticks) || local_ticks(ticks, &tm, &fraction) < 0) return nullptr;
  // struct tm counts years from 1900 and months from 0, so both are shifted back to calendar
  // values.
  return wrap(PyDateTimeAPI->Date_FromDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, PyDateTimeAPI->DateType),
              DATE_CODE);
}

PyObject* torva_TimeFromTicks(PyObject*, PyObject* args) noexcept {
  double ticks, fraction;
  struct tm tm;
  if (!PyArg_ParseTuple(args, "d", &ticks) || local_ticks(ticks, &tm, &fraction) < 0) return nullptr;
  // The fraction left by local_ticks rejoins the seconds, and split_seconds turns it into
  // microseconds.
  return make_time(tm.tm_hour, tm.tm_min, tm.tm_sec + fraction, Py_None);
}

PyObject* torva_TimestampFromTicks(PyObject*, PyObject* args) noexcept {
  double ticks, fraction;
  if (!PyArg_ParseTuple(args, "d", &ticks)) return nullptr;
  // LOCAL is fetched from the module on every call before ticks are converted, so an import or
  // attribute failure returns before any time conversion.
  PyRef tz = PyRef::steal(PyImport_ImportModule("torvane2.tz"));
  if (!tz) return nullptr;
  PyRef local = PyRef::steal(PyObject_GetAttrString(tz.get(), "LOCAL"));
  if (!local) return nullptr;
  struct tm tm;
  if (local_ticks(ticks, &tm, &fraction) < 0) return nullptr;
  return make_timestamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec + fraction,
                        local.get());
}

PyMemberDef pydatetime_members[] = {
    TV_MEMBER(pydatetimeObject, "adapted", T_OBJECT, scalar.adapted, READONLY, nullptr),
    TV_MEMBER(pydatetimeObject, "type", T_INT, type, READONLY, nullptr),
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef pydatetime_methods[] = {
    {"getquoted", pydatetime_getquoted, METH_NOARGS, "getquoted() -> wrapped object value as SQL date/time"},
    ADAPTER_CONFORM_DEF,
    {nullptr, nullptr, 0, nullptr},
};

// Shared body for the three ticks docstrings; what names the value kind.
#define TICKS_DOC(what)                                                                     \
  "Build an object holding a " what                                                         \
  " value from the given ticks value.\n\n"                                                  \
  "Ticks are the number of seconds since the epoch; see the documentation of the standard " \
  "Python time module for details)."

PyMethodDef datetime_functions[] = {
    {"DateFromPy", torva_DateFromPy, METH_VARARGS, "DateFromPy(datetime.date) -> new wrapper"},
    {"TimeFromPy", torva_TimeFromPy, METH_VARARGS, "TimeFromPy(datetime.time) -> new wrapper"},
    {"TimestampFromPy", torva_TimestampFromPy, METH_VARARGS, "TimestampFromPy(datetime.datetime) -> new wrapper"},
    {"IntervalFromPy", torva_IntervalFromPy, METH_VARARGS, "IntervalFromPy(datetime.timedelta) -> new wrapper"},
    {"Date", torva_Date, METH_VARARGS, "Date(year, month, day) -> new date\n\nBuild an object holding a date value."},
    {"Time", torva_Time, METH_VARARGS,
     "Time(hour, minutes, seconds, tzinfo=None) -> new time\n\nBuild an object holding a time value."},
    {"Timestamp", torva_Timestamp, METH_VARARGS,
     "Timestamp(year, month, day, hour, minutes, seconds, tzinfo=None) -> new timestamp\n\n"
     "Build an object holding a timestamp value."},
    {"DateFromTicks", torva_DateFromTicks, METH_VARARGS, "DateFromTicks(ticks) -> new date\n\n" TICKS_DOC("date")},
    {"TimeFromTicks", torva_TimeFromTicks, METH_VARARGS, "TimeFromTicks(ticks) -> new time\n\n" TICKS_DOC("time")},
    {"TimestampFromTicks", torva_TimestampFromTicks, METH_VARARGS,
     "TimestampFromTicks(ticks) -> new timestamp\n\n" TICKS_DOC("timestamp")},
    {nullptr, nullptr, 0, nullptr},
};

// The wrapper holds one object first, as the scalar adapters do: their garbage collection serves it.
PyType_Slot pydatetime_slots[] = {
    {Py_tp_doc, const_cast<char*>("datetime(datetime, type) -> new datetime wrapper object")},
    {Py_tp_new, reinterpret_cast<void*>(pydatetime_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(scalar_adapter_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(scalar_adapter_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(scalar_adapter_clear)},
    {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
    {Py_tp_str, reinterpret_cast<void*>(adapter_str)},
    {Py_tp_members, pydatetime_members},
    {Py_tp_methods, pydatetime_methods},
    {0, nullptr},
};

const TypeSpec pydatetime_spec = {"torvane2._torvane.datetime", sizeof(pydatetimeObject), adapter_flags,
                                  pydatetime_slots};

}  // namespace

// Must run with datetime_capi already set. The functions are added to the module before the
// registration loop below, because that loop looks the adapters up in the module's dictionary.
int adapters_datetime_init(PyObject* module) noexcept {
  PyDateTimeAPI = static_cast<PyDateTime_CAPI*>(datetime_capi);
  if (!PyDateTimeAPI) {
    PyErr_SetString(PyExc_ImportError, "datetime initialization failed");
    return -1;
  }
  if (tv_type_ready(&pydatetimeType, pydatetime_spec) < 0) return -1;
  if (PyModule_AddFunctions(module, datetime_functions) < 0) return -1;
  const struct {
    PyTypeObject* type;
    const char* adapter;
  } rows[] = {
      {PyDateTimeAPI->DateType, "DateFromPy"},
      {PyDateTimeAPI->TimeType, "TimeFromPy"},
      {PyDateTimeAPI->DateTimeType, "TimestampFromPy"},
      {PyDateTimeAPI->DeltaType, "IntervalFromPy"},
  };
  PyObject* dict = PyModule_GetDict(module);
  for (const auto& row : rows) {
    // The reference is borrowed, and a missing key sets no error, so ImportError is raised
    // explicitly.
    PyObject* adapter = PyDict_GetItemString(dict, row.adapter);
    if (!adapter) {
      PyErr_Format(PyExc_ImportError, "adapter %s not found", row.adapter);
      return -1;
    }
    // Each datetime type is mapped to its adapter function, which wraps the value with the
    // matching type code.
    if (microprotocols_register(reinterpret_cast<PyObject*>(row.type), adapter) < 0) return -1;
  }
  return 0;
}
