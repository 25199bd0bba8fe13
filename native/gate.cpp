// What gate.hpp declares out of line: the change counter's watchers, the
// decoding of a file's definitions and their defaults, and the checker of the
// relied-on tables. Reads the libraries' objects and files; writes only to the
// counter's own probes.
#include "native/gate.hpp"

#include <opcode.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "native/once.hpp"
#include "native/state.hpp"

namespace veltrane {

// --- the change counter --------------------------------------------------------

OnceStored<ChangeCounter> kept::change_counter;

namespace {

const Name n_probe{"probe"};

}  // namespace

// Callbacks may not raise nor throw; they only count. They run under the GIL.
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
    ChangeCounter* counter = kept::change_counter.if_ready();
    if (counter == nullptr) {
        return 0;
    }
    if (dict == counter->probe_dict_.ptr()) {
        ++counter->probe_dict_events_;
        return 0;
    }
    for (CountedApart* apart : counter->apart_) {
        if (apart->dict_.ptr() == dict) {
            ++apart->changes_;
            return 0;
        }
    }
    ++counter->count_;
    if (counter->listener_.dict_changed != nullptr) {
        counter->listener_.dict_changed(event, dict, key);
    }
    return 0;
}

int on_function_event(PyFunction_WatchEvent event, PyFunctionObject* function, PyObject*) noexcept {
    ChangeCounter* counter = kept::change_counter.if_ready();
    if (counter == nullptr || event == PyFunction_EVENT_CREATE || event == PyFunction_EVENT_DESTROY) {
        return 0;
    }
    if (reinterpret_cast<PyObject*>(function) == counter->probe_function_.ptr()) {
        ++counter->probe_function_events_;
        return 0;
    }
    ++counter->count_;
    if (counter->listener_.function_changed != nullptr) {
        counter->listener_.function_changed(function);
    }
    return 0;
}

// Both watchers and their probes, or none: a failure leaves no watcher behind.
ChangeCounter make_counter() noexcept {
    ChangeCounter made;
    try {
        n_probe.get();
        made.probe_dict_ = owned_or_throw(PyDict_New());
        py::object probe_globals = owned_or_throw(PyDict_New());
        py::object probe_code =
            owned_or_throw(reinterpret_cast<PyObject*>(PyCode_NewEmpty("<veltrane gate>", "probe", 0)));
        made.probe_function_ = owned_or_throw(PyFunction_New(probe_code.ptr(), probe_globals.ptr()));
        made.dict_watcher_ = PyDict_AddWatcher(reinterpret_cast<PyDict_WatchCallback>(on_dict_event));
        if (made.dict_watcher_ < 0) {
            throw_python_error();
        }
        made.function_watcher_ = PyFunction_AddWatcher(reinterpret_cast<PyFunction_WatchCallback>(on_function_event));
        if (made.function_watcher_ < 0) {
            throw_python_error();
        }
        if (PyDict_Watch(made.dict_watcher_, made.probe_dict_.ptr()) != 0) {
            throw_python_error();
        }
    } catch (...) {
        // No slot left (or no memory): the roads stay closed, which is no error of the call.
        PyErr_Clear();
        if (made.function_watcher_ >= 0 && PyFunction_ClearWatcher(made.function_watcher_) != 0) {
            PyErr_Clear();
        }
        if (made.dict_watcher_ >= 0 && PyDict_ClearWatcher(made.dict_watcher_) != 0) {
            PyErr_Clear();
        }
        made.dict_watcher_ = made.function_watcher_ = -1;
        made.lost_ = true;
    }
    return made;
}

ChangeCounter* ChangeCounter::reporting() {
    ChangeCounter& counter = kept::change_counter.get(make_counter);
    if (!counter.lost_ && !counter.probes_report()) {
        counter.lost_ = true;
    }
    return counter.lost_ ? nullptr : &counter;
}

// Each watcher saw the counter's own change to its probe: neither has been
// cleared from outside nor replaced by another's callback.
bool ChangeCounter::probes_report() {
    probe_flip_ = !probe_flip_;
    std::uint64_t dict_events = probe_dict_events_;
    if (PyDict_SetItem(probe_dict_.ptr(), n_probe.get().ptr(), probe_flip_ ? Py_True : Py_False) != 0) {
        throw_python_error();
    }
    std::uint64_t function_events = probe_function_events_;
    py::tuple no_defaults;
    if (PyFunction_SetDefaults(probe_function_.ptr(), probe_flip_ ? no_defaults.ptr() : Py_None) != 0) {
        throw_python_error();
    }
    return probe_dict_events_ == dict_events + 1 && probe_function_events_ == function_events + 1;
}

