// Placeholder of the adaptation subsystem (replaced by the adapters registry and adapters).
#include "adapters/adapters.h"
#include "module/pytype.h"

PyTypeObject isqlquoteType = tv_type("torvane2.extensions.ISQLQuote", sizeof(PyObject));
PyObject* adapters_registry;

int adapters_add_types(PyObject*) noexcept { return 0; }
int adapters_init(PyObject*) noexcept { return 0; }
PyObject* microprotocols_adapt(PyObject*, PyObject*, PyObject*) noexcept {
  PyErr_SetString(PyExc_NotImplementedError, "adaptation is not available yet");
  return nullptr;
}
PyObject* microprotocol_getquoted(PyObject* obj, PyObject* conn) noexcept { return microprotocols_adapt(obj, conn, nullptr); }
