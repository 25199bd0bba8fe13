// Common ground of the native layer: the Python headers, pybind11's object
// API for owning handles, and the few helpers every module body needs.
//
// Conventions of the whole layer:
// - A borrowed reference is a py::handle, an owned one a py::object.
// - Code that may throw (the work of native functions, module bodies) raises
//   a Python error with `raise` (or `raise_exception` for an exception object
//   in hand), and throws a pending one with `throw_python_error`. Slots the interpreter calls directly (type slots,
//   argument binding) cannot throw: they set the error with the C API and
//   return its failure value, as CPython's own slots do.
// - A reference stored in a struct field is taken with Py_NewRef.
//
// Once-per-process state: a value whose making may run Python code (an
// import, a library's function) is made through OnceStored (once.hpp), since
// Python code can release the GIL and let another thread reach the same first
// use. Only what is made without running Python code (an interned Name, a
// Kept set in one step) relies on the GIL alone.
#pragma once

#include "native/preamble.hpp"

#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

namespace py = pybind11;

namespace veltrane {

// Throws the Python error that is currently set as a C++ exception.
[[noreturn]] void throw_python_error();

// `raise type(message)`, the message formatted as by PyErr_Format.
[[noreturn]] void raise(py::handle type, const char* format, ...);

// `raise exception` for an exception object already made: it keeps its
// traceback and cause, and takes the exception being handled as its context
// as the statement does.
[[noreturn]] void raise_exception(py::handle exception);

// Takes ownership of a C API call's new reference; a null result means the
// call failed, and its error is thrown.
template <class T = py::object>
T owned_or_throw(PyObject* result) {
    if (result == nullptr) {
        throw_python_error();
    }
    return py::reinterpret_steal<T>(result);
}

// An interned name, made on first use and kept for the process: interning
// runs no Python code, so the GIL serialises it. It stands wherever a handle does:
// `obj.attr(n_x)`, `obj[n_key]`, or as a call argument. Every interned text
// of the kit is a Name whose variable starts with `n_`, whatever its role:
// an attribute, a namespace entry, a dict key, a module, a format.
class Name {
public:
    explicit constexpr Name(const char* text) : text_(text) {}
    py::handle get() const;
    // The interned str, or null before the first get; never fails.
    PyObject* interned() const noexcept { return interned_; }
    operator py::handle() const { return get(); }
    const char* text() const { return text_; }

private:
    const char* text_;
    mutable PyObject* interned_ = nullptr;
};

// A reference kept for the life of the process, set in one step under the
// GIL (a value whose making runs Python code goes through OnceStored).
// Keeping a value again releases the one it replaces, once the new one is in
// place (what that release runs sees the new value); the value last kept is
// never released, so nothing of it is left to run after the interpreter has
// shut down.
class Kept {
public:
    constexpr Kept() = default;
    void keep(py::object value);
    explicit operator bool() const { return ptr_ != nullptr; }
    py::handle get() const { return ptr_; }

private:
    PyObject* ptr_ = nullptr;
};

// The names of a module namespace as the code running in it sees them.
//
// The lookup policy of both modules: every object the module body binds
// (the libraries and the module's own functions) is looked up here at each
// use, `g[n_pd]`, so that a host that rebinds a name is seen by the next
// call. The built-ins the code names are fetched once by the module body
// (`fetch_builtin`) and kept; a built-in the module never fetches, such as
// ConnectionError, is read here like any other name. `find` serves the fast
// roads, which check that a name is still bound to the genuine object.
class Namespace {
public:
    explicit Namespace(py::handle dict) : dict_(dict) {}
    // The namespace's entry, else the built-in, else NameError.
    py::object operator[](const Name& name) const;
    // The namespace's own entry, borrowed, or null (the built-ins not consulted).
    py::handle find(const Name& name) const;
    py::handle dict() const { return dict_; }

private:
    py::handle dict_;
};

// The built-in of that name, fetched from the builtins module (NameError if absent).
py::object fetch_builtin(const char* name);

// `bool(value)`: the truth value, as an `if` statement takes it.
bool truthy(py::handle value);

// The attribute, or a null object when it does not exist. pybind11's
// getattr with a default would also swallow every other error; those throw here.
py::object optional_attr(py::handle object, py::handle name);

// `for item in items: step(item)` over a list, as the list's own iterator
// walks it: by index against its size at each item, each item held while its
// step runs. A step that runs Python code can reach the list (the collector
// lists every container) and change it; a walk of the item array as it stood
// (pybind11's list iterator) could then read freed items.
template <class Step>
void for_each_in_list(py::handle items, Step&& step) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
        step(item);
    }
}

// The value of an exact int that fits a long long; nothing for any other
// object or a larger int. Reads the stored value: runs no Python code, and
// leaves no error set.
std::optional<long long> exact_int(py::handle value);

// As exact_int, for an int of any int class: its stored value, with none of
// the subclass's methods called.
std::optional<long long> int_value(py::handle value);

// Every key of the dict is an exact str: a look-up of a str there compares
// str with str and runs no Python code. The walk itself runs none.
bool has_only_str_keys(py::handle dict);

