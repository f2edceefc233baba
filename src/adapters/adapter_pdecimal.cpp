// Decimal: a decimal.Decimal's str() when the value is finite; NaN and the infinities become the
// numeric literals 'NaN', 'Infinity' and '-Infinity'. The text is checked to be a plain number
// before use.
#include "adapters/adapter_types.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"

PyTypeObject pdecimalType;

namespace {

// True when s is a plain decimal number: [sign] digits [. digits] [e [sign] digits], with at
// least one digit before the exponent. Anything else (a second sign, "--" that would start a
// comment) must not reach the statement unquoted.
bool is_plain_number(const char* s, Py_ssize_t len) {
  Py_ssize_t i = 0;
  auto digits = [&]() {
    Py_ssize_t start = i;
    while (i < len && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < len && (s[i] == '-' || s[i] == '+')) ++i;
  Py_ssize_t mantissa = digits();
  if (i < len && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < len && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < len && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == len;
}

// The integer value of the method's result (a predicate gives 1 or 0); -1 with an exception set.
long call_long(PyObject* obj, const char* method) {
  PyRef res = PyRef::steal(PyObject_CallMethod(obj, method, nullptr));
  if (!res) return -1;
  long value = PyLong_AsLong(res.get());
  if (value == -1 && PyErr_Occurred()) return -1;
  return value;
}

// The literal of a non-finite value: numeric has NaN and both infinities.
PyObject* non_finite_literal(bool nan, bool negative) {
  if (nan) return PyBytes_FromString("'NaN'::numeric");
  return PyBytes_FromString(negative ? "'-Infinity'::numeric" : "'Infinity'::numeric");
}

PyObject* pdecimal_getquoted(PyObject* self, PyObject*) noexcept {
  PyObject* adapted = reinterpret_cast<scalarAdapterObject*>(self)->adapted;
  PyRef finite = PyRef::steal(PyObject_CallMethod(adapted, "is_finite", nullptr));
  if (finite) {
    if (finite.get() != Py_True) {
      long nan = call_long(adapted, "is_nan");
      long negative = nan < 0 ? -1 : call_long(adapted, "is_signed");
      if (negative < 0) return nullptr;
      return non_finite_literal(nan, negative);
    }
  } else {
    // Objects without is_finite(): ask the older private predicates (_isinfinity gives the sign).
    PyErr_Clear();
    long nan = call_long(adapted, "_isnan");
    long infinity = nan < 0 ? -1 : call_long(adapted, "_isinfinity");
    if (PyErr_Occurred()) return nullptr;
    if (nan || infinity) return non_finite_literal(nan, infinity < 0);
  }
  PyRef text = PyRef::steal(PyObject_Str(adapted));
  if (!text) return nullptr;
  PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(text.get()));
  if (!bytes) return nullptr;
  // The text goes into the statement unquoted: accept only what a finite decimal prints.
  const char* s = PyBytes_AS_STRING(bytes.get());
  Py_ssize_t len = PyBytes_GET_SIZE(bytes.get());
  if (!is_plain_number(s, len)) return tv_raise(PyExc_ValueError, "not a finite decimal number: %R", text.get());
  return adapter_space_negative(bytes.release());
}

PyMethodDef pdecimal_methods[] = {
    {"getquoted", pdecimal_getquoted, METH_NOARGS, "getquoted() -> wrapped object value as SQL-quoted string"},
    ADAPTER_CONFORM_DEF,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot pdecimal_slots[] = {
    SCALAR_ADAPTER_SLOTS,
    {Py_tp_doc, const_cast<char*>("Decimal(str) -> new Decimal adapter object")},
    {Py_tp_methods, pdecimal_methods},
    {0, nullptr},
};

}  // namespace

const TypeSpec pdecimal_spec = {"torvane2._torvane.Decimal", sizeof(scalarAdapterObject), adapter_flags,
                                pdecimal_slots};
