// What python.hpp declares out of line: raising, Names and Kept, namespace
// and module lookups, imports and traceback entries. Touches the interpreter
// only through the C API calls each helper names.
#include "native/python.hpp"

#include "native/once.hpp"
#include "native/state.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace veltrane {

// Needs the GIL. error_already_set takes the pending error out of the interpreter and cannot be
// built when there is none, so a call that failed silently is given a SystemError first.
void throw_python_error() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "a C API call failed without setting an error");
    }
    throw py::error_already_set();
}

// The format follows PyUnicode_FromFormat's rules (%U, %S, %R), not printf's alone. If the
// formatting itself fails, that error is the pending one and is thrown in place of `type`.
void raise(py::handle type, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    PyErr_FormatV(type.ptr(), format, arguments);
    va_end(arguments);
    throw_python_error();
}

// Passing the instance together with its own type makes PyErr_SetObject use the instance as it is,
// rather than call the type to build another.
void raise_exception(py::handle exception) {
    // As the statement does: the exception being handled, if any other, becomes its context.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw_python_error();
}

// Fills interned_ while it is still null, so later calls hand out the same string object. A failed
// interning leaves it null and the next call tries again. The result is borrowed from the Name.
py::handle Name::get() const {
    if (interned_ == nullptr) {
        interned_ = PyUnicode_InternFromString(text_);
        if (interned_ == nullptr) {
            throw_python_error();
        }
    }
    return interned_;
}

void Kept::keep(py::object value) {
    PyObject* old = ptr_;
    // The new pointer goes in before the old reference is dropped: dropping it can run a
    // finaliser, and code reached from there that reads this Kept must find the new value, not a
    // dying object. An empty `value` stores null.
    ptr_ = value.release().ptr();
    Py_XDECREF(old);
}

OnceStored<PyObject*> kept::builtins_dict;
OnceStored<PyObject*> kept::sys_module;
OnceStored<void*> kept::datetime_capi;

py::handle builtins_dict() {
    // release() gives the reference to the store, which holds a bare pointer and never drops it,
    // so the borrowed handle returned here stays valid for the process.
    return kept::builtins_dict.get(
        [] { return py::object(import_module("builtins").attr("__dict__")).release().ptr(); });
}

py::handle sys_module() {
    return kept::sys_module.get([] { return import_module("sys").release().ptr(); });
}

void* datetime_capi() {
    return kept::datetime_capi.get([] {
        void* imported = PyCapsule_Import("datetime.datetime_CAPI", 0);
        // Thrown from inside the make, not returned: a returned null would be stored as the value
        // for the rest of the process.
        if (imported == nullptr) {
            throw_python_error();
        }
        return imported;
    });
}

namespace {

[[noreturn]] void raise_name_error(const char* name) { raise(PyExc_NameError, "name '%s' is not defined", name); }

}  // namespace

// Looks a name up as a global read does, in the namespace first and then in the builtins, and
// raises NameError when both miss. The result owns a reference, so it outlives a later rebinding
// of the name.
py::object Namespace::operator[](const Name& name) const {
    py::handle found = find_entry(dict_, name);
    if (!found) {
        found = find_entry(builtins_dict(), name);
    }
    if (!found) {
        raise_name_error(name.text());
    }
    return py::reinterpret_borrow<py::object>(found);
}

// Unlike operator[], this stops at the namespace itself: a miss gives a null handle, and a hit is
// borrowed from the dict.
py::handle Namespace::find(const Name& name) const { return find_entry(dict_, name); }

py::object fetch_builtin(const char* name) {
    py::handle found = find_entry(builtins_dict(), py::str(name));
    if (!found) {
        raise_name_error(name);
    }
    return py::reinterpret_borrow<py::object>(found);
}

bool truthy(py::handle value) {
    // This may run the value's own __bool__ or __len__, and a negative result means that code
    // raised.
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        throw_python_error();
    }
    return truth != 0;
}

// Only AttributeError turns into the empty object; any other error is thrown on. An attribute that
// holds None comes back as None, which is not the empty object. The look-up is the full protocol,
// so it can run the object's own code.
py::object optional_attr(py::handle object, py::handle name) {
    PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw_python_error();
        }
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(value);
}

