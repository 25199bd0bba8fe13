// The headers every source of the kit starts with: the Python C API, with
// PY_SSIZE_T_CLEAN defined before it as the C API asks, and pybind11. Holds
// nothing of the kit's own. CMakeLists.txt precompiles this file, so that
// their parsing, most of a rebuilt file's compile time, is done once; a
// change elsewhere in native/python.hpp leaves the precompiled header as it is.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pybind11/pybind11.h>
