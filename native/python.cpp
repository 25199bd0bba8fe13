#include "native/python.hpp"

namespace veltrane {

void throw_python_error() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "a C API call failed without setting an error");
    }
    throw py::error_already_set();
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

py::object steal(PyObject* result) {
    if (result == nullptr) {
        throw_python_error();
    }
    return py::reinterpret_steal<py::object>(result);
}

py::handle Name::get() const {
    if (interned_ == nullptr) {
        interned_ = PyUnicode_InternFromString(text_);
        if (interned_ == nullptr) {
            throw_python_error();
        }
    }
    return interned_;
}

void Kept::keep(py::object value) {
    PyObject* old = ptr_;
    ptr_ = value.release().ptr();
    Py_XDECREF(old);
}

py::object get_item(py::handle container, py::handle key) {
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

py::object get_item(py::handle container, const Name& key) {
    return get_item(container, key.get());
}

void set_item(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) {
        throw_python_error();
    }
}

py::object get_attr(py::handle object, const Name& name) {
    return steal(PyObject_GetAttr(object.ptr(), name.get().ptr()));
}

py::object optional_attr(py::handle object, py::handle name) {
    PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw_python_error();
        }
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(value);
}

py::str text_of(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) {
        return py::reinterpret_borrow<py::str>(value);
    }
    static const Name empty{""};
    return py::reinterpret_steal<py::str>(steal(PyObject_Format(value.ptr(), empty.get().ptr())).release());
}

py::str join_text(std::initializer_list<py::handle> pieces) {
    py::list parts(pieces.size());
    std::size_t i = 0;
    for (py::handle piece : pieces) {
        parts[i++] = piece;
    }
    static const Name empty{""};
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(empty.get().ptr(), parts.ptr())).release());
}

namespace {

py::handle builtins_dict() {
    static Kept dict;
    if (!dict) {
        py::object module = steal(PyImport_ImportModule("builtins"));
        dict.keep(steal(PyObject_GetAttrString(module.ptr(), "__dict__")));
    }
    return dict.get();
}

}  // namespace

PyObject* find_entry(py::handle dict, py::handle key) {
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) {
        throw_python_error();
    }
    return found;
}

py::object lookup_global(py::handle globals, const Name& name) {
    PyObject* found = find_entry(globals, name.get());
    if (found == nullptr) {
        found = find_entry(builtins_dict(), name.get());
    }
    if (found == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.text());
        throw_python_error();
    }
    return py::reinterpret_borrow<py::object>(found);
}

py::object fetch_builtin(const char* name) {
    PyObject* found = PyDict_GetItemString(builtins_dict().ptr(), name);
    if (found == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw_python_error();
    }
    return py::reinterpret_borrow<py::object>(found);
}

void require_exact_type(py::handle value, PyTypeObject* type, const char* parameter) {
    if (Py_TYPE(value.ptr()) != type) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     parameter, type->tp_name, Py_TYPE(value.ptr())->tp_name);
        throw_python_error();
    }
}

void add_traceback_entry(const char* function_name, const char* module_name) {
    if (!PyErr_Occurred()) {
        return;
    }
    // Angle brackets keep linecache from looking for a source file.
    auto filename = py::reinterpret_steal<py::object>(PyUnicode_FromFormat("<%s>", module_name));
    if (!filename) {
        return;  // the pending error is now the MemoryError, which is fine to report
    }
    const char* text = PyUnicode_AsUTF8(filename.ptr());
    if (text != nullptr) {
        _PyTraceback_Add(function_name, text, 0);
    } else {
        PyErr_Clear();
    }
}

HandlingException::HandlingException(py::handle exception) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exception.ptr());
}

HandlingException::~HandlingException() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

}  // namespace veltrane
