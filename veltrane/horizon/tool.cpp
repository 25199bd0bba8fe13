// ForecastTool._run and ._arun: the tool reads text written by a language
// model, so every ordinary failure comes back as an error record.
#include "native/boundary.hpp"
#include "veltrane/horizon/date_road.hpp"
#include "veltrane/horizon/horizon.hpp"

namespace horizon {
namespace {

const Name n_json{"json"};
const Name n_re{"re"};
const Name n_ts_forecast{"ts_forecast"};
const Name n_loads{"loads"};
const Name n_match{"match"};
const Name n_end{"end"};
const Name n_strip{"strip"};
const Name n_replace{"replace"};
const Name n_print_exc{"print_exc"};
const Name n_decimal_type{"Decimal"};
const Name n_data_input{"data_input"};
const Name n_date{"date"};
const Name n_period{"period"};
const Name n_error{"error"};
const Name n_decimal_pattern{"Decimal\\('[\\d.]+'\\)"};
const Name n_apostrophe{"'"};
const Name n_double_quote{"\""};

constexpr Py_ssize_t decimal_prefix_length = 9;  // Decimal('
constexpr Py_ssize_t decimal_suffix_length = 2;  // ')

py::dict error_record(py::handle message) {
    py::dict record;
    record[n_error] = message;
    return record;
}

// Decimal('12.50') read as data: the digits and points between the quotes
// become a decimal.Decimal; only white space may follow the parenthesis.
py::object decimal_from_literal(const Namespace& g, py::handle item, py::handle match) {
    const auto end = match.attr(n_end)().cast<Py_ssize_t>();
    py::object rest = item[py::slice(end, std::nullopt, std::nullopt)];
    if (py::len(rest.attr(n_strip)()) != 0) {
        veltrane::raise(PyExc_ValueError, "unexpected text after the closing parenthesis of a Decimal('...') value");
    }
    py::object digits = item[py::slice(decimal_prefix_length, end - decimal_suffix_length, std::nullopt)];
    // Imported at the moment of use with the module namespace as globals, like traceback in _run.
    return veltrane::import_module("decimal", g.dict()).attr(n_decimal_type)(digits);
}

// `for item in iterable: step(item)`. An exact list is walked the way its
// iterator walks it, reading the length again before each item, since a step
// that runs Python code may change the list.
template <class Step>
void for_each_item(py::handle iterable, Step&& step) {
    if (PyList_CheckExact(iterable.ptr())) {
        veltrane::for_each_in_list(iterable, step);
        return;
    }
    for (py::handle item : iterable) {
        step(item);
    }
}

py::list value_list(const Namespace& g, py::handle raw_values) {
    py::list values;
    for_each_item(raw_values, [&](py::handle item) {
        if (PyUnicode_CheckExact(item.ptr())) {
            py::object match = g[n_re].attr(n_match)(n_decimal_pattern, item);
            if (veltrane::truthy(match)) {
                values.append(decimal_from_literal(g, item, match));
                return;
            }
        }
        // Arrays, numbers, None and all other items are kept as they are.
        values.append(item);
    });
    return values;
}

// `[conv_date(date) for date in raw_dates]`, with the name looked up for each
// date. The date road answers what it can of an exact list; each date it
// leaves is converted by a call, after which the road takes the rest again.
py::list converted_dates(const Namespace& g, py::handle raw_dates, bool& only_exact_texts) {
    py::list dates;
    if (!PyList_CheckExact(raw_dates.ptr())) {
        for_each_item(raw_dates, [&](py::handle date) {
            py::object text = g[n_conv_date](date);
            only_exact_texts = only_exact_texts && PyUnicode_CheckExact(text.ptr());
            dates.append(text);
        });
        return dates;
    }
    ToolDates road;
    Py_ssize_t at = 0;
    for (;;) {
        if (std::optional<ToolDates::Converted> converted = road.convert(g, raw_dates, at)) {
            if (at == 0) {
                dates = std::move(converted->texts);
            } else if (PyList_SetSlice(dates.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, converted->texts.ptr()) != 0) {
                veltrane::throw_python_error();
            }
            at = converted->stopped;
        }
        // Read again: a check that ran Python code could have changed the list.
        if (at >= PyList_GET_SIZE(raw_dates.ptr())) {
            return dates;
        }
        py::object date = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(raw_dates.ptr(), at));
        ++at;
        py::object text = g[n_conv_date](date);
        only_exact_texts = only_exact_texts && PyUnicode_CheckExact(text.ptr());
        dates.append(text);
    }
}

py::object run_steps(const Namespace& g, py::handle text) {
    py::object parsed = g[n_json].attr(n_loads)(text);
    py::object data_input = parsed[n_data_input];
    py::object raw_dates = data_input[n_date];
    py::object raw_values = data_input[n_values];
    py::list values = value_list(g, raw_values);
    bool only_exact_texts = true;
    py::list dates = converted_dates(g, raw_dates, only_exact_texts);
    py::object series;
    {
        py::dict columns;
        columns[n_timestamp] = dates;
        columns[n_values] = values;
        series = g[n_pd].attr(n_data_frame)(columns);
        // Nothing reads the columns again. A list of exact str, which have no
        // finalizer and take no weak reference, can go now, while its items are
        // still in the cache, and nothing can tell when it went.
        if (only_exact_texts) {
            dates = py::list();
        }
    }
    py::object period = parsed[n_period];
    py::object forecast = g[n_ts_forecast](series, period);
    if (veltrane::truthy(forecast.attr(n_empty))) {
        return error_record(py::str("Forecasting produced an empty DataFrame."));
    }
    return forecast;
}

}  // namespace

py::object forecast_tool_run(const veltrane::NativeCall& call) {
    py::handle input = call[1];
    require_exact_type(input, &PyUnicode_Type, "input");
    py::object traceback = veltrane::import_module("traceback", call.globals.dict());
    // str.replace hands back the text itself when it holds no apostrophe.
    py::object text = input.attr(n_replace)(n_apostrophe, n_double_quote);
    return veltrane::try_except(
        [&] { return run_steps(call.globals, text); }, PyExc_Exception,
        [&](py::handle exception) {
            // As in Python, the printed traceback starts at the frame that caught the exception.
            veltrane::add_traceback_entry(exception, run_qualname, module_name);
            traceback.attr(n_print_exc)();
            return error_record(py::str(exception));
        });
}

py::object forecast_tool_arun(const veltrane::NativeCall& call) {
    require_exact_type(call[1], &PyUnicode_Type, "data");
    return new_arun_coroutine(call[0], call[1]);
}

}  // namespace horizon
