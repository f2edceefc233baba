// The adaptation registry and protocol: the `adapters` dict keyed by (type, protocol), the
// ISQLQuote type, the adapter search, the quoting of one value, the module function `adapt`, and
// the pieces shared by the adapter types. The registry lives for the life of the process.
#include <Python.h>
#include <structmember.h>

#include <cstdio>

#include "adapters/adapter_types.h"
#include "adapters/adapters.h"
#include "core/errors.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"

struct isqlquoteObject {
  PyObject_HEAD
  PyObject* wrapped;  // owned
};

PyTypeObject isqlquoteType;
PyObject* adapters_registry;

namespace {

PyObject* isqlquote_proto() { return reinterpret_cast<PyObject*>(&isqlquoteType); }

// Calls fn(arg); the adapter it returns, or: nullptr with *stop false to keep searching (None
// result, or a TypeError that is swallowed), nullptr with *stop true on any other error.
PyObject* try_adapt_call(PyObject* fn, PyObject* arg, bool* stop) {
  *stop = false;
  PyObject* res = PyObject_CallFunctionObjArgs(fn, arg, nullptr);
  if (res) {
    if (res != Py_None) return res;
    Py_DECREF(res);
    return nullptr;
  }
  if (PyErr_ExceptionMatches(PyExc_TypeError))
    PyErr_Clear();
  else
    *stop = true;
  return nullptr;
}

// The registry value for (type, proto), held so that a factory removing its own entry stays
// alive while it runs; empty when missing (*error tells failures).
PyRef registry_lookup(PyObject* type, PyObject* proto, bool* error) {
  *error = false;
  PyRef key = PyRef::steal(PyTuple_Pack(2, type, proto));
  if (!key) {
    *error = true;
    return PyRef();
  }
  PyObject* value = PyDict_GetItemWithError(adapters_registry, key.get());
  if (!value && PyErr_Occurred()) *error = true;
  return PyRef::borrow(value);
}

PyObject* raise_cant_adapt(PyObject* obj) {
  char buf[256];
  snprintf(buf, sizeof buf, "can't adapt type '%s'", Py_TYPE(obj)->tp_name);
  raise_with_cursor(ProgrammingError, nullptr, nullptr, buf);
  return nullptr;
}

// ISQLQuote: the abstract protocol type. Its methods do nothing and return None.

PyObject* isqlquote_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* wrapped;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) return tv_raise(PyExc_TypeError, "ISQLQuote() takes no keyword arguments");
  if (!PyArg_ParseTuple(args, "O", &wrapped)) return nullptr;
  auto* self = reinterpret_cast<isqlquoteObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  Py_INCREF(wrapped);
  self->wrapped = wrapped;
  return reinterpret_cast<PyObject*>(self);
}

constexpr Py_ssize_t isqlquote_owned[] = {TV_OWNED(isqlquoteObject, wrapped)};
static_assert(tv_distinct_fields(isqlquote_owned), "a field listed twice");

int isqlquote_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  return tv_traverse_fields(self, isqlquote_owned, visit, arg);
}

int isqlquote_clear(PyObject* self) noexcept {
  tv_clear_fields(self, isqlquote_owned);
  return 0;
}

void isqlquote_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  isqlquote_clear(self);
  Py_TYPE(self)->tp_free(self);
}

PyObject* isqlquote_none(PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }

constexpr Py_ssize_t scalar_adapter_owned[] = {TV_OWNED(scalarAdapterObject, adapted)};
static_assert(tv_distinct_fields(scalar_adapter_owned), "a field listed twice");
constexpr Py_ssize_t conn_adapter_owned[] = {TV_OWNED(connAdapterObject, adapted), TV_OWNED(connAdapterObject, buffer),
                                             TV_OWNED(connAdapterObject, conn)};
static_assert(tv_distinct_fields(conn_adapter_owned), "a field listed twice");

}  // namespace

int scalar_adapter_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  return tv_traverse_fields(self, scalar_adapter_owned, visit, arg);
}

