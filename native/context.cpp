#include "native/context.hpp"

#include "native/boundary.hpp"

namespace veltrane::context_detail {

Protocol lookup(py::handle manager) {
    static const Name enter_name{"__enter__"};
    static const Name exit_name{"__exit__"};
    // Looked up on the type, as the with statement does.
    py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())));
    Protocol protocol{optional_attr(type, enter_name), optional_attr(type, exit_name)};
    if (!protocol.enter || !protocol.exit) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw_python_error();
    }
    return protocol;
}

void exit_with_current_exception(const Protocol& protocol, py::handle manager) {
    py::error_already_set error = as_python_error();
    const py::object& exception = error.value();
    HandlingException handling(exception);
    py::object traceback = steal(PyException_GetTraceback(exception.ptr()) ?: Py_NewRef(Py_None));
    py::object suppress = protocol.exit(manager, py::type::handle_of(exception), exception, traceback);
    if (!truthy(suppress)) {
        throw error;
    }
}

void exit_cleanly(const Protocol& protocol, py::handle manager) {
    protocol.exit(manager, py::none(), py::none(), py::none());
}

}  // namespace veltrane::context_detail