// Accepts int subclasses, bool among them (True gives 1), and reads the stored value without
// calling __int__ or __index__. A value outside long long gives nullopt: -2**63 fits, 2**63 does
// not. A null handle gives nullopt too.
std::optional<long long> int_value(py::handle value) {
    if (!value || !PyLong_Check(value.ptr())) {
        return std::nullopt;
    }
    int overflow = 0;
    const long long got = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // -1 is both the error return and the value of the int -1, so the error indicator has to
    // settle which it is.
    if (got == -1 && PyErr_Occurred()) {
        throw_python_error();  // not reached for an int, which holds its value
    }
    if (overflow != 0) {
        return std::nullopt;
    }
    return got;
}

// Turns down what int_value lets through: True is of type bool, not int, and gives nullopt here.
std::optional<long long> exact_int(py::handle value) {
    return value && PyLong_CheckExact(value.ptr()) ? int_value(value) : std::nullopt;
}

// The guard to run before looking a str up in a dict that host code can write to. A key of another
// type, or of a str subclass, may bring its own __eq__, which a look-up with a colliding hash
// would run; exact str keys are compared by the interpreter alone. An empty dict passes.
bool has_only_str_keys(py::handle dict) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(dict.ptr(), &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

// Both sides must be exact str, so no overridden comparison runs. A null on either side gives
// false, even when both are null.
bool is_exact_text(py::handle value, py::handle text) {
    return value && text && PyUnicode_CheckExact(value.ptr()) && PyUnicode_CheckExact(text.ptr()) &&
           (value.is(text) || PyUnicode_Compare(value.ptr(), text.ptr()) == 0);
}

// Returns a borrowed reference, or null for a missing key. An unhashable key or a raising __eq__
// also yields null from the C API, but with an error set, and that is thrown instead of passing
// for a miss.
py::handle find_entry(py::handle dict, py::handle key) {
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) {
        throw_python_error();
    }
    return found;
}

py::handle imported_module(py::handle name) { return find_entry(PyImport_GetModuleDict(), name); }

// Reads the name `modules` from sys's namespace, which a program can rebind, whereas
// imported_module reads the dict the interpreter itself holds. The two can differ. Null when the
// name is gone or holds no dict.
py::handle sys_modules() {
    py::handle namespace_dict = PyModule_GetDict(sys_module().ptr());
    py::handle modules = namespace_dict ? find_entry(namespace_dict, py::str("modules")) : py::handle();
    return modules && PyDict_Check(modules.ptr()) ? modules : py::handle();
}

// An entry that is None or an instance of a module subclass counts as absent, so callers can read
// the namespace of whatever they get without running overridden attribute code.
py::handle module_in_sys_modules(py::handle name) {
    py::handle modules = sys_modules();
    py::handle module = modules ? find_entry(modules, name) : py::handle();
    return module && PyModule_CheckExact(module.ptr()) ? module : py::handle();
}

py::object import_module(const char* name, py::handle globals) {
    py::str module_name(name);
    return owned_or_throw(PyImport_ImportModuleLevelObject(module_name.ptr(), globals.ptr(), nullptr, nullptr, 0));
}

FromImport::FromImport(const char* module, std::initializer_list<const char*> names, py::handle globals)
    : module_name_(module) {
    // A non-empty fromlist changes what the import returns: for "a.b" it is the module a.b itself,
    // not a. It also has the import machinery load any listed submodules of a package.
    py::tuple fromlist(names.size());
    std::size_t i = 0;
    for (const char* name : names) {
        fromlist[i++] = py::str(name);
    }
    py::str module_name(module);
    module_ = owned_or_throw(
        PyImport_ImportModuleLevelObject(module_name.ptr(), globals.ptr(), nullptr, fromlist.ptr(), 0));
}

