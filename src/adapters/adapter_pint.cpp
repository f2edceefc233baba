// Int: an integer's decimal text. Non-int objects (subclasses such as enumerations included) go
// through int() first, so only digits and a sign ever reach the statement.
#include "adapters/adapter_types.h"
#include "module/pytype.h"

PyTypeObject pintType = tv_type("torvane2.extensions.Int", sizeof(scalarAdapterObject));

namespace {

PyObject* pint_getquoted(PyObject* self, PyObject*) noexcept {
  PyObject* adapted = reinterpret_cast<scalarAdapterObject*>(self)->adapted;
  PyRef text;
  if (Py_TYPE(adapted) == &PyLong_Type) {
    text = PyRef::steal(PyObject_Str(adapted));
  } else {
    PyRef number = PyRef::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyLong_Type), adapted,
                                                             nullptr));
    if (!number) return nullptr;
    text = PyRef::steal(PyObject_Str(number.get()));
  }
  if (!text) return nullptr;
  return adapter_space_negative(PyUnicode_AsUTF8String(text.get()));
}

PyMethodDef pint_methods[] = {
    {"getquoted", pint_getquoted, METH_NOARGS, "getquoted() -> wrapped object value as SQL-quoted string"},
    ADAPTER_CONFORM_DEF,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

static struct PintTypeInit {
  PintTypeInit() { scalar_adapter_type_setup(pintType, "Int(str) -> new Int adapter object", pint_methods); }
} pint_type_init;
