// Conversion of bytea values into a memoryview over a chunk (a buffer owned by a small object).
// The decoder is not written yet: the conversion gives None for NULL and otherwise raises
// NotSupportedError; the chunk type exists with its layout and releases its buffer.
#include "core/pytype.h"
#include "typecast/casts.h"

PyTypeObject chunkType;

namespace {

void chunk_dealloc(PyObject* self) noexcept {
  PyMem_Free(reinterpret_cast<chunkObject*>(self)->base);
  Py_TYPE(self)->tp_free(self);
}

PyType_Slot chunk_slots[] = {
    {Py_tp_doc, const_cast<char*>("memory chunk")},
    {Py_tp_dealloc, reinterpret_cast<void*>(chunk_dealloc)},
    {0, nullptr},
};

const TypeSpec chunk_spec = {"torvane2._torvane.chunk", sizeof(chunkObject), Py_TPFLAGS_DEFAULT, chunk_slots};

}  // namespace

PyObject* typecast_BINARY_cast(const char* s, Py_ssize_t, PyObject*) noexcept {
  if (!s) Py_RETURN_NONE;
  return typecast_not_supported("BINARY");
}

int chunk_type_ready() noexcept { return tv_type_ready(&chunkType, chunk_spec); }
