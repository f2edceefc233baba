// List: a Python list as an SQL array: ARRAY[...] of the elements' literals, or a quoted brace
// literal '{...}' when the elements are only nulls (or nested lists of nulls). Elements are quoted
// through the registry with the list's connection. Rendering never reads past the list's current
// end: a list changed by an element's adapter while it is rendered is reported as an error.
#include <Python.h>
#include <structmember.h>

#include <cstring>

#include "adapters/adapter_types.h"
#include "adapters/adapters.h"
#include "core/globals.h"
#include "core/pyref.h"

PyTypeObject listType;

namespace {

connAdapterObject* LO(PyObject* self) { return reinterpret_cast<connAdapterObject*>(self); }

PyObject* list_changed() { return tv_raise(PyExc_RuntimeError, "list changed size during adaptation"); }

PyObject* list_quote(connAdapterObject* self) {
  PyObject* list = self->adapted;
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (n == 0) return PyBytes_FromString("'{}'");

  // The quoted elements, kept in a Python list so every exit releases them.
  PyRef quoted = PyRef::steal(PyList_New(n));
  if (!quoted) return nullptr;
  bool braces = true;
  Py_ssize_t total = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // An element's adapter runs Python code that may shrink the list: re-check every time, and
    // hold the element so it outlives its removal from the list.
    if (i >= PyList_GET_SIZE(list)) return list_changed();
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    PyRef q;
    if (item.get() == Py_None) {
      q = PyRef::borrow(null_bytes);
    } else {
      q = PyRef::steal(microprotocol_getquoted(item.get(), reinterpret_cast<PyObject*>(self->conn)));
      if (!q) return nullptr;
      if (!PyBytes_Check(q.get()))
        return tv_raise(PyExc_TypeError, "array element adapter returned %s, bytes expected",
                        Py_TYPE(q.get())->tp_name);
      if (!PyList_Check(item.get())) {
        braces = false;
      } else if (PyBytes_GET_SIZE(q.get()) > 0 && PyBytes_AS_STRING(q.get())[0] == 'A') {
        braces = false;
      } else if (PyBytes_GET_SIZE(q.get()) == 4 && memcmp(PyBytes_AS_STRING(q.get()), "'{}'", 4) == 0) {
        q = PyRef::steal(PyBytes_FromString("ARRAY[]"));
        if (!q) return nullptr;
        braces = false;
      }
    }
    total += PyBytes_GET_SIZE(q.get()) + 1;
    PyList_SET_ITEM(quoted.get(), i, q.release());
  }
  if (PyList_GET_SIZE(list) != n) return list_changed();

  // ARRAY[e1,e2] or '{e1,e2}' (brace elements lose their own quotes).
  PyRef out = PyRef::steal(PyBytes_FromStringAndSize(nullptr, total + 8));
  if (!out) return nullptr;
  char* p = PyBytes_AS_STRING(out.get());
  const char* start = p;
  if (braces) {
    *p++ = '\'';
    *p++ = '{';
  } else {
    memcpy(p, "ARRAY[", 6);
    p += 6;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* q = PyList_GET_ITEM(quoted.get(), i);
    const char* s = PyBytes_AS_STRING(q);
    Py_ssize_t len = PyBytes_GET_SIZE(q);
    if (braces && len >= 2 && s[0] == '\'') {
      s += 1;
      len -= 2;
    }
    if (i > 0) *p++ = ',';
    memcpy(p, s, static_cast<size_t>(len));
    p += len;
  }
  if (braces) {
    *p++ = '}';
    *p++ = '\'';
  } else {
    *p++ = ']';
  }
  PyObject* result = out.release();
  if (_PyBytes_Resize(&result, p - start) < 0) return nullptr;
  return result;
}

PyObject* list_getquoted(PyObject* self, PyObject*) noexcept {
  // A list that contains itself would recurse without end.
  if (Py_EnterRecursiveCall(" while adapting a list")) return nullptr;
  PyObject* result = list_quote(LO(self));
  Py_LeaveRecursiveCall();
  return result;
}

PyObject* list_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* obj;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0)
    return tv_raise(PyExc_TypeError, "%s() takes no keyword arguments", type->tp_name);
  if (!PyArg_ParseTuple(args, "O!", &PyList_Type, &obj)) return nullptr;
  auto* self = reinterpret_cast<connAdapterObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  Py_INCREF(obj);
  self->adapted = obj;
  return reinterpret_cast<PyObject*>(self);
}

PyMemberDef list_members[] = {
    TV_MEMBER(connAdapterObject, "adapted", T_OBJECT, adapted, READONLY, nullptr),
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef list_methods[] = {
    {"getquoted", list_getquoted, METH_NOARGS, "getquoted() -> wrapped object value as SQL date/time"},
    {"prepare", bound_adapter_prepare, METH_VARARGS, "prepare(conn) -> set encoding to conn->encoding"},
    ADAPTER_CONFORM_DEF,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot list_slots[] = {
    CONN_ADAPTER_SLOTS,
    {Py_tp_doc, const_cast<char*>("List(list) -> new list wrapper object")},
    {Py_tp_new, reinterpret_cast<void*>(list_new)},
    {Py_tp_members, list_members},
    {Py_tp_methods, list_methods},
    {0, nullptr},
};

}  // namespace

const TypeSpec list_spec = {"torvane2._torvane.List", sizeof(connAdapterObject), adapter_flags, list_slots};
