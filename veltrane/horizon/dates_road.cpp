// The dates road of ts_forecast: the forecast dates, their day counts and
// their texts made for all dates at once, where the date-by-date steps would
// make each as an object of its own. Holds: the date arithmetic of timedelta
// and strftime, DatesGate (the road's one gate) and dates_road. Touches:
// until the gate opens, nothing a caller can see: it makes dates with the
// steps' own calls only to learn whether and where they fail, and writes only
// an array of its own; once it opens, the steps' own calls (predict, the table).
#include "native/boundary.hpp"
#include "native/buffer_view.hpp"
#include "veltrane/horizon/fast_roads.hpp"

#include <cstdio>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace horizon {
namespace {

using namespace fast_roads;
using veltrane::BufferView;

const Name n_tzinfo{"tzinfo"};
const Name n_unit{"unit"};
const Name n_value{"_value"};  // a Timestamp's count of ticks of its unit

// Day counts of the first and last day datetime.strftime can format (years 1 to 9999).
constexpr std::int64_t first_formattable_day = -719'162;
constexpr std::int64_t last_formattable_day = 2'932'896;
constexpr std::int64_t us_per_day = 86'400'000'000;

// datetime.strftime formats through time.strftime, looked up at each call: it
// must be the time module's own function.
bool time_strftime_is_genuine() {
    py::handle time = veltrane::imported_module(n_time);
    if (!time) {
        return false;
    }
    py::object strftime = veltrane::optional_attr(time, n_strftime);
    if (!strftime || !PyCFunction_CheckExact(strftime.ptr()) || PyCFunction_GET_SELF(strftime.ptr()) != time.ptr()) {
        return false;
    }
    return std::string_view{reinterpret_cast<PyCFunctionObject*>(strftime.ptr())->m_ml->ml_name} == "strftime";
}

// Neither infinite nor NaN: both give NaN here.
bool is_finite(double value) { return value - value == 0.0; }

// The whole part (towards zero) and the fraction of a double of magnitude
// below 2**62, as modf splits it; both are exact. (The modules link no libm.)
double split(double value, double* whole) {
    *whole = static_cast<double>(static_cast<std::int64_t>(value));
    return value - *whole;
}

// timedelta(days=d) as whole days and the microseconds beyond them (at most
// a day's worth, of the sign of d), for a float d of magnitude below 10**9.
// Its total in microseconds can leave int64; the two parts cannot.
struct Step {
    std::int64_t days;
    std::int64_t microseconds;
};

// As the standard constructor makes it: the whole days exactly, the fraction
// of a day scaled to microseconds in double arithmetic, and the last fraction
// of a microsecond rounded half to even on the running total, whose parity is
// that of the microseconds, a day being an even count of them.
Step timedelta_step(double d) {
    double whole_days = 0.0;
    const double day_fraction = split(d, &whole_days);
    Step step{static_cast<std::int64_t>(whole_days), 0};
    if (day_fraction == 0.0) {
        return step;
    }
    double whole_us = 0.0;
    const double leftover = split(static_cast<double>(us_per_day) * day_fraction, &whole_us);
    step.microseconds = static_cast<std::int64_t>(whole_us);
    // |leftover| < 1: to the nearest microsecond, and a tie to an even total.
    if (leftover == 0.5 || leftover == -0.5) {
        if ((step.microseconds & 1) != 0) {
            step.microseconds += leftover > 0 ? 1 : -1;
        }
    } else if (leftover > 0.5) {
        step.microseconds += 1;
    } else if (leftover < -0.5) {
        step.microseconds -= 1;
    }
    return step;
}

// A count of ticks as (whole days since the epoch, ticks into that day), the
// second in [0, ticks_per_day): the pairs order as the counts do, and a date
// whose count would leave int64 is still one pair.
using DayAndTicks = std::pair<std::int64_t, std::int64_t>;

DayAndTicks day_and_ticks(std::int64_t days, std::int64_t ticks, std::int64_t ticks_per_day) {
    // The remainder, not ticks - carry * ticks_per_day: near INT64_MIN that
    // product leaves int64 although the difference would not.
    std::int64_t into_day = ticks % ticks_per_day;
    if (into_day < 0) {
        into_day += ticks_per_day;
    }
    return {days + floor_div(ticks, ticks_per_day), into_day};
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

// The texts of n dates, each given by its day count.
py::list format_dates(const std::int64_t* day_counts, Py_ssize_t n) {
    py::list texts(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyList_SET_ITEM(texts.ptr(), i, format_date(day_counts[i]).release().ptr());
    }
    return texts;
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
    std::int64_t ticks;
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
    std::optional<long long> value = exact_int(veltrane::optional_attr(last_date, n_value));
    if (widen == 0 || !value) {
        return std::nullopt;
    }
    const bool nanoseconds = unit == "ns";
    const std::int64_t ticks_per_day = nanoseconds ? us_per_day * 1'000 : us_per_day;
    // Widened past int64, a date lies far beyond year 9999.
    std::int64_t ticks = 0;
    if (__builtin_mul_overflow(*value, widen, &ticks)) {
        return std::nullopt;
    }
    const std::int64_t day = floor_div(ticks, ticks_per_day);
    if (day < first_formattable_day || day > last_formattable_day) {
        return std::nullopt;
    }
    return LastDate{ticks, nanoseconds, ticks_per_day};
}

// Writes the whole days since the epoch of the date i periods ahead, for
// every i, into `day_counts`. Gives the first i whose date strftime refuses,
// 0 for none; nothing where a date leaves what the road can compute (a count
// of ticks beyond int64). Every date is one the steps were seen to make
// (ForecastDates::first_failure).
std::optional<Py_ssize_t> count_forecast_days(const LastDate& last, double average, Py_ssize_t n,
                                              std::int64_t* day_counts) {
    const std::int64_t per_day = last.ticks_per_day;
    const std::int64_t per_microsecond = last.nanoseconds ? 1'000 : 1;
    const DayAndTicks start = day_and_ticks(0, last.ticks, per_day);
    // Both ends of int64 are open to the ticks but the least, NaT.
    const DayAndTicks lowest = day_and_ticks(0, std::numeric_limits<std::int64_t>::min(), per_day);
    const DayAndTicks highest = day_and_ticks(0, std::numeric_limits<std::int64_t>::max(), per_day);
    Py_ssize_t unformattable = 0;
    for (Py_ssize_t i = 1; i <= n; ++i) {
        const double days_ahead = static_cast<double>(i) * average;
        // A timedelta holds fewer than 10**9 days.
        if (!(days_ahead < 1e9 && days_ahead > -1e9)) {
            return std::nullopt;
        }
        const Step step = timedelta_step(days_ahead);
        const DayAndTicks date =
            day_and_ticks(start.first + step.days, start.second + step.microseconds * per_microsecond, per_day);
        if (!(lowest < date && date <= highest)) {
            return std::nullopt;
        }
        const std::int64_t count = date.first;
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

// The gate of the dates road. It opens where the outcome of the date-by-date
// steps is known without them and then holds it: the error of the first date
// they cannot make (for any int period), MemoryError for more dates than they
// can hold, or else every date's day count, as an (n, 1) int64 array, its
// text, and the error strftime gives the first date it refuses. Its
// preconditions: the namespace names the genuine libraries, the model is a
// LinearRegression of theirs, the last date an exact Timestamp, the interval
// a finite float, time.strftime the time module's own, `period` an int of at
// least 1, and the arrays exact ndarrays whose buffers it has checked in full.
class DatesGate {
public:
    bool open(const Namespace& g, py::handle model, py::handle average_interval, py::handle last_date,
              py::handle period) {
        return veltrane::passes([&] { return decide(g, model, average_interval, last_date, period); });
    }

    // The exception the steps raise making the dates, before they predict; null when they make them all.
    const py::object& failure() const { return failure_; }
    const py::object& day_counts() const { return x_; }
    const py::object& texts() const { return texts_; }
    // The exception strftime raises after the prediction; null when it formats every date.
    const py::object& format_failure() const { return format_failure_; }

private:
    // Up to where the steps would fail making the dates, or could not hold them.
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
        py::handle pandas = veltrane::imported_module(n_pandas);
        if (!namespace_names_the_real_libraries(g, pandas) ||
            !is_exact(last_date, veltrane::imported_module(n_timestamps_module), n_timestamp_type) ||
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
        return count_dates(g, model, average_interval, last_date, dates, static_cast<Py_ssize_t>(periods));
    }

    // Every date can be made: their day counts and texts, where the road can compute them.
    bool count_dates(const Namespace& g, py::handle model, py::handle average_interval, py::handle last_date,
                     const ForecastDates& dates, Py_ssize_t n) {
        py::handle numpy = veltrane::imported_module(n_numpy);
        if (!numpy || !py::type::handle_of(model).is(g.find(n_linear_regression)) ||
            !is_finite(PyFloat_AS_DOUBLE(average_interval.ptr())) || !time_strftime_is_genuine()) {
            return false;
        }
        std::optional<LastDate> last = last_date_on_road(last_date);
        if (!last) {
            return false;
        }
        py::object x = new_day_counts(numpy, n);
        if (!x) {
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
                texts_ = format_dates(day_counts, n);
            }
        }
        if (!unformattable) {
            return false;
        }
        x_ = std::move(x);
        return *unformattable == 0 || find_format_failure(dates, *unformattable);
    }

    // The steps predict, then fail in strftime; the call for that date, the
    // i-th, raises the same error.
    bool find_format_failure(const ForecastDates& dates, Py_ssize_t i) {
        Probe date = dates.at(py::int_(i));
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

std::optional<py::object> dates_road(const Namespace& g, py::handle model, py::handle average_interval,
                                     py::handle last_date, py::handle period) {
    DatesGate gate;
    if (!gate.open(g, model, average_interval, last_date, period)) {
        return std::nullopt;
    }
    if (gate.failure()) {
        veltrane::raise_exception(gate.failure());
    }
    // The steps' own calls from here on, and their errors.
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
