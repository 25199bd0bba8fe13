#include "native/module.hpp"

#include "native/boundary.hpp"

namespace veltrane::module_detail {

PyObject* ModuleLifecycle::create(PyObject* spec) noexcept {
    std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0) {
        return nullptr;
    }
    if (!has_owner_) {
        has_owner_ = true;
        owner_interpreter_ = interpreter;
    } else if (owner_interpreter_ != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (module_ != nullptr) {
        return Py_NewRef(module_);
    }
    return guarded([&] {
        py::handle spec_handle(spec);
        py::object module = owned_or_throw(PyModule_NewObject(spec_handle.attr("name").ptr()));
        module.attr("__loader__") = spec_handle.attr("loader");
        module.attr("__file__") = spec_handle.attr("origin");
        module.attr("__package__") = spec_handle.attr("parent");
        py::object search_locations = spec_handle.attr("submodule_search_locations");
        if (!search_locations.is_none()) {
            module.attr("__path__") = search_locations;
        }
        return module;
    });
}

int ModuleLifecycle::exec(PyObject* module) noexcept {
    if (module_ != nullptr) {
        if (module == module_) {
            return 0;
        }
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", short_name_);
        return -1;
    }
    int status = guarded([&] {
        auto modules = py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict());
        py::str key(full_name_);
        if (!modules.contains(key)) {
            modules[key] = py::handle(module);
        }
        body_(module);
    });
    if (status == 0) {
        module_ = Py_NewRef(module);
    }
    return status;
}

}  // namespace veltrane::module_detail
