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
