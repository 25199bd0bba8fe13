// The line no C++ exception may cross: every entry point called by the
// interpreter runs its work through `guarded`, which turns whatever was
// thrown back into a Python error.
#pragma once

#include "native/python.hpp"

namespace veltrane {

// Sets the Python error matching the C++ exception being handled.
void restore_as_python_error() noexcept;

template <class Work>
PyObject* guarded(Work&& work) noexcept {
    try {
        return work().release().ptr();
    } catch (...) {
        restore_as_python_error();
        return nullptr;
    }
}

// Runs `work` and lets only py::error_already_set out: any other C++
// exception becomes the matching Python error first, so that a single
// handler sees every failure as a Python exception.
template <class Work>
auto as_python_errors(Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (py::error_already_set&) {
        throw;
    } catch (...) {
        restore_as_python_error();
        throw py::error_already_set();
    }
}

template <class Work>
int guarded_status(Work&& work) noexcept {
    try {
        work();
        return 0;
    } catch (...) {
        restore_as_python_error();
        return -1;
    }
}

}  // namespace veltrane