int scalar_adapter_clear(PyObject* self) noexcept {
  tv_clear_fields(self, scalar_adapter_owned);
  return 0;
}

void scalar_adapter_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  scalar_adapter_clear(self);
  Py_TYPE(self)->tp_free(self);
}

PyObject* bound_adapter_prepare(PyObject* self, PyObject* args) noexcept {
  PyObject* conn;
  if (!PyArg_ParseTuple(args, "O!", &connectionType, &conn)) return nullptr;
  Py_INCREF(conn);
  Py_XSETREF(reinterpret_cast<connAdapterObject*>(self)->conn, reinterpret_cast<connectionObject*>(conn));
  Py_RETURN_NONE;
}

int bound_adapter_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  return tv_traverse_fields(self, conn_adapter_owned, visit, arg);
}

int bound_adapter_clear(PyObject* self) noexcept {
  tv_clear_fields(self, conn_adapter_owned);
  return 0;
}

void bound_adapter_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  bound_adapter_clear(self);
  PyMem_Free(reinterpret_cast<connAdapterObject*>(self)->encoding);
  Py_TYPE(self)->tp_free(self);
}

PyObject* microprotocols_adapt(PyObject* obj, PyObject* proto, PyObject*) noexcept {
  bool error, stop;
  // The exact type.
  PyRef factory = registry_lookup(reinterpret_cast<PyObject*>(Py_TYPE(obj)), proto, &error);
  if (error) return nullptr;
  if (factory) return PyObject_CallFunctionObjArgs(factory.get(), obj, nullptr);

  // The protocol adapts the object.
  PyRef adapt = PyRef::steal(PyObject_GetAttrString(proto, "__adapt__"));
  if (!adapt) {
    PyErr_Clear();
  } else {
    PyObject* res = try_adapt_call(adapt.get(), obj, &stop);
    if (res || stop) return res;
  }

  // The object conforms to the protocol.
  PyRef conform = PyRef::steal(PyObject_GetAttrString(obj, "__conform__"));
  if (!conform) {
    PyErr_Clear();
  } else {
    PyObject* res = try_adapt_call(conform.get(), proto, &stop);
    if (res || stop) return res;
  }

  // A superclass registered for the protocol; a None value ends the search.
  PyRef mro = PyRef::borrow(Py_TYPE(obj)->tp_mro);
  if (mro && PyTuple_Check(mro.get())) {
    for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(mro.get()); ++i) {
      factory = registry_lookup(PyTuple_GET_ITEM(mro.get(), i), proto, &error);
      if (error) return nullptr;
      if (!factory) continue;
      if (factory.get() == Py_None) break;
      return PyObject_CallFunctionObjArgs(factory.get(), obj, nullptr);
    }
  }
  return raise_cant_adapt(obj);
}

namespace {

// The interned name in `slot`, made on first use (it lives for the life of the process).
PyObject* interned(PyObject*& slot, const char* name) {
  if (!slot) slot = PyUnicode_InternFromString(name);
  return slot;
}

// The attribute, or an empty reference when the object has none or looking it up fails (the
// failure is cleared: an adapter without it is used as it is).
PyRef optional_attr(PyObject* obj, PyObject* name) {
  PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  if (PyObject_GetOptionalAttr(obj, name, &value) < 0) PyErr_Clear();
#else
  if (_PyObject_LookupAttr(obj, name, &value) < 0) PyErr_Clear();
#endif
  return PyRef::steal(value);
}

// The literal of an exact int, float or str while the built-in adapter is the one registered for
// its type, made as that adapter makes it (a str prepared with `conn`, a connection or null) but
// without an adapter object. *done tells whether it was made (nullptr with *done is a failure).
PyObject* builtin_literal(PyObject* obj, PyObject* conn, bool* done) {
  *done = false;
  PyTypeObject* type = Py_TYPE(obj);
  PyTypeObject* adapter = type == &PyLong_Type    ? &pintType
                          : type == &PyFloat_Type ? &pfloatType
                          : type == &PyUnicode_Type && (!conn || PyObject_TypeCheck(conn, &connectionType))
                              ? &qstringType
                              : nullptr;
  if (!adapter) return nullptr;
  bool error;
  PyRef factory = registry_lookup(reinterpret_cast<PyObject*>(type), isqlquote_proto(), &error);
  if (error) {
    *done = true;
    return nullptr;
  }
  if (factory.get() != reinterpret_cast<PyObject*>(adapter)) return nullptr;
  *done = true;
  if (adapter == &pintType) return pint_quoted(obj);
  if (adapter == &pfloatType) return pfloat_quoted(obj);
  return qstring_literal(obj, reinterpret_cast<connectionObject*>(conn), nullptr);
}

PyObject* prepare_name;
PyObject* getquoted_name;

}  // namespace

