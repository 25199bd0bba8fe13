// The gate of the date road, conv_date's fast road: an ISO date or date-time
// text that the grammar (date_grammar.cpp) accepts, and whose parse and
// "%Y-%m-%d" are then certain to give its first ten characters, is answered
// without calling the parser. One gate decides, ConvDateRoad::open: the road
// is taken only while `parser` in the namespace is the dateutil.parser module
// that sys.modules holds, its `parse` is the function dateutil's file defines,
// and nothing that function reads for such a text has changed since the road
// first opened. Any failure, any value it cannot judge and any watcher it
// cannot trust sends the text to the parser; only a BaseException that is no
// Exception, such as KeyboardInterrupt, propagates (veltrane::passes).
//
// This file may read and watch dateutil's modules, classes, functions and
// instances, the time, datetime and decimal modules, sys and the built-ins; it
// changes nothing of them. The only objects it writes to are its own probes.
//
// What is left unwatched: the inner state of objects other than the watched
// modules, classes, functions and instances, such as the cache a time zone
// factory keeps; the road's texts read nothing of it that a host can change
// without going through a watched name.
#include "native/boundary.hpp"
#include "native/datetime_api.hpp"
#include "native/gate.hpp"
#include "native/once.hpp"
#include "native/state.hpp"
#include "veltrane/horizon/date_grammar.hpp"
#include "veltrane/horizon/date_road.hpp"
#include "veltrane/horizon/horizon.hpp"


#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace horizon {
namespace {

const Name n_dunder_func{"__func__"};
const Name n_dunder_name{"__name__"};
const Name n_dunder_module{"__module__"};
const Name n_dunder_file{"__file__"};
const Name n_dunder_builtins{"__builtins__"};
const Name n_warning_registry{"__warningregistry__"};
const Name n_interactive_result{"_"};
const Name n_default_parser{"DEFAULTPARSER"};
const Name n_parserinfo{"parserinfo"};
const Name n_info{"info"};
const Name n_dayfirst{"dayfirst"};
const Name n_yearfirst{"yearfirst"};
const Name n_tzname{"tzname"};
const Name n_timezone{"timezone"};
const Name n_altzone{"altzone"};
const Name n_daylight{"daylight"};
const Name n_utc{"UTC"};
const Name n_decimal{"decimal"};
const Name n_decimal_type{"Decimal"};
const Name n_context_type{"Context"};
const Name n_getcontext{"getcontext"};
const Name n_prec{"prec"};
const Name n_emax{"Emax"};
const Name n_emin{"Emin"};
const Name n_dateutil_parser{"dateutil.parser"};
const Name n_dateutil_parser_impl{"dateutil.parser._parser"};
const Name n_dateutil_tz_tz{"dateutil.tz.tz"};
const Name n_year{"_year"};
const Name n_century{"_century"};
const Name n_utczone_list{"UTCZONE"};
const Name n_string{"string"};
const Name n_ascii_uppercase{"ascii_uppercase"};
const Name n_calendar{"calendar"};
const Name n_monthrange{"monthrange"};
const Name n_weekday{"weekday"};
const Name n_isleap{"isleap"};
const Name n_mdays{"mdays"};
const Name n_february{"FEBRUARY"};
// The tables of the default parserinfo, by their attribute names.
const Name n_jump_table{"_jump"};
const Name n_weekdays_table{"_weekdays"};
const Name n_months_table{"_months"};
const Name n_hms_table{"_hms"};
const Name n_ampm_table{"_ampm"};
const Name n_utczone_table{"_utczone"};
const Name n_pertain_table{"_pertain"};
constexpr const char* ascii_uppercase = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The names a watcher callback compares keys with: interned before any
// watcher is added, so that a callback never makes one.
constexpr std::array<const Name*, 6> callback_names{&n_warning_registry, &n_interactive_result, &n_tzname,
                                                    &n_timezone, &n_altzone, &n_daylight};

// The modules whose code and state parse runs through for the road's texts,
// besides the datetime and time modules and the built-ins that the parser's
// module itself names.
constexpr std::array watched_module_names{"dateutil.parser._parser", "dateutil.tz", "dateutil.tz.tz",
                                          "dateutil.tz._common", "dateutil.tz._factories"};

// --- what the genuine parse reads --------------------------------------------------

// Thrown inside the gate where dateutil is not laid out as the road needs.
struct NotGenuine {};

// How a change to a watched dict is judged.
enum class DictKind {
    exact,     // any change counts
    module,    // the warnings registry that a warning adds is no change
    builtins,  // so are new names and the interactive result `_`
    time,      // the local zone's entries are read at each call instead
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

struct InstanceState {
    py::object instance;
    py::object type;
    py::object attributes;  // its __dict__
};

// The state that a call of parse reads for the road's texts, taken when the
// road first opens, and kept for the process.
struct Snapshot {
    py::object parse;
    std::vector<WatchedDict> dicts;
    std::vector<FunctionState> functions;
    std::vector<ClassState> classes;
    std::vector<InstanceState> instances;
    std::vector<py::object> module_globals;  // globals of the watched functions
    py::object time_module;
    py::object time_dict;
    py::object getcontext;    // the C decimal module's, which Decimal's arithmetic reads
    py::object context_type;  // its exact Context class, a static type
    // The getters of its prec, Emax and Emin, called directly: the class is
    // static and immutable, so these are what attribute access would call.
    std::array<PyGetSetDef*, 3> context_fields{};
    // What the written dates read besides the watched dicts: the default
    // info's century rule (its watched dict holds these ints), the list
    // parserinfo.UTCZONE and the string module, both read after a time of day,
    // and the datetime module whose datetime.now() gives the default date
    // (its `datetime` the C class, required when the snapshot is made).
    YearRule year_rule{};
    py::object utc_zone_list;
    py::object string_dict;
    py::object datetime_dict;
    py::object calendar_dict;
};

// Key comparison in a callback: only names interned beforehand, so it cannot fail.
bool is_interned_name(PyObject* key, const Name& name) noexcept {
    PyObject* interned = name.interned();
    return interned != nullptr && key != nullptr &&
           (key == interned || (PyUnicode_CheckExact(key) && PyUnicode_Compare(key, interned) == 0));
}

bool is_name(PyObject* key, const Name& name) {
    return key == name.get().ptr() ||
           (key != nullptr && PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name.get().ptr()) == 0);
}

bool ignored_key(DictKind kind, PyObject* key) noexcept {
    switch (kind) {
    case DictKind::exact:
        return false;
    case DictKind::module:
        return is_interned_name(key, n_warning_registry);
    case DictKind::builtins:
        return is_interned_name(key, n_interactive_result);
    case DictKind::time:
        return is_interned_name(key, n_tzname) || is_interned_name(key, n_timezone) ||
               is_interned_name(key, n_altzone) || is_interned_name(key, n_daylight);
    }
    return false;
}

void on_dict_changed(PyDict_WatchEvent event, PyObject* dict, PyObject* key) noexcept;
void on_function_changed(PyFunctionObject* function) noexcept;

// The gate's answers within one stretch of the tool's dates, between which
// no Python code runs: the kinds of text it opened for, its count of watched
// changes before it last checked, and the namespace it checked.
struct GateRun {
    unsigned opened_kinds = 0;
    std::uint64_t changes = 0;
    const void* checked_namespace = nullptr;
};

// The gate of the road: its one entry, `open`, and everything it keeps.
class ConvDateRoad {
public:
    // May the road answer this text? `has_time`: the text holds a time of day;
    // `utc`: its zone is Z or a zero offset, which dateutil names "UTC".
    // `run`: the stretch of the tool's dates the text belongs to, or null.
    bool open(const Namespace& g, bool has_time, bool utc, GateRun* run);

