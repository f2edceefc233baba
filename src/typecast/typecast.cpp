// The typecaster type, its application to one value (typecast_cast, the fetch hot path), the
// registry lookup for a column's type and the module functions that make and register
// typecasters. A typecaster holds either a native conversion or a Python callable; it never
// changes after creation, so a caster chosen once per column serves every row.
#include "typecast/typecast.h"

#include <structmember.h>

#include <cstdint>

#include "core/globals.h"
#include "core/pyref.h"
#include "core/pytype.h"
#include "core/records.h"
#include "core/text.h"
#include "typecast/casts.h"

PyTypeObject typecastType;
PyObject* string_types;
PyObject* binary_types;
PyObject* typecast_default;
PyObject* typecast_binary_default;

namespace {

// The typecaster applied by a conversion that has no cursor, per thread (see typecast_current).
thread_local PyObject* current_without_cursor;

// Reads a cursor given from Python (installed by the cursor layer).
CursorContext cursor_context;

// The context of a conversion called from Python with `cursor` (None: without one); false when it is
// not a cursor.
bool python_context(PyObject* cursor, CastContext* ctx) {
  if (cursor != Py_None) return cursor_context && cursor_context(cursor, ctx);
  *ctx = CastContext{nullptr, nullptr, nullptr, &current_without_cursor, nullptr};
  return true;
}

inline typecastObject* as_caster(PyObject* o) { return reinterpret_cast<typecastObject*>(o); }

// Runs the Python conversion: text decoded with the connection's encoding (None for NULL), then
// castobj(text, cursor).
PyObject* call_castobj(typecastObject* caster, const char* s, Py_ssize_t len, const CastContext* ctx) {
  PyRef text;
  if (s) {
    text = PyRef::steal(conn_bytes_to_text(ctx->connection, s, len));
    if (!text) return nullptr;
  } else {
    text = PyRef::borrow(Py_None);
  }
  return PyObject_CallFunctionObjArgs(caster->castobj, text.get(), ctx->cursor ? ctx->cursor : Py_None, nullptr);
}

// An OID as the 32-bit signed integer it is compared as; 0 or -1 with the conversion's error.
int oid_as_int32(PyObject* oid, int32_t* out) {
  unsigned long long v = PyLong_AsUnsignedLongLongMask(oid);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
  *out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return 0;
}

// 1 when `oid` is one of the caster's OIDs, 0 when not, -1 on error.
int caster_serves(typecastObject* caster, int32_t oid) {
  Py_ssize_t n = PyTuple_GET_SIZE(caster->values);
  for (Py_ssize_t i = 0; i < n; ++i) {
    int32_t mine;
    if (oid_as_int32(PyTuple_GET_ITEM(caster->values, i), &mine) < 0) return -1;
    if (mine == oid) return 1;
  }
  return 0;
}

// The `==` test: a shared OID with another typecaster, or int(other) among the OIDs.
int caster_equals(typecastObject* self, PyObject* other) {
  if (Py_TYPE(other) == &typecastType) {
    PyObject* theirs = as_caster(other)->values;
    Py_ssize_t n = PyTuple_GET_SIZE(theirs);
    for (Py_ssize_t i = 0; i < n; ++i) {
      int32_t oid;
      if (oid_as_int32(PyTuple_GET_ITEM(theirs, i), &oid) < 0) return -1;
      int found = caster_serves(self, oid);
      if (found != 0) return found;
    }
    return 0;
  }
  PyRef number = PyRef::steal(PyNumber_Long(other));
  if (!number) return -1;
  int32_t oid;
  if (oid_as_int32(number.get(), &oid) < 0) return -1;
  return caster_serves(self, oid);
}

PyObject* typecast_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  int equal = caster_equals(as_caster(self), other);
  if (equal < 0) return nullptr;
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyObject* typecast_repr(PyObject* self) noexcept {
  PyRef name = PyRef::steal(as_bytes_or_raise(as_caster(self)->name ? as_caster(self)->name : Py_None));
  if (!name) return nullptr;
  return PyUnicode_FromFormat("<%s '%s' at %p>", Py_TYPE(self)->tp_name, PyBytes_AS_STRING(name.get()), self);
}

// A read-only view of a str (as UTF-8) or of any bytes-like object.
class ValueText {
 public:
  ValueText() = default;
  ValueText(const ValueText&) = delete;
  ValueText& operator=(const ValueText&) = delete;
  ~ValueText() {
    if (view_.obj) PyBuffer_Release(&view_);
  }
  int open(PyObject* value) {
    if (PyUnicode_Check(value)) {
      data_ = PyUnicode_AsUTF8AndSize(value, &len_);
      return data_ ? 0 : -1;
    }
    if (!PyObject_CheckBuffer(value)) {
      PyErr_Format(PyExc_TypeError, "argument 1 must be str, a bytes-like object or None, not %s",
                   Py_TYPE(value)->tp_name);
      return -1;
    }
    if (PyObject_GetBuffer(value, &view_, PyBUF_SIMPLE) < 0) return -1;
    data_ = static_cast<const char*>(view_.buf);
    len_ = view_.len;
    return 0;
  }
  const char* data() const { return data_; }
  Py_ssize_t len() const { return len_; }