PyObject* microprotocol_getquoted(PyObject* obj, PyObject* conn) noexcept {
  bool done;
  PyObject* literal = builtin_literal(obj, conn, &done);
  if (done) return literal;
  if (!interned(prepare_name, "prepare") || !interned(getquoted_name, "getquoted")) return nullptr;
  PyRef adapted = PyRef::steal(microprotocols_adapt(obj, isqlquote_proto(), nullptr));
  if (!adapted) return nullptr;
  if (conn) {
    PyRef prepare = optional_attr(adapted.get(), prepare_name);
    if (prepare) {
      PyRef res = PyRef::steal(PyObject_CallOneArg(prepare.get(), conn));
      if (!res) return nullptr;
    }
  }
  PyRef quoted = PyRef::steal(PyObject_CallMethodNoArgs(adapted.get(), getquoted_name));
  if (!quoted) return nullptr;
  if (Py_TYPE(quoted.get()) == &PyUnicode_Type) {
    connectionObject* c = conn && PyObject_TypeCheck(conn, &connectionType) ? reinterpret_cast<connectionObject*>(conn)
                                                                            : nullptr;
    return conn_text_to_bytes(c, quoted.get());
  }
  return quoted.release();
}

PyObject* torva_microprotocols_adapt(PyObject*, PyObject* args) noexcept {
  PyObject *obj, *proto = isqlquote_proto(), *alt = nullptr;
  if (!PyArg_ParseTuple(args, "O|OO", &obj, &proto, &alt)) return nullptr;
  return microprotocols_adapt(obj, proto, alt);
}

int microprotocols_register(PyObject* type, PyObject* adapter) noexcept {
  PyRef key = PyRef::steal(PyTuple_Pack(2, type, isqlquote_proto()));
  if (!key) return -1;
  return PyDict_SetItem(adapters_registry, key.get(), adapter);
}

int adapters_init(PyObject* module) noexcept {
  // One registry per process: should the module's initialization run again (a nested import of
  // the module while it initializes), the module attribute and this variable stay the same dict.
  if (!adapters_registry) adapters_registry = PyDict_New();
  if (!adapters_registry) return -1;
  Py_INCREF(adapters_registry);
  if (PyModule_AddObject(module, "adapters", adapters_registry) < 0) {
    Py_DECREF(adapters_registry);
    return -1;
  }
  struct Row {
    PyTypeObject* type;
    PyTypeObject* adapter;
  };
  const Row rows[] = {
      {&PyFloat_Type, &pfloatType},      {&PyLong_Type, &pintType},    {&PyBool_Type, &pbooleanType},
      {&PyUnicode_Type, &qstringType},   {&PyBytes_Type, &binaryType}, {&PyByteArray_Type, &binaryType},
      {&PyMemoryView_Type, &binaryType}, {&PyList_Type, &listType},
  };
  for (const Row& r : rows)
    if (microprotocols_register(reinterpret_cast<PyObject*>(r.type), reinterpret_cast<PyObject*>(r.adapter)) < 0)
      return -1;
  return adapters_datetime_init(module);
}

