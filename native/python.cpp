#include "native/python.hpp"

namespace veltrane {

void throw_python_error() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "a C API call failed without setting an error");
    }
    throw py::error_already_set();
}

void raise(py::handle type, const char* message) {
    PyErr_SetString(type.ptr(), message);
    throw py::error_already_set();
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

namespace {

py::handle builtins_dict() {
    static Kept dict;
    if (!dict) {
        dict.keep(py::module_::import("builtins").attr("__dict__"));
    }
    return dict.get();
}

}  // namespace

py::object Namespace::operator[](const Name& name) const {
    PyObject* found = find_entry(dict_, name);
    if (found == nullptr) {
        found = find_entry(builtins_dict(), name);
    }
    if (found == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.text());
        throw_python_error();
    }
    return py::reinterpret_borrow<py::object>(found);
}

py::handle Namespace::find(const Name& name) const { return find_entry(dict_, name); }

bool truthy(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        throw_python_error();
    }
    return truth != 0;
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
    return steal<py::str>(PyObject_Format(value.ptr(), empty.get().ptr()));
}

py::str join_text(std::initializer_list<py::handle> pieces) {
    py::list parts(pieces.size());
    std::size_t i = 0;
    for (py::handle piece : pieces) {
        parts[i++] = piece;
    }
    static const Name empty{""};
    return steal<py::str>(PyUnicode_Join(empty.get().ptr(), parts.ptr()));
}

PyObject* find_entry(py::handle dict, py::handle key) {
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) {
        throw_python_error();
    }
    return found;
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

void add_traceback_entry(py::handle exception, const char* function_name, const char* module_name) {
    // _PyTraceback_Add works on the raised exception, so `exception` is raised
    // for the extent of the call; any error of the call itself is dropped.
    PyObject* pending = PyErr_GetRaisedException();
    PyErr_SetRaisedException(Py_NewRef(exception.ptr()));
    // Angle brackets keep linecache from looking for a source file.
    if (PyObject* filename = PyUnicode_FromFormat("<%s>", module_name)) {
        if (const char* text = PyUnicode_AsUTF8(filename)) {
            _PyTraceback_Add(function_name, text, 0);
        }
        Py_DECREF(filename);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

HandlingException::HandlingException(py::handle exception) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exception.ptr());
}

HandlingException::~HandlingException() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

}  // namespace veltrane