void ChangeCounter::watch(py::handle dict) {
    if (PyDict_Watch(dict_watcher_, dict.ptr()) != 0) {
        throw_python_error();
    }
}

CountedApart::CountedApart(ChangeCounter& counter, py::handle dict)
    : counter_(counter), dict_(py::reinterpret_borrow<py::object>(dict)) {
    if (!dict || !PyDict_Check(dict.ptr())) {
        raise(PyExc_TypeError, "only a dict's changes can be counted");
    }
    counter_.watch(dict);
    counter_.apart_.push_back(this);
}

CountedApart::~CountedApart() {
    auto& apart = counter_.apart_;
    apart.erase(std::remove(apart.begin(), apart.end(), this), apart.end());
    bool still_watched = std::any_of(apart.begin(), apart.end(),
                                     [&](const CountedApart* other) { return other->dict_.is(dict_); });
    // Fails only for a watcher id the counter never had; the dict then stays watched, which only counts more.
    if (!still_watched && PyDict_Unwatch(counter_.dict_watcher_, dict_.ptr()) != 0) {
        PyErr_Clear();
    }
}

// --- the file's definitions ------------------------------------------------------

namespace {

// Thrown inside the decoding where a definition is not made as the bytecode shows it.
struct Undecodable {};

py::object borrowed(PyObject* value) { return py::reinterpret_borrow<py::object>(value); }

// One instruction of a code object, its EXTENDED_ARG prefixes folded in.
struct Instruction {
    int opcode;
    unsigned argument;
};

std::vector<Instruction> instructions(py::handle code) {
    py::object bytes = owned_or_throw(PyCode_GetCode(reinterpret_cast<PyCodeObject*>(code.ptr())));
    if (!PyBytes_Check(bytes.ptr())) {
        throw Undecodable{};
    }
    const auto* units = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.ptr()));
    Py_ssize_t size = PyBytes_GET_SIZE(bytes.ptr());
    std::vector<Instruction> result;
    unsigned extended = 0;
    for (Py_ssize_t i = 0; i + 1 < size; i += 2) {
        int opcode = units[i];
        unsigned argument = extended | units[i + 1];
        if (opcode == CACHE) {
            continue;
        }
        if (opcode == EXTENDED_ARG) {
            extended = argument << 8;
            continue;
        }
        extended = 0;
        result.push_back({opcode, argument});
    }
    return result;
}

py::object item_of(PyObject* tuple, unsigned index) {
    if (!PyTuple_CheckExact(tuple) || index >= static_cast<unsigned>(PyTuple_GET_SIZE(tuple))) {
        return py::object();
    }
    return borrowed(PyTuple_GET_ITEM(tuple, index));
}

// The text of a code object's qualified name.
std::string_view qualname_of(py::handle code) {
    PyObject* qualname = reinterpret_cast<PyCodeObject*>(code.ptr())->co_qualname;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_CheckExact(qualname) ? PyUnicode_AsUTF8AndSize(qualname, &size) : nullptr;
    if (text == nullptr) {
        throw Undecodable{};
    }
    return {text, static_cast<std::size_t>(size)};
}

class Decoder {
public:
    // With names `wanted`, only their definitions are decoded, and only the
    // code that can hold them is read (the module's, and the class bodies
    // their names pass through), so that a road's first read allocates little.
    Decoder(py::handle code, std::vector<DefinedFunction>& into, std::span<const std::string> wanted, bool top)
        : code_(code), into_(into), wanted_(wanted), top_(top) {}

    void walk() {
        if (!top_ && !wanted_.empty() && !encloses_wanted(qualname_of(code_))) {
            return;
        }
        auto* c = reinterpret_cast<PyCodeObject*>(code_.ptr());
        std::vector<Instruction> program = instructions(code_);
        for (std::size_t i = 1; i < program.size(); ++i) {
            if (program[i].opcode != MAKE_FUNCTION) {
                continue;
            }
            py::object function_code = constant(program[i - 1]);
            if (!function_code || !PyCode_Check(function_code.ptr())) {
                throw Undecodable{};
            }
            if (!wanted_.empty() && std::find(wanted_.begin(), wanted_.end(), qualname_of(function_code)) == wanted_.end()) {
                continue;
            }
            DefinedFunction defined{function_code, std::nullopt};
            try {
                defined.defaults = defaults_of(program, i - 1, program[i].argument);
            } catch (const Undecodable&) {
                defined.decoded = false;
            }
            into_.push_back(std::move(defined));
        }
        for (py::handle item : py::reinterpret_borrow<py::tuple>(c->co_consts)) {
            if (PyCode_Check(item.ptr())) {
                Decoder(item, into_, wanted_, false).walk();
            }
        }
    }

private:
    py::handle code_;
    std::vector<DefinedFunction>& into_;
    std::span<const std::string> wanted_;
    bool top_;