py::object FromImport::get(const char* name) const {
    py::str attribute(name);
    // The condition tests for a non-null object, not for truth, so an attribute holding None or 0
    // is returned here as found.
    if (py::object value = optional_attr(module_, attribute)) {
        return value;
    }
    // A submodule that is imported but not (yet) set as an attribute.
    py::str full_name(std::string(module_name_) + "." + name);
    if (py::handle found = imported_module(full_name)) {
        return py::reinterpret_borrow<py::object>(found);
    }
    py::str package(module_name_);
    // A module without __file__ is treated like one whose __file__ is None: the message ends in
    // "(unknown location)" and the error's path is None.
    py::object location = optional_attr(module_, py::str("__file__"));
    if (!location) {
        location = py::none();
    }
    py::object message =
        location.is_none()
            ? owned_or_throw(PyUnicode_FromFormat("cannot import name '%U' from '%U' (unknown location)",
                                                  attribute.ptr(), package.ptr()))
            : owned_or_throw(PyUnicode_FromFormat("cannot import name '%U' from '%U' (%S)", attribute.ptr(),
                                                  package.ptr(), location.ptr()));
    // ImportError carries the module's name and path beside its message.
    PyErr_SetImportError(message.ptr(), package.ptr(), location.ptr());
    throw_python_error();
}

// Looked up afresh at each call, unlike builtins_dict(), which keeps the dict of the first use.
// Null when the entry is missing or is no exact module.
py::handle real_builtins() {
    py::handle module = imported_module(py::str("builtins"));
    return module && PyModule_CheckExact(module.ptr()) ? py::handle(PyModule_GetDict(module.ptr())) : py::handle();
}

