// Conversion of bytea values into a memoryview over a chunk (a buffer owned by a small object).
// The decoder is not written yet: the conversion gives None for NULL and otherwise raises
// NotSupportedError; the chunk type exists with its layout and releases its buffer.
#include "module/pytype.h"
#include "typecast/casts.h"

PyTypeObject chunkType = tv_type("torvane2._torvane.chunk", sizeof(chunkObject));

namespace {

void chunk_dealloc(PyObject* self) noexcept {
  PyMem_Free(reinterpret_cast<chunkObject*>(self)->base);
  Py_TYPE(self)->tp_free(self);
}

}  // namespace

PyObject* typecast_BINARY_cast(const char* s, Py_ssize_t, PyObject*) noexcept {
  if (!s) Py_RETURN_NONE;
  return typecast_not_supported("BINARY");
}

int chunk_type_ready() noexcept {
  chunkType.tp_doc = "memory chunk";
  chunkType.tp_dealloc = chunk_dealloc;
  return PyType_Ready(&chunkType);
}
