// The short road of conv_date: a plain year-month-day text that dateutil's
// own parse would give back unchanged is returned without calling it. Taken
// only while `parser` in the namespace is the dateutil.parser module that
// sys.modules holds and its `parse` is the function dateutil defines, so a
// host that rebinds either one sees its replacement called.
#include "veltrane/horizon/horizon.hpp"

#include <array>

namespace horizon {
namespace {

const Name n_modules{"modules"};
const Name m_dateutil_parser{"dateutil.parser"};
const Name m_dateutil_parser_impl{"dateutil.parser._parser"};

// The parse function found genuine by an earlier call; compared by identity.
veltrane::Kept genuine_parse;

constexpr Py_ssize_t iso_length = 10;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
// the texts whose parse and "%Y-%m-%d" give the same ten characters. Month 13
// or day 0 may be read in another field order by the parser, and strftime
// does not pad years below 1000, so those stay with the parser.
bool is_plain_iso_date(const char* text) {
    for (int i = 0; i < iso_length; ++i) {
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
    return veltrane::find_entry(namespace_dict, name);
}

// sys.modules as Python code sees it, even when a host has rebound it; the
// sys module is kept, so each call costs two dict look-ups.
py::handle loaded_module(const Name& name) {
    static veltrane::Kept sys;
    if (!sys) {
        sys.keep(py::module_::import("sys"));
    }
    py::handle modules = module_entry(sys.get(), n_modules);
    if (!modules || !PyDict_Check(modules.ptr())) {
        return py::handle();
    }
    return veltrane::find_entry(modules, name);
}

// dateutil's own parse: a plain function defined in, and still bound by, the
// module that implements the parser.
bool is_dateutil_parse(py::handle parse) {
    if (parse.is(genuine_parse.get())) {
        return true;
    }
    if (!PyFunction_Check(parse.ptr())) {
        return false;
    }
    py::handle implementation = loaded_module(m_dateutil_parser_impl);
    if (!module_entry(implementation, n_parse).is(parse) ||
        PyFunction_GET_GLOBALS(parse.ptr()) != PyModule_GetDict(implementation.ptr())) {
        return false;
    }
    genuine_parse.keep(py::reinterpret_borrow<py::object>(parse));
    return true;
}

}  // namespace

std::optional<py::object> iso_date_text(const Namespace& g, py::handle dt) {
    if (!PyUnicode_CheckExact(dt.ptr()) || PyUnicode_GET_LENGTH(dt.ptr()) != iso_length ||
        !PyUnicode_IS_ASCII(dt.ptr())) {
        return std::nullopt;
    }
    const char* text = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(dt.ptr()));
    if (!is_plain_iso_date(text)) {
        return std::nullopt;
    }
    // Looked up at each call: a rebound or removed name takes the parser's road.
    py::handle parser = g.find(n_parser);
    if (!parser || !parser.is(loaded_module(m_dateutil_parser))) {
        return std::nullopt;
    }
    py::handle parse = module_entry(parser, n_parse);
    if (!parse || !is_dateutil_parse(parse)) {
        return std::nullopt;
    }
    // A new str, as the parser's road would return.
    return py::str(text, iso_length);
}

}  // namespace horizon