PyObject* adapter_conform(PyObject* self, PyObject* args) noexcept {
  PyObject* proto;
  if (!PyArg_ParseTuple(args, "O", &proto)) return nullptr;
  if (proto == isqlquote_proto()) {
    Py_INCREF(self);
    return self;
  }
  Py_RETURN_NONE;
}

PyObject* adapter_str(PyObject* self) noexcept {
  PyRef quoted = PyRef::steal(PyObject_CallMethod(self, "getquoted", nullptr));
  if (!quoted) return nullptr;
  if (PyUnicode_Check(quoted.get())) return quoted.release();
  PyRef bytes = PyRef::steal(PyBytes_FromObject(quoted.get()));
  if (!bytes) return nullptr;
  return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()), "replace");
}

PyObject* adapter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* obj;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0)
    return tv_raise(PyExc_TypeError, "%s() takes no keyword arguments", type->tp_name);
  if (!PyArg_ParseTuple(args, "O", &obj)) return nullptr;
  auto* self = reinterpret_cast<scalarAdapterObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  Py_INCREF(obj);
  self->adapted = obj;
  return reinterpret_cast<PyObject*>(self);
}

PyObject* adapter_space_negative(PyObject* bytes) noexcept {
  PyRef owned = PyRef::steal(bytes);
  if (!owned) return nullptr;
  if (PyBytes_GET_SIZE(bytes) == 0 || PyBytes_AS_STRING(bytes)[0] != '-') return owned.release();
  PyRef space = PyRef::steal(PyBytes_FromStringAndSize(" ", 1));
  if (!space) return nullptr;
  PyObject* joined = space.release();
  PyBytes_Concat(&joined, owned.get());
  return joined;
}

namespace {

PyMemberDef isqlquote_members[] = {
    TV_MEMBER(isqlquoteObject, "_wrapped", T_OBJECT, wrapped, READONLY, nullptr),
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef isqlquote_methods[] = {
    {"getquoted", isqlquote_none, METH_NOARGS, "getquoted() -- return SQL-quoted representation of this object"},
    {"getbinary", isqlquote_none, METH_NOARGS, "getbinary() -- return SQL-quoted binary representation of this object"},
    {"getbuffer", isqlquote_none, METH_NOARGS, "getbuffer() -- return this object"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMemberDef scalar_adapter_members[] = {
    TV_MEMBER(scalarAdapterObject, "adapted", T_OBJECT, adapted, READONLY, nullptr),
    {nullptr, 0, 0, 0, nullptr},
};

namespace {

PyType_Slot isqlquote_slots[] = {
    {Py_tp_doc, const_cast<char*>("Abstract ISQLQuote protocol\n\n"
                                  "An object conform to this protocol should expose a ``getquoted()`` method\n"
                                  "returning the SQL representation of the object.\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(isqlquote_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(isqlquote_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(isqlquote_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(isqlquote_clear)},
    {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
    {Py_tp_members, isqlquote_members},
    {Py_tp_methods, isqlquote_methods},
    {0, nullptr},
};

const TypeSpec isqlquote_spec = {"torvane2.extensions.ISQLQuote", sizeof(isqlquoteObject), adapter_flags,
                                 isqlquote_slots};

}  // namespace

int adapters_setup_types(PyObject* module) noexcept {
  struct Row {
    const char* name;
    PyTypeObject* type;
    const TypeSpec& spec;
  };
  const Row rows[] = {
      {"ISQLQuote", &isqlquoteType, isqlquote_spec}, {"AsIs", &asisType, asis_spec},
      {"Binary", &binaryType, binary_spec},          {"Boolean", &pbooleanType, pboolean_spec},
      {"Decimal", &pdecimalType, pdecimal_spec},     {"Int", &pintType, pint_spec},
      {"Float", &pfloatType, pfloat_spec},           {"List", &listType, list_spec},
      {"QuotedString", &qstringType, qstring_spec},
  };
  for (const Row& r : rows)
    if (tv_type_add(module, r.name, r.type, r.spec) < 0) return -1;
  return 0;
}
