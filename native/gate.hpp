// The shared gate layer's relied-on tables, their one checker, and the
// layer's change counter.
//
// A road lists what it relies on in one table of `Relied` entries: a library
// function (its code as its file compiles it, which fixes whether it has a
// closure; the file's defaults; no keyword defaults; its module's globals; no
// built-in it names shadowed), a plain class, a module global that must be a
// given int, False, or the same object as another module's. `RoadFiles` is
// the code the road's modules' files define, compiled by the kit once;
// `table_holds` answers for every entry, the same way for every road, whether
// it is still the library's own. The defaults are recovered from the file's
// bytecode (`FileDefinitions`) for every road, so that no road keeps a list
// of literal defaults to update per release.
//
// `ChangeCounter` is CPython's dict and function watchers, added once per
// module, counting every change to the dicts a road watches and to any
// function's code or defaults. A road whose answer holds until something it
// relies on changes compares the count with the one its last check began at.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native/python.hpp"

namespace veltrane {

// --- the change counter --------------------------------------------------------

class CountedApart;

class ChangeCounter {
public:
    // What a road adds to the count: called, under the GIL, for each change
    // to a dict the counter watches (not one counted apart) and to a
    // function's code, defaults or keyword defaults. May not raise.
    struct Listener {
        void (*dict_changed)(PyDict_WatchEvent event, PyObject* dict, PyObject* key) noexcept = nullptr;
        void (*function_changed)(PyFunctionObject* function) noexcept = nullptr;
    };

    // This module's counter, with both watchers still reporting (each saw the
    // counter's own change to its probe); null when the interpreter had no
    // watcher slot left or a watcher was cleared from outside, and from then
    // on for the rest of the process. Adds the watchers at the first call.
    static ChangeCounter* reporting();

    // The changes counted since the counter was made.
    std::uint64_t count() const noexcept { return count_; }

    // Counts the dict's changes from now on (for the rest of the process).
    void watch(py::handle dict);

    void listen(Listener listener) noexcept { listener_ = listener; }

    ChangeCounter() = default;
    ChangeCounter(ChangeCounter&&) = default;

private:
    friend class CountedApart;
    friend int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept;
    friend int on_function_event(PyFunction_WatchEvent, PyFunctionObject*, PyObject*) noexcept;
    friend ChangeCounter make_counter() noexcept;

    bool probes_report();

    int dict_watcher_ = -1;
    int function_watcher_ = -1;
    py::object probe_dict_;
    py::object probe_function_;
    std::uint64_t probe_dict_events_ = 0;
    std::uint64_t probe_function_events_ = 0;
    bool probe_flip_ = false;
    bool lost_ = false;
    std::uint64_t count_ = 0;
    Listener listener_{};
    std::vector<CountedApart*> apart_;
};

// A dict watched while this lives, its changes counted here and not in the
// counter's count: an instance dict that one read relies on, whose own
// writes the read knows of, so that they move no other read's count.
class CountedApart {
public:
    CountedApart(ChangeCounter& counter, py::handle dict);
    ~CountedApart();
    CountedApart(const CountedApart&) = delete;
    CountedApart& operator=(const CountedApart&) = delete;

    std::uint64_t count() const noexcept { return changes_; }
    PyObject* dict() const noexcept { return dict_.ptr(); }

private:
    friend int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept;
    ChangeCounter& counter_;
    py::object dict_;
    std::uint64_t changes_ = 0;
};

// --- the file's definitions ------------------------------------------------------

// A default as the file's code makes it.
struct DefinedDefault {
    enum class Kind { constant, empty_list, empty_dict, global };
    Kind kind;
    py::object value;  // the constant, or the name a global default is read from
};

// A function as its module's file defines it: its code and the defaults its
// MAKE_FUNCTION gives it (none: no defaults).
struct DefinedFunction {
    py::object code;
    std::optional<std::vector<DefinedDefault>> defaults;
    bool decoded = true;  // false: made in a way the decoding does not follow; it matches no function
};

// The functions a module's file defines, at any depth, read from the code the
// kit compiled from that file.
class FileDefinitions {
public:
    // Adds the definitions of a module's code (those of the qualified names
    // `wanted` alone, when any is named); false where one of them is made in a
    // way the decoding does not follow (keyword defaults, defaults computed by
    // a call), which cannot be told from a patch.
    bool add_module(py::handle module_code, std::span<const std::string> wanted = {});

    // The definition whose code equals `code`, or null: the whole code is
    // compared, with no host code run (veltrane::same_code), the file and
    // qualified name besides.
    const DefinedFunction* find(py::handle code) const;

private:
    std::vector<DefinedFunction> defined_;
};

// The live function's defaults and keyword defaults are those the definition
// gives (none of the latter): a constant equal to the file's, of the same type; an empty
// list or dict where the file makes one; the very object its globals bind for
// a name the file reads. Runs no host code.
bool defaults_match(py::handle function, const DefinedFunction& defined);

// --- the relied-on table ---------------------------------------------------------

// One entry of a road's table; `module` indexes the road's module names.
struct Relied {
    enum class Kind { function, plain_class, same_object, exact_int, is_false };
    Kind kind;
    int module;
    const char* owner;  // function: its class, or null for a module function
    const char* name;
    std::span<const char* const> data_names{};  // plain_class: read through the instance dict
    long long value = 0;                        // exact_int
    int other_module = -1;                      // same_object: the object `other_module.name` holds
};

constexpr Relied relied_function(int module, const char* owner, const char* name) {
    return {Relied::Kind::function, module, owner, name};
}
constexpr Relied relied_class(int module, const char* name, std::span<const char* const> data_names = {}) {
    return {Relied::Kind::plain_class, module, nullptr, name, data_names};
}
constexpr Relied relied_same(int module, const char* name, int other_module) {
    return {Relied::Kind::same_object, module, nullptr, name, {}, 0, other_module};
}
constexpr Relied relied_int(int module, const char* name, long long value) {
    return {Relied::Kind::exact_int, module, nullptr, name, {}, value};
}
constexpr Relied relied_false(int module, const char* name) {
    return {Relied::Kind::is_false, module, nullptr, name};
}

// The definitions of a road's modules, compiled by the kit from each module's
// __file__ (no loader asked), keeping only those the table names.
struct RoadFiles {
    std::vector<FileDefinitions> by_module;
};

// The files of the modules sys.modules holds under `module_names`; nullopt
// when one is not imported (not yet: ask again later); a RoadFiles with no
// modules when a file cannot be read or decoded (the road stays closed).
std::optional<RoadFiles> road_files(std::span<const char* const> module_names, std::span<const Relied> table);

// The namespaces of the modules sys.modules holds under `module_names`, in
// order, or false when one is missing or no exact module.
bool road_modules(std::span<const char* const> module_names, std::vector<py::handle>& globals);

// Every entry of the table holds for these namespaces and files.
bool table_holds(std::span<const Relied> table, const std::vector<py::handle>& globals, const RoadFiles& files);

}  // namespace veltrane