    // A wanted name lies inside the code of that qualified name.
    bool encloses_wanted(std::string_view qualname) const {
        return std::any_of(wanted_.begin(), wanted_.end(), [&](const std::string& name) {
            return name.size() > qualname.size() && name.compare(0, qualname.size(), qualname) == 0 &&
                   name[qualname.size()] == '.';
        });
    }

    py::object constant(const Instruction& load) const {
        if (load.opcode != LOAD_CONST) {
            return py::object();
        }
        return item_of(reinterpret_cast<PyCodeObject*>(code_.ptr())->co_consts, load.argument);
    }

    // The name a default is read from: a module global (LOAD_NAME at the top
    // level or in a class body, LOAD_GLOBAL in a function).
    py::object global_name(const Instruction& load) const {
        PyObject* names = reinterpret_cast<PyCodeObject*>(code_.ptr())->co_names;
        if (load.opcode == LOAD_NAME) {
            return item_of(names, load.argument);
        }
        if (load.opcode == LOAD_GLOBAL && (load.argument & 1) == 0) {
            return item_of(names, load.argument >> 1);
        }
        return py::object();
    }

    // Steps back over one tuple built of `count` single pushes of the given kinds.
    static std::size_t skip_built_tuple(const std::vector<Instruction>& program, std::size_t at, bool closure) {
        if (at == 0 || program[at - 1].opcode != BUILD_TUPLE || program[at - 1].argument >= at) {
            if (!closure && at > 0 && program[at - 1].opcode == LOAD_CONST) {
                return at - 1;  // annotations folded into one constant
            }
            throw Undecodable{};
        }
        std::size_t count = program[at - 1].argument;
        std::size_t first = at - 1 - count;
        for (std::size_t k = first; k < at - 1; ++k) {
            int op = program[k].opcode;
            bool single = closure ? op == LOAD_CLOSURE
                                  : (op == LOAD_CONST || op == LOAD_NAME || op == LOAD_FAST || op == LOAD_DEREF ||
                                     (op == LOAD_GLOBAL && (program[k].argument & 1) == 0));
            if (!single) {
                throw Undecodable{};
            }
        }
        return first;
    }

    // Defaults built at run time: each a constant, a new empty list or dict
    // (a mutable default), or a module global read by name.
    std::vector<DefinedDefault> built_defaults(const std::vector<Instruction>& program, std::size_t at) const {
        std::size_t count = program[at].argument;
        if (count > at) {
            throw Undecodable{};
        }
        std::vector<DefinedDefault> defaults;
        for (std::size_t k = 0; k < count; ++k) {
            const Instruction& item = program[at - count + k];
            if (py::object value = constant(item)) {
                defaults.push_back({DefinedDefault::Kind::constant, value});
            } else if (item.opcode == BUILD_LIST && item.argument == 0) {
                defaults.push_back({DefinedDefault::Kind::empty_list, py::object()});
            } else if (item.opcode == BUILD_MAP && item.argument == 0) {
                defaults.push_back({DefinedDefault::Kind::empty_dict, py::object()});
            } else if (py::object name = global_name(item); name && PyUnicode_CheckExact(name.ptr())) {
                defaults.push_back({DefinedDefault::Kind::global, name});
            } else {
                throw Undecodable{};
            }
        }
        return defaults;
    }

