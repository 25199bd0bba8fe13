// The fit of ts_forecast from the timestamps' integer values. Counting whole
// days row by row boxes every row into a Timestamp twice; here one pass over
// the raw int64 ticks of a datetime64 column gives the same day counts and the
// same interval sum. It serves only where nothing a caller can see could
// differ; everywhere else it gives nothing, having done nothing, and the
// row-by-row computation runs.
#include "veltrane/horizon/horizon.hpp"

#include <datetime.h>

#include <cstdint>
#include <limits>
#include <string>

namespace horizon {
namespace {

const Name n_series{"Series"};
const Name n_range_index{"RangeIndex"};
const Name n_ndarray{"ndarray"};
const Name n_dtype{"dtype"};
const Name n_str{"str"};
const Name n_index{"index"};
const Name n_start{"start"};
const Name n_step{"step"};
const Name n_values{"values"};
const Name n_view{"view"};
const Name n_empty{"empty"};
const Name n_int64{"int64"};
const Name n_fit{"fit"};
const Name m_pandas{"pandas"};
const Name m_numpy{"numpy"};
const Name m_linear_model{"sklearn.linear_model"};
const Name m_timestamps{"pandas._libs.tslibs.timestamps"};
const Name s_i8{"i8"};

constexpr std::int64_t nat = std::numeric_limits<std::int64_t>::min();

// The entry of sys.modules, or null when the module is not loaded.
py::handle loaded_module(const Name& name) { return veltrane::find_entry(PyImport_GetModuleDict(), name); }

// `object is module.<name>`; a missing module or attribute is no match, so
// that the row-by-row computation reports it where it needs the name.
bool is_attr_of(py::handle object, py::handle module, const Name& name) {
    return object && module && object.is(veltrane::optional_attr(module, name));
}

// `type(object) is module.<type_name>`: subclasses do not count.
bool is_exact(py::handle object, py::handle module, const Name& type_name) {
    return is_attr_of(py::type::handle_of(object), module, type_name);
}

// The names the row-by-row computation looks up in the namespace are the real
// library objects: `pd` the loaded pandas, `LinearRegression` scikit-learn's,
// `datetime` and `timedelta` the standard classes, and pandas' own Timestamp
// (the epoch of each row is made through pd.Timestamp).
bool namespace_names_the_real_libraries(const Namespace& g, py::handle pandas) {
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) {
            veltrane::throw_python_error();
        }
    }
    return pandas && g.find(n_pd).is(pandas) &&
           is_attr_of(g.find(n_linear_regression), loaded_module(m_linear_model), n_linear_regression) &&
           g.find(n_datetime).ptr() == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType) &&
           g.find(n_timedelta).ptr() == reinterpret_cast<PyObject*>(PyDateTimeAPI->DeltaType) &&
           is_attr_of(veltrane::optional_attr(pandas, n_timestamp_type), loaded_module(m_timestamps),
                      n_timestamp_type);
}

// `value` is exactly the int `expected`; a value too large for a long is no
// match (a pybind11 cast would raise instead).
bool is_int_equal(const py::object& value, long expected) {
    if (!PyLong_CheckExact(value.ptr())) {
        return false;
    }
    int overflow = 0;
    long got = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    if (got == -1 && PyErr_Occurred()) {
        veltrane::throw_python_error();
    }
    return overflow == 0 && got == expected;
}

// Towards minus infinity, like the days of a pandas Timedelta.
template <std::int64_t divisor>
constexpr std::int64_t floor_div(std::int64_t value) {
    std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// The day count of every row into `days`, and the sum of the whole-day
// intervals between consecutive rows. Nothing wherever pandas would overflow
// or meet NaT, so that the row-by-row computation raises what pandas raises.
// `to_epoch_unit`: pandas subtracts the epoch, which "1970-01-01" gives at
// microsecond resolution, after widening the coarser unit to microseconds.
template <std::int64_t ticks_per_day, std::int64_t to_epoch_unit>
std::optional<std::int64_t> count_days(const char* base, Py_ssize_t stride, Py_ssize_t n, std::int64_t* days) {
    std::int64_t sum = 0;
    std::int64_t previous = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::int64_t ticks = *reinterpret_cast<const std::int64_t*>(base + i * stride);
        if (ticks == nat) {
            return std::nullopt;
        }
        if constexpr (to_epoch_unit > 1) {
            std::int64_t widened;
            if (__builtin_mul_overflow(ticks, to_epoch_unit, &widened) || widened == nat) {
                return std::nullopt;
            }
        }
        days[i] = floor_div<ticks_per_day>(ticks);
        if (i > 0) {
            std::int64_t difference;
            if (__builtin_sub_overflow(ticks, previous, &difference) || difference == nat ||
                __builtin_add_overflow(sum, floor_div<ticks_per_day>(difference), &sum)) {
                return std::nullopt;
            }
        }
        previous = ticks;
    }
    return sum;
}

