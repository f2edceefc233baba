// The module-level functions of _torvane and the shared helpers on connection strings and
// libzrt option arrays.
#pragma once

#include <Python.h>

#include "zrt.h"

extern PyMethodDef module_methods[];

// Calls torvane2.extensions.make_dsn(dsn, **options); new reference or nullptr.
PyObject* build_dsn_via_package(PyObject* dsn, PyObject* options) noexcept;
// Keyword -> value (str) for every option with a value; the password only when asked.
PyObject* options_to_dict(const ZRTconninfoOption* options, bool with_password) noexcept;
