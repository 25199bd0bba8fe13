// The native function type of function.hpp: its object layout, argument
// binding, the recursion and stack check, the call, and the attributes
// introspection reads. Touches the function objects it makes and the
// arguments of a call, which it binds and holds for the call's extent.
#include "native/function.hpp"

#include <pthread.h>

#include <array>
#include <cstdint>

#include "native/boundary.hpp"
#include "native/state.hpp"
#include "native/types.hpp"

namespace veltrane {
namespace {

constexpr std::size_t max_parameters = 16;

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* module;
    PyObject* globals;
    PyObject* annotations;
    PyObject* defaults;     // tuple or None
    PyObject* code;
    PyObject* parameters;   // tuple of str, the parameter names in order
    PyObject* dict;
    PyObject* weakrefs;
    py::object (*work)(const NativeCall& call);
};

// The references a function object owns, split as for a Python function:
// those that Python code can set to anything, and the globals that hold the
// function itself, may form cycles and are dropped by a clear; every reader
// takes them as possibly null.
constexpr PyObject* FunctionObject::*cleared_fields[] = {
    &FunctionObject::doc,      &FunctionObject::module, &FunctionObject::globals,
    &FunctionObject::annotations, &FunctionObject::defaults, &FunctionObject::dict,
};
// Read unchecked by calls and repr, so kept until dealloc. The code object
// and the parameter names are made here and hold only texts; the name and
// qualname are set to "" by a clear, since a str subclass set by Python code
// may hold a cycle.
constexpr PyObject* FunctionObject::*kept_fields[] = {
    &FunctionObject::name, &FunctionObject::qualname, &FunctionObject::code, &FunctionObject::parameters,
};

using Slots = OwnedFields<FunctionObject, cleared_fields, kept_fields>;

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

int function_clear(PyObject* self) {
    Slots::clear(self);
    FunctionObject* fn = as_function(self);
    // The empty str is the interpreter's singleton: this cannot fail.
    if (PyObject* empty = PyUnicode_FromStringAndSize("", 0)) {
        Py_SETREF(fn->name, Py_NewRef(empty));
        Py_SETREF(fn->qualname, empty);
    } else {
        PyErr_Clear();
    }
    return 0;
}

// --- argument binding, with the interpreter's own messages -----------------

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" as CPython words it.
py::str quoted_list(const py::list& names) {
    const std::size_t count = names.size();
    py::list pieces;
    std::size_t i = 0;
    for (py::handle name : names) {
        const char* separator = (i == 0) ? "" : (i == count - 1 ? (count > 2 ? ", and " : " and ") : ", ");
        pieces.append(owned_or_throw(PyUnicode_FromFormat("%s'%U'", separator, name.ptr())));
        ++i;
    }
    static const Name n_empty_text{""};
    return owned_or_throw<py::str>(PyUnicode_Join(n_empty_text.get().ptr(), pieces.ptr()));
}

// Sets the TypeError that names the missing arguments.
void report_missing(FunctionObject* fn, PyObject* const* bound, Py_ssize_t required) noexcept {
    guarded([&] {
        py::list missing;
        for (Py_ssize_t i = 0; i < required; ++i) {
            if (bound[i] == nullptr) {
                missing.append(PyTuple_GET_ITEM(fn->parameters, i));
            }
        }
        const std::size_t count = missing.size();
        py::str names = quoted_list(missing);
        PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", fn->qualname,
                     static_cast<Py_ssize_t>(count), count == 1 ? "" : "s", names.ptr());
    });
}

// The index of the parameter a keyword names; -1 for none, -2 with the error
// set when a comparison fails.
Py_ssize_t parameter_index(FunctionObject* fn, PyObject* keyword) noexcept {
    const Py_ssize_t count = PyTuple_GET_SIZE(fn->parameters);
    // The interned names match by identity; any other str by value.
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(fn->parameters, i) == keyword) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        // The keyword on the left, as the interpreter compares: its own
        // __eq__ (a str subclass's) is asked first.
        int equal = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(fn->parameters, i), Py_EQ);
        if (equal < 0) {
            return -2;
        }
        if (equal) {
            return i;
        }
    }
    return -1;
}