namespace {

// A built-in type or function of the builtins module named `name`.
bool is_genuine_builtin(py::handle value, py::handle name, py::handle builtins_module) {
    const char* text = PyUnicode_AsUTF8(name.ptr());
    if (text == nullptr) {
        throw_python_error();
    }
    if (PyType_Check(value.ptr())) {
        auto* type = reinterpret_cast<PyTypeObject*>(value.ptr());
        // IOError and EnvironmentError are the builtins module's own names for OSError.
        bool os_error_alias = (std::strcmp(text, "IOError") == 0 || std::strcmp(text, "EnvironmentError") == 0) &&
                              value.ptr() == PyExc_OSError;
        // A class statement makes a heap type, so a Python class put in place of a built-in fails
        // whatever its name. A static built-in's tp_name has no module prefix: the type under
        // "int" is named "int".
        return !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && (std::strcmp(type->tp_name, text) == 0 || os_error_alias);
    }
    if (PyCFunction_CheckExact(value.ptr())) {
        auto* function = reinterpret_cast<PyCFunctionObject*>(value.ptr());
        // A module-level C function has its module as m_self, so a function of the same name that
        // belongs to another module or object is turned down.
        return std::strcmp(function->m_ml->ml_name, text) == 0 && function->m_self == builtins_module.ptr();
    }
    // What is neither a type nor a C function, such as NotImplemented, is never accepted, so code
    // that names it fails the whole check.
    return false;
}

bool code_builtins_unshadowed(py::handle code, py::handle globals, py::handle builtins, py::handle builtins_module) {
    auto* c = reinterpret_cast<PyCodeObject*>(code.ptr());
    // co_names holds attribute names as well as global ones, so the check errs towards false: code
    // that only reads `x.id` fails when its module has a global called `id`. Names the builtins do
    // not have are passed over.
    for (py::handle name : py::reinterpret_borrow<py::tuple>(c->co_names)) {
        if (!PyUnicode_CheckExact(name.ptr())) {
            return false;
        }
        py::handle builtin = find_entry(builtins, name);
        if (builtin && (find_entry(globals, name) || !is_genuine_builtin(builtin, name, builtins_module))) {
            return false;
        }
    }
    // Nested functions and lambdas are code constants of the enclosing code and run with the same
    // globals, so the same dicts serve for them at any depth.
    for (py::handle constant : py::reinterpret_borrow<py::tuple>(c->co_consts)) {
        if (PyCode_Check(constant.ptr()) && !code_builtins_unshadowed(constant, globals, builtins, builtins_module)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool builtins_unshadowed(py::handle function) {
    py::handle builtins = real_builtins();
    if (!builtins || !function || !PyFunction_Check(function.ptr()) || !has_only_str_keys(builtins)) {
        return false;
    }
    auto* fn = reinterpret_cast<PyFunctionObject*>(function.ptr());
    py::handle globals = fn->func_globals;
    // A function keeps the builtins dict it was created with, so that one must be the live
    // module's dict, and so must the globals' `__builtins__`. A namespace where `__builtins__`
    // holds the module object, as in `__main__`, gives false. The key check stands before
    // find_entry so that the look-up runs no host code.
    if (fn->func_builtins != builtins.ptr() || !PyDict_CheckExact(globals.ptr()) || !has_only_str_keys(globals) ||
        find_entry(globals, py::str("__builtins__")).ptr() != builtins.ptr()) {
        return false;
    }
    py::handle builtins_module = imported_module(py::str("builtins"));
    return code_builtins_unshadowed(fn->func_code, globals, builtins, builtins_module);
}

// True only for a class whose metaclass is exactly `type`, whose sole base is object, and which
// has no hook on attribute access or creation. Reading or setting an instance attribute then
// follows object's rules alone.
bool is_plain_class(py::handle value, std::span<const char* const> data_names) {
    if (!value || !PyType_CheckExact(value.ptr())) {
        return false;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(value.ptr());
    PyObject* bases = type->tp_bases;
    PyObject* mro = type->tp_mro;
    auto* object = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    // The MRO is checked besides the bases because attribute look-up goes by tp_mro. With exactly
    // the class and object in it, the class dict read below is the only other place an attribute
    // can come from.
    if (bases == nullptr || !PyTuple_CheckExact(bases) || PyTuple_GET_SIZE(bases) != 1 ||
        PyTuple_GET_ITEM(bases, 0) != object || mro == nullptr || !PyTuple_CheckExact(mro) ||
        PyTuple_GET_SIZE(mro) != 2 || PyTuple_GET_ITEM(mro, 0) != value.ptr() || PyTuple_GET_ITEM(mro, 1) != object) {
        return false;
    }
    // Assigning one of these hooks to the class sets its slot; the dict is read as well.
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr ||
        type->tp_new != PyBaseObject_Type.tp_new) {
        return false;
    }
    py::handle dict = type->tp_dict;
    if (!dict || !PyDict_CheckExact(dict.ptr()) || !has_only_str_keys(dict)) {
        return false;
    }
    for (const char* hook : {"__getattribute__", "__getattr__", "__setattr__", "__delattr__", "__new__"}) {
        if (find_entry(dict, py::str(hook))) {
            return false;
        }
    }
    // An entry with a tp_descr_set, such as a property or a __slots__ member, wins over the
    // instance dict and fails the class. A plain function or a class-level default loses to the
    // instance dict and may stay.
    for (const char* name : data_names) {
        py::handle entry = find_entry(dict, py::str(name));
        if (entry && Py_TYPE(entry.ptr())->tp_descr_set != nullptr) {
            return false;  // it would take the place of the instance's own value
        }
    }
    return true;
}

bool is_exact_pattern(py::handle value, const char* text, long long flags) {
    py::handle re = imported_module(py::str("re"));
    // Only str keys: the look-up of the name runs no __eq__.
    if (!value || !re || !PyModule_CheckExact(re.ptr()) || !has_only_str_keys(PyModule_GetDict(re.ptr()))) {
        return false;
    }
    // Rebinding re.Pattern could make another type match here, which is why the type's own flags
    // and name are tested afterwards.
    py::handle pattern_type = find_entry(PyModule_GetDict(re.ptr()), py::str("Pattern"));
    if (!pattern_type || Py_TYPE(value.ptr()) != reinterpret_cast<PyTypeObject*>(pattern_type.ptr())) {
        return false;
    }
    auto* type = Py_TYPE(value.ptr());
    // The _sre type: immutable, no subclass, which no class statement makes.
    if (!PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) || PyType_HasFeature(type, Py_TPFLAGS_BASETYPE) ||
        std::strcmp(type->tp_name, "re.Pattern") != 0) {
        return false;
    }
    // Its members are C getters of the compiled pattern.
    py::object source = optional_attr(value, py::str("pattern"));
    py::object compiled_flags = optional_attr(value, py::str("flags"));
    // `flags` must be what the compiled pattern reports, not what was passed to compile: a str
    // pattern carries re.UNICODE, so re.compile("a") reports 32. A bytes pattern fails on its
    // source, and flags that are no exact int give nullopt, which equals no number.
    return source && compiled_flags && PyUnicode_CheckExact(source.ptr()) &&
           PyUnicode_CompareWithASCIIString(source.ptr(), text) == 0 && exact_int(compiled_flags) == flags;
}

// Reads the file through C stdio and compiles it with the C API, so neither a loader nor a
// replaced `open` takes part. The path becomes the code's co_filename, which same_code compares,
// so it has to be spelt as the live module's is.
py::object compiled_file(py::handle path) {
    if (!PyUnicode_Check(path.ptr())) {
        raise(PyExc_TypeError, "a source path must be a str");
    }
    py::object encoded = owned_or_throw(PyUnicode_EncodeFSDefault(path.ptr()));
    const char* name = PyBytes_AS_STRING(encoded.ptr());
    // fopen stops at the first null byte and would open a different file: for "a\0b" strlen gives
    // 1 while the bytes object's size is 3.
    if (std::strlen(name) != static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr()))) {
        raise(PyExc_ValueError, "embedded null byte");
    }
    std::string source;
    {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(name, "rb"), &std::fclose);
        if (!file) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            throw_python_error();
        }
        char buffer[1 << 16];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
            source.append(buffer, got);
        }
        // fread returns 0 both at the end of the file and on an error; without this test a
        // half-read source would be compiled as if whole.
        if (std::ferror(file.get())) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            throw_python_error();
        }
    }
    // The compile call takes a C string and would silently compile only what precedes the first
    // null byte.
    if (source.find('\0') != std::string::npos) {
        raise(PyExc_ValueError, "source code string cannot contain null bytes");
    }
    // As compile(source_bytes, path, "exec", dont_inherit=True): a coding cookie counts.
    PyCompilerFlags flags = _PyCompilerFlags_INIT;
    flags.cf_flags = PyCF_SOURCE_IS_UTF8;
    // An optimisation level of -1 takes the interpreter's own, so under -O asserts are dropped
    // here as they are from modules the interpreter compiles, and the two codes can compare equal.
    return owned_or_throw(Py_CompileStringObject(source.c_str(), path.ptr(), Py_file_input, &flags, -1));
}

