// What the fit road and the dates road share (declared in fast_roads.hpp).
// Touches: the interpreter's table of modules and attributes, read only; it
// makes one numpy array and writes nothing.
#include "veltrane/horizon/fast_roads.hpp"

#include "native/datetime_api.hpp"
#include "native/once.hpp"
#include "native/state.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace horizon::fast_roads {
namespace {

const Name n_int64{"int64"};
const Name n_sklearn_linear_model{"sklearn.linear_model"};

}  // namespace

// A null `object` is refused before the comparison, since a missing attribute comes back null too
// and the two would count as the same object.
bool is_attr_of(py::handle object, py::handle module, const Name& name) {
    return object && module && object.is(veltrane::optional_attr(module, name));
}

// `object` must not be null: its type is read before any test.
bool is_exact(py::handle object, py::handle module, const Name& type_name) {
    return is_attr_of(py::type::handle_of(object), module, type_name);
}

bool namespace_names_the_real_libraries(const Namespace& g, py::handle pandas) {
    PyDateTime_CAPI& datetime = veltrane::datetime_api();
    return pandas && g.find(n_pd).is(pandas) &&
           is_attr_of(g.find(n_linear_regression), veltrane::imported_module(n_sklearn_linear_model),
                      n_linear_regression) &&
           g.find(n_datetime).ptr() == reinterpret_cast<PyObject*>(datetime.DateTimeType) &&
           g.find(n_timedelta).ptr() == reinterpret_cast<PyObject*>(datetime.DeltaType) &&
           is_attr_of(veltrane::optional_attr(pandas, n_timestamp_type), veltrane::imported_module(n_timestamps_module),
                      n_timestamp_type);
}

py::object new_day_counts(py::handle numpy, Py_ssize_t n) {
    // `empty` leaves the elements uninitialised, so the caller must write all n of them before
    // anything reads the array.
    py::object x = numpy.attr(n_empty)(py::make_tuple(n, 1), py::arg("dtype") = numpy.attr(n_int64));
    if (!is_exact(x, numpy, n_ndarray)) {
        return py::object();
    }
    return x;
}

}  // namespace horizon::fast_roads

namespace horizon::fast_roads {
namespace {

const Name n_dunder_file{"__file__"};
const Name n_fget{"fget"};

struct PandasFunctionSite {
    const char* module;
    const char* qualname;
};

constexpr std::array<PandasFunctionSite, 8> pandas_functions{{
    {"pandas.core.series", "Series.values"},
    {"pandas.core.series", "Series.dtype"},
    {"pandas.core.indexes.range", "RangeIndex.start"},
    {"pandas.core.indexes.range", "RangeIndex.step"},
    {"pandas.core.generic", "NDFrame.flags"},
    {"pandas.core.flags", "Flags.allows_duplicate_labels"},
    {"pandas.core.frame", "DataFrame.set_index"},
    {"pandas.core.frame", "DataFrame.__getitem__"},
}};

}  // namespace
}  // namespace horizon::fast_roads

// The code that pandas' files compile to for each of pandas_functions, read
// and compiled by the kit once per process (no loader of the host runs).
// Unusable, for good, where a module is no exact module with a str __file__
// or its file cannot be read or compiled: the roads then always take the steps.
struct horizon::PandasCode {
    bool usable = false;
    std::array<std::vector<py::object>, fast_roads::pandas_functions.size()> codes;
    // The live code object last found equal to the file's, held: a code
    // object never changes, so the same one needs no second compare.
    std::array<py::object, fast_roads::pandas_functions.size()> matched;
};

veltrane::OnceStored<horizon::PandasCode> horizon::kept::pandas_code;

namespace horizon::fast_roads {
namespace {

PandasCode compile_pandas_files() {
    PandasCode made;
    try {
        std::vector<std::pair<std::string, py::object>> compiled;
        for (std::size_t i = 0; i < pandas_functions.size(); ++i) {
            const PandasFunctionSite& site = pandas_functions[i];
            py::object code;
            for (const auto& [module, module_code] : compiled) {
                if (module == site.module) {
                    code = module_code;
                }
            }
            if (!code) {
                py::handle module = veltrane::imported_module(py::str(site.module));
                if (!module || !PyModule_CheckExact(module.ptr())) {
                    return made;
                }
                py::handle file = veltrane::find_entry(PyModule_GetDict(module.ptr()), n_dunder_file);
                if (!file || !PyUnicode_CheckExact(file.ptr())) {
                    return made;
                }
                code = veltrane::compiled_file(file);
                compiled.emplace_back(site.module, code);
            }
            made.codes[i] = veltrane::codes_defined_in(code, site.qualname);
            if (made.codes[i].empty()) {
                return made;
            }
        }
    } catch (py::error_already_set& error) {
        // An unreadable file or one that does not compile: no road. Anything else propagates.
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        return made;
    }
    made.usable = true;
    return made;
}

PandasCode& pandas_code() { return kept::pandas_code.get(compile_pandas_files); }

}  // namespace

bool is_pandas_own(py::handle function, PandasFunction which) {
    const auto index = static_cast<std::size_t>(which);
    PandasCode& code = pandas_code();
    if (!code.usable || !function || !PyFunction_Check(function.ptr())) {
        return false;
    }
    py::handle module = veltrane::imported_module(py::str(pandas_functions[index].module));
    auto* fn = reinterpret_cast<PyFunctionObject*>(function.ptr());
    // set_index's keyword defaults are pandas' own sentinels, which the kit does not judge.
    if (!module || !PyModule_CheckExact(module.ptr()) || fn->func_globals != PyModule_GetDict(module.ptr()) ||
        fn->func_closure != nullptr || fn->func_defaults != nullptr ||
        (fn->func_kwdefaults != nullptr && which != PandasFunction::set_index)) {
        return false;
    }
    if (code.matched[index].ptr() == fn->func_code) {
        return true;
    }
    for (const py::object& defined : code.codes[index]) {
        if (veltrane::same_code(fn->func_code, defined)) {
            code.matched[index] = py::reinterpret_borrow<py::object>(fn->func_code);
            return true;
        }
    }
    return false;
}

py::object pandas_property(py::handle object, const Name& name, PandasFunction which) {
    py::handle type = py::type::handle_of(object);
    if (!veltrane::gets_attributes_as_object_does(type)) {
        return py::object();
    }
    std::optional<py::handle> entry = veltrane::class_entry(type, name);
    // An exact property is a data descriptor: attribute access calls its getter, whatever the instance holds.
    if (!entry || !*entry || !Py_IS_TYPE(entry->ptr(), &PyProperty_Type)) {
        return py::object();
    }
    py::object property = py::reinterpret_borrow<py::object>(*entry);  // the getter may unbind it
    py::object getter = veltrane::owned_or_throw(PyObject_GetAttr(property.ptr(), n_fget.get().ptr()));
    if (!is_pandas_own(getter, which)) {
        return py::object();
    }
    return veltrane::owned_or_throw(PyObject_CallOneArg(getter.ptr(), object.ptr()));
}

}  // namespace horizon::fast_roads
