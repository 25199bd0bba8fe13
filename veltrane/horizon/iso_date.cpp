// The short road of conv_date: an ISO date or date-time text whose parse and
// "%Y-%m-%d" are certain to give its first ten characters is answered without
// calling the parser. Taken only while `parser` in the namespace is the
// dateutil.parser module that sys.modules holds, its `parse` is the function
// dateutil defines, and nothing that function reads for such a text has
// changed since the road first opened: a host that rebinds or patches any of
// it, at any depth, sees the parser called.
#include "native/boundary.hpp"
#include "veltrane/horizon/horizon.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace horizon {
namespace {

const Name n_modules{"modules"};
const Name n_dunder_func{"__func__"};
const Name n_dunder_name{"__name__"};
const Name n_dunder_module{"__module__"};
const Name n_dunder_file{"__file__"};
const Name n_dunder_builtins{"__builtins__"};
const Name n_dunder_loader{"__loader__"};
const Name n_get_code{"get_code"};
const Name n_warning_registry{"__warningregistry__"};
const Name n_interactive_result{"_"};
const Name n_default_parser{"DEFAULTPARSER"};
const Name n_parserinfo{"parserinfo"};
const Name n_info{"info"};
const Name n_dayfirst{"dayfirst"};
const Name n_yearfirst{"yearfirst"};
const Name n_tzname{"tzname"};
const Name n_utc_letter{"Z"};
const Name n_dateutil_parser{"dateutil.parser"};
const Name n_dateutil_parser_impl{"dateutil.parser._parser"};

// The modules whose code and state parse runs through for the road's texts,
// besides the datetime and time modules and the built-ins that the parser's
// module itself names.
constexpr std::array watched_module_names{"dateutil.parser._parser", "dateutil.tz", "dateutil.tz.tz",
                                          "dateutil.tz._common", "dateutil.tz._factories"};

constexpr Py_ssize_t date_length = 10;

// --- the texts of the road -------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool are_digits(const char* text, Py_ssize_t width) {
    for (Py_ssize_t i = 0; i < width; ++i) {
        if (!is_digit(text[i])) {
            return false;
        }
    }
    return true;
}

