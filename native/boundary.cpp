// What boundary.hpp declares out of line: turning a C++ exception into the
// matching Python error, and the handled-exception state of try_except.
// Touches only the thread's error and handled-exception state.
#include "native/boundary.hpp"

#include <exception>
#include <new>

namespace veltrane {

void clear_ordinary_error() {
    if (PyErr_Occurred() == nullptr) {
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
}

}  // namespace veltrane

namespace veltrane::boundary_detail {

void restore_as_python_error() noexcept {
    try {
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in a native function");
    }
}

py::error_already_set as_python_error() {
    try {
        throw;
    } catch (py::error_already_set& error) {
        return error;
    } catch (...) {
        restore_as_python_error();
        return py::error_already_set();
    }
}

HandlingException::HandlingException(py::handle exception)
    : previous_(py::reinterpret_steal<py::object>(PyErr_GetHandledException())) {
    PyErr_SetHandledException(exception.ptr());
}

HandlingException::~HandlingException() { PyErr_SetHandledException(previous_.ptr()); }

}  // namespace veltrane::boundary_detail
