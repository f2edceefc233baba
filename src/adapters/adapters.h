// Adaptation of Python values to SQL literals: the adapters registry keyed by (type, protocol),
// the ISQLQuote protocol type and the built-in adapter types.
#pragma once

#include <Python.h>

#include "core/records.h"

// Readies ISQLQuote and the built-in adapter types and publishes them on the module; 0 or -1.
int adapters_setup_types(PyObject* module) noexcept;
// Fills the adapters registry with the default adapters and publishes "adapters"; 0 or -1.
int adapters_init(PyObject* module) noexcept;
// The SQL literal (bytes) of obj, prepared with conn when not null; new reference or nullptr.
PyObject* microprotocol_getquoted(PyObject* obj, PyObject* conn) noexcept;
// The module function adapt(obj, protocol, alternate).
PyObject* torva_microprotocols_adapt(PyObject* self, PyObject* args) noexcept;
