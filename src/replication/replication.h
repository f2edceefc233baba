// The replication subsystem as seen by the module: its types' set-up.
#pragma once

#include <Python.h>

// Readies ReplicationConnection, ReplicationCursor and ReplicationMessage and publishes them on the
// module; 0 or -1.
int replication_setup_types(PyObject* module) noexcept;
