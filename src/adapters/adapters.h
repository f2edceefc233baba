// Adaptation of Python values to SQL literals: the adapters registry keyed by (type, protocol),
// the ISQLQuote protocol type and the built-in adapter types.
#pragma once

#include <Python.h>

struct connectionObject;

extern PyTypeObject isqlquoteType;
extern PyObject* adapters_registry;  // (type, protocol) -> adapter factory

// Publishes the built-in adapter types on the module; 0 or -1.
int adapters_add_types(PyObject* module) noexcept;
// Fills the adapters registry with the default adapters and publishes "adapters"; 0 or -1.
int adapters_init(PyObject* module) noexcept;
// Readies the datetime wrapper type, adds its module functions (DateFromPy, Date, ...) and
// registers the *FromPy adapters for the four datetime types; 0 or -1.
int adapters_datetime_init(PyObject* module) noexcept;
// Adapts obj to ISQLQuote; new reference or nullptr.
PyObject* microprotocols_adapt(PyObject* obj, PyObject* proto, PyObject* alt) noexcept;
// The SQL literal (bytes) of obj, prepared with conn when not null; new reference or nullptr.
PyObject* microprotocol_getquoted(PyObject* obj, PyObject* conn) noexcept;
// Adds the entry (type, ISQLQuote) -> adapter to the registry; 0 or -1.
int microprotocols_register(PyObject* type, PyObject* adapter) noexcept;
// The module function adapt(obj, protocol, alternate).
PyObject* torva_microprotocols_adapt(PyObject* self, PyObject* args) noexcept;
// Whether literals escaped for `conn` take the E'' form. Asks the client library how it escapes a
// backslash right now (it follows the server's standard_conforming_strings as the session changes
// it), so the prefix always matches the escaping. Without a client handle: the connection's flag.
// (The caller holds conn->lock through ConnUseLock.)
bool adapter_e_quote(connectionObject* conn) noexcept;
