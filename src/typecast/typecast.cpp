// Placeholder of the typecasting subsystem (replaced by the typecaster registry and casts).
#include "typecast/typecast.h"
#include "module/pytype.h"

PyTypeObject typecastType = tv_type("torvane2._torvane.type", sizeof(PyObject));
PyObject* string_types;
PyObject* binary_types;
PyObject* typecast_default;

int typecast_types_ready() noexcept { return 0; }
int typecast_init(PyObject*) noexcept { return 0; }
PyObject* typecast_cast(PyObject*, const char* s, Py_ssize_t len, PyObject*) noexcept {
  if (!s) Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(s, len, "replace");
}
PyObject* typecast_binary_default;
PyObject* curs_get_cast(cursorObject*, PyObject*) noexcept { return Py_None; }
