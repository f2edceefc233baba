// Records and type specs of the built-in adapters, and the pieces every adapter type shares
// (__conform__, str(), the constructor, prepare(), garbage collection). Each adapter keeps a strong
// reference to the value it wraps in `adapted` from construction to deallocation.
#pragma once

#include <Python.h>

#include "core/pytype.h"
#include "core/records.h"

// AsIs, Boolean, Decimal, Float, Int: the wrapped value only. Every adapter record starts with
// these two fields, so adapter_new serves all of them.
struct scalarAdapterObject {
  PyObject_HEAD
  PyObject* adapted;  // owned
};

// QuotedString, Binary, List: the wrapped value and the connection given to prepare().
struct connAdapterObject {
  PyObject_HEAD
  PyObject* adapted;       // owned: the value to quote
  PyObject* buffer;        // owned bytes: the literal, computed by the first getquoted() (not List)
  connectionObject* conn;  // owned, set by prepare()
  char* encoding;          // PyMem: QuotedString's encoding while conn is null; null means "latin1"
};

extern PyTypeObject isqlquoteType;
extern PyObject* adapters_registry;  // (type, protocol) -> adapter factory
// Adapts obj to ISQLQuote; new reference or nullptr.
PyObject* microprotocols_adapt(PyObject* obj, PyObject* proto, PyObject* alt) noexcept;
// Adds the entry (type, ISQLQuote) -> adapter to the registry; 0 or -1.
int microprotocols_register(PyObject* type, PyObject* adapter) noexcept;

extern PyTypeObject asisType;
extern PyTypeObject pbooleanType;
extern PyTypeObject pdecimalType;
extern PyTypeObject pfloatType;
extern PyTypeObject pintType;
extern PyTypeObject qstringType;
extern PyTypeObject binaryType;
extern PyTypeObject listType;
// The literals of Int, Float and QuotedString (their getquoted(); QuotedString's escaped for `conn`,
// or without one in `encoding`, null meaning Latin-1); new bytes or nullptr.
PyObject* pint_quoted(PyObject* adapted) noexcept;
PyObject* pfloat_quoted(PyObject* adapted) noexcept;
PyObject* qstring_literal(PyObject* adapted, connectionObject* conn, const char* encoding) noexcept;
extern const TypeSpec asis_spec, pboolean_spec, pdecimal_spec, pfloat_spec, pint_spec, qstring_spec, binary_spec,
    list_spec;

// Readies the datetime wrapper type, adds its module functions (DateFromPy, Date, ...) and
// registers the *FromPy adapters for the four datetime types; 0 or -1.
int adapters_datetime_init(PyObject* module) noexcept;

// Adapter(obj): a new adapter holding obj in `adapted` (positional argument only).
PyObject* adapter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;
// __conform__(proto): self when proto is ISQLQuote, else None.
PyObject* adapter_conform(PyObject* self, PyObject* args) noexcept;
// str(adapter): getquoted() decoded as UTF-8 with "replace".
PyObject* adapter_str(PyObject* self) noexcept;

// The scalar adapters' garbage collection and `adapted` member.
int scalar_adapter_traverse(PyObject* self, visitproc visit, void* arg) noexcept;
int scalar_adapter_clear(PyObject* self) noexcept;
void scalar_adapter_dealloc(PyObject* self) noexcept;
extern PyMemberDef scalar_adapter_members[];

// The connection adapters' prepare(conn) method and garbage collection.
PyObject* bound_adapter_prepare(PyObject* self, PyObject* args) noexcept;
int bound_adapter_traverse(PyObject* self, visitproc visit, void* arg) noexcept;
int bound_adapter_clear(PyObject* self) noexcept;
void bound_adapter_dealloc(PyObject* self) noexcept;

constexpr unsigned long adapter_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

// The slots every scalar adapter type shares; its table adds its doc and methods.
#define SCALAR_ADAPTER_SLOTS                                                                                           \
  {Py_tp_new, reinterpret_cast<void*>(adapter_new)}, {Py_tp_dealloc, reinterpret_cast<void*>(scalar_adapter_dealloc)}, \
      {Py_tp_traverse, reinterpret_cast<void*>(scalar_adapter_traverse)},                                              \
      {Py_tp_clear, reinterpret_cast<void*>(scalar_adapter_clear)},                                                    \
      {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)}, {Py_tp_str, reinterpret_cast<void*>(adapter_str)}, {     \
    Py_tp_members, scalar_adapter_members                                                                              \
  }

// The slots every connection adapter type shares; its table adds its doc, constructor, members and
// methods.
#define CONN_ADAPTER_SLOTS                                               \
  {Py_tp_dealloc, reinterpret_cast<void*>(bound_adapter_dealloc)},       \
      {Py_tp_traverse, reinterpret_cast<void*>(bound_adapter_traverse)}, \
      {Py_tp_clear, reinterpret_cast<void*>(bound_adapter_clear)},       \
      {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)}, {          \
    Py_tp_str, reinterpret_cast<void*>(adapter_str)                      \
  }

// Prefixes one space when a number's text starts with "-", so "1 -%s" with -1 gives "1 - -1" and
// not the comment marker "1 --1"; steals `bytes`, returns a new reference or nullptr.
PyObject* adapter_space_negative(PyObject* bytes) noexcept;

#define ADAPTER_CONFORM_DEF \
  { "__conform__", adapter_conform, METH_VARARGS, "" }
