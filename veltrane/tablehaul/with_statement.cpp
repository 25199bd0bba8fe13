// The `with` statement, for the connections and files the methods open. It
// touches only the context manager it is given and what its methods do.
#include "native/boundary.hpp"
#include "veltrane/tablehaul/tablehaul.hpp"

namespace tablehaul {
namespace {

const Name n_enter{"__enter__"};
const Name n_exit{"__exit__"};

// A special method as the interpreter looks it up: along the MRO of the
// object's type only (never the instance, never the metaclass), then bound
// by the descriptor found. Null when the type has none.
py::object lookup_special(py::handle object, const Name& name) {
    PyTypeObject* type = Py_TYPE(object.ptr());
    py::handle found = _PyType_Lookup(type, name.get().ptr());
    if (!found) {
        return py::object();
    }
    descrgetfunc get = Py_TYPE(found.ptr())->tp_descr_get;
    if (get == nullptr) {
        return py::reinterpret_borrow<py::object>(found);
    }
    // Held while the descriptor runs: binding may run Python code.
    auto descriptor = py::reinterpret_borrow<py::object>(found);
    return veltrane::owned_or_throw(get(descriptor.ptr(), object.ptr(), reinterpret_cast<PyObject*>(type)));
}

}  // namespace

void with_statement(py::handle manager, const std::function<void(py::handle entered)>& body) {
    py::object enter = lookup_special(manager, n_enter);
    if (!enter) {
        veltrane::raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                        Py_TYPE(manager.ptr())->tp_name);
    }
    py::object exit = lookup_special(manager, n_exit);
    if (!exit) {
        veltrane::raise(PyExc_TypeError,
                        "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                        Py_TYPE(manager.ptr())->tp_name);
    }
    py::object entered = enter();
    bool suppressed = veltrane::try_except(
        [&] {
            body(entered);
            return false;
        },
        PyExc_BaseException,
        [&](py::handle exception) {
            // Called while the exception is the one being handled, as the statement does.
            PyObject* raw_traceback = PyException_GetTraceback(exception.ptr());  // new reference or NULL
            py::object traceback =
                raw_traceback != nullptr ? veltrane::owned_or_throw(raw_traceback) : py::object(py::none());
            if (!veltrane::truthy(exit(py::type::handle_of(exception), exception, traceback))) {
                veltrane::raise_exception(exception);
            }
            return true;
        });
    if (!suppressed) {
        exit(py::none(), py::none(), py::none());
    }
}

}  // namespace tablehaul
