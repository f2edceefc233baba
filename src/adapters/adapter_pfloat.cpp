// Float: a floating-point number's repr() (of float(value) for non-floats); NaN, the infinities and
// negative zero become quoted literals cast to float, since the bare words are not numbers in SQL
// and a bare -0.0 is a numeric zero.
#include <cmath>

#include "adapters/adapter_types.h"
#include "core/globals.h"

PyTypeObject pfloatType;

PyObject* pfloat_quoted(PyObject* adapted) noexcept {
  double n = PyFloat_AsDouble(adapted);
  if (n == -1.0 && PyErr_Occurred()) return nullptr;
  if (std::isnan(n)) return PyBytes_FromString("'NaN'::float");
  if (std::isinf(n)) return PyBytes_FromString(n > 0 ? "'Infinity'::float" : "'-Infinity'::float");
  // A bare -0.0 is read as a numeric zero and loses its sign; as float text it keeps it.
  if (n == 0 && std::signbit(n)) return PyBytes_FromString("'-0.0'::float");
  // Only the value counts, written as float.__repr__ writes it: a subclass or a number-like object
  // cannot put its own text into the statement.
  char* text = PyOS_double_to_string(n, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (!text) return nullptr;
  PyObject* bytes = PyBytes_FromString(text);
  PyMem_Free(text);
  return adapter_space_negative(bytes);
}

namespace {

PyObject* pfloat_getquoted(PyObject* self, PyObject*) noexcept {
  return pfloat_quoted(reinterpret_cast<scalarAdapterObject*>(self)->adapted);
}

PyMethodDef pfloat_methods[] = {
    {"getquoted", pfloat_getquoted, METH_NOARGS, "getquoted() -> wrapped object value as SQL-quoted string"},
    ADAPTER_CONFORM_DEF,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot pfloat_slots[] = {
    SCALAR_ADAPTER_SLOTS,
    {Py_tp_doc, const_cast<char*>("Float(str) -> new Float adapter object")},
    {Py_tp_methods, pfloat_methods},
    {0, nullptr},
};

}  // namespace

const TypeSpec pfloat_spec = {"torvane2.extensions.Float", sizeof(scalarAdapterObject), adapter_flags, pfloat_slots};
