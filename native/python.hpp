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

// `raise type(message)`: sets the error and throws it.
[[noreturn]] void raise(py::handle type, const char* message);

// Takes ownership of a new reference; a null result means an error is set.
template <class T = py::object>
T steal(PyObject* result) {
    if (result == nullptr) {
        throw_python_error();
    }
    return py::reinterpret_steal<T>(result);
}

// An interned name, made once and kept for the life of the process. It
// stands wherever a handle does: `obj.attr(n_x)`, `obj[k_key]`, or as a call argument.
class Name {
public:
    explicit constexpr Name(const char* text) : text_(text) {}
    py::handle get() const;
    operator py::handle() const { return get(); }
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

// The names of a module namespace as the code running in it sees them,
// looked up at each use: `g[n_pd]` is the namespace's entry, else the
// built-in, else NameError.
class Namespace {
public:
    explicit Namespace(py::handle dict) : dict_(dict) {}
    py::object operator[](const Name& name) const;
    // The namespace's own entry, borrowed, or null (the built-ins not consulted).
    py::handle find(const Name& name) const;
    py::handle dict() const { return dict_; }

private:
    py::handle dict_;
};

// `bool(value)`: the truth value, as an `if` statement takes it.
bool truthy(py::handle value);

// The attribute, or a null object when it does not exist. pybind11's
// getattr with a default would also swallow every other error; those throw here.
py::object optional_attr(py::handle object, py::handle name);

// `format(value, "")`: the plain text form used when a value is joined into
// text. py::str would call str(), which differs for a str subclass.
py::str text_of(py::handle value);

// The value under `key` in a dict, borrowed, or null when there is none
// (other errors throw). Where a missing entry is no error, py::dict's
// subscript would raise KeyError and cost a second look-up.
PyObject* find_entry(py::handle dict, py::handle key);

// The pieces joined into one str, with nothing between them.
py::str join_text(std::initializer_list<py::handle> pieces);

// The built-in of that name, fetched from the builtins module (NameError if absent).
py::object fetch_builtin(const char* name);

// Raises TypeError unless `value` is exactly of `type` (subclasses refused).
void require_exact_type(py::handle value, PyTypeObject* type, const char* parameter);

// Adds an entry for a native function to the traceback of `exception`, so
// printed tracebacks show where it passed through.
void add_traceback_entry(py::handle exception, const char* function_name, const char* module_name);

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

// A Name passed as a call argument (`f(s_format)`, `py::arg("x") = k_key`)
// goes in as its interned str.
namespace pybind11::detail {
template <>
struct type_caster<veltrane::Name> {
    static handle cast(const veltrane::Name& name, return_value_policy, handle) { return name.get().inc_ref(); }
    static constexpr auto name = const_name("str");
};
}  // namespace pybind11::detail