// Fills `bound` (borrowed references) in parameter order; false with the
// interpreter's TypeError set. It runs on every call, in the C API: a call
// that does not bind costs no C++ exception, as with a Python function.
bool bind_arguments(FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** bound) noexcept {
    const Py_ssize_t count = PyTuple_GET_SIZE(fn->parameters);
    const Py_ssize_t defaults =
        fn->defaults != nullptr && PyTuple_Check(fn->defaults) ? PyTuple_GET_SIZE(fn->defaults) : 0;
    const Py_ssize_t required = count - defaults;
    if (nargs > count) {
        const char* were = nargs == 1 ? "was" : "were";
        if (defaults == 0) {
            PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", fn->qualname,
                         count, count == 1 ? "" : "s", nargs, were);
        } else {
            PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given",
                         fn->qualname, required, count, nargs, were);
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        bound[i] = i < nargs ? args[i] : nullptr;
    }
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t slot = parameter_index(fn, keyword);
        if (slot == -2) {
            return false;
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", fn->qualname, keyword);
            return false;
        }
        if (bound[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", fn->qualname, keyword);
            return false;
        }
        bound[slot] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (bound[i] == nullptr) {
            if (i < required) {
                report_missing(fn, bound, required);
                return false;
            }
            bound[i] = PyTuple_GET_ITEM(fn->defaults, i - required);
        }
    }
    return true;
}

// The C stack below which a native call is refused. One level of a cycle
// through a native function (its frame, the interpreter's frame of the Python
// code between, the library calls of the work) takes far more C stack than
// the interpreter's depth count allows for on a small thread stack, so the
// count alone lets a 512 KiB thread overflow. The reserve covers one such
// level, the unwinding of the RecursionError and the handler that catches it;
// sanitized frames are about three times larger (3.5 KiB a level against 1.2).
// The sanitized reserve stays well below 256 KiB, so that a thread of that size
// still makes its first native calls there.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t stack_reserve = 128 * 1024;
#else
constexpr std::size_t stack_reserve = 64 * 1024;
#endif

// This thread's stack, looked up on its first native call; empty bounds when
// the platform does not tell.
struct StackBounds {
    bool known = false;
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

thread_local StackBounds stack_bounds;

bool stack_nearly_exhausted() {
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    StackBounds& bounds = stack_bounds;
    if (!bounds.known) {
        bounds.known = true;
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            void* address = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attributes, &address, &size) == 0) {
                bounds.low = reinterpret_cast<std::uintptr_t>(address);
                bounds.high = bounds.low + size;
            }
            pthread_attr_destroy(&attributes);
        }
    }
    // A frame outside the thread's stack runs on a stack of someone else's
    // making (a coroutine library's): its size is unknown, so it is not judged.
    if (here <= bounds.low || here >= bounds.high) {
        return false;
    }
    return here - bounds.low < stack_reserve;
}

}  // namespace

RecursionDepth::RecursionDepth() : entered_(enter()) {}

RecursionDepth::~RecursionDepth() {
    if (entered_) {
        Py_LeaveRecursiveCall();
    }
}

bool RecursionDepth::enter() {
    if (stack_nearly_exhausted()) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
        return false;
    }
    return Py_EnterRecursiveCall(" while calling a Python object") == 0;
}

