// Conversions of date, time, timestamp and interval values. Their text parsers are not written
// yet: each conversion gives None for NULL and otherwise raises NotSupportedError naming its type.
#include "typecast/casts.h"

PyObject* typecast_PYDATETIME_cast(const char* s, Py_ssize_t, PyObject*) noexcept {
  if (!s) Py_RETURN_NONE;
  return typecast_not_supported("DATETIME");
}

PyObject* typecast_PYDATETIMETZ_cast(const char* s, Py_ssize_t, PyObject*) noexcept {
  if (!s) Py_RETURN_NONE;
  return typecast_not_supported("DATETIMETZ");
}

PyObject* typecast_PYTIME_cast(const char* s, Py_ssize_t, PyObject*) noexcept {
  if (!s) Py_RETURN_NONE;
  return typecast_not_supported("TIME");
}

PyObject* typecast_PYDATE_cast(const char* s, Py_ssize_t, PyObject*) noexcept {
  if (!s) Py_RETURN_NONE;
  return typecast_not_supported("DATE");
}

PyObject* typecast_PYINTERVAL_cast(const char* s, Py_ssize_t, PyObject*) noexcept {
  if (!s) Py_RETURN_NONE;
  return typecast_not_supported("INTERVAL");
}
