// Multi-phase module initialisation shared by both modules: a create slot
// that hands out the one module object of the process and refuses a second
// interpreter, and an execution slot that adds the module to sys.modules
// under its full name, unless an entry is there, and runs the module body
// at most once.
#pragma once

#include <cstdint>

#include "native/python.hpp"

namespace veltrane::module_detail {

using ModuleBody = void (*)(py::handle module);

// The state of one module for the process. Its slots run under the import
// machinery, which holds the GIL: that serialises them (python.hpp).
class ModuleLifecycle {
public:
    constexpr ModuleLifecycle(const char* short_name, const char* full_name, ModuleBody body)
        : short_name_(short_name), full_name_(full_name), body_(body) {}

    PyObject* create(PyObject* spec) noexcept;
    int exec(PyObject* module) noexcept;

private:
    const char* short_name_;
    const char* full_name_;
    ModuleBody body_;
    bool has_owner_ = false;
    std::int64_t owner_interpreter_ = -1;
    PyObject* module_ = nullptr;  // set once the body has run; kept for the process
};

}  // namespace veltrane::module_detail

// Defines the module definition, its two slots and the exported init entry.
#define VELTRANE_MODULE(short_name, body)                                                                             \
    namespace {                                                                                                       \
    constinit veltrane::module_detail::ModuleLifecycle module_lifecycle{#short_name, "veltrane." #short_name, body};  \
    PyObject* module_create(PyObject* spec, PyModuleDef*) { return module_lifecycle.create(spec); }                   \
    int module_exec(PyObject* module) { return module_lifecycle.exec(module); }                                       \
    PyModuleDef_Slot module_slots[] = {                                                                               \
        {Py_mod_create, reinterpret_cast<void*>(module_create)},                                                      \
        {Py_mod_exec, reinterpret_cast<void*>(module_exec)},                                                          \
        {0, nullptr},                                                                                                 \
    };                                                                                                                \
    PyModuleDef module_definition = {                                                                                 \
        PyModuleDef_HEAD_INIT, #short_name, nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,             \
    };                                                                                                                \
    }                                                                                                                 \
    PyMODINIT_FUNC PyInit_##short_name() { return PyModuleDef_Init(&module_definition); }
