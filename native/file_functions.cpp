#include "native/file_functions.hpp"

#include <cstring>
#include <string>
#include <utility>

namespace veltrane {

bool FileFunctions::load() {
    if (tried_) {
        return usable_;
    }
    std::vector<std::pair<std::string, py::object>> compiled;
    std::vector<std::vector<py::object>> codes;
    for (const FileFunction& site : table_) {
        py::object code;
        for (const auto& [module, module_code] : compiled) {
            if (module == site.module) {
                code = module_code;
            }
        }
        if (!code) {
            py::handle module = module_in_sys_modules(py::str(site.module));
            if (!module) {
                return false;  // not imported yet: asked again at the next use
            }
            py::handle file = find_entry(PyModule_GetDict(module.ptr()), py::str("__file__"));
            tried_ = true;
            if (!file || !PyUnicode_CheckExact(file.ptr())) {
                return false;
            }
            code = compiled_file(file);
            compiled.emplace_back(site.module, code);
        }
        codes.push_back(codes_defined_in(code, site.qualname));
        if (codes.back().empty()) {
            tried_ = true;
            return false;
        }
    }
    tried_ = true;
    codes_ = std::move(codes);
    matched_.assign(table_.size(), py::object());
    usable_ = true;
    return true;
}

bool FileFunctions::defaults_match(PyObject* defaults, const char* spelled, py::handle globals) const {
    std::size_t count = std::strlen(spelled);
    if (count == 0) {
        return defaults == nullptr;
    }
    if (defaults == nullptr || !PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != static_cast<Py_ssize_t>(count)) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(defaults, static_cast<Py_ssize_t>(i));
        switch (spelled[i]) {
            case 'N': if (item != Py_None) return false; break;
            case 'T': if (item != Py_True) return false; break;
            case 'F': if (item != Py_False) return false; break;
            case 's':
                if (!PyUnicode_CheckExact(item) || PyUnicode_CompareWithASCIIString(item, "numpy") != 0) {
                    return false;
                }
                break;
            case 'X': {
                py::handle lib = find_entry(globals, py::str("lib"));
                if (!lib || !PyModule_CheckExact(lib.ptr()) ||
                    !lib.is(module_in_sys_modules(py::str("pandas._libs.lib")))) {
                    return false;
                }
                py::handle sentinel = find_entry(PyModule_GetDict(lib.ptr()), py::str("no_default"));
                if (!sentinel || item != sentinel.ptr()) {
                    return false;
                }
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

bool FileFunctions::is_own(py::handle function, std::size_t index) {
    if (!load() || !function || !PyFunction_Check(function.ptr())) {
        return false;
    }
    const FileFunction& site = table_[index];
    py::handle module = module_in_sys_modules(py::str(site.module));
    auto* fn = reinterpret_cast<PyFunctionObject*>(function.ptr());
    if (!module || fn->func_globals != PyModule_GetDict(module.ptr()) || fn->func_closure != nullptr ||
        fn->func_kwdefaults != nullptr || !defaults_match(fn->func_defaults, site.defaults, fn->func_globals)) {
        return false;
    }
    if (!matched_[index] || matched_[index].ptr() != fn->func_code) {
        bool same = false;
        for (const py::object& defined : codes_[index]) {
            if (same_code(fn->func_code, defined)) {
                same = true;
                break;
            }
        }
        if (!same) {
            return false;
        }
        matched_[index] = py::reinterpret_borrow<py::object>(fn->func_code);
    }
    return builtins_unshadowed(function);
}

}  // namespace veltrane
