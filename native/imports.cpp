/*
 * Turns Python import statements into calls on the interpreter's import machinery. A from-import
 * loads its module once, in the constructor, and each later get resolves one name against that
 * module. A get falls back to the interpreter's table of modules before it raises ImportError.
 */
#include "native/imports.hpp"

#include <string>

namespace veltrane {

py::object import_module(const char* name, py::handle globals) {
    py::str module_name(name);
    // With no name list the call returns the top-level package: importing "a.b" loads both and
    // returns a.
    return steal(PyImport_ImportModuleLevelObject(module_name.ptr(), globals.ptr(), nullptr, nullptr, 0));
}

FromImport::FromImport(const char* module, std::initializer_list<const char*> names, py::handle globals)
    : module_name_(module) {
    py::tuple fromlist(names.size());
    std::size_t i = 0;
    for (const char* name : names) {
        fromlist[i++] = py::str(name);
    }
    py::str module_name(module);
    // A non-empty name list makes the call return the module at the end of the path, so "a.b"
    // gives a.b.
    module_ = steal(PyImport_ImportModuleLevelObject(module_name.ptr(), globals.ptr(), nullptr, fromlist.ptr(), 0));
}

py::object FromImport::get(const char* name) const {
    py::str attribute(name);
    if (py::object value = optional_attr(module_, attribute)) {
        return value;
    }
    // A submodule that is imported but not (yet) set as an attribute.
    py::str full_name(std::string(module_name_) + "." + name);
    // During a circular import the submodule is already in this table, while its parent gets the
    // attribute only once the submodule has finished loading.
    if (PyObject* found = find_entry(PyImport_GetModuleDict(), full_name)) {
        return py::reinterpret_borrow<py::object>(found);
    }
    py::str package(module_name_);
    py::object location = optional_attr(module_, py::str("__file__"));
    if (!location) {
        location = py::none();
    }
    py::object message =
        location.is_none()
            ? steal(PyUnicode_FromFormat("cannot import name '%U' from '%U' (unknown location)", attribute.ptr(),
                                         package.ptr()))
            : steal(PyUnicode_FromFormat("cannot import name '%U' from '%U' (%S)", attribute.ptr(), package.ptr(),
                                         location.ptr()));
    PyErr_SetImportError(message.ptr(), package.ptr(), location.ptr());
    throw_python_error();
}

}  // namespace veltrane