void add_traceback_entry(py::handle exception, const char* function_name, const char* module_name) {
    // _PyTraceback_Add works on the raised exception, so `exception` is raised
    // for the extent of the call; any error of the call itself is dropped.
    PyObject* pending = PyErr_GetRaisedException();
    // PyErr_SetRaisedException steals a reference, hence the new one; the caller keeps its own.
    PyErr_SetRaisedException(Py_NewRef(exception.ptr()));
    // Angle brackets keep linecache from looking for a source file.
    if (PyObject* filename = PyUnicode_FromFormat("<%s>", module_name)) {
        if (const char* text = PyUnicode_AsUTF8(filename)) {
            _PyTraceback_Add(function_name, text, 0);
        }
        Py_DECREF(filename);
    }
    // This drops only the indicator's reference. The new entry stays, as the traceback hangs on
    // the exception object. The error that was pending on entry, or null for none, is then put
    // back.
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

}  // namespace veltrane

namespace veltrane {
namespace {

const Name n_getattribute{"__getattribute__"};

bool plain_names(PyObject* names) {
    if (!PyTuple_CheckExact(names)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(names, i))) {
            return false;
        }
    }
    return true;
}

// Checks that the names and constants are of exact built-in types, so that comparing this code
// with another runs no host code; a code object can be built by hand with any object among its
// constants. It recurses with plain_constant, which sends nested code back here.
bool plain_code(PyObject* code) {
    auto* c = reinterpret_cast<PyCodeObject*>(code);
    if (!PyCode_Check(code) || !plain_names(c->co_names) || !plain_names(c->co_localsplusnames) ||
        !PyUnicode_CheckExact(c->co_name) || !PyUnicode_CheckExact(c->co_qualname) ||
        !PyUnicode_CheckExact(c->co_filename) || !PyTuple_CheckExact(c->co_consts)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(c->co_consts); ++i) {
        if (!plain_constant(PyTuple_GET_ITEM(c->co_consts, i))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Accepts the kinds of constant listed, by exact type, and looks inside tuples, frozensets and
// code objects. A subclass instance, or a list anywhere inside, gives false.
bool plain_constant(PyObject* value) {
    if (value == Py_None || value == Py_Ellipsis || PyBool_Check(value) || PyLong_CheckExact(value) ||
        PyFloat_CheckExact(value) || PyComplex_CheckExact(value) || PyUnicode_CheckExact(value) ||
        PyBytes_CheckExact(value)) {
        return true;
    }
    if (PyTuple_CheckExact(value)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
            if (!plain_constant(PyTuple_GET_ITEM(value, i))) {
                return false;
            }
        }
        return true;
    }
    if (PyFrozenSet_CheckExact(value)) {
        Py_ssize_t position = 0;
        PyObject* item = nullptr;
        Py_hash_t hash = 0;
        while (_PySet_NextEntry(value, &position, &item, &hash)) {
            if (!plain_constant(item)) {
                return false;
            }
        }
        return true;
    }
    return PyCode_Check(value) && plain_code(value);
}

namespace {

// Walks the code constants depth first and goes on into a match as well. One qualified name can
// occur more than once, for example when both branches of an `if` define it, and each occurrence
// is added.
void find_code(py::handle code, py::handle qualname, std::vector<py::object>& found) {
    auto* constants = reinterpret_cast<PyCodeObject*>(code.ptr())->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants); ++i) {
        PyObject* item = PyTuple_GET_ITEM(constants, i);
        if (!PyCode_Check(item)) {
            continue;
        }
        if (is_exact_text(reinterpret_cast<PyCodeObject*>(item)->co_qualname, qualname)) {
            found.push_back(py::reinterpret_borrow<py::object>(item));
        }
        find_code(item, qualname, found);
    }
}

}  // namespace

