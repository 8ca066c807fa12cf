// The interpreter's C API as the binding layer includes it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