    // The changes the layer's counter has seen: every change to a watched dict
    // (the namespace, sys.modules and dateutil.parser included) and to any
    // function's code or defaults. While it stays, the namespace's entries
    // are those last read, and checks are not repeated.
    std::uint64_t changes() const noexcept { return counter_ != nullptr ? counter_->count() : 0; }

    // Read only while the road is open: the default info's century rule, as
    // the snapshot holds it, and today's date as datetime.datetime.now()
    // gives it (nullopt where the road cannot be sure of that date).
    YearRule year_rule() const { return snapshot_->year_rule; }
    std::optional<Today> today() const;
    bool month_lengths_are_the_files();

private:
    friend void on_dict_changed(PyDict_WatchEvent, PyObject*, PyObject*) noexcept;
    friend void on_function_changed(PyFunctionObject*) noexcept;

    bool check(const Namespace& g, bool has_time, bool utc);
    bool parser_is_genuine(const Namespace& g);
    bool parse_reads_what_it_did(py::handle parse);
    bool unwatched_state_unchanged() const;
    bool decimal_arithmetic_is_exact() const;
    bool utc_stays_off_the_local_zone() const;
    bool time_of_day_reads_the_defaults() const;
    void watch(py::handle dict);

    // The layer's change counter, once it has reported; null before the first check.
    veltrane::ChangeCounter* counter_ = nullptr;
    veltrane::OnceStored<Snapshot> snapshot_store_;
    Snapshot* snapshot_ = nullptr;  // set once the snapshot is made; read by the callbacks
    bool closed_for_good_ = false;  // no watcher, or one lost: every text to the parser
    bool unchanged_ = false;        // no watched change seen since the snapshot last matched
    bool genuine_ = false;          // the last namespace check's answer
    // The namespace last checked holds only exact str keys: a look-up of a
    // name there compares str with str and runs no Python code.
    bool plain_namespace_ = false;
    std::uint64_t checked_at_change_ = 0;
    // The namespace the last check was made for: compared by address only, never used.
    const void* checked_namespace_ = nullptr;
    // calendar.mdays and calendar.FEBRUARY as last read, borrowed, and the
    // count of changes then (month_lengths_are_the_files).
    PyObject* calendar_days_ = nullptr;
    PyObject* calendar_february_ = nullptr;
    std::uint64_t calendar_read_at_change_ = 0;
    bool february_is_two_ = false;
};

}  // namespace

// The road's one instance, kept for the process (state.hpp).
class DateRoad : public ConvDateRoad {};

veltrane::OnceStored<DateRoad> kept::date_road;
veltrane::OnceStored<std::array<PyObject*, 13>> kept::small_month_lengths;

namespace {

ConvDateRoad& date_road() {
    return kept::date_road.get([] { return DateRoad(); });
}

// The road once made, else null; never makes it.
ConvDateRoad* made_date_road() noexcept { return kept::date_road.if_ready(); }

// What the road adds to the layer's counting: a change to what the snapshot
// holds closes the road until it is undone. May not raise; runs under the GIL.
void on_dict_changed(PyDict_WatchEvent event, PyObject* dict, PyObject* key) noexcept {
    ConvDateRoad* road = made_date_road();
    Snapshot* snapshot = road != nullptr ? road->snapshot_ : nullptr;
    if (snapshot == nullptr || event == PyDict_EVENT_DEALLOCATED) {
        return;
    }
    for (const WatchedDict& watched : snapshot->dicts) {
        if (watched.dict.ptr() != dict) {
            continue;
        }
        bool harmless = ignored_key(watched.kind, key) ||
                        (watched.kind == DictKind::builtins && event == PyDict_EVENT_ADDED);
        if (!harmless) {
            road->unchanged_ = false;
        }
    }
}

void on_function_changed(PyFunctionObject* function) noexcept {
    ConvDateRoad* road = made_date_road();
    Snapshot* snapshot = road != nullptr ? road->snapshot_ : nullptr;
    if (snapshot == nullptr) {
        return;  // a snapshot being made takes the counted change as its state
    }
    for (const py::object& globals : snapshot->module_globals) {
        if (function->func_globals == globals.ptr()) {
            road->unchanged_ = false;
        }
    }
}

py::handle entry(py::handle dict, const Name& name) { return veltrane::find_entry(dict, name); }

py::object borrowed(py::handle value) { return py::reinterpret_borrow<py::object>(value); }

py::object owned_entry(py::handle dict, const Name& name) { return borrowed(entry(dict, name)); }

// The two ways the gate walks a dict. `entries`: its entries, owned, taken
// before a walk that runs Python code (a look-up, a compare), which could
// change the dict or drop its last references to them. `count_keys`: a walk
// in place that runs none.
std::vector<std::pair<py::object, py::object>> entries(py::handle dict) {
    std::vector<std::pair<py::object, py::object>> items;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(dict.ptr(), &position, &key, &value)) {
        items.emplace_back(borrowed(key), borrowed(value));
    }
    return items;
}

template <class Counted>
Py_ssize_t count_keys(py::handle dict, Counted&& counted) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    Py_ssize_t count = 0;
    while (PyDict_Next(dict.ptr(), &position, &key, &value)) {
        count += counted(key) ? 1 : 0;
    }
    return count;
}

// True for 1, false for 0; a compare that raises throws.
bool same(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) {
        veltrane::throw_python_error();
    }
    return result == 1;
}

// A module's namespace entry, owned, null when absent. Only exact modules
// qualify: their attribute is then their namespace entry, with no type
// attribute or module __getattr__ in between.
py::object module_entry(py::handle module, const Name& name) {
    if (!module || !PyModule_CheckExact(module.ptr())) {
        return py::object();
    }
    py::handle namespace_dict = PyModule_GetDict(module.ptr());
    if (!namespace_dict) {
        veltrane::throw_python_error();
    }
    return owned_entry(namespace_dict, name);
}

