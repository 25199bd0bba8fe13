// conv_date and ts_forecast, written as the Python steps they perform, with
// the names looked up as Namespace describes (sum and range are the kept
// built-ins). A callee is taken into a local before its arguments where an
// argument is itself a call: pybind11 looks an attribute up only once the
// arguments exist, and the steps look the callee up first.
// Holds: conv_date, ts_forecast and the row-by-row fit. The fast roads they
// try first are conv_date's date road and ts_forecast's fit road
// (fit_road.cpp) and dates road (dates_road.cpp). Touches what the steps
// touch: the caller's table, changed in place, and every name as the
// namespace binds it at the time.
#include "veltrane/horizon/horizon.hpp"

namespace horizon {
namespace {

const Name n_to_datetime{"to_datetime"};
const Name n_days{"days"};
const Name n_max{"max"};
const Name n_epoch{"1970-01-01"};

// [[v] for v in values]: n samples of one feature.
py::list one_feature_rows(const py::list& values) {
    py::list rows(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        py::list row(1);
        row[0] = values[i];
        rows[i] = row;
    }
    return rows;
}

// Fits the line to the whole days since the epoch of each row, and averages
// the whole-day intervals between consecutive rows, one timestamp at a time.
TrendFit fit_row_by_row(const Namespace& g, py::handle dates, py::handle values) {
    // The epoch is made anew for each row: pd and its Timestamp may be rebound between rows.
    py::list x;
    for (py::handle date : dates) {
        py::object epoch = g[n_pd].attr(n_timestamp_type)(n_epoch);
        x.append((date - epoch).attr(n_days));
    }

    py::object model = g[n_linear_regression]();
    model.attr(n_fit)(one_feature_rows(x), values);

    // By index label, as dates[i + 1] - dates[i] reads them: the later row first.
    const std::size_t n = py::len(dates);
    py::list date_intervals;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        py::object later = dates[py::int_(i + 1)];
        py::object earlier = dates[py::int_(i)];
        date_intervals.append((later - earlier).attr(n_days));
    }

    // True division; no intervals means 0 / 0, which raises.
    py::object interval_sum = builtins().sum(date_intervals);
    return {model, interval_sum / py::int_(date_intervals.size())};
}

}  // namespace

void require_exact_type(py::handle value, PyTypeObject* type, const char* parameter) {
    if (Py_TYPE(value.ptr()) != type) {
        veltrane::raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                        parameter, type->tp_name, Py_TYPE(value.ptr())->tp_name);
    }
}

py::object conv_date(const veltrane::NativeCall& call) {
    const Namespace& g = call.globals;
    if (std::optional<py::object> text = iso_date_text(g, call[0])) {
        return std::move(*text);
    }
    py::object parsed_date = g[n_parser].attr(n_parse)(call[0]);
    py::object standardized_date = parsed_date.attr(n_strftime)(n_date_format);
    return standardized_date;
}

py::object ts_forecast(const veltrane::NativeCall& call) {
    py::handle df = call[0];
    py::handle period = call[1];
    require_exact_type(period, &PyLong_Type, "period");
    const Namespace& g = call.globals;

    // The caller's table is changed in place: its dates converted, then indexed by them.
    py::object to_datetime = g[n_pd].attr(n_to_datetime);
    df[n_timestamp] = to_datetime(df[n_timestamp]);
    py::object dates = df[n_timestamp];
    py::object values = df[n_values];
    index_by_timestamp(df);

    // Both fits give the same model and interval; the fit road declines wherever they could differ.
    std::optional<TrendFit> fit = fit_road(g, df, dates, values);
    if (!fit) {
        fit = fit_row_by_row(g, dates, values);
    }
    const auto& [model, average_interval] = *fit;

    // The dates road declines, having done nothing, wherever a value could differ from the steps below.
    py::object last_date = dates.attr(n_max)();
    if (std::optional<py::object> table = dates_road(g, model, average_interval, last_date, period)) {
        return std::move(*table);
    }
    py::list forecast_dates;
    for (py::handle i : builtins().range(1, period + py::int_(1))) {
        py::object step = g[n_timedelta](py::arg("days") = i * average_interval);
        forecast_dates.append(last_date + step);
    }

    // A new datetime epoch per date, since datetime may be rebound between dates; .days floors, as in the fit.
    py::list forecast_x;
    veltrane::for_each_in_list(forecast_dates, [&](py::handle date) {
        py::object epoch = g[n_datetime](1970, 1, 1);
        forecast_x.append((date - epoch).attr(n_days));
    });
    py::object forecast = model.attr(n_predict)(one_feature_rows(forecast_x));

    // Every text is made before the table: a date strftime refuses leaves no table behind.
    py::list future_dates;
    veltrane::for_each_in_list(forecast_dates, [&](py::handle date) { future_dates.append(date.attr(n_strftime)(n_date_format)); });
    py::dict columns;
    columns[n_dates] = future_dates;
    columns[n_forecasted] = forecast;
    return g[n_pd].attr(n_data_frame)(columns);
}

}  // namespace horizon