int number(const char* text, int width) {
    int value = 0;
    for (int i = 0; i < width; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : days[month - 1];
}

// YYYY-MM-DD in ASCII digits naming a real date of the years 1000 to 9999:
// the dates whose parse and "%Y-%m-%d" give the same ten characters. Month 13
// or day 0 may be read in another field order by the parser, and strftime
// does not pad years below 1000, so those stay with the parser.
bool is_plain_date(const char* text) {
    for (int i = 0; i < date_length; ++i) {
        bool hyphen_place = i == 4 || i == 7;
        if (hyphen_place ? text[i] != '-' : !is_digit(text[i])) {
            return false;
        }
    }
    int year = number(text, 4);
    int month = number(text + 5, 2);
    int day = number(text + 8, 2);
    return year >= 1000 && month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

// Two digits at `text` no greater than `highest`.
bool is_field(const char* text, int highest) { return are_digits(text, 2) && number(text, 2) <= highest; }

enum class Zone { none, utc_letter, offset };

// What follows the date: `T` or one space, HH:MM, optionally :SS, after the
// seconds optionally `.` and 1 to 6 digits, then optionally `Z` or +HH:MM /
// -HH:MM. The parser takes any two digits in an offset (it builds a fixed
// offset without a range check, and "%Y-%m-%d" never reads it), but refuses
// hour 24, minute 60 and second 60. Nullopt where the text is not of that form.
std::optional<Zone> time_of_day(const char* text, Py_ssize_t length) {
    const char* end = text + length;
    if (length < 6 || (text[0] != 'T' && text[0] != ' ') || !is_field(text + 1, 23) || text[3] != ':' ||
        !is_field(text + 4, 59)) {
        return std::nullopt;
    }
    const char* at = text + 6;
    if (end - at >= 3 && at[0] == ':') {
        if (!is_field(at + 1, 59)) {
            return std::nullopt;
        }
        at += 3;
        if (end - at >= 2 && at[0] == '.') {
            Py_ssize_t digits = 0;
            while (at + 1 + digits < end && is_digit(at[1 + digits])) {
                ++digits;
            }
            if (digits < 1 || digits > 6) {
                return std::nullopt;
            }
            at += 1 + digits;
        }
    }
    if (at == end) {
        return Zone::none;
    }
    if (end - at == 1 && at[0] == 'Z') {
        return Zone::utc_letter;
    }
    if (end - at == 6 && (at[0] == '+' || at[0] == '-') && are_digits(at + 1, 2) && at[3] == ':' &&
        are_digits(at + 4, 2)) {
        return Zone::offset;
    }
    return std::nullopt;
}

// --- what the genuine parse reads --------------------------------------------------

// How a change to a watched dict is judged.
enum class DictKind {
    exact,     // any change counts
    module,    // the warnings registry that a warning adds is no change
    builtins,  // so are new names and the interactive result `_`
};

struct WatchedDict {
    py::object dict;
    py::object copy;  // its entries when the road first opened
    DictKind kind;
};

struct FunctionState {
    py::object function;
    py::object code;
    py::object defaults;
    py::object kwdefaults;
};

struct ClassState {
    py::object type;
    py::object mro;
    py::object metatype;
};

// The state that a call of parse reads for the road's texts, taken when the
// road first opens. Never freed: nothing of it may be released after the
// interpreter has shut down.
struct Snapshot {
    py::object parse;
    std::vector<WatchedDict> dicts;
    std::vector<FunctionState> functions;
    std::vector<ClassState> classes;
    std::vector<std::pair<py::object, py::object>> instances;  // object and its class
    std::vector<py::handle> module_globals;                    // globals of the watched functions
    py::object time_module;
};

// The road's state for the process, the genuine parse's snapshot and what the
// watchers have seen. Read and written only under the GIL, which the
// watchers run under too: it serialises every use, as python.hpp notes.
Snapshot* snapshot = nullptr;
// True while no watcher has reported a change since the snapshot last matched.
bool unchanged = false;
// Counts the changes to every watched dict: the namespace, sys.modules and
// dateutil.parser included. Their checks are repeated only when it moves.
std::uint64_t changes = 0;
std::uint64_t checked_at_change = 0;
// The namespace the last check was made for: compared by address only, never used.
const void* checked_namespace = nullptr;
int dict_watcher = -1;
int function_watcher = -1;

bool is_name(PyObject* key, const Name& name) {
    return key == name.get().ptr() ||
           (key != nullptr && PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name.get().ptr()) == 0);
}

bool ignored_key(DictKind kind, PyObject* key) {
    switch (kind) {
    case DictKind::exact:
        return false;
    case DictKind::module:
        return is_name(key, n_warning_registry);
    case DictKind::builtins:
        return is_name(key, n_interactive_result);
    }
    return false;
}

// Watchers may not raise; each one only closes the road.
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) {
    ++changes;
    if (snapshot == nullptr || event == PyDict_EVENT_DEALLOCATED) {
        return 0;
    }
    for (const WatchedDict& watched : snapshot->dicts) {
        if (watched.dict.ptr() != dict) {
            continue;
        }
        bool harmless = ignored_key(watched.kind, key) ||
                        (watched.kind == DictKind::builtins && event == PyDict_EVENT_ADDED);
        if (!harmless) {
            unchanged = false;
        }
    }
    return 0;
}

int on_function_event(PyFunction_WatchEvent event, PyFunctionObject* function, PyObject*) {
    if (snapshot == nullptr || event == PyFunction_EVENT_CREATE || event == PyFunction_EVENT_DESTROY) {
        return 0;
    }
    for (py::handle globals : snapshot->module_globals) {
        if (function->func_globals == globals.ptr()) {
            unchanged = false;
            ++changes;
        }
    }
    return 0;
}

py::handle entry(py::handle dict, const Name& name) { return veltrane::find_entry(dict, name); }

// A borrowed entry of a module's namespace, null when absent. Only exact
// modules qualify: their attribute is then their namespace entry, with no
// type attribute or module __getattr__ in between.
py::handle module_entry(py::handle module, const Name& name) {
    if (!module || !PyModule_CheckExact(module.ptr())) {
        return py::handle();
    }
    py::handle namespace_dict = PyModule_GetDict(module.ptr());
    if (!namespace_dict) {
        veltrane::throw_python_error();
    }
    return entry(namespace_dict, name);
}

