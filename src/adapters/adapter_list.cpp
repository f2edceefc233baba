// List: a Python list as an SQL array: ARRAY[...] of the elements' literals, or a quoted brace
// literal '{...}' when the elements are only nulls (or nested lists of nulls). Elements are quoted
// through the registry with the list's connection. Rendering never reads past the list's current
// end: a list changed by an element's adapter while it is rendered is reported as an error.
#include <Python.h>
#include <structmember.h>

#include <cstring>

#include "adapters/adapter_types.h"
#include "adapters/adapters.h"
#include "module/module.h"
#include "module/pytype.h"

PyTypeObject listType = tv_type("torvane2._torvane.List", sizeof(listObject));

namespace {

listObject* LO(PyObject* self) { return reinterpret_cast<listObject*>(self); }

PyObject* list_changed() {
  return tv_raise(PyExc_RuntimeError, "list changed size during adaptation");
}

PyObject* list_quote(listObject* self) {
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

PyObject* list_prepare(PyObject* self, PyObject* args) noexcept {
  PyObject* conn;
  if (!PyArg_ParseTuple(args, "O!", &connectionType, &conn)) return nullptr;
  Py_INCREF(conn);
  Py_XSETREF(LO(self)->conn, reinterpret_cast<connectionObject*>(conn));
  Py_RETURN_NONE;
}

PyObject* list_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* obj;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0)
    return tv_raise(PyExc_TypeError, "%s() takes no keyword arguments", type->tp_name);
  if (!PyArg_ParseTuple(args, "O!", &PyList_Type, &obj)) return nullptr;
  auto* self = reinterpret_cast<listObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  Py_INCREF(obj);
  self->adapted = obj;
  return reinterpret_cast<PyObject*>(self);
}

int list_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(LO(self)->adapted);
  Py_VISIT(reinterpret_cast<PyObject*>(LO(self)->conn));
  return 0;
}

int list_clear(PyObject* self) noexcept {
  Py_CLEAR(LO(self)->adapted);
  Py_CLEAR(LO(self)->conn);
  return 0;
}

void list_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  list_clear(self);
  Py_TYPE(self)->tp_free(self);
}

PyMemberDef list_members[] = {
    {const_cast<char*>("adapted"), T_OBJECT, offsetof(listObject, adapted), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef list_methods[] = {
    {"getquoted", list_getquoted, METH_NOARGS, "getquoted() -> wrapped object value as SQL date/time"},
    {"prepare", list_prepare, METH_VARARGS, "prepare(conn) -> set encoding to conn->encoding"},
    ADAPTER_CONFORM_DEF,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

static struct ListTypeInit {
  ListTypeInit() {
    PyTypeObject& t = listType;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "List(list) -> new list wrapper object";
    t.tp_new = list_new;
    t.tp_dealloc = list_dealloc;
    t.tp_traverse = list_traverse;
    t.tp_clear = list_clear;
    t.tp_free = PyObject_GC_Del;
    t.tp_str = adapter_str;
    t.tp_members = list_members;
    t.tp_methods = list_methods;
  }
} list_type_init;
