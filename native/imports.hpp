// Import statements with the interpreter's semantics: absolute imports
// (level 0) with the module namespace as globals.
#pragma once

#include <initializer_list>

#include "native/python.hpp"

namespace veltrane {

// `import name`: the top-level module of a dotted name, as the statement binds it.
py::object import_module(const char* name, py::handle globals);

// `from module import a, b`: import once with the whole name list, then take
// each name in turn with `get` (bind it before asking for the next one).
class FromImport {
public:
    FromImport(const char* module, std::initializer_list<const char*> names, py::handle globals);
    // The attribute, else sys.modules["module.name"], else ImportError.
    py::object get(const char* name) const;

private:
    const char* module_name_;
    py::object module_;
};

}  // namespace veltrane
