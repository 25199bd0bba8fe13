// Steps 5 to 8 of ts_forecast from the timestamps' integer values. The
// literal steps box every row into a Timestamp twice; here one pass over the
// raw int64 ticks gives the same day counts and the same interval sum. Used
// only where nothing a caller can see could differ; everything else returns
// false before any effect and runs the literal steps.
#include "veltrane/horizon/horizon.hpp"

#include <datetime.h>

#include <cstdint>
#include <limits>
#include <string_view>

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

// Borrowed entry of sys.modules, or null when the module is not loaded.
PyObject* loaded_module(const Name& name) { return veltrane::find_entry(PyImport_GetModuleDict(), name.get()); }

// Borrowed entry of the module namespace itself, null when absent: a missing
// name must fail later exactly where the literal steps look it up.
PyObject* namespace_entry(py::handle globals, const Name& name) { return veltrane::find_entry(globals, name.get()); }

// A missing attribute is no match: the literal steps report it where they need it.
bool is_attr_of(PyObject* object, py::handle module, const Name& name) {
    if (object == nullptr || !module) {
        return false;
    }
    return object == veltrane::optional_attr(module, name.get()).ptr();
}

// The library objects the literal steps reach by name are the real ones:
// the pandas module when they are, else null.
PyObject* genuine_pandas(py::handle globals) {
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) {
            veltrane::throw_python_error();
        }
    }
    PyObject* pandas = loaded_module(m_pandas);
    bool genuine = pandas != nullptr && namespace_entry(globals, n_pd) == pandas &&
           is_attr_of(namespace_entry(globals, n_linear_regression), loaded_module(m_linear_model),
                      n_linear_regression) &&
           namespace_entry(globals, n_datetime) == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType) &&
           namespace_entry(globals, n_timedelta) == reinterpret_cast<PyObject*>(PyDateTimeAPI->DeltaType) &&
           // step 5 builds its epoch through pd.Timestamp
           is_attr_of(veltrane::optional_attr(pandas, n_timestamp_type.get()).ptr(), loaded_module(m_timestamps),
                      n_timestamp_type);
    return genuine ? pandas : nullptr;
}

bool is_exact(py::handle object, py::handle module, const Name& type_name) {
    return is_attr_of(reinterpret_cast<PyObject*>(Py_TYPE(object.ptr())), module, type_name);
}