 private:
  Py_buffer view_{};
  const char* data_ = nullptr;
  Py_ssize_t len_ = 0;
};

// caster(value, cursor): None gives None; str or bytes-like values are converted. The cursor
// may be left out or None: the text is then decoded as UTF-8 and a Python conversion gets None.
PyObject* typecast_call(PyObject* self, PyObject* args, PyObject*) noexcept {
  PyObject* value;
  PyObject* cursor = Py_None;
  if (!PyArg_ParseTuple(args, "O|O", &value, &cursor)) return nullptr;
  if (value == Py_None) Py_RETURN_NONE;
  CastContext ctx;
  if (!python_context(cursor, &ctx))
    return tv_raise(PyExc_TypeError, "argument 2 must be a cursor or None, not %s", Py_TYPE(cursor)->tp_name);
  ValueText text;
  if (text.open(value) < 0) return nullptr;
  return typecast_cast(self, text.data(), text.len(), &ctx);
}

// The object fields a typecaster owns: its traverse and clear are made from this one list.
constexpr Py_ssize_t typecast_owned[] = {
    TV_OWNED(typecastObject, values),
    TV_OWNED(typecastObject, name),
    TV_OWNED(typecastObject, castobj),
    TV_OWNED(typecastObject, baseobj),
};
static_assert(tv_distinct_fields(typecast_owned), "a field listed twice");

int typecast_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  return tv_traverse_fields(self, typecast_owned, visit, arg);
}

int typecast_clear(PyObject* self) noexcept {
  tv_clear_fields(self, typecast_owned);
  return 0;
}

void typecast_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  typecast_clear(self);
  PyObject_GC_Del(self);
}

// A registry lookup: borrowed typecaster, or null (with an exception only on failure). A registry
// that is missing or not a dictionary is passed over.
PyObject* registry_lookup(PyObject* registry, PyObject* oid) {
  // An empty registry (a connection's or cursor's own, as a rule) is not searched.
  if (!registry || !PyDict_Check(registry) || PyDict_GET_SIZE(registry) == 0) return nullptr;
  return PyDict_GetItemWithError(registry, oid);
}

// The registry register_type writes into for its second argument; borrowed, null on error.
PyObject* target_registry(PyObject* target) {
  if (target == Py_None) return string_types;
  CastContext cursor;
  if (python_context(target, &cursor)) {
    PyObject** registry = cursor.string_types;
    if (!*registry || *registry == Py_None) {
      PyObject* dict = PyDict_New();
      if (!dict) return nullptr;
      Py_XSETREF(*registry, dict);
    }
    return *registry;
  }
  if (PyObject_TypeCheck(target, &connectionType)) {
    auto* conn = reinterpret_cast<connectionObject*>(target);
    if (!conn->string_types) return tv_raise(InterfaceError, "connection not valid");
    return conn->string_types;
  }
  return tv_raise(PyExc_TypeError, "argument 2 must be a connection, cursor or None");
}

}  // namespace

