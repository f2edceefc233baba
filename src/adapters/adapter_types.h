// Records and type objects of the built-in adapters, and the pieces every adapter type shares
// (__conform__, str(), the `adapted` member). Each adapter keeps a strong reference to the value
// it wraps in `adapted` from construction to deallocation.
#pragma once

#include <Python.h>

#include "connection/connection.h"

// AsIs, Boolean, Decimal, Float, Int: the wrapped value only. Every adapter record starts with
// these two fields, so adapter_new serves all of them.
struct scalarAdapterObject {
  PyObject_HEAD
  PyObject* adapted;  // owned
};

struct qstringObject {
  PyObject_HEAD
  PyObject* adapted;         // owned: the value to quote
  PyObject* buffer;          // owned bytes: the literal, computed by the first getquoted()
  connectionObject* conn;    // owned, set by prepare()
  char* encoding;            // PyMem: used while conn is null; null means "latin1"
};

struct binaryObject {
  PyObject_HEAD
  PyObject* adapted;       // owned: the value to quote
  PyObject* buffer;        // owned bytes: the literal, computed by the first getquoted()
  connectionObject* conn;  // owned, set by prepare()
};

struct listObject {
  PyObject_HEAD
  PyObject* adapted;       // owned list
  connectionObject* conn;  // owned, set by prepare(); used to quote every element
};

extern PyTypeObject asisType;
extern PyTypeObject pbooleanType;
extern PyTypeObject pdecimalType;
extern PyTypeObject pfloatType;
extern PyTypeObject pintType;
extern PyTypeObject qstringType;
extern PyTypeObject binaryType;
extern PyTypeObject listType;

// Adapter(obj): a new adapter holding obj in `adapted` (positional argument only).
PyObject* adapter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;
// __conform__(proto): self when proto is ISQLQuote, else None.
PyObject* adapter_conform(PyObject* self, PyObject* args) noexcept;
// str(adapter): getquoted() decoded as UTF-8 with "replace".
PyObject* adapter_str(PyObject* self) noexcept;
// Sets the slots common to the scalar adapter types (constructor, dealloc, GC, str, member).
void scalar_adapter_type_setup(PyTypeObject& t, const char* doc, PyMethodDef* methods) noexcept;

// Prefixes one space when a number's text starts with "-", so "1 -%s" with -1 gives "1 - -1" and
// not the comment marker "1 --1"; steals `bytes`, returns a new reference or nullptr.
PyObject* adapter_space_negative(PyObject* bytes) noexcept;

#define ADAPTER_CONFORM_DEF {"__conform__", adapter_conform, METH_VARARGS, ""}