// The interpreter's sys module, found in its own table of modules.
py::handle sys_module() {
    static veltrane::Kept sys;  // once per process, under the GIL
    if (!sys) {
        sys.keep(veltrane::import_module("sys"));
    }
    return sys.get();
}

// sys.modules as Python code sees it, even when a host has rebound it.
py::handle sys_modules() {
    py::handle modules = module_entry(sys_module(), n_modules);
    return modules && PyDict_Check(modules.ptr()) ? modules : py::handle();
}

// sys.modules[name] as Python code sees it, or null. Unlike the interpreter's
// own table, a host's rebinding of sys.modules counts here: the parser reads it.
py::handle module_in_sys_modules(py::handle name) {
    py::handle modules = sys_modules();
    return modules ? veltrane::find_entry(modules, name) : py::handle();
}

void watch_for_changes(py::handle dict) {
    if (PyDict_Watch(dict_watcher, dict.ptr()) != 0) {
        veltrane::throw_python_error();
    }
}

py::object borrowed(py::handle value) { return py::reinterpret_borrow<py::object>(value); }

class SnapshotBuilder {
public:
    // Null where dateutil is not laid out as expected, or is patched already.
    Snapshot* build() {
        py::handle impl = module_in_sys_modules(n_dateutil_parser_impl);
        if (!impl || !PyModule_CheckExact(impl.ptr())) {
            return nullptr;
        }
        py::handle impl_dict = PyModule_GetDict(impl.ptr());
        py::handle parse = entry(impl_dict, n_parse);
        if (!is_module_function(parse, impl_dict) || !defined_in_file(parse, impl_dict) ||
            !is_the_files_parse(parse, impl_dict)) {
            return nullptr;
        }
        result_.parse = borrowed(parse);

        for (const char* name : watched_module_names) {
            py::handle module = module_in_sys_modules(py::str(name));
            if (!module || !PyModule_CheckExact(module.ptr())) {
                return nullptr;
            }
            result_.module_globals.push_back(PyModule_GetDict(module.ptr()));
        }
        for (py::handle globals : result_.module_globals) {
            if (!add_module_dict(globals)) {
                return nullptr;
            }
        }
        py::handle datetime_module = entry(impl_dict, n_datetime);
        py::handle time_module = entry(impl_dict, n_time);
        if (!datetime_module || !PyModule_CheckExact(datetime_module.ptr()) || !time_module ||
            !PyModule_CheckExact(time_module.ptr())) {
            return nullptr;
        }
        watch(PyModule_GetDict(datetime_module.ptr()), DictKind::module);
        // Of the time module the parser reads only tzname, checked at each call.
        result_.time_module = borrowed(time_module);
        py::handle builtins = entry(impl_dict, n_dunder_builtins);
        if (builtins && PyModule_Check(builtins.ptr())) {
            builtins = PyModule_GetDict(builtins.ptr());
        }
        if (!builtins || !PyDict_CheckExact(builtins.ptr())) {
            return nullptr;
        }
        watch(builtins, DictKind::builtins);

        if (!default_parser_reads_defaults(impl_dict)) {
            return nullptr;
        }
        return new Snapshot(std::move(result_));
    }

private:
    Snapshot result_;

