// Binary: a contiguous byte buffer (bytes, bytearray, memoryview, any buffer exporter) as a bytea
// literal escaped by the client library, in the E'' form when the server does not treat
// backslashes literally; None gives NULL. The literal is computed once and cached.
#include <Python.h>
#include <structmember.h>

#include <cstring>

#include "adapters/adapter_types.h"
#include "adapters/adapters.h"
#include "module/module.h"
#include "module/pytype.h"

PyTypeObject binaryType = tv_type("torvane2.extensions.Binary", sizeof(binaryObject));

namespace {

binaryObject* BO(PyObject* self) { return reinterpret_cast<binaryObject*>(self); }

// Releases a buffer view at the end of its scope.
class BufferView {
 public:
  BufferView() noexcept { memset(&view_, 0, sizeof view_); }
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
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

PyObject* binary_quote(binaryObject* self) {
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
      ConnUseLock lock(self->conn);
      ZrtBytes escaped(self->conn && self->conn->vxconn
                           ? ZRTescapeByteaConn(self->conn->vxconn, from, static_cast<size_t>(v.len), &to_length)
                           : ZRTescapeBytea(from, static_cast<size_t>(v.len), &to_length));
      if (!escaped) return PyErr_NoMemory();
      if (to_length == 0) return PyBytes_FromString("''::bytea");
      const bool e_form = adapter_e_quote(self->conn);
      const char* text = reinterpret_cast<const char*>(escaped.get());
      return PyBytes_FromFormat(e_form ? "E'%s'::bytea" : "'%s'::bytea", text);
    }
  }
  if (!PyErr_Occurred())
    tv_raise(PyExc_TypeError, "can't escape %s to binary", Py_TYPE(self->adapted)->tp_name);
  return nullptr;
}

PyObject* binary_getquoted(PyObject* self, PyObject*) noexcept {
  binaryObject* b = BO(self);
  if (!b->buffer) {
    b->buffer = binary_quote(b);
    if (!b->buffer) return nullptr;
  }
  Py_INCREF(b->buffer);
  return b->buffer;
}

PyObject* binary_prepare(PyObject* self, PyObject* args) noexcept {
  PyObject* conn;
  if (!PyArg_ParseTuple(args, "O!", &connectionType, &conn)) return nullptr;
  Py_INCREF(conn);
  Py_XSETREF(BO(self)->conn, reinterpret_cast<connectionObject*>(conn));
  Py_RETURN_NONE;
}

int binary_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(BO(self)->adapted);
  Py_VISIT(BO(self)->buffer);
  Py_VISIT(reinterpret_cast<PyObject*>(BO(self)->conn));
  return 0;
}

int binary_clear(PyObject* self) noexcept {
  Py_CLEAR(BO(self)->adapted);
  Py_CLEAR(BO(self)->buffer);
  Py_CLEAR(BO(self)->conn);
  return 0;
}

void binary_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  binary_clear(self);
  Py_TYPE(self)->tp_free(self);
}

PyMemberDef binary_members[] = {
    {const_cast<char*>("adapted"), T_OBJECT, offsetof(binaryObject, adapted), READONLY, nullptr},
    {const_cast<char*>("buffer"), T_OBJECT, offsetof(binaryObject, buffer), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef binary_methods[] = {
    {"getquoted", binary_getquoted, METH_NOARGS, "getquoted() -> wrapped object value as SQL-quoted binary string"},
    {"prepare", binary_prepare, METH_VARARGS, "prepare(conn) -> prepare for binary encoding using conn"},
    ADAPTER_CONFORM_DEF,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

static struct BinaryTypeInit {
  BinaryTypeInit() {
    PyTypeObject& t = binaryType;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "Binary(buffer) -> new binary object";
    t.tp_new = adapter_new;
    t.tp_dealloc = binary_dealloc;
    t.tp_traverse = binary_traverse;
    t.tp_clear = binary_clear;
    t.tp_free = PyObject_GC_Del;
    t.tp_str = adapter_str;
    t.tp_members = binary_members;
    t.tp_methods = binary_methods;
  }
} binary_type_init;
