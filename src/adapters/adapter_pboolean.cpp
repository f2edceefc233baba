// Boolean: the truth value of the wrapped object as the SQL keywords true or false.
#include "adapters/adapter_types.h"
#include "core/globals.h"
#include "core/pyref.h"

PyTypeObject pbooleanType;

namespace {

// PyObject_IsTrue uses the object's own truth test: 0, empty containers and None give false. A -1
// result means the test raised, and that error is returned as is.
PyObject* pboolean_getquoted(PyObject* self, PyObject*) noexcept {
  int truth = PyObject_IsTrue(reinterpret_cast<scalarAdapterObject*>(self)->adapted);
  if (truth < 0) return nullptr;
  return truth ? PyBytes_FromString("true") : PyBytes_FromString("false");
}

PyMethodDef pboolean_methods[] = {
    {"getquoted", pboolean_getquoted, METH_NOARGS, "getquoted() -> wrapped object value as SQL-quoted string"},
    ADAPTER_CONFORM_DEF,
    {nullptr, nullptr, 0, nullptr},
};

// The shared scalar slots provide construction, garbage collection and str(); only the doc and
// methods differ.
PyType_Slot pboolean_slots[] = {
    SCALAR_ADAPTER_SLOTS,
    {Py_tp_doc, const_cast<char*>("Boolean(str) -> new Boolean adapter object")},
    {Py_tp_methods, pboolean_methods},
    {0, nullptr},
};

}  // namespace

// Registered under the extensions module name, so Python sees this type as
// torvane2.extensions.Boolean.
const TypeSpec pboolean_spec = {"torvane2.extensions.Boolean", sizeof(scalarAdapterObject), adapter_flags,
                                pboolean_slots};
