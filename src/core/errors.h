// The native base exception type "torvane2.Error", the Diagnostics view of a failed result,
// the SQLSTATE class table and the helpers that raise errors tied to a cursor.
#pragma once

#include <Python.h>

#include "zrt.h"

// Instance layout of torvane2.Error. Standard layout: members are read by offsetof.
struct errorObject {
  PyBaseExceptionObject exc;
  PyObject* vxerror;        // full server message (str) or null
  PyObject* vxcode;         // SQLSTATE (str) or null
  PyObject* cursor;         // the cursor whose operation failed, or null
  PyObject* codec_decoder;  // decoder of the connection encoding at error time, or null
  ZRTResult* vxres;         // the failed result, owned
};

extern PyTypeObject errorType;
extern PyTypeObject diagnosticsType;  // the view of the failed result, defined by the engine

// Readies errorType with Exception as its base; 0 or -1.
int error_type_ready() noexcept;
// Creates the SQLSTATE classes and publishes `sqlstate_errors`; 0 or -1.
int sqlstate_errors_init(PyObject* module) noexcept;
// Class for a SQLSTATE: registered class, else the base-rule class (borrowed, never fails).
PyObject* sqlstate_class(const char* code) noexcept;
PyObject* sqlstate_base_class(const char* code) noexcept;
struct connectionObject;
// Raises exc(msg) with its `cursor` set (may be null), the message decoded with the encoding of
// `conn` (may be null: ASCII); returns the instance (borrowed) or nullptr.
PyObject* raise_with_cursor(PyObject* exc, PyObject* cursor, const connectionObject* conn, const char* msg) noexcept;