PyObject* typecast_new(PyObject* name, PyObject* values, cast_function c_cast, PyObject* castobj,
                       PyObject* baseobj) noexcept {
  typecastObject* c = PyObject_GC_New(typecastObject, &typecastType);
  if (!c) return nullptr;
  Py_XINCREF(name);
  c->name = name;
  Py_INCREF(values);
  c->values = values;
  c->c_cast = c_cast;
  Py_XINCREF(castobj);
  c->castobj = castobj;
  Py_XINCREF(baseobj);
  c->baseobj = baseobj;
  PyObject_GC_Track(c);
  return reinterpret_cast<PyObject*>(c);
}

PyObject* typecast_cast(PyObject* caster, const char* s, Py_ssize_t len, const CastContext* ctx) noexcept {
  if (Py_TYPE(caster) != &typecastType)
    return tv_raise(PyExc_TypeError, "typecaster expected, got %s", Py_TYPE(caster)->tp_name);
  typecastObject* c = as_caster(caster);
  PyRef hold = PyRef::borrow(caster);
  PyObject** current = ctx->typecaster;
  PyObject* outer = *current;
  *current = caster;
  PyObject* result;
  if (c->c_cast)
    result = c->c_cast(s, len, ctx);
  else if (c->castobj)
    result = call_castobj(c, s, len, ctx);
  else
    result = tv_raise(Error, "internal error: no casting function found");
  *current = outer;
  return result;
}

bool typecast_never_cyclic(PyObject* v) noexcept {
  if (!PyObject_IS_GC(v)) return true;
  PyTypeObject* type = Py_TYPE(v);
  // An untracked tuple stays so; other untracked containers (a list, a dict) may take a container
  // and be tracked again.
  if (type == &PyTuple_Type) return !PyObject_GC_IsTracked(v);
  if (type != &PyMemoryView_Type) return false;
  PyObject* base = PyMemoryView_GET_BUFFER(v)->obj;
  return base && Py_TYPE(base) == &chunkType;
}

ReadyCast typecast_ready(PyObject* caster) noexcept {
  ReadyCast ready{caster, nullptr, false, false};
  PyObject* scalar = caster;
  while (Py_TYPE(scalar) == &typecastType && (as_caster(scalar)->c_cast == typecast_GENERIC_ARRAY_cast ||
                                              as_caster(scalar)->c_cast == typecast_binary_array)) {
    scalar = as_caster(scalar)->baseobj;
    if (!scalar) return ready;  // its conversion raises
  }
  // The conversion of a program's binary typecaster is Python's (and is called for NULL too).
  if (Py_TYPE(scalar) != &typecastType || !as_caster(scalar)->c_cast ||
      as_caster(scalar)->c_cast == typecast_binary_python)
    return ready;
  ready.direct = as_caster(caster)->c_cast;
  ready.integer = ready.direct == typecast_INTEGER_cast;
  // Built-in scalars are numbers, strings, dates or bytea views; array lists stay tracked.
  ready.acyclic = scalar == caster;
  return ready;
}

PyObject* typecast_lookup(PyObject* cursor_types, PyObject* connection_types, PyObject* oid) noexcept {
  PyObject* cast = registry_lookup(cursor_types, oid);
  if (!cast && !PyErr_Occurred()) cast = registry_lookup(connection_types, oid);
  if (!cast && !PyErr_Occurred()) cast = registry_lookup(string_types, oid);
  if (!cast && !PyErr_Occurred()) cast = typecast_default;
  return cast;
}

PyObject* typecast_binary_lookup(PyObject* cursor_types, PyObject* cursor_binary, PyObject* connection_types,
                                 PyObject* connection_binary, PyObject* oid, unsigned type) noexcept {
  PyObject* const levels[][2] = {
      {cursor_binary, cursor_types}, {connection_binary, connection_types}, {binary_types, string_types}};
  for (PyObject* const* level : levels) {
    if (PyObject* reader = registry_lookup(level[0], oid)) return typecast_binary_reader(reader, type);
    if (PyErr_Occurred()) return nullptr;
    if (PyObject* text = registry_lookup(level[1], oid)) return Py_XNewRef(typecast_binary_caster(text, type));
    if (PyErr_Occurred()) return nullptr;
  }
  return Py_XNewRef(typecast_binary_caster(typecast_default, type));
}

PyObject* typecast_current(const CastContext* ctx) noexcept { return *ctx->typecaster; }