namespace {

// A native function shows in tracebacks as a frame of its own.
void add_native_frame(FunctionObject* fn) {
    PyObject* exception = PyErr_GetRaisedException();
    const char* qualname = PyUnicode_AsUTF8(fn->qualname);
    const char* module = fn->module != nullptr && PyUnicode_Check(fn->module) ? PyUnicode_AsUTF8(fn->module) : "native";
    if (qualname == nullptr || module == nullptr) {
        PyErr_Clear();
    } else {
        add_traceback_entry(exception, qualname, module);
    }
    PyErr_SetRaisedException(exception);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* fn = as_function(self);
    // bind_arguments fills the slot of every parameter before it reads any;
    // the slots past them are never read, so none is cleared per call.
    std::array<PyObject*, max_parameters> bound;
    // A call that does not bind fails before the function runs: no frame of its own.
    if (!bind_arguments(fn, args, PyVectorcall_NARGS(nargsf), kwnames, bound.data())) {
        return nullptr;
    }
    // Native calls can nest with no Python frame between them (a rebound name
    // that leads back here), so the depth check is ours to make.
    RecursionDepth depth;
    if (!depth.entered()) {
        return nullptr;
    }
    // Like a Python frame, the call owns its function and arguments until it
    // returns. Libraries read reference counts too: pandas takes a frame held
    // by nobody but the callee for a temporary (its chained-assignment check).
    auto owned_self = py::reinterpret_borrow<py::object>(self);
    auto globals = py::reinterpret_borrow<py::object>(fn->globals);
    if (!globals) {
        // Only a finalizer run by the collector can reach a cleared function.
        PyErr_Format(PyExc_RuntimeError, "%U() cannot run: the garbage collector has cleared its globals",
                     reinterpret_cast<PyCodeObject*>(fn->code)->co_qualname);
        return nullptr;
    }
    // Held for the parameters alone: no array of handles to clear and destroy per call.
    struct OwnedArguments {
        PyObject* const* items;
        Py_ssize_t count;
        OwnedArguments(PyObject* const* held, Py_ssize_t size) : items(held), count(size) {
            for (Py_ssize_t i = 0; i < count; ++i) {
                Py_XINCREF(items[i]);
            }
        }
        OwnedArguments(const OwnedArguments&) = delete;
        OwnedArguments& operator=(const OwnedArguments&) = delete;
        ~OwnedArguments() {
            for (Py_ssize_t i = 0; i < count; ++i) {
                Py_XDECREF(items[i]);
            }
        }
    };
    const OwnedArguments owned_arguments(bound.data(), PyTuple_GET_SIZE(fn->parameters));
    PyObject* result = guarded([&] { return fn->work(NativeCall{Namespace(globals), bound.data()}); });
    if (result == nullptr) {
        add_native_frame(fn);
    }
    return result;
}

// --- the type ----------------------------------------------------------------

PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject* function_reduce(PyObject* self, PyObject*) {
    // Pickled and deep-copied by reference, like a module-level function.
    return Py_NewRef(as_function(self)->qualname);
}

// The attributes Python code may set, each with the test a new value must
// pass; none of them may be deleted.
struct SettableField {
    PyObject* FunctionObject::*field;
    bool (*accepts)(PyObject* value);
    const char* refusal;  // the TypeError of a value that fails the test
    bool dict_when_missing = false;  // read after a clear: a new dict, else None
};

bool any_value(PyObject*) { return true; }
bool is_str(PyObject* value) { return PyUnicode_Check(value); }
bool is_dict(PyObject* value) { return PyDict_Check(value); }

constexpr const char* needs_str = "the value must be set to a string object";
SettableField name_field{&FunctionObject::name, is_str, needs_str};
SettableField qualname_field{&FunctionObject::qualname, is_str, needs_str};
SettableField doc_field{&FunctionObject::doc, any_value, nullptr};
SettableField module_field{&FunctionObject::module, any_value, nullptr};
SettableField annotations_field{&FunctionObject::annotations, is_dict, "__annotations__ must be set to a dict object",
                                true};

PyObject* get_settable(PyObject* self, void* closure) {
    const SettableField& settable = *static_cast<SettableField*>(closure);
    PyObject*& value = as_function(self)->*settable.field;
    if (value == nullptr && settable.dict_when_missing) {
        value = PyDict_New();
        if (value == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(value != nullptr ? value : Py_None);
}

// A read-only field, None once a clear has dropped it.
template <PyObject* FunctionObject::*field>
PyObject* get_or_none(PyObject* self, void*) {
    PyObject* value = as_function(self)->*field;
    return Py_NewRef(value != nullptr ? value : Py_None);
}

int set_settable(PyObject* self, PyObject* value, void* closure) {
    const SettableField& settable = *static_cast<SettableField*>(closure);
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "this function attribute cannot be deleted");
        return -1;
    }
    if (!settable.accepts(value)) {
        PyErr_SetString(PyExc_TypeError, settable.refusal);
        return -1;
    }
    Py_XSETREF(as_function(self)->*settable.field, Py_NewRef(value));
    return 0;
}

// Keyword-only parameters do not exist here.
PyObject* get_no_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

PyGetSetDef function_getset[] = {
    {"__name__", get_settable, set_settable, nullptr, &name_field},
    {"__qualname__", get_settable, set_settable, nullptr, &qualname_field},
    {"__doc__", get_settable, set_settable, nullptr, &doc_field},
    {"__module__", get_settable, set_settable, nullptr, &module_field},
    {"__annotations__", get_settable, set_settable, nullptr, &annotations_field},
    {"__kwdefaults__", get_no_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", get_or_none<&FunctionObject::globals>, nullptr, nullptr, nullptr},
    {"__defaults__", get_or_none<&FunctionObject::defaults>, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#define VT_FIELD(member) offsetof(FunctionObject, member)

PyMemberDef function_members[] = {
    {"__code__", Py_T_OBJECT_EX, VT_FIELD(code), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, VT_FIELD(vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, VT_FIELD(dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, VT_FIELD(weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

#undef VT_FIELD

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Slots::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Slots::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

}  // namespace

HeapType kept::native_function_type{{.name = "veltrane.native_function",
                                               .basicsize = sizeof(FunctionObject),
                                               .slots = function_slots,
                                               .extra_flags = Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR}};

namespace {

// A code object that carries only what introspection reads: the argument
// count, the parameter names and the flags. It is never executed.
py::object make_code(const FunctionSpec& spec, py::handle parameters) {
    py::object empty = owned_or_throw(reinterpret_cast<PyObject*>(PyCode_NewEmpty("<native>", spec.name, 0)));
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (spec.coroutine) {
        flags |= CO_COROUTINE;
    }
    const Py_ssize_t count = static_cast<Py_ssize_t>(spec.parameters.size());
    return empty.attr("replace")(py::arg("co_argcount") = count, py::arg("co_nlocals") = count,
                                 py::arg("co_varnames") = parameters, py::arg("co_flags") = flags,
                                 py::arg("co_name") = py::str(spec.name),
                                 py::arg("co_qualname") = py::str(spec.qualname));
}

}  // namespace

bool is_native_function(py::handle value, py::object (*work)(const NativeCall& call), py::handle globals) {
    if (!value || !globals) {
        return false;
    }
    PyTypeObject* type = kept::native_function_type.if_made();
    if (type == nullptr || Py_TYPE(value.ptr()) != type) {
        return false;
    }
    const FunctionObject* fn = as_function(value.ptr());
    return fn->work == work && fn->globals == globals.ptr();
}

py::object make_function(const FunctionSpec& spec, py::handle module_name, py::handle globals,
                         py::handle defaults) {
    if (spec.parameters.size() > max_parameters || spec.work == nullptr) {
        raise(PyExc_SystemError, "a native function needs its work and at most 16 parameters");
    }
    if (!defaults.is_none() && (!PyTuple_Check(defaults.ptr()) ||
                                PyTuple_GET_SIZE(defaults.ptr()) > static_cast<Py_ssize_t>(spec.parameters.size()))) {
        raise(PyExc_SystemError, "native function defaults must be a tuple no longer than the parameters");
    }
    py::tuple parameters(spec.parameters.size());
    for (std::size_t i = 0; i < spec.parameters.size(); ++i) {
        parameters[i] = owned_or_throw(PyUnicode_InternFromString(spec.parameters[i]));
    }
    py::dict annotations;
    for (const auto& [key, value] : spec.annotations) {
        annotations[py::str(key)] = py::str(value);
    }
    py::object code = make_code(spec, parameters);
    py::object doc = spec.doc != nullptr ? py::object(py::str(spec.doc)) : py::object(py::none());
    py::str name(spec.name);
    py::str qualname(spec.qualname);

    FunctionObject* fn = kept::native_function_type.allocate<FunctionObject>();
    // No failures from this point on: every field is set before the collector sees the object.
    fn->vectorcall = function_vectorcall;
    fn->name = Py_NewRef(name.ptr());
    fn->qualname = Py_NewRef(qualname.ptr());
    fn->doc = Py_NewRef(doc.ptr());
    fn->module = Py_NewRef(module_name.ptr());
    fn->globals = Py_NewRef(globals.ptr());
    fn->annotations = Py_NewRef(annotations.ptr());
    fn->defaults = Py_NewRef(defaults.ptr());
    fn->code = Py_NewRef(code.ptr());
    fn->parameters = Py_NewRef(parameters.ptr());
    fn->dict = nullptr;
    fn->weakrefs = nullptr;
    fn->work = spec.work;
    return HeapType::track(fn);
}

}  // namespace veltrane