// sys.modules and its entries as Python code sees them, owned; the parser reads them.
py::object sys_modules() { return borrowed(veltrane::sys_modules()); }

py::object sys_modules_module(py::handle name) { return borrowed(veltrane::module_in_sys_modules(name)); }

// --- the file's code ---------------------------------------------------------

class SnapshotBuilder {
public:
    explicit SnapshotBuilder(veltrane::ChangeCounter& counter) : counter_(counter) {}

    // Throws NotGenuine where dateutil is not laid out as expected, or is patched already.
    Snapshot build() {
        py::object impl = sys_modules_module(n_dateutil_parser_impl);
        if (!impl || !PyModule_CheckExact(impl.ptr())) {
            throw NotGenuine{};
        }
        py::object impl_dict = borrowed(PyModule_GetDict(impl.ptr()));
        py::object parse = owned_entry(impl_dict, n_parse);
        // parse must be the module's own function: its globals _parser's dict.
        require(is_module_function(parse, impl_dict) && is_name(code_of(parse)->co_qualname, n_parse));
        result_.parse = parse;

        std::vector<py::object> modules;
        for (const char* name : watched_module_names) {
            py::object module = sys_modules_module(py::str(name));
            require(module && PyModule_CheckExact(module.ptr()));
            result_.module_globals.push_back(borrowed(PyModule_GetDict(module.ptr())));
            modules.push_back(module);
        }
        for (std::size_t i = 0; i < modules.size(); ++i) {
            add_file(result_.module_globals[i]);
        }
        for (std::size_t i = 0; i < modules.size(); ++i) {
            add_module_dict(result_.module_globals[i]);
        }
        for (const FunctionState& state : result_.functions) {
            require(is_the_files_function(state));
        }
        watch_libraries(impl_dict);
        watch_calendar(impl_dict);
        default_parser_reads_defaults(impl_dict);
        return std::move(result_);
    }

private:
    veltrane::ChangeCounter& counter_;
    Snapshot result_;
    veltrane::FileDefinitions definitions_;

    static void require(bool condition) {
        if (!condition) {
            throw NotGenuine{};
        }
    }