    // The default parser and its parserinfo are watched, with the tables the
    // info holds. The road's texts read as year, month, day only with the
    // default order, and its words only with the default tables: the default
    // parser's info must be what a new parserinfo() holds.
    bool default_parser_reads_defaults(py::handle impl_dict) {
        py::handle parser_attributes =
            watch_instance(entry(impl_dict, n_default_parser), entry(impl_dict, n_parser));
        py::handle info = parser_attributes ? entry(parser_attributes, n_info) : py::handle();
        py::handle info_attributes = watch_instance(info, entry(impl_dict, n_parserinfo));
        if (!info_attributes || entry(info_attributes, n_dayfirst).ptr() != Py_False ||
            entry(info_attributes, n_yearfirst).ptr() != Py_False) {
            return false;
        }
        py::object fresh_info = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(info.ptr())))();
        py::object fresh_attributes = owned_or_throw(PyObject_GenericGetDict(fresh_info.ptr(), nullptr));
        int same = PyObject_RichCompareBool(info_attributes.ptr(), fresh_attributes.ptr(), Py_EQ);
        if (same < 0) {
            veltrane::throw_python_error();
        }
        return same != 0;
    }

    static bool is_module_function(py::handle value, py::handle globals) {
        return value && PyFunction_Check(value.ptr()) && PyFunction_GET_GLOBALS(value.ptr()) == globals.ptr();
    }

    // The code of the function is still the code of its module's file.
    static bool defined_in_file(py::handle function, py::handle globals) {
        py::handle file = entry(globals, n_dunder_file);
        auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function.ptr()));
        return file && PyUnicode_Check(file.ptr()) && PyObject_RichCompareBool(code->co_filename, file.ptr(), Py_EQ) == 1;
    }

    // The function's code is the code its module's file defines as `parse`:
    // the module's loader gives the file's code (from its bytecode cache, or
    // compiled), whose constant of that qualified name must equal it. Another
    // function of the module bound as parse, or a replaced __code__, fails
    // here even when done before the road first opens. Any failure to tell
    // leaves the road closed.
    static bool is_the_files_parse(py::handle function, py::handle globals) {
        auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function.ptr()));
        py::handle loader = entry(globals, n_dunder_loader);
        py::handle module_name = entry(globals, n_dunder_name);
        if (!is_name(code->co_qualname, n_parse) || !loader || !module_name) {
            return false;
        }
        return veltrane::try_except(
            [&] {
                py::object file_code = py::reinterpret_borrow<py::object>(loader).attr(n_get_code)(module_name);
                if (!PyCode_Check(file_code.ptr())) {
                    return false;
                }
                auto constants =
                    py::reinterpret_borrow<py::tuple>(reinterpret_cast<PyCodeObject*>(file_code.ptr())->co_consts);
                for (py::handle constant : constants) {
                    if (PyCode_Check(constant.ptr()) &&
                        is_name(reinterpret_cast<PyCodeObject*>(constant.ptr())->co_qualname, n_parse)) {
                        int same = PyObject_RichCompareBool(constant.ptr(), reinterpret_cast<PyObject*>(code), Py_EQ);
                        if (same < 0) {
                            veltrane::throw_python_error();
                        }
                        return same == 1;
                    }
                }
                return false;
            },
            PyExc_Exception, [](py::handle) { return false; });
    }

    void watch(py::handle dict, DictKind kind) {
        for (const WatchedDict& watched : result_.dicts) {
            if (watched.dict.is(dict)) {
                return;
            }
        }
        watch_for_changes(dict);
        result_.dicts.push_back({borrowed(dict), owned_or_throw(PyDict_Copy(dict.ptr())), kind});
    }

    bool is_watched_globals(py::handle globals) const {
        for (py::handle watched : result_.module_globals) {
            if (watched.is(globals)) {
                return true;
            }
        }
        return false;
    }

    void add_function(py::handle function) {
        auto* fn = reinterpret_cast<PyFunctionObject*>(function.ptr());
        for (const FunctionState& known : result_.functions) {
            if (known.function.is(function)) {
                return;
            }
        }
        result_.functions.push_back({borrowed(function), borrowed(fn->func_code), borrowed(fn->func_defaults),
                                     borrowed(fn->func_kwdefaults)});
    }

    // A function, or the function a classmethod or staticmethod wraps.
    static py::object function_of(py::handle value) {
        if (PyFunction_Check(value.ptr())) {
            return borrowed(value);
        }
        if (PyObject_TypeCheck(value.ptr(), &PyClassMethod_Type) ||
            PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type)) {
            py::object wrapped = veltrane::optional_attr(value, n_dunder_func);
            if (wrapped && PyFunction_Check(wrapped.ptr())) {
                return wrapped;
            }
        }
        return py::object();
    }

    // The functions and classes a module defines; the module's own functions
    // must be still the ones its file defines.
    bool add_module_dict(py::handle globals) {
        watch(globals, DictKind::module);
        py::handle module_name = entry(globals, n_dunder_name);
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        std::vector<py::handle> values;
        while (PyDict_Next(globals.ptr(), &position, &key, &value)) {
            values.push_back(value);
        }
        for (py::handle item : values) {
            if (PyFunction_Check(item.ptr()) && PyFunction_GET_GLOBALS(item.ptr()) == globals.ptr()) {
                add_function(item);
            } else if (PyType_Check(item.ptr()) && !add_class(item, module_name)) {
                return false;
            }
        }
        return true;
    }

    // A class defined by one of the watched modules, its nested classes and
    // the tables in its namespace. Every function it holds must come from a
    // watched module; anything else callable there is a patch.
    bool add_class(py::handle type, py::handle module_name) {
        py::object defined_in = veltrane::optional_attr(type, n_dunder_module);
        if (!defined_in || !module_name || PyObject_RichCompareBool(defined_in.ptr(), module_name.ptr(), Py_EQ) != 1) {
            return true;  // imported from elsewhere
        }
        for (const ClassState& known : result_.classes) {
            if (known.type.is(type)) {
                return true;
            }
        }
        auto* cls = reinterpret_cast<PyTypeObject*>(type.ptr());
        result_.classes.push_back({borrowed(type), borrowed(cls->tp_mro), borrowed(reinterpret_cast<PyObject*>(Py_TYPE(type.ptr())))});
        py::handle type_dict = cls->tp_dict;
        watch(type_dict, DictKind::exact);
        std::vector<py::handle> values;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(type_dict.ptr(), &position, &key, &value)) {
            values.push_back(value);
        }
        for (py::handle item : values) {
            if (py::object function = function_of(item)) {
                if (!is_watched_globals(PyFunction_GET_GLOBALS(function.ptr()))) {
                    return false;
                }
                add_function(function);
            } else if (PyType_Check(item.ptr())) {
                if (!add_class(item, module_name)) {
                    return false;
                }
            } else if (PyDict_CheckExact(item.ptr())) {
                watch(item, DictKind::exact);
            } else if (PyCallable_Check(item.ptr()) && !PyObject_TypeCheck(item.ptr(), &PyProperty_Type) &&
                       Py_TYPE(item.ptr())->tp_descr_get == nullptr) {
                return false;
            }
        }
        return true;
    }

    // The attribute dict of an instance exactly of `type`, watched along with
    // the tables in it; null where the instance is not so.
    py::handle watch_instance(py::handle instance, py::handle type) {
        if (!instance || !type || !PyType_Check(type.ptr()) ||
            Py_TYPE(instance.ptr()) != reinterpret_cast<PyTypeObject*>(type.ptr())) {
            return py::handle();
        }
        py::object attributes = owned_or_throw(PyObject_GenericGetDict(instance.ptr(), nullptr));
        if (!PyDict_CheckExact(attributes.ptr())) {
            return py::handle();
        }
        watch(attributes, DictKind::exact);
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        std::vector<py::handle> tables;
        while (PyDict_Next(attributes.ptr(), &position, &key, &value)) {
            if (PyDict_CheckExact(value)) {
                tables.push_back(value);
            }
        }
        for (py::handle table : tables) {
            watch(table, DictKind::exact);
        }
        result_.instances.emplace_back(borrowed(instance), borrowed(type));
        return attributes;  // borrowed: the watched list keeps it
    }
};