    // The defaults pushed first for MAKE_FUNCTION with `flags`, the
    // function's code being loaded at `code_at`.
    std::optional<std::vector<DefinedDefault>> defaults_of(const std::vector<Instruction>& program,
                                                           std::size_t code_at, unsigned flags) const {
        constexpr unsigned has_defaults = 0x01, has_kwdefaults = 0x02, has_annotations = 0x04, has_closure = 0x08;
        if ((flags & has_kwdefaults) != 0) {
            throw Undecodable{};
        }
        if ((flags & has_defaults) == 0) {
            return std::nullopt;
        }
        std::size_t at = code_at;
        if ((flags & has_closure) != 0) {
            at = skip_built_tuple(program, at, true);
        }
        if ((flags & has_annotations) != 0) {
            at = skip_built_tuple(program, at, false);
        }
        if (at == 0) {
            throw Undecodable{};
        }
        const Instruction& pushed = program[at - 1];
        if (pushed.opcode == BUILD_TUPLE) {
            return built_defaults(program, at - 1);
        }
        py::object defaults = constant(pushed);
        if (!defaults || !PyTuple_CheckExact(defaults.ptr())) {
            throw Undecodable{};
        }
        std::vector<DefinedDefault> items;
        for (py::handle item : py::reinterpret_borrow<py::tuple>(defaults)) {
            items.push_back({DefinedDefault::Kind::constant, py::reinterpret_borrow<py::object>(item)});
        }
        return items;
    }
};

// True for 1, false for 0; a compare that raises throws.
bool same(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) {
        throw_python_error();
    }
    return result == 1;
}

}  // namespace

bool FileDefinitions::add_module(py::handle module_code, std::span<const std::string> wanted) {
    std::size_t before = defined_.size();
    try {
        Decoder(module_code, defined_, wanted, true).walk();
    } catch (const Undecodable&) {
        defined_.resize(before);
        return false;
    }
    return std::all_of(defined_.begin() + static_cast<std::ptrdiff_t>(before), defined_.end(),
                       [](const DefinedFunction& defined) { return defined.decoded; });
}

const DefinedFunction* FileDefinitions::find(py::handle code) const {
    if (!code || !PyCode_Check(code.ptr())) {
        return nullptr;
    }
    auto* wanted = reinterpret_cast<PyCodeObject*>(code.ptr());
    for (const DefinedFunction& defined : defined_) {
        auto* candidate = reinterpret_cast<PyCodeObject*>(defined.code.ptr());
        if (candidate->co_firstlineno == wanted->co_firstlineno && same_code(code, defined.code)) {
            return &defined;
        }
    }
    return nullptr;
}

bool defaults_match(py::handle function, const DefinedFunction& defined) {
    if (!function || !PyFunction_Check(function.ptr())) {
        return false;
    }
    auto* fn = reinterpret_cast<PyFunctionObject*>(function.ptr());
    // A closure the code does not take cannot be set (func_set_code refuses it): the code fixes whether
    // there is one. What its cells hold is not judged.
    if (!defined.decoded || fn->func_kwdefaults != nullptr) {
        return false;
    }
    PyObject* live = fn->func_defaults;
    if (!defined.defaults || live == nullptr) {
        return !defined.defaults && live == nullptr;
    }
    const std::vector<DefinedDefault>& items = *defined.defaults;
    if (!PyTuple_CheckExact(live) || PyTuple_GET_SIZE(live) != static_cast<Py_ssize_t>(items.size())) {
        return false;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* a = PyTuple_GET_ITEM(live, static_cast<Py_ssize_t>(i));
        const DefinedDefault& b = items[i];
        switch (b.kind) {
        case DefinedDefault::Kind::constant:
            // A plain constant of the same type compares with no host code run.
            if (Py_TYPE(a) != Py_TYPE(b.value.ptr()) || !plain_constant(a) || !same(a, b.value)) {
                return false;
            }
            break;
        case DefinedDefault::Kind::empty_list:
            if (!PyList_CheckExact(a) || PyList_GET_SIZE(a) != 0) {
                return false;
            }
            break;
        case DefinedDefault::Kind::empty_dict:
            if (!PyDict_CheckExact(a) || PyDict_GET_SIZE(a) != 0) {
                return false;
            }
            break;
        case DefinedDefault::Kind::global:
            if (!has_only_str_keys(fn->func_globals) || find_entry(fn->func_globals, b.value).ptr() != a) {
                return false;
            }
            break;
        }
    }
    return true;
}

// --- the relied-on table ---------------------------------------------------------