    static PyCodeObject* code_of(py::handle function) {
        return reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function.ptr()));
    }

    static bool is_module_function(py::handle value, py::handle globals) {
        return value && PyFunction_Check(value.ptr()) && PyFunction_GET_GLOBALS(value.ptr()) == globals.ptr();
    }

    // The code the module's file compiles to, for the functions to be
    // compared with. The file is read and compiled by the kit itself, never
    // through the module's __loader__, whose get_code the steps never call.
    void add_file(py::handle globals) { require(definitions_.add_module(file_code(globals))); }

    static py::object file_code(py::handle globals) {
        py::object file = owned_entry(globals, n_dunder_file);
        require(file && PyUnicode_CheckExact(file.ptr()));
        return veltrane::compiled_file(file);
    }

    // calendar.monthrange, which the parser calls for the length of a month
    // when a text gives no day, and the two functions of calendar it calls:
    // each the function calendar's file defines at its top level, with no
    // defaults, and calendar's dict watched with them. Its list of month
    // lengths and FEBRUARY are read at each use (month_lengths_are_the_files).
    void watch_calendar(py::handle impl_dict) {
        py::object monthrange = owned_entry(impl_dict, n_monthrange);
        py::object calendar = sys_modules_module(n_calendar);
        require(monthrange && PyFunction_Check(monthrange.ptr()) && calendar && PyModule_CheckExact(calendar.ptr()));
        py::object calendar_dict = borrowed(PyModule_GetDict(calendar.ptr()));
        require(PyFunction_GET_GLOBALS(monthrange.ptr()) == calendar_dict.ptr());
        py::object code = file_code(calendar_dict);
        watch(calendar_dict, DictKind::module);
        result_.module_globals.push_back(calendar_dict);
        for (const Name* name : {&n_monthrange, &n_weekday, &n_isleap}) {
            py::object function = owned_entry(calendar_dict, *name);
            require(function && PyFunction_Check(function.ptr()) &&
                    PyFunction_GET_GLOBALS(function.ptr()) == calendar_dict.ptr());
            auto* fn = reinterpret_cast<PyFunctionObject*>(function.ptr());
            require(fn->func_defaults == nullptr && fn->func_kwdefaults == nullptr && fn->func_closure == nullptr);
            require(same(fn->func_code, top_level_code(code, *name)));
            add_function(function, name->get());
        }
        require(owned_entry(impl_dict, n_monthrange).is(owned_entry(calendar_dict, n_monthrange)));
        require(owned_entry(calendar_dict, n_datetime).is(owned_entry(impl_dict, n_datetime)));
        result_.calendar_dict = calendar_dict;
    }

    // The one code object named `name` among a module code's constants.
    static py::object top_level_code(py::handle module_code, const Name& name) {
        py::object found;
        auto constants = borrowed(reinterpret_cast<PyCodeObject*>(module_code.ptr())->co_consts);
        for (py::handle item : py::reinterpret_borrow<py::tuple>(constants)) {
            if (PyCode_Check(item.ptr()) && is_name(reinterpret_cast<PyCodeObject*>(item.ptr())->co_qualname, name)) {
                require(!found);
                found = borrowed(item);
            }
        }
        require(bool(found));
        return found;
    }

    // Its code and defaults are what its module's file defines, and no
    // keyword defaults, which no definition there has.
    bool is_the_files_function(const FunctionState& state) const {
        const veltrane::DefinedFunction* defined = definitions_.find(state.code);
        return defined != nullptr && veltrane::defaults_match(state.function, *defined);
    }

    void watch_libraries(py::handle impl_dict) {
        py::object datetime_module = owned_entry(impl_dict, n_datetime);
        py::object time_module = owned_entry(impl_dict, n_time);
        require(datetime_module && PyModule_CheckExact(datetime_module.ptr()) && time_module &&
                PyModule_CheckExact(time_module.ptr()));
        watch(PyModule_GetDict(datetime_module.ptr()), DictKind::module);
        result_.datetime_dict = borrowed(PyModule_GetDict(datetime_module.ptr()));
        py::object datetime_type = owned_entry(result_.datetime_dict, n_datetime);
        require(datetime_type.ptr() == reinterpret_cast<PyObject*>(veltrane::datetime_api().DateTimeType));
        // tzlocal reads the time module that dateutil.tz.tz names.
        py::object tz_module = sys_modules_module(n_dateutil_tz_tz);
        require(module_entry(tz_module, n_time).is(time_module));
        result_.time_module = time_module;
        result_.time_dict = borrowed(PyModule_GetDict(time_module.ptr()));
        watch(result_.time_dict, DictKind::time);

        py::object builtins = owned_entry(impl_dict, n_dunder_builtins);
        if (builtins && PyModule_Check(builtins.ptr())) {
            builtins = borrowed(PyModule_GetDict(builtins.ptr()));
        }
        require(builtins && PyDict_CheckExact(builtins.ptr()));
        watch(builtins, DictKind::builtins);

        // Decimal's arithmetic reads the C decimal module's thread context.
        py::object decimal_type = owned_entry(impl_dict, n_decimal_type);
        py::object decimal_module = sys_modules_module(n_decimal);
        require(decimal_type && module_entry(decimal_module, n_decimal_type).is(decimal_type));
        result_.getcontext = module_entry(decimal_module, n_getcontext);
        result_.context_type = module_entry(decimal_module, n_context_type);
        require(result_.getcontext && PyCFunction_Check(result_.getcontext.ptr()) && result_.context_type &&
                PyType_Check(result_.context_type.ptr()));
        auto* context_type = reinterpret_cast<PyTypeObject*>(result_.context_type.ptr());
        require((context_type->tp_flags & (Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IMMUTABLETYPE)) ==
                Py_TPFLAGS_IMMUTABLETYPE);
        const std::array<const Name*, 3> fields{&n_prec, &n_emax, &n_emin};
        for (std::size_t i = 0; i < fields.size(); ++i) {
            PyObject* found = _PyType_Lookup(context_type, fields[i]->get().ptr());
            require(found != nullptr && Py_IS_TYPE(found, &PyGetSetDescr_Type));
            PyGetSetDef* getset = reinterpret_cast<PyGetSetDescrObject*>(found)->d_getset;
            require(getset != nullptr && getset->get != nullptr);
            result_.context_fields[i] = getset;
        }
    }

    // The default parser and its parserinfo are watched, with the tables the
    // info holds. The road's texts read as year, month, day only with the
    // default order, and its words only with the default tables: the default
    // parser's info must hold exactly what a new parserinfo() of the class as
    // dateutil's file defines it holds, its century rule aside, which it took
    // from the year it was made in.
    void default_parser_reads_defaults(py::handle impl_dict) {
        py::object parser_attributes =
            watch_instance(owned_entry(impl_dict, n_default_parser), owned_entry(impl_dict, n_parser));
        py::object info = owned_entry(parser_attributes, n_info);
        py::object info_type = owned_entry(impl_dict, n_parserinfo);
        py::object info_attributes = watch_instance(info, info_type);
        require(entry(info_attributes, n_dayfirst).ptr() == Py_False &&
                entry(info_attributes, n_yearfirst).ptr() == Py_False);
        const DefaultTables& tables = default_tables();
        const std::array<std::pair<const Name*, std::span<const TableEntry>>, 7> expected{{
            {&n_jump_table, tables.jump},
            {&n_weekdays_table, tables.weekdays},
            {&n_months_table, tables.months},
            {&n_hms_table, tables.hms},
            {&n_ampm_table, tables.ampm},
            {&n_utczone_table, tables.utczone},
            {&n_pertain_table, tables.pertain},
        }};
        for (const auto& [name, table] : expected) {
            require(same(owned_entry(info_attributes, *name), table_dict(table)));
        }
        py::object year = owned_entry(info_attributes, n_year);
        py::object century = owned_entry(info_attributes, n_century);
        require(year && century && PyLong_CheckExact(year.ptr()) && PyLong_CheckExact(century.ptr()));
        long long year_value = PyLong_AsLongLong(year.ptr());
        long long century_value = PyLong_AsLongLong(century.ptr());
        if (PyErr_Occurred()) {
            veltrane::throw_python_error();
        }
        require(year_value >= 1000 && year_value <= 9999 && century_value == year_value / 100 * 100);
        // Nothing else in its dict: the class's attributes are what the parser reads beyond these.
        require(PyDict_GET_SIZE(info_attributes.ptr()) == static_cast<Py_ssize_t>(expected.size()) + 4);
        result_.year_rule = YearRule{year_value, century_value};
        // self.info.UTCZONE: the class's own list, watched by name in its watched dict.
        py::object utc_zones = owned_entry(borrowed(reinterpret_cast<PyTypeObject*>(info_type.ptr())->tp_dict),
                                           n_utczone_list);
        require(utc_zones && PyList_CheckExact(utc_zones.ptr()));
        result_.utc_zone_list = utc_zones;
        py::object string_module = owned_entry(impl_dict, n_string);
        require(string_module && PyModule_CheckExact(string_module.ptr()) &&
                string_module.is(sys_modules_module(n_string)));
        result_.string_dict = borrowed(PyModule_GetDict(string_module.ptr()));
    }

    // {name: index} as parserinfo._convert makes it.
    static py::object table_dict(std::span<const TableEntry> table) {
        py::dict made;
        for (const TableEntry& item : table) {
            made[py::str(item.name)] = py::int_(item.index);
        }
        return made;
    }

    void watch(py::handle dict, DictKind kind) {
        for (const WatchedDict& watched : result_.dicts) {
            if (watched.dict.is(dict)) {
                return;
            }
        }
        counter_.watch(dict);
        result_.dicts.push_back({borrowed(dict), owned_or_throw(PyDict_Copy(dict.ptr())), kind});
    }

    bool is_watched_globals(py::handle globals) const {
        for (const py::object& watched : result_.module_globals) {
            if (watched.is(globals)) {
                return true;
            }
        }
        return false;
    }

    // A function found under `key`: its code's name must be that key, so that
    // another function of the file bound in its place fails.
    void add_function(py::handle function, py::handle key) {
        auto* fn = reinterpret_cast<PyFunctionObject*>(function.ptr());
        // Exact str on both sides: the compare runs no host code.
        require(veltrane::is_exact_text(code_of(function)->co_name, key));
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

    // The functions and classes a module defines.
    void add_module_dict(py::handle globals) {
        watch(globals, DictKind::module);
        py::object module_name = owned_entry(globals, n_dunder_name);
        for (const auto& [key, item] : entries(globals)) {
            if (PyFunction_Check(item.ptr()) && PyFunction_GET_GLOBALS(item.ptr()) == globals.ptr()) {
                add_function(item, key);
            } else if (PyType_Check(item.ptr())) {
                add_class(item, module_name);
            }
        }
    }

    // A class defined by one of the watched modules, its nested classes and
    // the tables in its namespace. Every function it holds must come from a
    // watched module; anything else callable there is a patch.
    void add_class(py::handle type, py::handle module_name) {
        py::object defined_in = veltrane::optional_attr(type, n_dunder_module);
        // A name that is no exact str cannot be compared without running host code.
        require(defined_in && PyUnicode_CheckExact(defined_in.ptr()) && module_name &&
                PyUnicode_CheckExact(module_name.ptr()));
        if (!veltrane::is_exact_text(defined_in, module_name)) {
            return;  // imported from elsewhere
        }
        for (const ClassState& known : result_.classes) {
            if (known.type.is(type)) {
                return;
            }
        }
        auto* cls = reinterpret_cast<PyTypeObject*>(type.ptr());
        result_.classes.push_back(
            {borrowed(type), borrowed(cls->tp_mro), borrowed(reinterpret_cast<PyObject*>(Py_TYPE(type.ptr())))});
        py::object type_dict = borrowed(cls->tp_dict);
        watch(type_dict, DictKind::exact);
        for (const auto& [key, item] : entries(type_dict)) {
            if (py::object function = function_of(item)) {
                require(is_watched_globals(PyFunction_GET_GLOBALS(function.ptr())));
                add_function(function, key);
            } else if (PyType_Check(item.ptr())) {
                add_class(item, module_name);
            } else if (PyDict_CheckExact(item.ptr())) {
                watch(item, DictKind::exact);
            } else {
                require(!PyCallable_Check(item.ptr()) || PyObject_TypeCheck(item.ptr(), &PyProperty_Type) ||
                        Py_TYPE(item.ptr())->tp_descr_get != nullptr);
            }
        }
    }

    // The attribute dict of an instance exactly of `type`, watched along with
    // the tables in it.
    py::object watch_instance(py::handle instance, py::handle type) {
        require(instance && type && PyType_Check(type.ptr()) &&
                Py_TYPE(instance.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr()));
        py::object attributes = owned_or_throw(PyObject_GenericGetDict(instance.ptr(), nullptr));
        require(PyDict_CheckExact(attributes.ptr()));
        watch(attributes, DictKind::exact);
        for (const auto& [key, value] : entries(attributes)) {
            if (PyDict_CheckExact(value.ptr())) {
                watch(value, DictKind::exact);
            }
        }
        result_.instances.push_back({borrowed(instance), borrowed(type), attributes});
        return attributes;
    }
};

