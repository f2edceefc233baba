// The lobject type: a server large object opened inside a transaction, with file-like methods.
#pragma once

#include <Python.h>

#include "core/records.h"
#include "engine/large_objects.h"

struct lobjectObject {
  PyObject_HEAD
  connectionObject* conn;  // owned; null before construction succeeded or once a cycle was cleared
  LobDescriptor lob;       // the server descriptor and the transaction it belongs to
  char* mode;              // the open mode as text (PyMem)
  int mode_flags;          // LOB_MODE_*
  LobOid oid;
};

extern PyTypeObject lobjectType;

// Readies the lobject type and publishes it on the module; 0 or -1.
int lobject_setup_types(PyObject* module) noexcept;
// The connection method lobject(oid=0, mode=None, new_oid=0, new_file=None, lobject_factory=None).
PyObject* torva_conn_lobject(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