// The entries of `watched` are those of its copy, up to what its kind ignores.
bool matches_copy(const WatchedDict& watched) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    Py_ssize_t compared = 0;
    while (PyDict_Next(watched.copy.ptr(), &position, &key, &value)) {
        if (ignored_key(watched.kind, key)) {
            continue;
        }
        PyObject* now = PyDict_GetItemWithError(watched.dict.ptr(), key);
        if (now == nullptr && PyErr_Occurred()) {
            veltrane::throw_python_error();
        }
        if (now != value) {
            return false;
        }
        ++compared;
    }
    if (watched.kind == DictKind::builtins) {
        return true;
    }
    position = 0;
    Py_ssize_t present = 0;
    while (PyDict_Next(watched.dict.ptr(), &position, &key, &value)) {
        if (!ignored_key(watched.kind, key)) {
            ++present;
        }
    }
    return present == compared;
}

bool state_matches_snapshot() {
    for (const WatchedDict& watched : snapshot->dicts) {
        if (!matches_copy(watched)) {
            return false;
        }
    }
    for (const FunctionState& state : snapshot->functions) {
        auto* fn = reinterpret_cast<PyFunctionObject*>(state.function.ptr());
        if (fn->func_code != state.code.ptr() || fn->func_defaults != state.defaults.ptr() ||
            fn->func_kwdefaults != state.kwdefaults.ptr()) {
            return false;
        }
    }
    return true;
}

