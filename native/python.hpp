// Common ground of the native layer: the Python headers, pybind11's object
// API for owning handles, and the few helpers every module body needs.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace py = pybind11;

namespace veltrane {

// Throws the Python error that is currently set as a C++ exception.
[[noreturn]] void throw_python_error();

// Sets `type(message)` as the current Python error and throws it.
[[noreturn]] void raise(PyObject* type, const char* message);

// Takes ownership of a new reference; a null result means an error is set.
py::object steal(PyObject* result);

// An interned name, made once and kept for the life of the process.
class Name {
public:
    explicit constexpr Name(const char* text) : text_(text) {}
    py::handle get() const;
    const char* text() const { return text_; }

private:
    const char* text_;
    mutable PyObject* interned_ = nullptr;
};

// A reference kept for the life of the process. It is never released, so
// nothing is left to run after the interpreter has shut down.
class Kept {
public:
    constexpr Kept() = default;
    void keep(py::object value);
    explicit operator bool() const { return ptr_ != nullptr; }
    py::handle get() const { return ptr_; }

private:
    PyObject* ptr_ = nullptr;
};

py::object get_item(py::handle container, py::handle key);
py::object get_item(py::handle container, const Name& key);
void set_item(py::handle container, py::handle key, py::handle value);
py::object get_attr(py::handle object, const Name& name);

// The attribute, or a null object when it does not exist (other errors throw).
py::object optional_attr(py::handle object, py::handle name);

// `format(value, "")`: the plain text form used when a value is joined into text.
py::str text_of(py::handle value);

// The value under `key` in a dict, borrowed, or null when there is none
// (other errors throw).
PyObject* find_entry(py::handle dict, py::handle key);

// The pieces joined into one str, with nothing between them.
py::str join_text(std::initializer_list<py::handle> pieces);

// Name lookup of Python code running in `globals`: the namespace first, then
// the built-ins; NameError when neither has it.
py::object lookup_global(py::handle globals, const Name& name);

// The built-in of that name, fetched from the builtins module (NameError if absent).
py::object fetch_builtin(const char* name);

// Raises TypeError unless `value` is exactly of `type` (subclasses refused).
void require_exact_type(py::handle value, PyTypeObject* type, const char* parameter);

// Adds an entry for a native function to the traceback of the error that is
// set, so printed tracebacks show where the error passed through.
void add_traceback_entry(const char* function_name, const char* module_name);

// Makes `exception` the one being handled, as inside an `except` block, so
// that code such as traceback.print_exc() sees it; restores the previous one.
class HandlingException {
public:
    explicit HandlingException(py::handle exception);
    ~HandlingException();
    HandlingException(const HandlingException&) = delete;
    HandlingException& operator=(const HandlingException&) = delete;

private:
    PyObject* previous_;
};

}  // namespace veltrane
