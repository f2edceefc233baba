// Boolean: the truth value of the wrapped object as the SQL keywords true or false.
#include "adapters/adapter_types.h"
#include "module/pytype.h"

PyTypeObject pbooleanType = tv_type("torvane2.extensions.Boolean", sizeof(scalarAdapterObject));

namespace {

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

}  // namespace

static struct PbooleanTypeInit {
  PbooleanTypeInit() {
    scalar_adapter_type_setup(pbooleanType, "Boolean(str) -> new Boolean adapter object", pboolean_methods);
  }
} pboolean_type_init;
