// The connection subsystem as seen by the module and the replication connection: its type set-up,
// the building of a connection string by the package and the wait-callback functions.
#pragma once

#include <Python.h>

#include "core/records.h"

// Readies the connection, Notify and ConnectionInfo types and publishes them on the module; 0 or -1.
int connection_setup_types(PyObject* module) noexcept;
// Calls torvane2.extensions.make_dsn(dsn, **options); new reference or nullptr.
PyObject* build_dsn_via_package(PyObject* dsn, PyObject* options) noexcept;

// The module functions registering the process-wide wait callback.
PyObject* torva_set_wait_callback(PyObject*, PyObject* f) noexcept;
PyObject* torva_get_wait_callback(PyObject*, PyObject*) noexcept;
