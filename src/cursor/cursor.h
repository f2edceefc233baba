// The cursor subsystem as seen by the module: its type set-up.
#pragma once

#include <Python.h>

// Readies the cursor type and publishes it on the module; 0 or -1.
int cursor_setup_types(PyObject* module) noexcept;