// Only `live` is tested for plain contents; `defined` must be non-null and is expected to come
// from the compiler, as compiled_file's result does. The test comes before the comparison, which
// would otherwise call __eq__ on whatever the live code holds.
bool same_code(py::handle live, py::handle defined) {
    if (!live || !PyCode_Check(live.ptr()) || !plain_code(live.ptr()) || !PyCode_Check(defined.ptr())) {
        return false;
    }
    if (live.is(defined)) {
        return true;
    }
    // Equal as `==` finds them; the file and qualified name, which it leaves out, beside.
    auto* a = reinterpret_cast<PyCodeObject*>(live.ptr());
    auto* b = reinterpret_cast<PyCodeObject*>(defined.ptr());
    if (!is_exact_text(a->co_filename, b->co_filename) || !is_exact_text(a->co_qualname, b->co_qualname)) {
        return false;
    }
    int equal = PyObject_RichCompareBool(live.ptr(), defined.ptr(), Py_EQ);
    if (equal < 0) {
        throw_python_error();
    }
    return equal == 1;
}

std::vector<py::object> codes_defined_in(py::handle module_code, const char* qualname) {
    py::str wanted(qualname);
    std::vector<py::object> found;
    find_code(module_code, wanted, found);
    return found;
}

// Has three outcomes: nullopt when the answer cannot be had without risking host code, a null
// handle when no class in the MRO has the name, and otherwise the first entry in MRO order. The
// entry is the raw one, with no descriptor applied.
std::optional<py::handle> class_entry(py::handle type, py::handle name) {
    if (!PyType_Check(type.ptr())) {
        return std::nullopt;
    }
    PyObject* mro = reinterpret_cast<PyTypeObject*>(type.ptr())->tp_mro;
    if (mro == nullptr || !PyTuple_CheckExact(mro)) {
        return std::nullopt;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) {
            return std::nullopt;
        }
        // A static built-in class keeps its dict with the interpreter, not in tp_dict.
        py::object dict = owned_or_throw(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
        if (!PyDict_CheckExact(dict.ptr()) || !has_only_str_keys(dict)) {
            return std::nullopt;
        }
        // Borrowed: the class, which the MRO holds, holds its dict.
        if (py::handle found = find_entry(dict, name)) {
            return found;
        }
    }
    return py::handle();
}

// Compares by identity with object's own entry, so an override in the class or in a base gives
// false, and so does a look-up that class_entry could not decide. It does not consider
// __getattr__: a class that defines only that still gives true.
bool gets_attributes_as_object_does(py::handle type) {
    std::optional<py::handle> found = class_entry(type, n_getattribute);
    if (!found || !*found) {
        return false;
    }
    py::object object_dict = owned_or_throw(PyType_GetDict(&PyBaseObject_Type));
    return found->is(find_entry(object_dict, n_getattribute));
}

}  // namespace veltrane