// The entries of `watched` are those of its copy, up to what its kind ignores.
bool matches_copy(const WatchedDict& watched) {
    Py_ssize_t compared = 0;
    for (const auto& [key, value] : entries(watched.copy)) {
        if (ignored_key(watched.kind, key.ptr())) {
            continue;
        }
        if (veltrane::find_entry(watched.dict, key).ptr() != value.ptr()) {
            return false;
        }
        ++compared;
    }
    if (watched.kind == DictKind::builtins) {
        return true;
    }
    return count_keys(watched.dict, [&](PyObject* key) { return !ignored_key(watched.kind, key); }) == compared;
}

bool state_matches_snapshot(const Snapshot& snapshot) {
    for (const WatchedDict& watched : snapshot.dicts) {
        if (!matches_copy(watched)) {
            return false;
        }
    }
    for (const FunctionState& state : snapshot.functions) {
        auto* fn = reinterpret_cast<PyFunctionObject*>(state.function.ptr());
        if (fn->func_code != state.code.ptr() || fn->func_defaults != state.defaults.ptr() ||
            fn->func_kwdefaults != state.kwdefaults.ptr()) {
            return false;
        }
    }
    return true;
}

// --- the gate's checks ---------------------------------------------------------

// The kinds of text a run remembers the gate opening for.
constexpr unsigned any_text = 1, date_time_text = 2, utc_text = 4;

bool ConvDateRoad::open(const Namespace& g, bool has_time, bool utc, GateRun* run) {
    if (closed_for_good_) {
        return false;
    }
    unsigned kinds = any_text | (has_time ? date_time_text : 0) | (utc ? utc_text : 0);
    // No Python code has run since the gate opened for this kind in the run,
    // and no watched dict has changed since before that check began: its
    // answer stands. A plain namespace lets the tool's look-up of conv_date
    // run no Python code either.
    if (run != nullptr && (run->opened_kinds & kinds) == kinds && run->changes == changes() &&
        run->checked_namespace == g.dict().ptr() && checked_namespace_ == g.dict().ptr() && plain_namespace_) {
        return true;
    }
    std::uint64_t changes_before = changes();
    bool opened = false;
    veltrane::passes(
        [&] {
            opened = check(g, has_time, utc);
            if (run != nullptr) {
                bool same_state = run->changes == changes_before && run->checked_namespace == g.dict().ptr();
                run->opened_kinds = opened ? (same_state ? run->opened_kinds : 0) | kinds : 0;
                run->changes = changes_before;
                run->checked_namespace = g.dict().ptr();
            }
            return true;
        },
        [&] {
            // Whatever failed, the parser answers this text; the namespace is checked afresh next time.
            opened = false;
            genuine_ = false;
            checked_namespace_ = nullptr;
            if (run != nullptr) {
                run->opened_kinds = 0;
            }
        });
    return opened;
}

bool ConvDateRoad::check(const Namespace& g, bool has_time, bool utc) {
    // The names the callbacks compare keys with, interned before they can run.
    for (const Name* name : callback_names) {
        name->get();
    }
    counter_ = veltrane::ChangeCounter::reporting();
    if (counter_ == nullptr) {

        closed_for_good_ = true;
        return false;
    }
    counter_->listen({on_dict_changed, on_function_changed});
    if (changes() != checked_at_change_ || g.dict().ptr() != checked_namespace_) {
        // A change made while the check runs is seen by the next call.
        std::uint64_t seen = changes();
        checked_namespace_ = nullptr;
        genuine_ = false;
        plain_namespace_ = false;
        // The steps look names up in the time module: strftime at each date,
        // tzname and the offsets for a UTC text. Only exact str keys there let
        // none of those look-ups run Python code, nor the gate's own.
        // The namespace too: conv_date's steps look `parser` up there at each call.
        plain_namespace_ = veltrane::has_only_str_keys(g.dict());
        genuine_ = plain_namespace_ && parser_is_genuine(g) && veltrane::has_only_str_keys(snapshot_->time_dict);
        checked_at_change_ = seen;
        checked_namespace_ = g.dict().ptr();
    }
    // The unwatched state last: nothing after it may run Python code.
    return genuine_ && (!utc || utc_stays_off_the_local_zone()) &&
           (!has_time || (decimal_arithmetic_is_exact() && time_of_day_reads_the_defaults())) &&
           unwatched_state_unchanged();
}

void ConvDateRoad::watch(py::handle dict) { counter_->watch(dict); }

