// Decimal: a decimal.Decimal's str() when the value is finite; every non-finite value (NaN and
// the infinities) becomes 'NaN'::numeric. The text is checked to be a plain number before use.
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

// 1 when the method's result is true, 0 when false, -1 on error.
int call_truth(PyObject* obj, const char* method) {
  PyRef res = PyRef::steal(PyObject_CallMethod(obj, method, nullptr));
  if (!res) return -1;
  return PyObject_IsTrue(res.get());
}

PyObject* pdecimal_getquoted(PyObject* self, PyObject*) noexcept {
  PyObject* adapted = reinterpret_cast<scalarAdapterObject*>(self)->adapted;
  PyRef finite = PyRef::steal(PyObject_CallMethod(adapted, "is_finite", nullptr));
  if (finite) {
    if (finite.get() != Py_True) return PyBytes_FromString("'NaN'::numeric");
  } else {
    // Objects without is_finite(): ask the older private predicates.
    PyErr_Clear();
    for (const char* method : {"_isnan", "_isinfinity"}) {
      int r = call_truth(adapted, method);
      if (r < 0) return nullptr;
      if (r) return PyBytes_FromString("'NaN'::numeric");
    }
  }
  PyRef text = PyRef::steal(PyObject_Str(adapted));
  if (!text) return nullptr;
  PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(text.get()));
  if (!bytes) return nullptr;
  // The text goes into the statement unquoted: accept only what a finite decimal prints.
  const char* s = PyBytes_AS_STRING(bytes.get());
  Py_ssize_t len = PyBytes_GET_SIZE(bytes.get());
  if (!is_plain_number(s, len))
    return tv_raise(PyExc_ValueError, "not a finite decimal number: %R", text.get());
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

const TypeSpec pdecimal_spec = {"torvane2._torvane.Decimal", sizeof(scalarAdapterObject), adapter_flags, pdecimal_slots};
