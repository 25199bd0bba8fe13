// The fit of ts_forecast from the timestamps' integer values. Counting whole
// days row by row boxes every row into a Timestamp twice; here one pass over
// the raw int64 ticks of a datetime64 column gives the same day counts and the
// same interval sum. It serves only where nothing a caller can see could
// differ; everywhere else it gives nothing, having done nothing, and the
// row-by-row computation runs.
#include "native/boundary.hpp"
#include "native/once.hpp"
#include "veltrane/horizon/horizon.hpp"

#include <datetime.h>

#include <bit>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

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
const Name n_view{"view"};
const Name n_int64{"int64"};
const Name n_i8{"i8"};
const Name n_tzinfo{"tzinfo"};
const Name n_unit{"unit"};
const Name n_raw_value{"_value"};
const Name n_pandas{"pandas"};
const Name n_numpy{"numpy"};
const Name n_sklearn_linear_model{"sklearn.linear_model"};
const Name n_timestamps_module{"pandas._libs.tslibs.timestamps"};

constexpr std::int64_t nat = std::numeric_limits<std::int64_t>::min();

// The module the interpreter has imported under that name (its own table of
// modules, whatever a host binds as sys.modules), or null when there is none.
py::handle imported_module(const Name& name) { return veltrane::find_entry(PyImport_GetModuleDict(), name); }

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
        PyDateTimeAPI = static_cast<PyDateTime_CAPI*>(veltrane::datetime_capi());
    }
    return pandas && g.find(n_pd).is(pandas) &&
           is_attr_of(g.find(n_linear_regression), imported_module(n_sklearn_linear_model), n_linear_regression) &&
           g.find(n_datetime).ptr() == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType) &&
           g.find(n_timedelta).ptr() == reinterpret_cast<PyObject*>(PyDateTimeAPI->DeltaType) &&
           is_attr_of(veltrane::optional_attr(pandas, n_timestamp_type), imported_module(n_timestamps_module),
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

// Any exception that `checks` raises, a Python error or a C++ one, is
// cleared and gives false, as does a false result: a road's gate never
// raises, whatever a host has done to the libraries it checks, and a closed
// road leaves the row-by-row steps to run and meet any such fault themselves.
template <class Checks>
bool passes(Checks&& checks) noexcept {
    try {
        if (checks() && !PyErr_Occurred()) {
            return true;
        }
    } catch (...) {
    }
    PyErr_Clear();
    return false;
}

// A buffer view of an object, held until this value is destroyed; it holds
// nothing when the object exports no buffer or refuses this request for any
// reason (numpy refuses one of datetime64 items with ValueError). Nothing is
// read or written through it before its whole layout has been checked: a
// library (or a host that wraps one) may hand over any object in place of
// the expected array.
class BufferView {
public:
    explicit BufferView(py::handle object) noexcept {
        // Strides and format, read-only exporters included: writability is checked, not demanded.
        held_ = PyObject_GetBuffer(object.ptr(), &view_, PyBUF_RECORDS_RO) == 0;
        if (!held_) {
            PyErr_Clear();
        }
    }
    ~BufferView() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    // `ndim` dimensions of native int64 items at an aligned address, writable when asked.
    bool holds_int64(int ndim, bool writable) const {
        return held_ && view_.ndim == ndim && view_.itemsize == 8 && view_.shape != nullptr &&
               view_.strides != nullptr && is_int64_format(view_.format) && (!writable || !view_.readonly) &&
               reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(std::int64_t) == 0;
    }

    // A writable C-contiguous (n, 1) int64 array covering exactly n items.
    bool is_int64_column(Py_ssize_t n) const {
        return holds_int64(2, true) && view_.shape[0] == n && view_.shape[1] == 1 &&
               view_.strides[0] == static_cast<Py_ssize_t>(sizeof(std::int64_t)) &&
               view_.len == n * static_cast<Py_ssize_t>(sizeof(std::int64_t)) && (n == 0 || view_.buf != nullptr);
    }

    Py_ssize_t shape(int dimension) const { return view_.shape[dimension]; }
    Py_ssize_t stride(int dimension) const { return view_.strides[dimension]; }
    void* data() const { return view_.buf; }

private:
    // The struct-module codes of an 8-byte native signed integer.
    static bool is_int64_format(const char* format) {
        if (format == nullptr) {
            return false;
        }
        std::string_view code{format};
        if (code == "q" || code == "@q" || code == "=q" || code == "<q") {
            return std::endian::native == std::endian::little || code[0] != '<';
        }
        return sizeof(long) == 8 && (code == "l" || code == "@l");
    }

    Py_buffer view_{};
    bool held_ = false;
};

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

// The day counter for the dates column of a table exactly as ts_forecast
// leaves a plain table: a DataFrame whose dates are a Series on a default
// RangeIndex (reading rows by index label is then reading them by position),
// of a zone-less datetime64 dtype. Null for any other.
DayCounter counter_for_plain_table(py::handle pandas, py::handle numpy, py::handle df, py::handle dates) {
    if (!is_exact(df, pandas, n_data_frame) || !is_exact(dates, pandas, n_series)) {
        return nullptr;
    }
    py::object index = dates.attr(n_index);
    if (!is_exact(index, pandas, n_range_index) || !is_int_equal(index.attr(n_start), 0) ||
        !is_int_equal(index.attr(n_step), 1)) {
        return nullptr;
    }
    // A zone makes the dtype pandas' own, no numpy dtype.
    py::object dtype = dates.attr(n_dtype);
    py::object numpy_dtype = veltrane::optional_attr(numpy, n_dtype);
    if (!numpy_dtype || !PyType_Check(numpy_dtype.ptr()) ||
        !PyObject_TypeCheck(dtype.ptr(), reinterpret_cast<PyTypeObject*>(numpy_dtype.ptr()))) {
        return nullptr;
    }
    return day_counter_for(dtype.attr(n_str).cast<std::string>());
}

// The gate of the fit's road. It opens only for a table exactly as
// ts_forecast leaves a plain one, with the namespace naming the genuine
// libraries, and then holds the day counts of every row as an (n, 1) int64
// array (the same numbers as a list of one-element lists) and the sum of the
// whole-day intervals. Every array it reads or writes is an exact ndarray
// whose buffer it has checked in full; both views are released before it
// returns.
class FitGate {
public:
    bool open(const Namespace& g, py::handle df, py::handle dates) noexcept {
        return passes([&] { return count_days_of(g, df, dates); });
    }

    const py::object& day_counts() const { return x_; }
    Py_ssize_t rows() const { return rows_; }
    std::int64_t interval_sum() const { return interval_sum_; }

private:
    bool count_days_of(const Namespace& g, py::handle df, py::handle dates) {
        py::handle pandas = imported_module(n_pandas);
        py::handle numpy = imported_module(n_numpy);
        if (!numpy || !namespace_names_the_real_libraries(g, pandas)) {
            return false;
        }
        DayCounter counter = counter_for_plain_table(pandas, numpy, df, dates);
        if (counter == nullptr) {
            return false;
        }
        // A subclass may give other ticks than the rows the steps iterate over.
        py::object stamps = dates.attr(n_values);
        if (!is_exact(stamps, numpy, n_ndarray)) {
            return false;
        }
        BufferView ticks(stamps.attr(n_view)(n_i8));
        // No rows: scikit-learn's message names the shape of what it is given.
        if (!ticks.holds_int64(1, false) || ticks.shape(0) == 0 ||
            ticks.stride(0) % static_cast<Py_ssize_t>(sizeof(std::int64_t)) != 0) {
            return false;
        }
        const Py_ssize_t n = ticks.shape(0);
        // scikit-learn treats other array types (np.matrix) otherwise than the steps' lists.
        py::object x = numpy.attr(n_empty)(py::make_tuple(n, 1), py::arg("dtype") = numpy.attr(n_int64));
        if (!is_exact(x, numpy, n_ndarray)) {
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

std::optional<FastFit> fit_from_raw_dates(const Namespace& g, py::handle df, py::handle dates, py::handle values) {
    FitGate gate;
    if (!gate.open(g, df, dates)) {
        return std::nullopt;
    }
    // The steps' own calls from here on: whatever they raise is the outcome.
    py::object model = g[n_linear_regression]();
    model.attr(n_fit)(gate.day_counts(), values);
    // Python's int true division, as sum(...) / len(...) does it; 0 / 0 raises.
    return FastFit{model, py::int_(gate.interval_sum()) / py::int_(gate.rows() - 1)};
}

namespace {

// --- the forecast dates ----------------------------------------------------------------

// Day counts of the first and last day datetime.strftime can format (years 1 to 9999).
constexpr std::int64_t first_formattable_day = -719'162;
constexpr std::int64_t last_formattable_day = 2'932'896;
constexpr std::int64_t us_per_day = 86'400'000'000;

// datetime.strftime formats through time.strftime, looked up at each call: it
// must be the time module's own function.
bool time_strftime_is_genuine() {
    py::handle time = imported_module(n_time);
    if (!time) {
        return false;
    }
    py::object strftime = veltrane::optional_attr(time, n_strftime);
    if (!strftime || !PyCFunction_CheckExact(strftime.ptr()) || PyCFunction_GET_SELF(strftime.ptr()) != time.ptr()) {
        return false;
    }
    return std::string_view{reinterpret_cast<PyCFunctionObject*>(strftime.ptr())->m_ml->ml_name} == "strftime";
}

// The exact int value, or nothing when it is no exact int or does not fit.
std::optional<long long> exact_int_value(py::handle value) {
    if (!value || !PyLong_CheckExact(value.ptr())) {
        return std::nullopt;
    }
    int overflow = 0;
    long long got = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (got == -1 && PyErr_Occurred()) {
        veltrane::throw_python_error();
    }
    if (overflow != 0) {
        return std::nullopt;
    }
    return got;
}

// Towards minus infinity, like the days of a pandas Timedelta.
std::int64_t floor_div_by(std::int64_t value, std::int64_t divisor) {
    std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// Neither infinite nor NaN: both give NaN here.
bool is_finite(double value) { return value - value == 0.0; }

// The whole part (towards zero) and the fraction of a double of magnitude
// below 2**62, as modf splits it; both are exact. (The modules link no libm.)
double split(double value, double* whole) {
    *whole = static_cast<double>(static_cast<std::int64_t>(value));
    return value - *whole;
}

// The total microseconds of timedelta(days=d) for a float d of magnitude below
// 10**9, as the standard constructor makes them: the whole days exactly, the
// fraction of a day scaled to microseconds in double arithmetic, and the last
// fraction of a microsecond rounded half to even on the running total.
__int128 timedelta_microseconds(double d) {
    double whole_days = 0.0;
    const double day_fraction = split(d, &whole_days);
    __int128 total = static_cast<__int128>(static_cast<std::int64_t>(whole_days)) * us_per_day;
    if (day_fraction == 0.0) {
        return total;
    }
    double whole_us = 0.0;
    const double leftover = split(static_cast<double>(us_per_day) * day_fraction, &whole_us);
    total += static_cast<std::int64_t>(whole_us);
    // |leftover| < 1: to the nearest microsecond, and a tie to an even total.
    if (leftover == 0.5 || leftover == -0.5) {
        if ((total & 1) != 0) {
            total += leftover > 0 ? 1 : -1;
        }
    } else if (leftover > 0.5) {
        total += 1;
    } else if (leftover < -0.5) {
        total -= 1;
    }
    return total;
}

// Proleptic Gregorian year, month and day of a count of days since 1970-01-01.
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

CivilDate civil_from_days(std::int64_t days) {
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const std::int64_t day_of_era = days - era * 146'097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// "%Y-%m-%d" of a date in years 1 to 9999 as the C library prints it: the
// year without padding, month and day in two digits.
py::object format_date(std::int64_t days) {
    const CivilDate date = civil_from_days(days);
    char text[16];
    int length = std::snprintf(text, sizeof text, "%d-%02u-%02u", static_cast<int>(date.year), date.month, date.day);
    return owned_or_throw(PyUnicode_FromStringAndSize(text, length));
}

// One forecast date made by the steps themselves, or the exception they raise making it.
struct Probe {
    py::object date;
    py::object error;
};

class ForecastDates {
public:
    ForecastDates(const Namespace& g, py::handle last_date, py::handle average_interval)
        : g_(g), last_date_(last_date), average_interval_(average_interval) {}

    // last_date + timedelta(days=i * average_interval) for an int i; an
    // ordinary exception is kept, not raised.
    Probe at(py::handle i) const {
        return veltrane::try_except(
            [&] {
                py::object days = owned_or_throw(PyNumber_Multiply(i.ptr(), average_interval_.ptr()));
                py::object step = g_[n_timedelta](py::arg("days") = days);
                return Probe{owned_or_throw(PyNumber_Add(last_date_.ptr(), step.ptr())), {}};
            },
            PyExc_Exception,
            [](py::handle exception) { return Probe{{}, py::reinterpret_borrow<py::object>(exception)}; });
    }

    // The exception of the smallest i in 1..period (an int, however large)
    // whose date the steps cannot make; none when they make them all. The
    // dates move away from last_date as i grows, so whether a date can be
    // made changes at most once, and some log2(period) dates decide it.
    std::optional<py::object> first_failure(py::handle period) const {
        Probe last = at(period);
        if (!last.error) {
            return std::nullopt;
        }
        const py::int_ one(1);
        Probe first = at(one);
        if (first.error) {
            return std::move(first.error);
        }
        py::object good = one;
        py::object bad = py::reinterpret_borrow<py::object>(period);
        while (bad - good > one) {
            py::object middle = good + ((bad - good) >> one);
            Probe probe = at(middle);
            if (probe.error) {
                bad = std::move(middle);
                last = std::move(probe);
            } else {
                good = std::move(middle);
            }
        }
        return std::move(last.error);
    }

private:
    const Namespace& g_;
    py::handle last_date_;
    py::handle average_interval_;
};

// The last date of the table, where the road can take it: a zone-less
// Timestamp whose date strftime can format, in ticks of the unit that adding
// a timedelta gives (microseconds for s, ms and us; nanoseconds stay).
struct LastDate {
    __int128 ticks;
    bool nanoseconds;
    std::int64_t ticks_per_day;
};

std::optional<LastDate> last_date_on_road(py::handle last_date) {
    if (!last_date.attr(n_tzinfo).is_none()) {
        return std::nullopt;
    }
    const std::string unit = last_date.attr(n_unit).cast<std::string>();
    std::int64_t widen = 0;
    if (unit == "s") widen = 1'000'000;
    else if (unit == "ms") widen = 1'000;
    else if (unit == "us" || unit == "ns") widen = 1;
    std::optional<long long> raw = exact_int_value(veltrane::optional_attr(last_date, n_raw_value));
    if (widen == 0 || !raw) {
        return std::nullopt;
    }
    const bool nanoseconds = unit == "ns";
    const std::int64_t ticks_per_day = nanoseconds ? us_per_day * 1'000 : us_per_day;
    const __int128 ticks = static_cast<__int128>(*raw) * widen;
    if (ticks < static_cast<__int128>(first_formattable_day) * ticks_per_day ||
        ticks >= static_cast<__int128>(last_formattable_day + 1) * ticks_per_day) {
        return std::nullopt;
    }
    return LastDate{ticks, nanoseconds, ticks_per_day};
}

// Writes the whole days since the epoch of the date i periods ahead, for
// every i, into `day_counts`. Gives the first i whose date strftime refuses,
// 0 for none; nothing where a date leaves what the road can compute. Every
// date is one the steps were seen to make (ForecastDates::first_failure).
std::optional<Py_ssize_t> count_forecast_days(const LastDate& last, double average, Py_ssize_t n,
                                              std::int64_t* day_counts) {
    Py_ssize_t unformattable = 0;
    for (Py_ssize_t i = 1; i <= n; ++i) {
        const double days_ahead = static_cast<double>(i) * average;
        // A timedelta holds fewer than 10**9 days.
        if (!(days_ahead < 1e9 && days_ahead > -1e9)) {
            return std::nullopt;
        }
        const __int128 step = timedelta_microseconds(days_ahead);
        const __int128 ticks = last.ticks + (last.nanoseconds ? step * 1'000 : step);
        if (ticks <= std::numeric_limits<std::int64_t>::min() || ticks > std::numeric_limits<std::int64_t>::max()) {
            return std::nullopt;
        }
        const std::int64_t count = floor_div_by(static_cast<std::int64_t>(ticks), last.ticks_per_day);
        day_counts[i - 1] = count;
        if (unformattable == 0 && (count < first_formattable_day || count > last_formattable_day)) {
            unformattable = i;
        }
    }
    return unformattable;
}

// The most dates the road computes: i becomes a float exactly. Beyond it,
// when every date can be made, the steps cannot hold them: their list of
// dates alone takes 8 bytes a date, 2**56 bytes, and each date is an object
// of its own: more than x86-64 or AArch64 lets a process address (2**56
// bytes at most), so they can only end in MemoryError.
constexpr long long most_dates_computed = 1LL << 53;

// The gate of the forecast dates' road. It opens where the outcome of the
// date-by-date steps is known without them and then holds it: the error of
// the first date they cannot make (for any int period), MemoryError for more
// dates than they can hold, or else every date's day count, as an (n, 1)
// int64 array, its text, and the error strftime gives the first date it
// refuses. Its preconditions: the namespace names the genuine libraries, the
// model is a LinearRegression of theirs, the last date an exact Timestamp,
// the interval a finite float, time.strftime the time module's own, `period`
// an int of at least 1, and the arrays exact ndarrays whose buffers it has
// checked in full.
class DatesGate {
public:
    bool open(const Namespace& g, py::handle model, py::handle average_interval, py::handle last_date,
              py::handle period) noexcept {
        return passes([&] { return decide(g, model, average_interval, last_date, period); });
    }

    // The exception the steps raise making the dates, before they predict; null when they make them all.
    const py::object& failure() const { return failure_; }
    const py::object& day_counts() const { return x_; }
    const py::object& texts() const { return texts_; }
    // The exception strftime raises after the prediction; null when it formats every date.
    const py::object& format_failure() const { return format_failure_; }

private:
    bool decide(const Namespace& g, py::handle model, py::handle average_interval, py::handle last_date,
                py::handle period) {
        int overflow = 0;
        const long long periods = PyLong_AsLongLongAndOverflow(period.ptr(), &overflow);
        if (periods == -1 && PyErr_Occurred()) {
            veltrane::throw_python_error();
        }
        // No dates at all: the steps' prediction refuses the empty input at once.
        if (overflow < 0 || (overflow == 0 && periods < 1)) {
            return false;
        }
        py::handle pandas = imported_module(n_pandas);
        if (!namespace_names_the_real_libraries(g, pandas) ||
            !is_exact(last_date, imported_module(n_timestamps_module), n_timestamp_type) ||
            !PyFloat_CheckExact(average_interval.ptr())) {
            return false;
        }

        // The steps stop at the first date they cannot make; that one is made
        // (and fails) the steps' own way, and none before it.
        ForecastDates dates(g, last_date, average_interval);
        if (std::optional<py::object> error = dates.first_failure(period)) {
            failure_ = std::move(*error);
            return true;
        }
        if (overflow > 0 || periods > most_dates_computed) {
            failure_ = owned_or_throw(PyObject_CallNoArgs(PyExc_MemoryError));
            return true;
        }

        py::handle numpy = imported_module(n_numpy);
        if (!numpy || !py::type::handle_of(model).is(g.find(n_linear_regression)) ||
            !is_finite(PyFloat_AS_DOUBLE(average_interval.ptr())) || !time_strftime_is_genuine()) {
            return false;
        }
        std::optional<LastDate> last = last_date_on_road(last_date);
        if (!last) {
            return false;
        }
        const auto n = static_cast<Py_ssize_t>(periods);
        py::object x = numpy.attr(n_empty)(py::make_tuple(n, 1), py::arg("dtype") = numpy.attr(n_int64));
        if (!is_exact(x, numpy, n_ndarray)) {
            return false;
        }
        std::optional<Py_ssize_t> unformattable;
        {
            BufferView days(x);
            if (!days.is_int64_column(n)) {
                return false;
            }
            auto* day_counts = static_cast<std::int64_t*>(days.data());
            unformattable = count_forecast_days(*last, PyFloat_AS_DOUBLE(average_interval.ptr()), n, day_counts);
            if (unformattable == 0) {
                py::list texts(n);
                for (Py_ssize_t i = 0; i < n; ++i) {
                    PyList_SET_ITEM(texts.ptr(), i, format_date(day_counts[i]).release().ptr());
                }
                texts_ = std::move(texts);
            }
        }
        if (!unformattable) {
            return false;
        }
        x_ = std::move(x);
        if (*unformattable == 0) {
            return true;
        }
        // The steps predict, then fail in strftime; that date's own call raises the same error.
        Probe date = dates.at(py::int_(*unformattable));
        if (date.error) {
            return false;
        }
        format_failure_ = veltrane::try_except(
            [&] {
                date.date.attr(n_strftime)(n_date_format);
                return py::object();
            },
            PyExc_Exception, [](py::handle exception) { return py::reinterpret_borrow<py::object>(exception); });
        // strftime formatted a date it was expected to refuse: the steps decide.
        return static_cast<bool>(format_failure_);
    }

    py::object failure_;
    py::object x_;
    py::object texts_;
    py::object format_failure_;
};

}  // namespace

std::optional<py::object> forecast_from_raw_dates(const Namespace& g, py::handle model, py::handle average_interval,
                                                  py::handle last_date, py::handle period) {
    DatesGate gate;
    if (!gate.open(g, model, average_interval, last_date, period)) {
        return std::nullopt;
    }
    if (gate.failure()) {
        veltrane::raise_exception(gate.failure());
    }
    // The steps' own calls and their errors from here on.
    py::object forecast = model.attr(n_predict)(gate.day_counts());
    if (gate.format_failure()) {
        veltrane::raise_exception(gate.format_failure());
    }
    py::dict columns;
    columns[n_dates] = gate.texts();
    columns[n_forecasted] = forecast;
    return g[n_pd].attr(n_data_frame)(columns);
}

}  // namespace horizon