// `parser` in the namespace is the dateutil.parser module that sys.modules
// holds, its `parse` is dateutil's own, the time module is the one sys.modules
// holds, and what parse reads is unchanged. Every dict this depends on is
// watched, so the answer stands until one of them changes.
bool ConvDateRoad::parser_is_genuine(const Namespace& g) {
    watch(g.dict());
    watch(PyModule_GetDict(veltrane::sys_module().ptr()));
    py::handle interpreter_modules = PyImport_GetModuleDict();
    watch(interpreter_modules);
    // Each dict looked up here holds only exact str keys, so that no look-up,
    // the gate's nor the parser's (strftime imports time at each call), runs
    // a key's compare: a call the road answers then skips no host code.
    py::handle sys_dict = PyModule_GetDict(veltrane::sys_module().ptr());
    if (!veltrane::has_only_str_keys(sys_dict) || !veltrane::has_only_str_keys(interpreter_modules)) {
        return false;
    }
    py::object parser = borrowed(g.find(n_parser));
    py::object modules = sys_modules();
    if (!parser || !modules || !veltrane::has_only_str_keys(modules) ||
        !parser.is(veltrane::find_entry(modules, n_dateutil_parser)) || !PyModule_CheckExact(parser.ptr()) ||
        !veltrane::has_only_str_keys(PyModule_GetDict(parser.ptr()))) {
        return false;
    }
    watch(modules);
    watch(PyModule_GetDict(parser.ptr()));
    py::object parse = module_entry(parser, n_parse);
    if (!parse || !parse_reads_what_it_did(parse)) {
        return false;
    }
    // datetime's strftime imports time afresh at each call.
    return veltrane::find_entry(modules, n_time).is(snapshot_->time_module) &&
           veltrane::find_entry(interpreter_modules, n_time).is(snapshot_->time_module);
}

// True while everything the genuine parse reads is as it was when the road
// first opened, `parse` being that genuine function.
bool ConvDateRoad::parse_reads_what_it_did(py::handle parse) {
    if (snapshot_ == nullptr) {
        veltrane::ChangeCounter& counter = *counter_;
        try {
            Snapshot& made = snapshot_store_.get([&] { return SnapshotBuilder(counter).build(); });
            if (snapshot_ == nullptr) {
                snapshot_ = &made;
                // Python code ran while it was made: what changed meanwhile counts.
                unchanged_ = state_matches_snapshot(made);
            }
        } catch (const NotGenuine&) {
            return false;
        }
    }
    if (!parse.is(snapshot_->parse)) {
        return false;
    }
    if (!unchanged_) {
        // A watcher saw a change; the road opens again once it is undone.
        unchanged_ = state_matches_snapshot(*snapshot_);
    }
    return unchanged_;
}

// What no watcher reports: a class's bases and metaclass, an instance's class
// and the identity of its __dict__.
bool ConvDateRoad::unwatched_state_unchanged() const {
    for (const ClassState& state : snapshot_->classes) {
        auto* cls = reinterpret_cast<PyTypeObject*>(state.type.ptr());
        if (cls->tp_mro != state.mro.ptr() ||
            Py_TYPE(state.type.ptr()) != reinterpret_cast<PyTypeObject*>(state.metatype.ptr())) {
            return false;
        }
    }
    for (const InstanceState& state : snapshot_->instances) {
        if (Py_TYPE(state.instance.ptr()) != reinterpret_cast<PyTypeObject*>(state.type.ptr())) {
            return false;
        }
        // Its dict slot, read in place: the snapshot made that dict, so no new one is made here.
        PyObject** attributes = _PyObject_GetDictPtr(state.instance.ptr());
        if (attributes == nullptr || *attributes != state.attributes.ptr()) {
            return false;
        }
    }
    return true;
}

// An exact int whose value lies in [low, high].
bool int_within(py::handle value, long long low, long long high) {
    std::optional<long long> number = veltrane::exact_int(value);
    return number && *number >= low && *number <= high;
}

// The calling thread's decimal context is exactly decimal.Context with at
// least the default context's precision and exponent range: the hours and
// minutes dateutil turns into Decimal (two digits each) are then taken apart
// exactly, with no signal raised, as under the default context.
bool ConvDateRoad::decimal_arithmetic_is_exact() const {
    py::object context = owned_or_throw(PyObject_CallNoArgs(snapshot_->getcontext.ptr()));
    if (Py_TYPE(context.ptr()) != reinterpret_cast<PyTypeObject*>(snapshot_->context_type.ptr())) {
        return false;
    }
    constexpr long long default_precision = 28;
    constexpr long long default_exponent = 999999;
    auto field = [&](std::size_t i) {
        PyGetSetDef* getset = snapshot_->context_fields[i];
        return owned_or_throw(getset->get(context.ptr(), getset->closure));
    };
    return int_within(field(0), default_precision, LLONG_MAX) && int_within(field(1), default_exponent, LLONG_MAX) &&
           int_within(field(2), LLONG_MIN, -default_exponent);
}

// dateutil names a Z or zero-offset zone "UTC", and takes it for the local
// zone (tzlocal) when "UTC" is one of time.tzname. tzlocal then reads
// timezone, daylight and altzone; with no daylight saving it reads nothing
// more and cannot fail, so the road stays open. Any other local zone data
// sends these texts to the parser.
bool ConvDateRoad::utc_stays_off_the_local_zone() const {
    py::handle time_dict = snapshot_->time_dict;
    py::handle names = entry(time_dict, n_tzname);
    if (!names || !PyTuple_CheckExact(names.ptr())) {
        return false;
    }
    bool local_is_utc = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(names.ptr(), i);
        if (!PyUnicode_CheckExact(name)) {
            return false;
        }
        local_is_utc = local_is_utc || PyUnicode_Compare(name, n_utc.get().ptr()) == 0;
    }
    if (!local_is_utc) {
        return true;  // tz.UTC, which reads nothing of the time module
    }
    // Offsets a timedelta holds with room to spare.
    constexpr long long widest_offset = 1'000'000'000;
    py::handle timezone = entry(time_dict, n_timezone);
    py::handle altzone = entry(time_dict, n_altzone);
    py::handle daylight = entry(time_dict, n_daylight);
    if (!int_within(timezone, -widest_offset, widest_offset) || !int_within(altzone, -widest_offset, widest_offset) ||
        !int_within(daylight, LLONG_MIN, LLONG_MAX)) {
        return false;
    }
    bool no_daylight_saving = PyLong_AsLongLong(daylight.ptr()) == 0 ||
                              PyLong_AsLongLong(altzone.ptr()) == PyLong_AsLongLong(timezone.ptr());
    return no_daylight_saving;
}

