#include "native/context.hpp"

namespace veltrane::context_detail {

Protocol lookup(py::handle manager) {
    static const Name enter_name{"__enter__"};
    static const Name exit_name{"__exit__"};
    py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())));
    Protocol protocol{optional_attr(type, enter_name.get()), optional_attr(type, exit_name.get())};
    if (!protocol.enter || !protocol.exit) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw_python_error();
    }
    return protocol;
}

bool exit_with_current_exception(const Protocol& protocol, py::handle manager) {
    // Bring whatever was thrown into Python form first, so __exit__ sees it.
    restore_as_python_error();
    py::error_already_set error;
    py::object exception = error.value();
    HandlingException handling(exception);
    py::object traceback = steal(PyException_GetTraceback(exception.ptr()) ?: Py_NewRef(Py_None));
    py::object suppress =
        protocol.exit(manager, py::handle(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()))), exception, traceback);
    int suppressed = PyObject_IsTrue(suppress.ptr());
    if (suppressed < 0) {
        throw_python_error();
    }
    if (!suppressed) {
        throw error;
    }
    return true;
}

void exit_cleanly(const Protocol& protocol, py::handle manager) {
    protocol.exit(manager, py::none(), py::none(), py::none());
}

}  // namespace veltrane::context_detail
