// The library functions a fast road stands in for, matched with the code
// their own files define: one declarative table per road (module, qualified
// name, the defaults the file gives), compiled once by the kit from each
// module's file and checked at each use. Holds: FileFunctions. Touches:
// sys.modules and the modules' files; it runs no module's loader and no
// Python code of the libraries.
#pragma once

#include <span>
#include <vector>

#include "native/python.hpp"

namespace veltrane {

// One relied-on function. `defaults` spells the file's defaults, one letter
// each: N None, T True, F False, X pandas' lib.no_default (the module's
// `lib.no_default`), s the str "numpy"; "" for none.
struct FileFunction {
    const char* module;
    const char* qualname;
    const char* defaults;
};

class FileFunctions {
public:
    explicit FileFunctions(std::span<const FileFunction> table) : table_(table) {}

    // Compiles the modules' files once (tried again while a module is not
    // imported yet); false while or once that cannot be done.
    bool load();

    // `function` is the plain function of entry `index`: its module's globals,
    // the file's code (compared with no host code run), the file's defaults,
    // no keyword defaults or closure, no built-in it names shadowed.
    bool is_own(py::handle function, std::size_t index);

    const FileFunction& entry(std::size_t index) const { return table_[index]; }

private:
    bool defaults_match(PyObject* defaults, const char* spelled, py::handle globals) const;

    std::span<const FileFunction> table_;
    bool tried_ = false;
    bool usable_ = false;
    std::vector<std::vector<py::object>> codes_;
    std::vector<py::object> matched_;
};

}  // namespace veltrane
