// Binary: a contiguous byte buffer (bytes, bytearray, memoryview, any buffer exporter) as a bytea
// literal escaped by the client library, in the E'' form when the server does not treat
// backslashes literally; None gives NULL. The literal is computed once and cached.
#include <Python.h>
#include <structmember.h>

#include <cstring>

#include "adapters/adapter_types.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "engine/quoting.h"

PyTypeObject binaryType;

namespace {

// Views a bound adapter as the connection adapter struct that it is allocated as.
connAdapterObject* BO(PyObject* self) { return reinterpret_cast<connAdapterObject*>(self); }

// Releases a buffer view at the end of its scope.
class BufferView {
 public:
  // The view is zeroed, so view() called before a successful get() shows a null data pointer
  // rather than garbage.
  BufferView() noexcept { memset(&view_, 0, sizeof view_); }
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  // On failure, PyObject_GetBuffer leaves its Python error set and held_ stays false, so the
  // destructor never releases a view it never got.
  int get(PyObject* obj) noexcept {
    if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) < 0) return -1;
    held_ = true;
    return 0;
  }
  const Py_buffer& view() const noexcept { return view_; }

 private:
  Py_buffer view_;
  bool held_ = false;
};

// Builds the bytea literal: None maps to NULL, and a buffer with data is escaped for self->conn.
// Anything else, including a buffer whose view has no data pointer, falls through to the
// TypeError.
PyObject* binary_quote(connAdapterObject* self) {
  if (self->adapted == Py_None) {
    Py_INCREF(null_bytes);
    return null_bytes;
  }
  if (PyObject_CheckBuffer(self->adapted)) {
    BufferView buffer;
    if (buffer.get(self->adapted) < 0) return nullptr;
    const Py_buffer& v = buffer.view();
    if (v.buf) {
      const auto* from = static_cast<const unsigned char*>(v.buf);
      size_t to_length = 0;
      bool e_form;
      // The escaped text is NUL-terminated and owned by escaped. e_form tells whether the E''
      // prefix is needed for the backslashes the escaping produced.
      ZrtBytes escaped = engine_escape_bytea(self->conn, from, static_cast<size_t>(v.len), &to_length, &e_form);
      if (!escaped) return PyErr_NoMemory();
      // A reported length of zero skips formatting and gives the empty bytea literal directly.
      if (to_length == 0) return PyBytes_FromString("''::bytea");
      const char* text = reinterpret_cast<const char*>(escaped.get());
      return PyBytes_FromFormat(e_form ? "E'%s'::bytea" : "'%s'::bytea", text);
    }
  }
  // A Python error that is already pending is kept as it is; the TypeError is raised only when
  // nothing else has failed.
  if (!PyErr_Occurred()) tv_raise(PyExc_TypeError, "can't escape %s to binary", Py_TYPE(self->adapted)->tp_name);
  return nullptr;
}

// The first successful call stores the literal in buffer and later calls return that same object.
// A failure leaves buffer null, so the next call tries again.
PyObject* binary_getquoted(PyObject* self, PyObject*) noexcept {
  connAdapterObject* b = BO(self);
  if (!b->buffer) {
    b->buffer = binary_quote(b);
    if (!b->buffer) return nullptr;
  }
  Py_INCREF(b->buffer);
  return b->buffer;
}

// Both fields are read-only from Python; buffer reads as None until getquoted has run.
PyMemberDef binary_members[] = {
    TV_MEMBER(connAdapterObject, "adapted", T_OBJECT, adapted, READONLY, nullptr),
    TV_MEMBER(connAdapterObject, "buffer", T_OBJECT, buffer, READONLY, nullptr),
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef binary_methods[] = {
    {"getquoted", binary_getquoted, METH_NOARGS, "getquoted() -> wrapped object value as SQL-quoted binary string"},
    {"prepare", bound_adapter_prepare, METH_VARARGS, "prepare(conn) -> prepare for binary encoding using conn"},
    ADAPTER_CONFORM_DEF,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot binary_slots[] = {
    CONN_ADAPTER_SLOTS,
    {Py_tp_doc, const_cast<char*>("Binary(buffer) -> new binary object")},
    {Py_tp_new, reinterpret_cast<void*>(adapter_new)},
    {Py_tp_members, binary_members},
    {Py_tp_methods, binary_methods},
    {0, nullptr},
};

}  // namespace

const TypeSpec binary_spec = {"torvane2.extensions.Binary", sizeof(connAdapterObject), adapter_flags, binary_slots};
