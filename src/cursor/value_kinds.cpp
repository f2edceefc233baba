/*
 * Sorts Python types into the kinds the fast paths format themselves, by exact type and by the
 * adapter factory registered for that type. builtin_adapters_load must run first. It fills a
 * BuiltinAdapters with the module's four date and time factories and with types taken from uuid,
 * numpy and torvane2.extras; each of these stays empty while its module is not yet imported.
 * builtin_value_kind then looks up the type's factory with registered_adapter and returns a
 * specific kind only while that factory is the built-in one.
 */
#include "cursor/value_kinds.h"

#include <datetime.h>

#include <cstring>

#include "adapters/adapter_types.h"
#include "adapters/adapters.h"
#include "core/globals.h"

namespace {

// The attribute of an imported module, or empty when the module is not imported.
PyRef module_attr(const char* module, const char* name) {
  PyRef module_name = PyRef::steal(PyUnicode_FromString(module));
  // PyImport_GetModule only finds a module already in sys.modules, so nothing is imported here. A
  // missing module or attribute leaves an empty result, and the error is cleared.
  PyRef found = PyRef::steal(module_name ? PyImport_GetModule(module_name.get()) : nullptr);
  PyRef attr = PyRef::steal(found ? PyObject_GetAttrString(found.get(), name) : nullptr);
  PyErr_Clear();
  return attr;
}

}  // namespace

int builtin_adapters_load(BuiltinAdapters& b) noexcept {
  PyRef module = PyRef::steal(PyImport_ImportModule("torvane2._torvane"));
  // Only a failed import fails the load. A factory missing from the dict stays null, with no error
  // set.
  if (!module) return -1;
  PyObject* dict = PyModule_GetDict(module.get());
  b.date_adapter = PyDict_GetItemString(dict, "DateFromPy");
  b.time_adapter = PyDict_GetItemString(dict, "TimeFromPy");
  b.datetime_adapter = PyDict_GetItemString(dict, "TimestampFromPy");
  b.delta_adapter = PyDict_GetItemString(dict, "IntervalFromPy");
  b.uuid_type = module_attr("uuid", "UUID");
  b.uuid_adapter = module_attr("torvane2.extras", "UUID_adapter");
  b.json_type = module_attr("torvane2.extras", "Json");
  b.sql_in_adapter = module_attr("torvane2.extras", "SQL_IN");
  b.numpy_generic = module_attr("numpy", "generic");
  return 0;
}

PyObject* registered_adapter(PyTypeObject* type) noexcept {
  PyRef key = PyRef::steal(
      PyTuple_Pack(2, reinterpret_cast<PyObject*>(type), reinterpret_cast<PyObject*>(&isqlquoteType)));
  // The registry is keyed by the pair (type, isqlquoteType). A failed pack or lookup also yields
  // null, with the error cleared.
  PyObject* factory = key ? PyDict_GetItemWithError(adapters_registry, key.get()) : nullptr;
  PyErr_Clear();
  return factory;
}

ValueKind builtin_value_kind(const BuiltinAdapters& b, PyTypeObject* type) noexcept {
  const auto* api = static_cast<const PyDateTime_CAPI*>(datetime_capi);
  PyObject* adapter = registered_adapter(type);
  // A null expected value never matches, so an absent factory cannot equal a missing adapter.
  const auto is = [&](const void* expected) { return expected && adapter == expected; };
  // A numpy scalar counts only when nothing is registered for its exact type, and subclasses of
  // numpy.generic count too.
  if (!adapter && b.numpy_generic && PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(b.numpy_generic.get())))
    return ValueKind::numpy;
  if (type == &PyBool_Type && is(&pbooleanType)) return ValueKind::boolean;
  if (type == &PyLong_Type && is(&pintType)) return ValueKind::integer;
  if (type == &PyFloat_Type && is(&pfloatType)) return ValueKind::floating;
  if (type == &PyUnicode_Type && is(&qstringType)) return ValueKind::text;
  if ((type == &PyBytes_Type || type == &PyByteArray_Type || type == &PyMemoryView_Type) && is(&binaryType))
    return ValueKind::bytes;
  if (type == api->DateType && is(b.date_adapter)) return ValueKind::date;
  if (type == api->TimeType && is(b.time_adapter)) return ValueKind::time;
  if (type == api->DateTimeType && is(b.datetime_adapter)) return ValueKind::datetime;
  if (type == api->DeltaType && is(b.delta_adapter)) return ValueKind::delta;
  // decimal.Decimal is registered with the module's Decimal adapter when torvane2 is imported.
  if (strcmp(type->tp_name, "decimal.Decimal") == 0 && is(&pdecimalType)) return ValueKind::decimal;
  if (type == &PyList_Type && is(&listType)) return ValueKind::array;
  // Unlike the other exact types, a UUID with no adapter registered at all still gets its kind.
  if (b.uuid_type && type == reinterpret_cast<PyTypeObject*>(b.uuid_type.get()) &&
      (!adapter || is(b.uuid_adapter.get())))
    return ValueKind::uuid;
  // This is checked before json_dict, so any Json subclass is json whatever adapter is registered
  // for it.
  if (b.json_type && PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(b.json_type.get()))) return ValueKind::json;
  if (b.json_type && is(b.json_type.get())) return ValueKind::json_dict;
  // Tuple subclasses such as named tuples land here only with no adapter or with SQL_IN
  // registered. Because this check is last, every other kind takes precedence.
  if (PyType_IsSubtype(type, &PyTuple_Type) && (!adapter || is(b.sql_in_adapter.get()))) return ValueKind::record;
  return ValueKind::other;
}
