// The two slots of ModuleLifecycle (module.hpp). Touches the module object
// it creates and the interpreter's table of modules.
#include "native/module.hpp"

#include "native/boundary.hpp"

namespace veltrane::module_detail {
namespace {

// These are constant-initialised and interned on first use, so loading the library makes no
// interpreter call for them.
const Name n_name{"name"};
const Name n_loader{"loader"};
const Name n_origin{"origin"};
const Name n_parent{"parent"};
const Name n_submodule_search_locations{"submodule_search_locations"};
const Name n_dunder_loader{"__loader__"};
const Name n_dunder_file{"__file__"};
const Name n_dunder_package{"__package__"};
const Name n_dunder_path{"__path__"};

}  // namespace

PyObject* ModuleLifecycle::create(PyObject* spec) noexcept {
    std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0) {
        return nullptr;
    }
    // The first interpreter to get here claims the module for the process. The claim is never
    // given up, even if creating the module then fails.
    if (!has_owner_) {
        has_owner_ = true;
        owner_interpreter_ = interpreter;
    } else if (owner_interpreter_ != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    // Set only after a successful exec, so a repeated import gets the finished module, while one
    // after a failed body gets a fresh object.
    if (module_ != nullptr) {
        return Py_NewRef(module_);
    }
    return guarded([&] {
        py::handle spec_handle(spec);
        py::object module = owned_or_throw(PyModule_NewObject(spec_handle.attr(n_name).ptr()));
        module.attr(n_dunder_loader) = spec_handle.attr(n_loader);
        module.attr(n_dunder_file) = spec_handle.attr(n_origin);
        module.attr(n_dunder_package) = spec_handle.attr(n_parent);
        py::object search_locations = spec_handle.attr(n_submodule_search_locations);
        // Only a package has search locations. The presence of __path__ is what marks a module as
        // a package, so a plain module must not get one.
        if (!search_locations.is_none()) {
            module.attr(n_dunder_path) = search_locations;
        }
        return module;
    });
}

int ModuleLifecycle::exec(PyObject* module) noexcept {
    if (module_ != nullptr) {
        // A repeated import receives the same object from create and then runs this slot again;
        // success is reported without running the body twice.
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
        // Done before the body runs, so that an import of this module from within the body finds
        // it instead of starting a second load.
        if (!modules.contains(key)) {
            modules[key] = py::handle(module);
        }
        body_(module);
    });
    // A body that fails leaves module_ null, so a later import may try again.
    if (status == 0) {
        module_ = Py_NewRef(module);
    }
    return status;
}

}  // namespace veltrane::module_detail