using DayCounter = std::optional<std::int64_t> (*)(const char*, Py_ssize_t, Py_ssize_t, std::int64_t*);

// The counter for a zone-less datetime64 dtype, by its text such as "<M8[ns]"; null for any other.
DayCounter day_counter_for(const std::string& unit) {
    constexpr std::int64_t day = 86'400;
    if (unit == "<M8[s]") return count_days<day, 1'000'000>;
    if (unit == "<M8[ms]") return count_days<day * 1'000, 1'000>;
    if (unit == "<M8[us]") return count_days<day * 1'000'000, 1>;
    if (unit == "<M8[ns]") return count_days<day * 1'000'000'000, 1>;
    return nullptr;
}

}  // namespace

std::optional<FastFit> fit_from_raw_dates(const Namespace& g, py::handle df, py::handle dates, py::handle values) {
    py::handle pandas = loaded_module(m_pandas);
    if (!namespace_names_the_real_libraries(g, pandas)) {
        return std::nullopt;
    }
    py::handle numpy = loaded_module(m_numpy);
    if (!numpy || !is_exact(df, pandas, n_data_frame) || !is_exact(dates, pandas, n_series)) {
        return std::nullopt;
    }

    // A default RangeIndex: reading rows by index label is then reading them by position.
    py::object index = dates.attr(n_index);
    if (!is_exact(index, pandas, n_range_index) || !is_int_equal(index.attr(n_start), 0) ||
        !is_int_equal(index.attr(n_step), 1)) {
        return std::nullopt;
    }
    // datetime64 without a zone: a numpy dtype (a zone makes it a pandas dtype).
    py::object dtype = dates.attr(n_dtype);
    py::object numpy_dtype = veltrane::optional_attr(numpy, n_dtype);
    if (!numpy_dtype || !PyType_Check(numpy_dtype.ptr()) ||
        !PyObject_TypeCheck(dtype.ptr(), reinterpret_cast<PyTypeObject*>(numpy_dtype.ptr()))) {
        return std::nullopt;
    }
    DayCounter counter = day_counter_for(dtype.attr(n_str).cast<std::string>());
    if (counter == nullptr) {
        return std::nullopt;
    }
    py::object stamps = dates.attr(n_values);
    if (!is_exact(stamps, numpy, n_ndarray)) {
        return std::nullopt;
    }
    py::object x;
    Py_ssize_t n = 0;
    std::optional<std::int64_t> interval_sum;
    {
        // Both views are released before the fit.
        py::buffer_info ticks = py::reinterpret_borrow<py::buffer>(stamps.attr(n_view)(s_i8)).request();
        // No rows: scikit-learn's message names the shape of what it is given.
        if (ticks.ndim != 1 || ticks.itemsize != 8 || ticks.shape[0] == 0 ||
            reinterpret_cast<std::uintptr_t>(ticks.ptr) % alignof(std::int64_t) != 0 ||
            ticks.strides[0] % static_cast<Py_ssize_t>(sizeof(std::int64_t)) != 0) {
            return std::nullopt;
        }
        n = ticks.shape[0];
        // An (n, 1) array of the day counts: the same numbers as a list of one-element lists.
        x = numpy.attr(n_empty)(py::make_tuple(n, 1), py::arg("dtype") = numpy.attr(n_int64));
        py::buffer_info days = py::reinterpret_borrow<py::buffer>(x).request(true);
        if (days.strides[0] != static_cast<Py_ssize_t>(sizeof(std::int64_t))) {
            return std::nullopt;
        }
        interval_sum = counter(static_cast<const char*>(ticks.ptr), ticks.strides[0], n,
                               static_cast<std::int64_t*>(days.ptr));
        if (!interval_sum) {
            return std::nullopt;
        }
    }

    py::object model = g[n_linear_regression]();
    model.attr(n_fit)(x, values);
    // Python's int true division, as sum(...) / len(...) does it; 0 / 0 raises.
    return FastFit{model, py::int_(*interval_sum) / py::int_(n - 1)};
}

}  // namespace horizon
