// Int: an integer's decimal text. Non-int objects (subclasses such as enumerations included) go
// through int() first, so only digits and a sign ever reach the statement.
#include "adapters/adapter_types.h"
#include "core/globals.h"
#include "core/pyref.h"

PyTypeObject pintType;

PyObject* pint_quoted(PyObject* adapted) noexcept {
  if (Py_TYPE(adapted) == &PyLong_Type) {
    int overflow;
    long long n = PyLong_AsLongLongAndOverflow(adapted, &overflow);
    if (!overflow && !(n == -1 && PyErr_Occurred())) {
      // The digits written backwards (snprintf costs more than the rest of the literal); a negative
      // number after a space, as adapter_space_negative writes it.
      char text[24];
      char* const end = text + sizeof text;
      char* p = end;
      unsigned long long u = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
      do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
      } while (u);
      if (n < 0) {
        *--p = '-';
        *--p = ' ';
      }
      return PyBytes_FromStringAndSize(p, end - p);
    }
    if (PyErr_Occurred()) return nullptr;
  }
  PyRef text;
  if (Py_TYPE(adapted) == &PyLong_Type) {
    text = PyRef::steal(PyObject_Str(adapted));
  } else {
    PyRef number = PyRef::steal(
        PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyLong_Type), adapted, nullptr));
    if (!number) return nullptr;
    text = PyRef::steal(PyObject_Str(number.get()));
  }
  if (!text) return nullptr;
  return adapter_space_negative(PyUnicode_AsUTF8String(text.get()));
}

namespace {

PyObject* pint_getquoted(PyObject* self, PyObject*) noexcept {
  return pint_quoted(reinterpret_cast<scalarAdapterObject*>(self)->adapted);
}

PyMethodDef pint_methods[] = {
    {"getquoted", pint_getquoted, METH_NOARGS, "getquoted() -> wrapped object value as SQL-quoted string"},
    ADAPTER_CONFORM_DEF,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot pint_slots[] = {
    SCALAR_ADAPTER_SLOTS,
    {Py_tp_doc, const_cast<char*>("Int(str) -> new Int adapter object")},
    {Py_tp_methods, pint_methods},
    {0, nullptr},
};

}  // namespace

const TypeSpec pint_spec = {"torvane2.extensions.Int", sizeof(scalarAdapterObject), adapter_flags, pint_slots};
