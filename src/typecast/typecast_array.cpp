// Conversion of array values, shared by every array typecaster: the element typecaster is the
// baseobj of the typecaster being applied (typecast_current). The array parser is not written
// yet: the conversion gives None for NULL and otherwise raises NotSupportedError naming the
// typecaster.
#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"
#include "typecast/casts.h"

PyObject* typecast_GENERIC_ARRAY_cast(const char* s, Py_ssize_t, PyObject* curs) noexcept {
  if (!s) Py_RETURN_NONE;
  PyObject* caster = typecast_current(curs);
  PyObject* name = caster ? reinterpret_cast<typecastObject*>(caster)->name : nullptr;
  if (name && PyUnicode_Check(name))
    return tv_raise(NotSupportedError, "%U conversion is not supported yet", name);
  return typecast_not_supported("ARRAY");
}