// Both exact str, and equal; runs no Python code.
bool is_exact_text(py::handle value, py::handle text);

// The value under `key` in a dict, borrowed, or null when there is none
// (other errors throw). Where a missing entry is no error, py::dict's
// subscript would raise KeyError and cost a second look-up.
py::handle find_entry(py::handle dict, py::handle key);

// The module the interpreter has imported under that name (its own table of
// modules, whatever a host binds as sys.modules), borrowed, or null when
// there is none. The fast roads read it to learn what is loaded, never to load.
py::handle imported_module(py::handle name);

// sys.modules as Python code sees it, even when a host has rebound it
// (borrowed from the sys module's namespace); null when that is no dict.
py::handle sys_modules();

// sys.modules[name] as Python code sees it, when that is an exact module
// (its attributes are then its namespace entries), borrowed; null otherwise.
// The fast roads read it to learn what the libraries' own code would find.
py::handle module_in_sys_modules(py::handle name);

// `import name`, absolute (level 0), with `globals` as the importing
// namespace (none for the layer's own imports): the top-level module of a
// dotted name, as the statement binds it. Every import of the kit goes
// through this or FromImport.
py::object import_module(const char* name, py::handle globals = py::handle());

// `from module import a, b`: import once with the whole name list, then take
// each name in turn with `get` (bind it before asking for the next one).
class FromImport {
public:
    FromImport(const char* module, std::initializer_list<const char*> names, py::handle globals = py::handle());
    // The attribute, else sys.modules["module.name"], else ImportError.
    py::object get(const char* name) const;
    py::object get(const Name& name) const { return get(name.text()); }

private:
    const char* module_name_;
    py::object module_;
};

// The real builtins dict: the namespace of the builtins module the
// interpreter imported, borrowed; null when that is no exact module.
py::handle real_builtins();

// A function whose every built-in name reaches the genuine built-in: its
// builtins are the real builtins dict, and each name its code (nested code
// included) uses that the builtins dict holds is bound in neither its
// globals (no module-level shadow), and is there a built-in type or
// function of the builtins module by that name. Reads stored fields only.
bool builtins_unshadowed(py::handle function);

// A class as a plain class statement with no base makes it: an exact type
// whose MRO is (itself, object), with the generic attribute slots and
// object's __new__, and no attribute hook or __new__ in its dict. None of
// `data_names` (the attributes read through the instance dict) is a data
// descriptor there. Reads stored fields only.
bool is_plain_class(py::handle value, std::span<const char* const> data_names = {});

// An exact compiled pattern (re.Pattern, the type the re module names,
// immutable), of that pattern text and flags. Runs no Python code.
bool is_exact_pattern(py::handle value, const char* text, long long flags);

// The code object the source file at `path` (a str) compiles to, as the
// import system compiles a module's source: exec mode, no inherited flags,
// the interpreter's optimization level. The kit reads the file itself: no
// module's loader, import hook or other Python code runs. OSError or
// SyntaxError (ValueError for a NUL byte) when it cannot be read or compiled.
py::object compiled_file(py::handle path);

// A constant whose compare and hash, as code_richcompare makes them, run no
// Python code: None, Ellipsis, exact built-in scalars, exact tuples and
// frozensets of such, and code objects whose own parts are plain. The one
// test of a file's constant, for code and for defaults alike.
bool plain_constant(PyObject* value);

// Two code objects that `==` finds equal (bytecode, constants, names, first
// line, line and exception tables), judged with no Python code run: where a
// name or constant of `live` is of a type whose compare or hash could run
// host code, they count as unequal. `defined` is the kit's own compile.
bool same_code(py::handle live, py::handle defined);

// The code objects of that qualified name found, at any depth, among the
// constants of a module's code, in the file's order (a property's getter
// before its setter).
std::vector<py::object> codes_defined_in(py::handle module_code, const char* qualname);

// What attribute look-up on an instance of `type` finds in its classes under
// `name` (the MRO's first dict that holds it), borrowed, or null when none
// does; nullopt when a dict on the way holds a key that is no exact str,
// whose compare could run host code. Runs no Python code.
std::optional<py::handle> class_entry(py::handle type, py::handle name);

// Attribute access on instances of `type` is object's own: no class on its
// MRO defines __getattribute__ (a __getattr__, which runs only after an
// AttributeError, is allowed). Runs no Python code.
bool gets_attributes_as_object_does(py::handle type);

// Adds an entry for a native function to the traceback of `exception`, so
// printed tracebacks show where it passed through.
void add_traceback_entry(py::handle exception, const char* function_name, const char* module_name);

}  // namespace veltrane

// A Name passed as a call argument (`f(n_format)`, `py::arg("x") = n_key`)
// goes in as its interned str.
namespace pybind11::detail {
template <>
struct type_caster<veltrane::Name> {
    static handle cast(const veltrane::Name& name, return_value_policy, handle) { return name.get().inc_ref(); }
    static constexpr auto name = const_name("str");
};
}  // namespace pybind11::detail
