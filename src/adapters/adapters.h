// Adaptation of Python values to SQL literals: the adapters registry keyed by (type, protocol),
// the ISQLQuote protocol type, the built-in adapter types, and the escaping of identifiers.
#pragma once

#include <Python.h>

#include "core/records.h"

class SessionLock;

// Readies ISQLQuote and the built-in adapter types and publishes them on the module; 0 or -1.
int adapters_setup_types(PyObject* module) noexcept;
// Fills the adapters registry with the default adapters and publishes "adapters"; 0 or -1.
int adapters_init(PyObject* module) noexcept;
// The SQL literal (bytes) of obj, prepared with conn when not null; new reference or nullptr.
PyObject* microprotocol_getquoted(PyObject* obj, PyObject* conn) noexcept;
// The module function adapt(obj, protocol, alternate).
PyObject* torva_microprotocols_adapt(PyObject* self, PyObject* args) noexcept;
// Whether literals escaped under this session lock take the E'' form. Asks the client library how
// it escapes a backslash right now (it follows the server's standard_conforming_strings as the
// session changes it), so the prefix always matches the escaping. Without a client handle: the
// connection's flag; without a connection: false.
bool adapter_e_quote(const SessionLock& session) noexcept;
// Escaped, quoted identifier (libzrt allocation, free with ZRTFreeMemory) or null with an exception
// (InterfaceError "connection not valid" without a usable connection).
char* quote_identifier_text(connectionObject* conn, const char* text, Py_ssize_t length) noexcept;