// After a time of day the parser asks of each further token whether it could
// be a zone name: `token in self.info.UTCZONE`, and every character in
// string.ascii_uppercase. Both are what dateutil's and Python's files make.
bool ConvDateRoad::time_of_day_reads_the_defaults() const {
    py::handle zones = snapshot_->utc_zone_list;
    std::span<const char* const> names = default_utc_zone_list();
    if (PyList_GET_SIZE(zones.ptr()) != static_cast<Py_ssize_t>(names.size())) {
        return false;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* name = PyList_GET_ITEM(zones.ptr(), static_cast<Py_ssize_t>(i));
        if (!PyUnicode_CheckExact(name) || PyUnicode_CompareWithASCIIString(name, names[i]) != 0) {
            return false;
        }
    }
    py::handle letters = entry(snapshot_->string_dict, n_ascii_uppercase);
    return letters && PyUnicode_CheckExact(letters.ptr()) &&
           PyUnicode_CompareWithASCIIString(letters.ptr(), ascii_uppercase) == 0;
}

// calendar.mdays as its file makes it.
constexpr std::array<long, 13> file_month_lengths{0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Those lengths as CPython's shared small ints, which the file's ints are:
// immortal, they live as long as the interpreter. Only compared by address.
const std::array<PyObject*, 13>& small_month_lengths() {
    return kept::small_month_lengths.get([] {
        std::array<PyObject*, 13> made{};
        for (std::size_t i = 0; i < file_month_lengths.size(); ++i) {
            py::object value = owned_or_throw(PyLong_FromLong(file_month_lengths[i]));
            made[i] = value.ptr();
        }
        return made;
    });
}

// calendar.monthrange(year, month)[1], for a month 1 to 12 and a year of the
// datetime range, is mdays[month] + (month == FEBRUARY and isleap(year)):
// that list as calendar's file makes it, and FEBRUARY an int 2 that compares
// as an int.
bool ConvDateRoad::month_lengths_are_the_files() {
    // Made before the borrowed entries below are read: the first use lets the GIL go.
    const std::array<PyObject*, 13>& small_ints = small_month_lengths();
    // calendar's dict is watched: while no watched dict has changed since its
    // two entries were read, it holds the same objects, so the pointers kept
    // are alive and current. The list's items and an int subclass's compare
    // are no dict's entries: they are read at each use, as is FEBRUARY unless
    // it is the int 2 itself, which nothing can change.
    if (calendar_read_at_change_ != changes() || calendar_days_ == nullptr) {
        calendar_days_ = entry(snapshot_->calendar_dict, n_mdays).ptr();
        calendar_february_ = entry(snapshot_->calendar_dict, n_february).ptr();
        calendar_read_at_change_ = changes();
        february_is_two_ = calendar_february_ != nullptr && PyLong_CheckExact(calendar_february_) &&
                           veltrane::exact_int(calendar_february_) == 2;
        if (calendar_days_ == nullptr) {
            return false;
        }
    }
    PyObject* days = calendar_days_;
    if (!PyList_CheckExact(days) || PyList_GET_SIZE(days) != 13) {
        return false;
    }
    for (std::size_t i = 0; i < file_month_lengths.size(); ++i) {
        PyObject* item = PyList_GET_ITEM(days, static_cast<Py_ssize_t>(i));
        // As a rule the very small int: one compare. Any other exact int of that value is as good.
        if (item != small_ints[i] && veltrane::exact_int(item) != file_month_lengths[i]) {
            return false;
        }
    }
    if (february_is_two_) {
        return true;
    }
    PyObject* february = calendar_february_;
    return february != nullptr && PyLong_Check(february) &&
           Py_TYPE(february)->tp_richcompare == PyLong_Type.tp_richcompare && veltrane::int_value(february) == 2;
}

// datetime.datetime.now() of the parser's datetime module, read as that
// class's C code reads it. The gate vouches that the module's `datetime` is
// the C class: the snapshot requires it, and the module's dict is watched, so
// while the gate stays open the name holds that class, whose `now` cannot be
// rebound. Its now() takes clock_gettime(CLOCK_REALTIME) as nanoseconds,
// floors them to whole seconds and gives localtime_r of those seconds; the
// same one call of localtime_r here gives the same date, with no datetime made.
// Where its answer could differ (a clock past the nanoseconds CPython holds,
// where it saturates; a year at the edge of datetime's range, where its fold
// probe a day away fails), the parser answers.
std::optional<Today> ConvDateRoad::today() const {
    timespec clock{};
    if (clock_gettime(CLOCK_REALTIME, &clock) != 0) {
        return std::nullopt;
    }
    constexpr std::time_t nanosecond_seconds = INT64_MAX / 1'000'000'000 - 1;
    if (clock.tv_sec < -nanosecond_seconds || clock.tv_sec > nanosecond_seconds) {
        return std::nullopt;
    }
    std::tm local{};
    std::time_t seconds = clock.tv_sec;
    if (localtime_r(&seconds, &local) == nullptr) {
        return std::nullopt;
    }
    int year = local.tm_year + 1900;
    if (year < 1000 || year > 9998) {
        return std::nullopt;
    }
    return Today{year, local.tm_mon + 1, local.tm_mday};
}

// A text of the road's grammar: its first ten characters, and what the gate
// is asked about it.
struct RoadText {
    const char* text;
    IsoText kind;
};

// The date's text. A text that is only the date is that text already: an
// exact str, immutable, equal to what the parser's road would return, so it is
// handed back itself rather than copied.
py::object date_of(py::handle dt, const RoadText& text) {
    if (PyUnicode_GET_LENGTH(dt.ptr()) == iso_date_length) {
        return py::reinterpret_borrow<py::object>(dt);
    }
    PyObject* date = PyUnicode_New(iso_date_length, 127);
    if (date == nullptr) {
        veltrane::throw_python_error();
    }
    std::memcpy(PyUnicode_1BYTE_DATA(date), text.text, iso_date_length);
    return owned_or_throw(date);
}

int days_in(long long year, int month) {
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : days[month - 1];
}

// "%Y-%m-%d" of a date of the years 1000 to 9999.
py::object date_text(long long year, int month, int day) {
    PyObject* made = PyUnicode_New(iso_date_length, 127);
    if (made == nullptr) {
        veltrane::throw_python_error();
    }
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(made));
    auto put = [&](int at, long long value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10) {
            out[at + i] = static_cast<char>('0' + value % 10);
        }
    };
    put(0, year, 4);
    out[4] = '-';
    put(5, month, 2);
    out[7] = '-';
    put(8, day, 2);
    return owned_or_throw(made);
}

