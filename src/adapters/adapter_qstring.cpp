// QuotedString: text or bytes as a SQL string literal, escaped as the connection's session reads it
// (the text encoded in the connection's encoding, or the adapter's own encoding before prepare()),
// in the E'' form when the server does not treat backslashes literally. The literal is computed
// once and cached.
#include <Python.h>
#include <structmember.h>

#include <cstring>

#include "adapters/adapter_types.h"
#include "adapters/adapters.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"
#include "engine/quoting.h"

PyTypeObject qstringType;

namespace {

connAdapterObject* QS(PyObject* self) { return reinterpret_cast<connAdapterObject*>(self); }

// The value to quote as bytes: text in the connection's encoding, or without a connection in
// `encoding` (null: Latin-1); new reference or nullptr.
PyObject* qstring_value_bytes(PyObject* adapted, connectionObject* conn, const char* encoding) {
  if (PyUnicode_Check(adapted)) {
    if (conn) return conn_text_to_bytes(conn, adapted);
    return PyUnicode_AsEncodedString(adapted, encoding ? encoding : "latin1", "strict");
  }
  if (PyBytes_Check(adapted)) {
    Py_INCREF(adapted);
    return adapted;
  }
  return tv_raise(PyExc_TypeError, "can't quote non-string object");
}

}  // namespace

PyObject* qstring_literal(PyObject* adapted, connectionObject* conn, const char* encoding) noexcept {
  PyRef value = PyRef::steal(qstring_value_bytes(adapted, conn, encoding));
  if (!value) return nullptr;
  const char* s = PyBytes_AS_STRING(value.get());
  Py_ssize_t len = PyBytes_GET_SIZE(value.get());
  if (memchr(s, '\0', static_cast<size_t>(len)))
    return tv_raise(PyExc_ValueError, "A string literal cannot contain NUL (0x00) characters.");
  if (len > (PY_SSIZE_T_MAX - 3) / 2) return PyErr_NoMemory();

  // Escaping at most doubles the text; room for E and the two quotes.
  PyRef out = PyRef::steal(PyBytes_FromStringAndSize(nullptr, len * 2 + 3));
  if (!out) return nullptr;
  const Py_ssize_t n = engine_quote_literal(engine_quoting_style(conn), PyBytes_AS_STRING(out.get()), s,
                                            static_cast<size_t>(len));
  // Text the client library finds invalid in the connection's encoding would not reach the server
  // as the value given: refused rather than sent as something else.
  if (n < 0) return tv_raise(PyExc_ValueError, "the string is not valid in the client encoding");
  PyObject* result = out.release();
  if (_PyBytes_Resize(&result, n) < 0) return nullptr;
  return result;
}

namespace {

PyObject* qstring_getquoted(PyObject* self, PyObject*) noexcept {
  connAdapterObject* qs = QS(self);
  if (!qs->buffer) {
    qs->buffer = qstring_literal(qs->adapted, qs->conn, qs->encoding);
    if (!qs->buffer) return nullptr;
  }
  Py_INCREF(qs->buffer);
  return qs->buffer;
}

PyObject* qstring_get_encoding(PyObject* self, void*) noexcept {
  connAdapterObject* qs = QS(self);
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

PyMemberDef qstring_members[] = {
    TV_MEMBER(connAdapterObject, "adapted", T_OBJECT, adapted, READONLY, nullptr),
    TV_MEMBER(connAdapterObject, "buffer", T_OBJECT, buffer, READONLY, nullptr),
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef qstring_methods[] = {
    {"getquoted", qstring_getquoted, METH_NOARGS, "getquoted() -> wrapped object value as SQL-quoted string"},
    {"prepare", bound_adapter_prepare, METH_VARARGS, "prepare(conn) -> set encoding to conn->encoding and store conn"},
    ADAPTER_CONFORM_DEF,
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef qstring_getsets[] = {
    tv_getset("encoding", qstring_get_encoding, qstring_set_encoding, "current encoding of the adapter"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot qstring_slots[] = {
    CONN_ADAPTER_SLOTS,
    {Py_tp_doc, const_cast<char*>("QuotedString(str) -> new quoted object")},
    {Py_tp_new, reinterpret_cast<void*>(adapter_new)},
    {Py_tp_members, qstring_members},
    {Py_tp_methods, qstring_methods},
    {Py_tp_getset, qstring_getsets},
    {0, nullptr},
};

}  // namespace

const TypeSpec qstring_spec = {"torvane2.extensions.QuotedString", sizeof(connAdapterObject), adapter_flags,
                               qstring_slots};
