// conv_date and ts_forecast. Every library name is looked up in the module
// namespace where it is used, so a host that rebinds one sees the change.
#include "veltrane/horizon/horizon.hpp"

namespace horizon {
namespace {

const Name n_parser{"parser"};
const Name n_parse{"parse"};
const Name n_strftime{"strftime"};
const Name n_to_datetime{"to_datetime"};
const Name n_set_index{"set_index"};
const Name n_days{"days"};
const Name n_fit{"fit"};
const Name n_predict{"predict"};
const Name n_max{"max"};
const Name k_dates{"dates"};
const Name k_forecasted{"Forecasted_values"};
const Name s_date_format{"%Y-%m-%d"};
const Name s_epoch{"1970-01-01"};

py::object subtract(py::handle left, py::handle right) {
    return steal(PyNumber_Subtract(left.ptr(), right.ptr()));
}

// [[v] for v in values]: n samples of one feature.
py::list one_feature_rows(const py::list& values) {
    py::list rows(PyList_GET_SIZE(values.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        py::list row(1);
        row[0] = values[i];
        rows[i] = row;
    }
    return rows;
}

}  // namespace

py::object conv_date(const veltrane::NativeCall& call) {
    if (std::optional<py::object> text = iso_date_text(call.globals, call[0])) {
        return std::move(*text);
    }
    py::object parser = lookup_global(call.globals, n_parser);
    py::object parsed_date = get_attr(parser, n_parse)(call[0]);
    py::object standardized_date = get_attr(parsed_date, n_strftime)(s_date_format.get());
    return standardized_date;
}

py::object ts_forecast(const veltrane::NativeCall& call) {
    py::handle df = call[0];
    py::handle period = call[1];
    veltrane::require_exact_type(period, &PyLong_Type, "period");
    py::handle globals = call.globals;

    // 1-4: convert the dates in the caller's table, take both columns, index by date.
    py::object converted = get_attr(lookup_global(globals, n_pd), n_to_datetime)(get_item(df, k_timestamp));
    veltrane::set_item(df, k_timestamp.get(), converted);
    py::object dates = get_item(df, k_timestamp);
    py::object values = get_item(df, k_values);
    get_attr(df, n_set_index)(k_timestamp.get(), py::arg("inplace") = true);

    // 5-8, same numbers from the raw timestamps where nothing observable can differ.
    py::object model;
    py::object average_interval;
    if (!fit_from_raw_dates(globals, df, dates, values, model, average_interval)) {
        // 5: whole days since the epoch, one new epoch timestamp per row.
        py::list x;
        for (py::handle date : dates) {
            py::object epoch = get_attr(lookup_global(globals, n_pd), n_timestamp_type)(s_epoch.get());
            x.append(get_attr(subtract(date, epoch), n_days));
        }

        // 6: fit the line.
        model = lookup_global(globals, n_linear_regression)();
        get_attr(model, n_fit)(one_feature_rows(x), values);

        // 7: whole-day intervals between consecutive rows, read by index label.
        Py_ssize_t n = PyObject_Length(dates.ptr());
        if (n < 0) {
            veltrane::throw_python_error();
        }
        py::list date_intervals;
        for (Py_ssize_t i = 0; i + 1 < n; ++i) {
            py::object later = get_item(dates, py::int_(i + 1));
            py::object earlier = get_item(dates, py::int_(i));
            date_intervals.append(get_attr(subtract(later, earlier), n_days));
        }

        // 8: true division; no intervals means 0 / 0.
        py::object interval_sum = builtins.sum.get()(date_intervals);
        average_interval =
            steal(PyNumber_TrueDivide(interval_sum.ptr(), py::int_(PyList_GET_SIZE(date_intervals.ptr())).ptr()));
    }

    // 9-10: future dates from the latest date, spaced by the average interval.
    py::object last_date = get_attr(dates, n_max)();
    py::object stop = steal(PyNumber_Add(period.ptr(), py::int_(1).ptr()));
    py::list forecast_dates;
    for (py::handle i : builtins.range.get()(1, stop)) {
        py::object days = steal(PyNumber_Multiply(i.ptr(), average_interval.ptr()));
        py::object step = lookup_global(globals, n_timedelta)(py::arg("days") = days);
        forecast_dates.append(steal(PyNumber_Add(last_date.ptr(), step.ptr())));
    }

    // 11-12: whole days of each future date, then predict.
    py::list forecast_x;
    for (py::handle date : forecast_dates) {
        py::object epoch = lookup_global(globals, n_datetime)(1970, 1, 1);
        forecast_x.append(get_attr(subtract(date, epoch), n_days));
    }
    py::object forecast = get_attr(model, n_predict)(one_feature_rows(forecast_x));

    // 13-15: the result table.
    py::list future_dates;
    for (py::handle date : forecast_dates) {
        future_dates.append(get_attr(date, n_strftime)(s_date_format.get()));
    }
    py::dict columns;
    columns[k_dates.get()] = future_dates;
    columns[k_forecasted.get()] = forecast;
    return get_attr(lookup_global(globals, n_pd), n_data_frame)(columns);
}

}  // namespace horizon