namespace {

const Name n_dunder_file{"__file__"};

std::string qualified(const Relied& relied) {
    return relied.owner != nullptr ? std::string(relied.owner) + "." + relied.name : std::string(relied.name);
}

// The class `owner` of the module, exact, and the entry `name` of its own dict.
py::handle class_dict_entry(py::handle globals, const char* owner, const char* name) {
    py::handle type = find_entry(globals, py::str(owner));
    if (!type || !PyType_CheckExact(type.ptr())) {
        return py::handle();
    }
    py::handle dict = reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict;
    if (!dict || !PyDict_CheckExact(dict.ptr()) || !has_only_str_keys(dict)) {
        return py::handle();
    }
    return find_entry(dict, py::str(name));
}

// A function of that module whose code, defaults and keyword defaults are
// what its file defines under that qualified name, with no built-in it names
// shadowed.
bool is_files_function(const Relied& relied, py::handle globals, const FileDefinitions& files) {
    py::handle value = relied.owner != nullptr ? class_dict_entry(globals, relied.owner, relied.name)
                                               : find_entry(globals, py::str(relied.name));
    if (!value || !PyFunction_Check(value.ptr()) || PyFunction_GET_GLOBALS(value.ptr()) != globals.ptr()) {
        return false;
    }
    PyObject* code = PyFunction_GET_CODE(value.ptr());
    const DefinedFunction* defined = files.find(code);
    py::str qualname(qualified(relied));
    return defined != nullptr && is_exact_text(reinterpret_cast<PyCodeObject*>(code)->co_qualname, qualname) &&
           defaults_match(value, *defined) && builtins_unshadowed(value);
}

bool entry_holds(const Relied& relied, const std::vector<py::handle>& globals, const RoadFiles& files) {
    py::handle g = globals[static_cast<std::size_t>(relied.module)];
    switch (relied.kind) {
    case Relied::Kind::function:
        return is_files_function(relied, g, files.by_module[static_cast<std::size_t>(relied.module)]);
    case Relied::Kind::plain_class:
        return is_plain_class(find_entry(g, py::str(relied.name)), relied.data_names);
    case Relied::Kind::same_object: {
        py::handle here = find_entry(g, py::str(relied.name));
        return here && here.is(find_entry(globals[static_cast<std::size_t>(relied.other_module)], py::str(relied.name)));
    }
    case Relied::Kind::exact_int:
        return exact_int(find_entry(g, py::str(relied.name))) == relied.value;
    case Relied::Kind::is_false:
        return find_entry(g, py::str(relied.name)).ptr() == Py_False;
    }
    return false;
}

}  // namespace

std::optional<RoadFiles> road_files(std::span<const char* const> module_names, std::span<const Relied> table) {
    std::vector<py::handle> globals;
    if (!road_modules(module_names, globals)) {
        return std::nullopt;
    }
    RoadFiles files;
    for (std::size_t i = 0; i < module_names.size(); ++i) {
        // The kit compiles the module's file itself: the module's __loader__,
        // whose get_code the steps never call, is not asked.
        py::handle file = find_entry(globals[i], n_dunder_file);
        if (!file || !PyUnicode_CheckExact(file.ptr())) {
            return RoadFiles{};
        }
        py::object code = compiled_file(file);
        if (!PyCode_Check(code.ptr())) {
            return RoadFiles{};
        }
        // Only the definitions the table names are decoded and kept, not the
        // module's whole tree; one made in a way the decoding does not follow
        // matches no function (defaults_match).
        std::vector<std::string> wanted;
        for (const Relied& relied : table) {
            if (relied.kind == Relied::Kind::function && relied.module == static_cast<int>(i)) {
                wanted.push_back(qualified(relied));
            }
        }
        FileDefinitions definitions;
        definitions.add_module(code, wanted);
        files.by_module.push_back(std::move(definitions));
    }
    return files;
}

bool road_modules(std::span<const char* const> module_names, std::vector<py::handle>& globals) {
    globals.clear();
    for (const char* name : module_names) {
        py::handle module = module_in_sys_modules(py::str(name));
        if (!module) {
            return false;
        }
        globals.push_back(PyModule_GetDict(module.ptr()));
    }
    return true;
}

bool table_holds(std::span<const Relied> table, const std::vector<py::handle>& globals, const RoadFiles& files) {
    if (files.by_module.size() != globals.size()) {
        return false;
    }
    // Only exact str keys: no look-up below runs a key's __eq__.
    for (py::handle g : globals) {
        if (!has_only_str_keys(g)) {
            return false;
        }
    }
    for (const Relied& relied : table) {
        if (!entry_holds(relied, globals, files)) {
            return false;
        }
    }
    return true;
}

}  // namespace veltrane
