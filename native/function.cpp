#include "native/function.hpp"

#include <array>
#include <cstdint>

#include "native/boundary.hpp"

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
    PyObject* kwdefaults;   // always None
    PyObject* code;
    PyObject* parameters;   // tuple of str, the parameter names in order
    PyObject* dict;
    PyObject* weakrefs;
    NativeWork work;
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// --- argument binding, with the interpreter's own messages -----------------

PyObject* plural_list(PyObject* names) {
    // "'a'", "'a' and 'b'", "'a', 'b' and 'c'" as CPython words it.
    Py_ssize_t count = PyList_GET_SIZE(names);
    PyObject* text = PyUnicode_FromString("");
    for (Py_ssize_t i = 0; text != nullptr && i < count; ++i) {
        const char* separator = (i == 0) ? "" : (i == count - 1 ? (count > 2 ? ", and " : " and ") : ", ");
        PyObject* piece = PyUnicode_FromFormat("%s'%U'", separator, PyList_GET_ITEM(names, i));
        if (piece == nullptr) {
            Py_CLEAR(text);
            break;
        }
        PyObject* joined = PyUnicode_Concat(text, piece);
        Py_DECREF(piece);
        Py_SETREF(text, joined);
    }
    return text;
}

bool report_missing(FunctionObject* fn, PyObject* const* bound, Py_ssize_t required) {
    PyObject* missing = PyList_New(0);
    if (missing == nullptr) {
        return false;
    }
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (bound[i] == nullptr && PyList_Append(missing, PyTuple_GET_ITEM(fn->parameters, i)) < 0) {
            Py_DECREF(missing);
            return false;
        }
    }
    Py_ssize_t count = PyList_GET_SIZE(missing);
    PyObject* names = plural_list(missing);
    Py_DECREF(missing);
    if (names != nullptr) {
        PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", fn->qualname, count,
                     count == 1 ? "" : "s", names);
        Py_DECREF(names);
    }
    return false;
}

// Fills `bound` (borrowed references) in parameter order; false with an error set.
bool bind_arguments(FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** bound) {
    const Py_ssize_t count = PyTuple_GET_SIZE(fn->parameters);
    const Py_ssize_t defaults = PyTuple_Check(fn->defaults) ? PyTuple_GET_SIZE(fn->defaults) : 0;
    const Py_ssize_t required = count - defaults;
    if (nargs > count) {
        if (defaults == 0) {
            PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", fn->qualname,
                         count, count == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        } else {
            PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given",
                         fn->qualname, required, count, nargs, nargs == 1 ? "was" : "were");
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        bound[i] = i < nargs ? args[i] : nullptr;
    }
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = 0; i < count && slot < 0; ++i) {
            if (PyTuple_GET_ITEM(fn->parameters, i) == keyword) {
                slot = i;
            }
        }
        for (Py_ssize_t i = 0; i < count && slot < 0; ++i) {
            int equal = PyObject_RichCompareBool(PyTuple_GET_ITEM(fn->parameters, i), keyword, Py_EQ);
            if (equal < 0) {
                return false;
            }
            if (equal) {
                slot = i;
            }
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
                return report_missing(fn, bound, required);
            }
            bound[i] = PyTuple_GET_ITEM(fn->defaults, i - required);
        }
    }
    return true;
}

// The interpreter's recursion check, held for the extent of one call.
class RecursionDepth {
public:
    RecursionDepth() : entered_(Py_EnterRecursiveCall(" while calling a Python object") == 0) {}
    ~RecursionDepth() {
        if (entered_) {
            Py_LeaveRecursiveCall();
        }
    }
    RecursionDepth(const RecursionDepth&) = delete;
    RecursionDepth& operator=(const RecursionDepth&) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_;
};

void add_native_frame(FunctionObject* fn) {
    PyObject* pending = PyErr_GetRaisedException();
    const char* qualname = PyUnicode_AsUTF8(fn->qualname);
    const char* module = PyUnicode_Check(fn->module) ? PyUnicode_AsUTF8(fn->module) : "native";
    if (qualname == nullptr || module == nullptr) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
    if (qualname != nullptr && module != nullptr) {
        add_traceback_entry(qualname, module);
    }
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* fn = as_function(self);
    std::array<PyObject*, max_parameters> bound{};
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
    std::array<py::object, max_parameters> owned_arguments;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fn->parameters); ++i) {
        owned_arguments[i] = py::reinterpret_borrow<py::object>(bound[i]);
    }
    PyObject* result = guarded([&] {
        NativeCall call{self, fn->globals, bound.data()};
        return fn->work(call);
    });
    if (result == nullptr) {
        add_native_frame(fn);
    }
    return result;
}

