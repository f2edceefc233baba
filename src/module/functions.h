// The module-level functions of _torvane.
#pragma once

#include <Python.h>

extern PyMethodDef module_methods[];