bool is_int_equal(py::handle value, long expected) {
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

class Buffer {
public:
    Buffer(py::handle exporter, int flags) {
        if (PyObject_GetBuffer(exporter.ptr(), &view_, flags) < 0) {
            veltrane::throw_python_error();
        }
    }
    ~Buffer() { PyBuffer_Release(&view_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    const Py_buffer* operator->() const { return &view_; }

private:
    Py_buffer view_{};
};

// Towards minus infinity, like the days of a pandas Timedelta.
template <std::int64_t divisor>
constexpr std::int64_t floor_div(std::int64_t value) {
    std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// The day count of every row into `days`, and the sum of the whole-day
// intervals between consecutive rows. False wherever pandas would overflow or
// meet NaT, so that the literal steps raise what they raise.
// `to_epoch_unit`: pandas subtracts the epoch, which "1970-01-01" gives at
// microsecond resolution, after widening the coarser unit to microseconds.
template <std::int64_t ticks_per_day, std::int64_t to_epoch_unit>
bool count_days(const char* base, Py_ssize_t stride, Py_ssize_t n, std::int64_t* days, std::int64_t& interval_sum) {
    std::int64_t sum = 0;
    std::int64_t previous = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::int64_t ticks = *reinterpret_cast<const std::int64_t*>(base + i * stride);
        if (ticks == nat) {
            return false;
        }
        if constexpr (to_epoch_unit > 1) {
            std::int64_t widened;
            if (__builtin_mul_overflow(ticks, to_epoch_unit, &widened) || widened == nat) {
                return false;
            }
        }
        days[i] = floor_div<ticks_per_day>(ticks);
        if (i > 0) {
            std::int64_t difference;
            if (__builtin_sub_overflow(ticks, previous, &difference) || difference == nat ||
                __builtin_add_overflow(sum, floor_div<ticks_per_day>(difference), &sum)) {
                return false;
            }
        }
        previous = ticks;
    }
    interval_sum = sum;
    return true;
}

using DayCounter = bool (*)(const char*, Py_ssize_t, Py_ssize_t, std::int64_t*, std::int64_t&);

DayCounter day_counter_for(py::handle dtype_text) {
    const char* text = PyUnicode_AsUTF8(dtype_text.ptr());
    if (text == nullptr) {
        veltrane::throw_python_error();
    }
    constexpr std::int64_t day = 86'400;
    const std::string_view unit(text);
    if (unit == "<M8[s]") return count_days<day, 1'000'000>;
    if (unit == "<M8[ms]") return count_days<day * 1'000, 1'000>;
    if (unit == "<M8[us]") return count_days<day * 1'000'000, 1>;
    if (unit == "<M8[ns]") return count_days<day * 1'000'000'000, 1>;
    return nullptr;
}

}  // namespace

bool fit_from_raw_dates(py::handle globals, py::handle df, py::handle dates, py::handle values, py::object& model,
                        py::object& average_interval) {
    py::handle pandas = genuine_pandas(globals);
    if (!pandas) {
        return false;
    }
    PyObject* numpy_module = loaded_module(m_numpy);
    if (numpy_module == nullptr || !is_exact(df, pandas, n_data_frame) || !is_exact(dates, pandas, n_series)) {
        return false;
    }
    py::handle numpy = numpy_module;

    // A default RangeIndex: the label look-ups of step 7 are then positions.
    py::object index = get_attr(dates, n_index);
    if (!is_exact(index, pandas, n_range_index) || !is_int_equal(get_attr(index, n_start), 0) ||
        !is_int_equal(get_attr(index, n_step), 1)) {
        return false;
    }
    // datetime64 without a zone: a numpy dtype (a zone makes it a pandas dtype).
    py::object dtype = get_attr(dates, n_dtype);
    py::object numpy_dtype = veltrane::optional_attr(numpy, n_dtype.get());
    if (!numpy_dtype || !PyType_Check(numpy_dtype.ptr()) ||
        !PyObject_TypeCheck(dtype.ptr(), reinterpret_cast<PyTypeObject*>(numpy_dtype.ptr()))) {
        return false;
    }
    DayCounter counter = day_counter_for(get_attr(dtype, n_str));
    if (counter == nullptr) {
        return false;
    }
    py::object stamps = get_attr(dates, n_values);
    if (!is_exact(stamps, numpy, n_ndarray)) {
        return false;
    }
    py::object x;
    Py_ssize_t n = 0;
    std::int64_t interval_sum = 0;
    {
        Buffer ticks(get_attr(stamps, n_view)(s_i8.get()), PyBUF_RECORDS_RO);
        // No rows: scikit-learn's message names the shape of what it is given.
        if (ticks->ndim != 1 || ticks->itemsize != 8 || ticks->shape[0] == 0 ||
            reinterpret_cast<std::uintptr_t>(ticks->buf) % alignof(std::int64_t) != 0 ||
            ticks->strides[0] % static_cast<Py_ssize_t>(sizeof(std::int64_t)) != 0) {
            return false;
        }
        n = ticks->shape[0];
        // The literal list of one-element lists holds these ints; the array holds the same numbers.
        x = get_attr(numpy, n_empty)(py::make_tuple(n, 1), py::arg("dtype") = get_attr(numpy, n_int64));
        Buffer days(x, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
        if (!counter(static_cast<const char*>(ticks->buf), ticks->strides[0], n, static_cast<std::int64_t*>(days->buf),
                     interval_sum)) {
            return false;
        }
    }

    py::object fitted = lookup_global(globals, n_linear_regression)();
    get_attr(fitted, n_fit)(x, values);
    // Python's int true division, as sum(...) / len(...) does it; 0 / 0 raises.
    py::object sum = steal(PyLong_FromLongLong(interval_sum));
    py::object count = steal(PyLong_FromSsize_t(n - 1));
    average_interval = steal(PyNumber_TrueDivide(sum.ptr(), count.ptr()));
    model = std::move(fitted);
    return true;
}

}  // namespace horizon