void typecast_set_cursor_context(CursorContext context) noexcept { cursor_context = context; }

PyObject* torva_new_type(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"values", "name", "castobj", "baseobj", nullptr};
  PyObject* values;
  PyObject* name = nullptr;
  PyObject* castobj = nullptr;
  PyObject* baseobj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|O!OO", const_cast<char**>(kwlist), &PyTuple_Type, &values,
                                   &PyUnicode_Type, &name, &castobj, &baseobj))
    return nullptr;
  if (castobj == Py_None) castobj = nullptr;
  return typecast_new(name ? name : Py_None, values, nullptr, castobj, baseobj);
}

PyObject* torva_new_array_type(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"values", "name", "baseobj", nullptr};
  PyObject* values;
  PyObject* name;
  PyObject* baseobj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O!O!", const_cast<char**>(kwlist), &PyTuple_Type, &values,
                                   &PyUnicode_Type, &name, &typecastType, &baseobj))
    return nullptr;
  return typecast_new(name, values, typecast_GENERIC_ARRAY_cast, nullptr, baseobj);
}

PyObject* torva_register_type(PyObject*, PyObject* args) noexcept {
  PyObject* obj;
  PyObject* target = Py_None;
  if (!PyArg_ParseTuple(args, "O!|O", &typecastType, &obj, &target)) return nullptr;
  PyObject* registry = target_registry(target);
  if (!registry) return nullptr;
  PyObject* values = as_caster(obj)->values;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values); ++i)
    if (PyObject_SetItem(registry, PyTuple_GET_ITEM(values, i), obj) < 0) return nullptr;
  Py_RETURN_NONE;
}

const char torva_new_type_doc[] =
    "new_type(oids, name, castobj) -> new type object\n\n"
    "Create a new binding object. The object can be used with the\n"
    "`register_type()` function to bind Quillora objects to python objects.\n\n"
    ":Parameters:\n"
    "  * `oids`: Tuple of ``oid`` of the Quillora types to convert.\n"
    "  * `name`: Name for the new type\n"
    "  * `adapter`: Callable to perform type conversion.\n"
    "    It must have the signature ``fun(value, cur)`` where ``value`` is\n"
    "    the string representation returned by Quillora (`!None` if ``NULL``)\n"
    "    and ``cur`` is the cursor from which data are read.";

const char torva_new_array_type_doc[] =
    "new_array_type(oids, name, baseobj) -> new type object\n\n"
    "Create a new binding object to parse an array.\n\n"
    "The object can be used with `register_type()`.\n\n"
    ":Parameters:\n"
    "  * `oids`: Tuple of ``oid`` of the Quillora types to convert.\n"
    "  * `name`: Name for the new type\n"
    "  * `baseobj`: Adapter to perform type conversion of a single array item.";

const char torva_register_type_doc[] =
    "register_type(obj, conn_or_curs) -> None -- register obj with torvane type system\n\n"
    ":Parameters:\n"
    "  * `obj`: A type adapter created by `new_type()`\n"
    "  * `conn_or_curs`: A connection, cursor or None";

namespace {

PyMemberDef typecast_members[] = {
    TV_MEMBER(typecastObject, "name", T_OBJECT, name, READONLY, nullptr),
    TV_MEMBER(typecastObject, "values", T_OBJECT, values, READONLY, nullptr),
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot typecast_slots[] = {
    {Py_tp_doc, const_cast<char*>("torvane type-casting object")},
    {Py_tp_dealloc, reinterpret_cast<void*>(typecast_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(typecast_repr)},
    {Py_tp_call, reinterpret_cast<void*>(typecast_call)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_richcompare, reinterpret_cast<void*>(typecast_richcompare)},
    {Py_tp_traverse, reinterpret_cast<void*>(typecast_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(typecast_clear)},
    {Py_tp_members, typecast_members},
    {0, nullptr},
};

const TypeSpec typecast_spec = {"torvane2._torvane.type", sizeof(typecastObject),
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, typecast_slots};

}  // namespace

int typecast_types_ready() noexcept {
  if (tv_type_ready(&typecastType, typecast_spec) < 0) return -1;
  return chunk_type_ready();
}