// The answer for a written date, once the gate has opened for it: the
// parser's default fills a missing year or month from today, read once.
struct WrittenAnswer {
    py::object text;
    std::optional<Today> today;  // the day it was read for, where it needed one
};

std::optional<WrittenAnswer> written_answer(const WrittenDate& date, std::optional<Today> today) {
    long long year = date.year;
    int month = date.month;
    if (year < 0 || month == 0 || date.day == 0) {
        today = today ? today : date_road().today();
        if (!today) {
            return std::nullopt;
        }
        year = year < 0 ? today->year : year;
        month = month == 0 ? today->month : month;
    }
    if (date.century_rule) {
        year = convert_year(year, date_road().year_rule());
    }
    if (date.year >= 0 && date.month != 0 && date.day != 0) {
        today.reset();  // a date that needed no day of today's
    }
    // Below 1000, "%Y" does not pad the year.
    if (year < 1000 || year > 9999) {
        return std::nullopt;
    }
    int day = date.day;
    if (day == 0) {
        // Today's day, or the month's last where the month is shorter.
        if (!date_road().month_lengths_are_the_files()) {
            return std::nullopt;
        }
        day = std::min(today->day, days_in(year, month));
    } else if (day > days_in(year, month)) {
        return std::nullopt;
    }
    return WrittenAnswer{date_text(year, month, day), today};
}

// A stretch of the tool's dates: the gate's answers within it and the
// written dates' answers kept for the tool's whole list.
struct Stretch {
    GateRun gate;
    ToolDates::Memo& memo;
};

std::optional<py::object> road_answer(const Namespace& g, py::handle dt, Stretch* stretch) {
    if (!PyUnicode_CheckExact(dt.ptr()) || !PyUnicode_IS_ASCII(dt.ptr())) {
        return std::nullopt;
    }
    ConvDateRoad& road = date_road();
    GateRun* run = stretch != nullptr ? &stretch->gate : nullptr;
    const char* characters = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(dt.ptr()));
    Py_ssize_t length = PyUnicode_GET_LENGTH(dt.ptr());
    if (std::optional<IsoText> kind = iso_text(characters, length)) {
        if (!road.open(g, kind->has_time, kind->utc, run)) {
            return std::nullopt;
        }
        return date_of(dt, RoadText{characters, *kind});
    }
    std::optional<Today> today;
    if (stretch != nullptr) {
        if (const ToolDates::Memo::Answer* kept = stretch->memo.kept(dt)) {
            // The month lengths are a list no watcher sees: Python code run since may have changed it.
            if (!road.open(g, kept->has_time, kept->utc, run) ||
                (kept->month_length && !road.month_lengths_are_the_files())) {
                return std::nullopt;
            }
            if (!kept->today) {
                return kept->text;
            }
            today = road.today();
            if (today == kept->today) {
                return kept->text;
            }
            // Another day: the text is read afresh, for the day just read.
        }
    }
    std::optional<WrittenDate> date = written_date(characters, length);
    if (!date || !road.open(g, date->has_time, date->utc, run)) {
        return std::nullopt;
    }
    std::optional<WrittenAnswer> answer = written_answer(*date, today);
    if (!answer) {
        return std::nullopt;
    }
    if (stretch != nullptr) {
        stretch->memo.keep(dt, ToolDates::Memo::Answer{answer->text, answer->today, date->has_time, date->utc,
                                                       date->day == 0});
    }
    return std::move(answer->text);
}

// The namespace's conv_date is the module's own function, found with no Python
// code run: every key of the namespace is an exact str, so the look-up compares
// str with str, as the tool's look-up of the name at each date would.
bool own_conv_date_in(const Namespace& g) {
    return veltrane::has_only_str_keys(g.dict()) &&
           veltrane::is_native_function(g.find(n_conv_date), conv_date, g.dict());
}

}  // namespace

std::optional<py::object> iso_date_text(const Namespace& g, py::handle dt) { return road_answer(g, dt, nullptr); }

std::optional<ToolDates::Converted> ToolDates::convert(const Namespace& g, py::handle dates, Py_ssize_t from) {
    // Each date as a call of conv_date meets it: the name looked up, then the
    // call's recursion guard, the C stack's reserve included. With no Python
    // code run in between, both give at every date what they gave at the first.
    if (from >= PyList_GET_SIZE(dates.ptr()) || !own_conv_date_in(g)) {
        return std::nullopt;
    }
    veltrane::RecursionDepth depth;
    if (!depth.entered()) {
        PyErr_Clear();  // the call raises the same RecursionError, from its own frame
        return std::nullopt;
    }
    ConvDateRoad& road = date_road();
    Stretch stretch{GateRun{}, memo_};
    std::uint64_t looked_up_at = road.changes();
    py::list texts;
    Py_ssize_t at = from;
    // By index against the list's size at each date, each date held: a check
    // that ran Python code could have changed the list.
    for (; at < PyList_GET_SIZE(dates.ptr()); ++at) {
        // A change to the namespace since the look-up (made inside a check) may have rebound conv_date.
        if (road.changes() != looked_up_at) {
            looked_up_at = road.changes();
            if (!own_conv_date_in(g)) {
                break;
            }
        }
        py::object date = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(dates.ptr(), at));
        std::optional<py::object> text = road_answer(g, date, &stretch);
        if (!text) {
            break;
        }
        texts.append(std::move(*text));
    }
    if (at == from) {
        return std::nullopt;
    }
    return Converted{std::move(texts), at};
}

const ToolDates::Memo::Answer* ToolDates::Memo::kept(py::handle dt) {
    if (!index_) {
        return nullptr;
    }
    // An exact str key: the look-up compares str with str and runs no Python code.
    PyObject* place = PyDict_GetItemWithError(index_.ptr(), dt.ptr());
    if (place == nullptr) {
        if (PyErr_Occurred()) {
            veltrane::throw_python_error();
        }
        return nullptr;
    }
    return &answers_[PyLong_AsSize_t(place)];
}

void ToolDates::Memo::keep(py::handle dt, Answer answer) {
    if (!index_) {
        index_ = owned_or_throw(PyDict_New());
    }
    PyObject* place = PyDict_GetItemWithError(index_.ptr(), dt.ptr());
    if (place != nullptr) {
        answers_[PyLong_AsSize_t(place)] = std::move(answer);
        return;
    }
    if (PyErr_Occurred()) {
        veltrane::throw_python_error();
    }
    if (answers_.size() == kept_most) {
        return;
    }
    py::object index = owned_or_throw(PyLong_FromSize_t(answers_.size()));
    answers_.push_back(std::move(answer));
    if (PyDict_SetItem(index_.ptr(), dt.ptr(), index.ptr()) != 0) {
        answers_.pop_back();
        veltrane::throw_python_error();
    }
}

}  // namespace horizon
