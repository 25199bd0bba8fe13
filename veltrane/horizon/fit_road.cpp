// The fit road of ts_forecast: the fit from the int64 ticks of a datetime64
// column. Counting whole days row by row boxes every row into a Timestamp
// twice; one pass over the ticks gives the same day counts and the same
// interval sum. Holds: the day counters, FitGate (the road's one gate) and
// fit_road. Touches: until the gate opens, nothing a caller can see: it reads
// the table's dates through checked buffer views and writes only an array of
// its own; once it opens, the steps' own calls (LinearRegression(), fit).
#include "native/boundary.hpp"
#include "native/buffer_view.hpp"
#include "veltrane/horizon/fast_roads.hpp"

#include <cstdint>
#include <string>

namespace horizon {
namespace {

using namespace fast_roads;
using veltrane::BufferView;

const Name n_series{"Series"};
const Name n_range_index{"RangeIndex"};
const Name n_dtype{"dtype"};
const Name n_str{"str"};
const Name n_index{"index"};
const Name n_start{"start"};
const Name n_step{"step"};
const Name n_view{"view"};
const Name n_i8{"i8"};
const Name n_properties_module{"pandas._libs.properties"};
const Name n_axis_property{"AxisProperty"};
const Name n_dunder_get{"__get__"};

// The day count of every row into `days`, and the sum of the whole-day
// intervals between consecutive rows. Nothing wherever pandas would overflow
// or meet NaT, so that the row-by-row steps raise what pandas raises.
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
        days[i] = floor_div(ticks, ticks_per_day);
        if (i > 0) {
            std::int64_t difference;
            if (__builtin_sub_overflow(ticks, previous, &difference) || difference == nat ||
                __builtin_add_overflow(sum, floor_div(difference, ticks_per_day), &sum)) {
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

// `series.index`, read only while it is pandas' own axis property, a C
// descriptor of pandas._libs.properties whose __get__ is still the class's
// own slot; a null object otherwise, with nothing of the host's run.
py::object index_of(py::handle series) {
    py::handle type = py::type::handle_of(series);
    py::handle properties = veltrane::imported_module(n_properties_module);
    py::handle axis_type = properties && PyModule_CheckExact(properties.ptr())
                               ? veltrane::find_entry(PyModule_GetDict(properties.ptr()), n_axis_property)
                               : py::handle();
    if (!axis_type || !PyType_Check(axis_type.ptr()) || !veltrane::gets_attributes_as_object_does(type)) {
        return py::object();
    }
    std::optional<py::handle> entry = veltrane::class_entry(type, n_index);
    std::optional<py::handle> getter = veltrane::class_entry(axis_type, n_dunder_get);
    if (!entry || !*entry || py::type::handle_of(*entry).ptr() != axis_type.ptr() || !getter || !*getter ||
        !Py_IS_TYPE(getter->ptr(), &PyWrapperDescr_Type) ||
        reinterpret_cast<PyWrapperDescrObject*>(getter->ptr())->d_common.d_type !=
            reinterpret_cast<PyTypeObject*>(axis_type.ptr()) ||
        Py_TYPE(entry->ptr())->tp_descr_set == nullptr) {
        return py::object();
    }
    return series.attr(n_index);
}

// An exact int's value read through pandas' own property getter; nothing otherwise.
std::optional<long long> int_property(py::handle object, const Name& name, PandasFunction which) {
    py::object value = pandas_property(object, name, which);
    return value ? exact_int(value) : std::nullopt;
}

// The day counter for the dates column of a table exactly as ts_forecast
// leaves a plain table: a DataFrame whose dates are a Series on a default
// RangeIndex (reading rows by index label is then reading them by position),
// of a zone-less datetime64 dtype. Null for any other. Every property it
// reads is first found to be pandas' own.
DayCounter counter_for_plain_table(py::handle pandas, py::handle numpy, py::handle df, py::handle dates) {
    if (!is_exact(df, pandas, n_data_frame) || !is_exact(dates, pandas, n_series)) {
        return nullptr;
    }
    py::object index = index_of(dates);
    if (!index || !is_exact(index, pandas, n_range_index) ||
        int_property(index, n_start, PandasFunction::range_start) != 0 ||
        int_property(index, n_step, PandasFunction::range_step) != 1) {
        return nullptr;
    }
    // A zone makes the dtype pandas' own, no numpy dtype.
    py::object dtype = pandas_property(dates, n_dtype, PandasFunction::series_dtype);
    py::object numpy_dtype = veltrane::optional_attr(numpy, n_dtype);
    if (!dtype || !numpy_dtype || !PyType_Check(numpy_dtype.ptr()) ||
        !PyObject_TypeCheck(dtype.ptr(), reinterpret_cast<PyTypeObject*>(numpy_dtype.ptr()))) {
        return nullptr;
    }
    return day_counter_for(dtype.attr(n_str).cast<std::string>());
}

// The gate of the fit road. It opens only for a table exactly as ts_forecast
// leaves a plain one, with the namespace naming the genuine libraries, and
// then holds the day counts of every row as an (n, 1) int64 array (the same
// numbers as a list of one-element lists) and the sum of the whole-day
// intervals. Every array it reads or writes is an exact ndarray whose buffer
// it has checked in full; both views are released before it returns.
class FitGate {
public:
    bool open(const Namespace& g, py::handle df, py::handle dates) {
        return veltrane::passes([&] { return count_days_of(g, df, dates); });
    }

    const py::object& day_counts() const { return x_; }
    Py_ssize_t rows() const { return rows_; }
    std::int64_t interval_sum() const { return interval_sum_; }

private:
    bool count_days_of(const Namespace& g, py::handle df, py::handle dates) {
        py::handle pandas = veltrane::imported_module(n_pandas);
        py::handle numpy = veltrane::imported_module(n_numpy);
        if (!numpy || !namespace_names_the_real_libraries(g, pandas)) {
            return false;
        }
        DayCounter counter = counter_for_plain_table(pandas, numpy, df, dates);
        if (counter == nullptr) {
            return false;
        }
        // A subclass may give other ticks than the rows the steps iterate over.
        py::object stamps = pandas_property(dates, n_values, PandasFunction::series_values);
        if (!stamps || !is_exact(stamps, numpy, n_ndarray)) {
            return false;
        }
        BufferView ticks(stamps.attr(n_view)(n_i8));
        // No rows: scikit-learn's message names the shape of what it is given.
        if (!ticks.holds_int64(1, false) || ticks.shape(0) == 0 ||
            ticks.stride(0) % static_cast<Py_ssize_t>(sizeof(std::int64_t)) != 0) {
            return false;
        }
        const Py_ssize_t n = ticks.shape(0);
        py::object x = new_day_counts(numpy, n);
        if (!x) {
            return false;
        }
        BufferView days(x);
        if (!days.is_int64_column(n)) {
            return false;
        }
        std::optional<std::int64_t> interval_sum = counter(static_cast<const char*>(ticks.data()), ticks.stride(0),
                                                           n, static_cast<std::int64_t*>(days.data()));
        if (!interval_sum) {
            return false;
        }
        x_ = std::move(x);
        rows_ = n;
        interval_sum_ = *interval_sum;
        return true;
    }

    py::object x_;
    Py_ssize_t rows_ = 0;
    std::int64_t interval_sum_ = 0;
};

}  // namespace

std::optional<TrendFit> fit_road(const Namespace& g, py::handle df, py::handle dates, py::handle values) {
    FitGate gate;
    if (!gate.open(g, df, dates)) {
        return std::nullopt;
    }
    // The steps' own calls from here on: whatever they raise is the outcome.
    py::object model = g[n_linear_regression]();
    model.attr(n_fit)(gate.day_counts(), values);
    // Python's int true division, as sum(...) / len(...) does it; 0 / 0 raises.
    return TrendFit{model, py::int_(gate.interval_sum()) / py::int_(gate.rows() - 1)};
}

}  // namespace horizon