// --- the type ----------------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* fn = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->module);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->kwdefaults);
    Py_VISIT(fn->code);
    Py_VISIT(fn->parameters);
    Py_VISIT(fn->dict);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* fn = as_function(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->annotations);
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->kwdefaults);
    Py_CLEAR(fn->code);
    Py_CLEAR(fn->parameters);
    Py_CLEAR(fn->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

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

// Getters and setters for the attributes Python code expects on a function.
template <std::size_t Offset>
PyObject* get_field(PyObject* self, void*) {
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    return Py_NewRef(value != nullptr ? value : Py_None);
}

template <std::size_t Offset, bool NeedsStr, bool NeedsDict>
int set_field(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "this function attribute cannot be deleted");
        return -1;
    }
    if (NeedsStr && !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "the value must be set to a string object");
        return -1;
    }
    if (NeedsDict && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

#define VT_FIELD(member) offsetof(FunctionObject, member)

PyGetSetDef function_getset[] = {
    {"__name__", get_field<VT_FIELD(name)>, set_field<VT_FIELD(name), true, false>, nullptr, nullptr},
    {"__qualname__", get_field<VT_FIELD(qualname)>, set_field<VT_FIELD(qualname), true, false>, nullptr, nullptr},
    {"__doc__", get_field<VT_FIELD(doc)>, set_field<VT_FIELD(doc), false, false>, nullptr, nullptr},
    {"__module__", get_field<VT_FIELD(module)>, set_field<VT_FIELD(module), false, false>, nullptr, nullptr},
    {"__globals__", get_field<VT_FIELD(globals)>, nullptr, nullptr, nullptr},
    {"__annotations__", get_field<VT_FIELD(annotations)>, set_field<VT_FIELD(annotations), false, true>, nullptr,
     nullptr},
    {"__defaults__", get_field<VT_FIELD(defaults)>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_field<VT_FIELD(kwdefaults)>, nullptr, nullptr, nullptr},
    {"__code__", get_field<VT_FIELD(code)>, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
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
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "veltrane.native_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

PyTypeObject* function_type() {
    static Kept type;
    if (!type) {
        type.keep(steal(PyType_FromSpec(&function_spec)));
    }
    return reinterpret_cast<PyTypeObject*>(type.get().ptr());
}

// A code object that carries only what introspection reads: the argument
// count, the parameter names and the flags. It is never executed.
py::object make_code(const FunctionSpec& spec, py::handle parameters) {
    py::object empty = steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("<native>", spec.name, 0)));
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
        parameters[i] = steal(PyUnicode_InternFromString(spec.parameters[i]));
    }
    py::dict annotations;
    for (const auto& [key, value] : spec.annotations) {
        annotations[py::str(key)] = py::str(value);
    }
    py::object code = make_code(spec, parameters);
    py::object doc = spec.doc != nullptr ? py::object(py::str(spec.doc)) : py::object(py::none());

    PyTypeObject* type = function_type();
    FunctionObject* fn = PyObject_GC_New(FunctionObject, type);
    if (fn == nullptr) {
        throw_python_error();
    }
    fn->vectorcall = function_vectorcall;
    fn->name = py::str(spec.name).release().ptr();
    fn->qualname = py::str(spec.qualname).release().ptr();
    fn->doc = doc.release().ptr();
    fn->module = py::reinterpret_borrow<py::object>(module_name).release().ptr();
    fn->globals = py::reinterpret_borrow<py::object>(globals).release().ptr();
    fn->annotations = annotations.release().ptr();
    fn->defaults = py::reinterpret_borrow<py::object>(defaults).release().ptr();
    fn->kwdefaults = Py_NewRef(Py_None);
    fn->code = code.release().ptr();
    fn->parameters = parameters.release().ptr();
    fn->dict = nullptr;
    fn->weakrefs = nullptr;
    fn->work = spec.work;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(fn));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(fn));
}

}  // namespace veltrane
