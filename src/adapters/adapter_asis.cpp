// AsIs: the wrapped value's str() as SQL text, unquoted and unescaped; None gives NULL. Meant for
// values the application has already made safe (identifiers, SQL keywords, numbers).
#include "adapters/adapter_types.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"

PyTypeObject asisType;

namespace {

PyObject* asis_getquoted(PyObject* self, PyObject*) noexcept {
  PyObject* adapted = reinterpret_cast<scalarAdapterObject*>(self)->adapted;
  if (adapted == Py_None) {
    Py_INCREF(null_bytes);
    return null_bytes;
  }
  PyRef text = PyRef::steal(PyObject_Str(adapted));
  if (!text) return nullptr;
  return PyUnicode_AsUTF8String(text.get());
}

PyMethodDef asis_methods[] = {
    {"getquoted", asis_getquoted, METH_NOARGS, "getquoted() -> wrapped object value as SQL-quoted string"},
    ADAPTER_CONFORM_DEF,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot asis_slots[] = {
    SCALAR_ADAPTER_SLOTS,
    {Py_tp_doc, const_cast<char*>("AsIs(str) -> new AsIs adapter object")},
    {Py_tp_methods, asis_methods},
    {0, nullptr},
};

}  // namespace

const TypeSpec asis_spec = {"torvane2.extensions.AsIs", sizeof(scalarAdapterObject), adapter_flags, asis_slots};