// What no watcher reports: a class's bases and metaclass, an instance's class.
bool classes_unchanged() {
    for (const ClassState& state : snapshot->classes) {
        auto* cls = reinterpret_cast<PyTypeObject*>(state.type.ptr());
        if (cls->tp_mro != state.mro.ptr() || Py_TYPE(state.type.ptr()) != reinterpret_cast<PyTypeObject*>(state.metatype.ptr())) {
            return false;
        }
    }
    for (const auto& [instance, type] : snapshot->instances) {
        if (Py_TYPE(instance.ptr()) != reinterpret_cast<PyTypeObject*>(type.ptr())) {
            return false;
        }
    }
    return true;
}

// True while everything the genuine parse reads is as it was when the road
// first opened, `parse` being that genuine function.
bool parse_reads_what_it_did(py::handle parse) {
    if (snapshot == nullptr) {
        snapshot = SnapshotBuilder().build();
        if (snapshot == nullptr) {
            return false;
        }
        unchanged = true;
    }
    if (!parse.is(snapshot->parse)) {
        return false;
    }
    if (!unchanged) {
        // A watcher saw a change; the road opens again once it is undone.
        unchanged = state_matches_snapshot();
    }
    return unchanged;
}

// `parser` in the namespace is the dateutil.parser module that sys.modules
// holds, its `parse` is dateutil's own, and what that reads is unchanged.
// Every dict this depends on is watched, so the answer stands until one of
// them changes.
bool parser_is_genuine(const Namespace& g) {
    if (dict_watcher < 0) {
        dict_watcher = PyDict_AddWatcher(on_dict_event);
        function_watcher = dict_watcher < 0 ? -1 : PyFunction_AddWatcher(on_function_event);
        if (function_watcher < 0) {
            veltrane::throw_python_error();
        }
    }
    watch_for_changes(g.dict());
    watch_for_changes(PyModule_GetDict(sys_module().ptr()));
    py::handle parser = g.find(n_parser);
    py::handle modules = sys_modules();
    if (!parser || !modules || !parser.is(veltrane::find_entry(modules, n_dateutil_parser)) ||
        !PyModule_CheckExact(parser.ptr())) {
        return false;
    }
    watch_for_changes(modules);
    watch_for_changes(PyModule_GetDict(parser.ptr()));
    py::handle parse = module_entry(parser, n_parse);
    return parse && parse_reads_what_it_did(parse);
}

// A local time zone named Z would send `Z` texts through tzlocal instead.
bool local_zone_names_leave_utc_letter() {
    py::handle names = module_entry(snapshot->time_module, n_tzname);
    if (!names || !PyTuple_CheckExact(names.ptr())) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(names.ptr(), i);
        if (!PyUnicode_CheckExact(name) || PyUnicode_Compare(name, n_utc_letter.get().ptr()) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<py::object> iso_date_text(const Namespace& g, py::handle dt) {
    if (!PyUnicode_CheckExact(dt.ptr()) || !PyUnicode_IS_ASCII(dt.ptr())) {
        return std::nullopt;
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(dt.ptr());
    const char* text = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(dt.ptr()));
    if (length < date_length || !is_plain_date(text)) {
        return std::nullopt;
    }
    std::optional<Zone> zone = Zone::none;
    if (length > date_length) {
        zone = time_of_day(text + date_length, length - date_length);
        if (!zone) {
            return std::nullopt;
        }
    }
    // A rebound or removed name takes the parser's road from the next call.
    static bool genuine = false;
    if (changes != checked_at_change || g.dict().ptr() != checked_namespace) {
        checked_namespace = nullptr;
        genuine = parser_is_genuine(g);
        checked_at_change = changes;
        checked_namespace = g.dict().ptr();
    }
    if (!genuine || !classes_unchanged() || (zone == Zone::utc_letter && !local_zone_names_leave_utc_letter())) {
        return std::nullopt;
    }
    // A new str, as the parser's road would return.
    PyObject* date = PyUnicode_New(date_length, 127);
    if (date == nullptr) {
        veltrane::throw_python_error();
    }
    std::memcpy(PyUnicode_1BYTE_DATA(date), text, date_length);
    return owned_or_throw(date);
}

}  // namespace horizon
