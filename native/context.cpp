#include "native/context.hpp"

#include "native/boundary.hpp"

namespace veltrane::context_detail {

namespace {

// A special method as the interpreter looks it up: along the MRO of the
// object's type only (never the instance, never the metaclass), then bound
// by the descriptor found. Null when the type has none.
py::object lookup_special(py::handle object, const Name& name) {
    PyTypeObject* type = Py_TYPE(object.ptr());
    PyObject* found = _PyType_Lookup(type, name.get().ptr());  // borrowed
    if (found == nullptr) {
        return py::object();
    }
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (get == nullptr) {
        return py::reinterpret_borrow<py::object>(found);
    }
    // Held while the descriptor runs: binding may run Python code.
    auto descriptor = py::reinterpret_borrow<py::object>(found);
    return steal(get(descriptor.ptr(), object.ptr(), reinterpret_cast<PyObject*>(type)));
}

}  // namespace

Protocol lookup(py::handle manager) {
    static const Name enter_name{"__enter__"};
    static const Name exit_name{"__exit__"};
    Protocol protocol;
    protocol.enter = lookup_special(manager, enter_name);
    if (!protocol.enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw_python_error();
    }
    protocol.exit = lookup_special(manager, exit_name);
    if (!protocol.exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(manager.ptr())->tp_name);
        throw_python_error();
    }
    return protocol;
}

void exit_with_current_exception(const Protocol& protocol) {
    py::error_already_set error = as_python_error();
    const py::object& exception = error.value();
    HandlingException handling(exception);
    py::object traceback = steal(PyException_GetTraceback(exception.ptr()) ?: Py_NewRef(Py_None));
    py::object suppress = protocol.exit(py::type::handle_of(exception), exception, traceback);
    if (!truthy(suppress)) {
        throw error;
    }
}

void exit_cleanly(const Protocol& protocol) {
    protocol.exit(py::none(), py::none(), py::none());
}

}  // namespace veltrane::context_detail
