// QuotedString: text or bytes as a SQL string literal, escaped by the client library in the
// connection's encoding (or the adapter's own encoding before prepare()), in the E'' form when
// the server does not treat backslashes literally. The literal is computed once and cached.
#include <Python.h>
#include <structmember.h>

#include <cstring>

#include "adapters/adapter_types.h"
#include "adapters/adapters.h"
#include "module/module.h"
#include "module/pytype.h"

PyTypeObject qstringType = tv_type("torvane2.extensions.QuotedString", sizeof(qstringObject));

namespace {

qstringObject* QS(PyObject* self) { return reinterpret_cast<qstringObject*>(self); }

// The value to quote as bytes in the chosen encoding; new reference or nullptr.
PyObject* qstring_value_bytes(qstringObject* self) {
  PyObject* adapted = self->adapted;
  if (PyUnicode_Check(adapted)) {
    if (self->conn) return conn_text_to_bytes(self->conn, adapted);
    return PyUnicode_AsEncodedString(adapted, self->encoding ? self->encoding : "latin1", "strict");
  }
  if (PyBytes_Check(adapted)) {
    Py_INCREF(adapted);
    return adapted;
  }
  return tv_raise(PyExc_TypeError, "can't quote non-string object");
}

PyObject* qstring_quote(qstringObject* self) {
  PyRef value = PyRef::steal(qstring_value_bytes(self));
  if (!value) return nullptr;
  const char* s = PyBytes_AS_STRING(value.get());
  Py_ssize_t len = PyBytes_GET_SIZE(value.get());
  if (memchr(s, '\0', static_cast<size_t>(len)))
    return tv_raise(PyExc_ValueError, "A string literal cannot contain NUL (0x00) characters.");
  if (len > (PY_SSIZE_T_MAX - 4) / 2) return PyErr_NoMemory();

  // Escaping at most doubles the text; room for E, two quotes and the library's terminator.
  PyRef out = PyRef::steal(PyBytes_FromStringAndSize(nullptr, len * 2 + 4));
  if (!out) return nullptr;
  char* buf = PyBytes_AS_STRING(out.get());
  ConnUseLock lock(self->conn);
  const bool e_form = adapter_e_quote(self->conn);
  Py_ssize_t start = e_form ? 2 : 1;
  size_t n;
  if (self->conn && self->conn->vxconn) {
    int error = 0;
    n = ZRTescapeStringConn(self->conn->vxconn, buf + start, s, static_cast<size_t>(len), &error);
    // The library reports text that is not valid in the connection's encoding; what it would
    // write for it is not the value given, so refuse rather than send something else.
    if (error) return tv_raise(PyExc_ValueError, "the string is not valid in the client encoding");
  } else {
    n = ZRTescapeString(buf + start, s, static_cast<size_t>(len));
  }
  if (e_form) buf[0] = 'E';
  buf[start - 1] = '\'';
  buf[start + static_cast<Py_ssize_t>(n)] = '\'';
  PyObject* result = out.release();
  if (_PyBytes_Resize(&result, start + static_cast<Py_ssize_t>(n) + 1) < 0) return nullptr;
  return result;
}

PyObject* qstring_getquoted(PyObject* self, PyObject*) noexcept {
  qstringObject* qs = QS(self);
  if (!qs->buffer) {
    qs->buffer = qstring_quote(qs);
    if (!qs->buffer) return nullptr;
  }
  Py_INCREF(qs->buffer);
  return qs->buffer;
}

PyObject* qstring_prepare(PyObject* self, PyObject* args) noexcept {
  PyObject* conn;
  if (!PyArg_ParseTuple(args, "O!", &connectionType, &conn)) return nullptr;
  Py_INCREF(conn);
  Py_XSETREF(QS(self)->conn, reinterpret_cast<connectionObject*>(conn));
  Py_RETURN_NONE;
}

PyObject* qstring_get_encoding(PyObject* self, void*) noexcept {
  qstringObject* qs = QS(self);
  if (qs->conn && qs->conn->encoding) return conn_encoding_to_codec(qs->conn->encoding, nullptr);
  return PyUnicode_FromString(qs->encoding ? qs->encoding : "latin1");
}

int qstring_set_encoding(PyObject* self, PyObject* value, void*) noexcept {
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "can't delete encoding attribute");
    return -1;
  }
  PyRef bytes = PyRef::steal(as_bytes_or_raise(value));
  if (!bytes) return -1;
  char* copy = tv_strdup(PyBytes_AS_STRING(bytes.get()));
  if (!copy) return -1;
  PyMem_Free(QS(self)->encoding);
  QS(self)->encoding = copy;
  return 0;
}

int qstring_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(QS(self)->adapted);
  Py_VISIT(QS(self)->buffer);
  Py_VISIT(reinterpret_cast<PyObject*>(QS(self)->conn));
  return 0;
}

int qstring_clear(PyObject* self) noexcept {
  Py_CLEAR(QS(self)->adapted);
  Py_CLEAR(QS(self)->buffer);
  Py_CLEAR(QS(self)->conn);
  return 0;
}

void qstring_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  qstring_clear(self);
  PyMem_Free(QS(self)->encoding);
  Py_TYPE(self)->tp_free(self);
}

PyMemberDef qstring_members[] = {
    {const_cast<char*>("adapted"), T_OBJECT, offsetof(qstringObject, adapted), READONLY, nullptr},
    {const_cast<char*>("buffer"), T_OBJECT, offsetof(qstringObject, buffer), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef qstring_methods[] = {
    {"getquoted", qstring_getquoted, METH_NOARGS, "getquoted() -> wrapped object value as SQL-quoted string"},
    {"prepare", qstring_prepare, METH_VARARGS, "prepare(conn) -> set encoding to conn->encoding and store conn"},
    ADAPTER_CONFORM_DEF,
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef qstring_getsets[] = {
    {const_cast<char*>("encoding"), qstring_get_encoding, qstring_set_encoding,
     const_cast<char*>("current encoding of the adapter"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

static struct QstringTypeInit {
  QstringTypeInit() {
    PyTypeObject& t = qstringType;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "QuotedString(str) -> new quoted object";
    t.tp_new = adapter_new;
    t.tp_dealloc = qstring_dealloc;
    t.tp_traverse = qstring_traverse;
    t.tp_clear = qstring_clear;
    t.tp_free = PyObject_GC_Del;
    t.tp_str = adapter_str;
    t.tp_members = qstring_members;
    t.tp_methods = qstring_methods;
    t.tp_getset = qstring_getsets;
  }
} qstring_type_init;
