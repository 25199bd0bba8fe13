// ForecastTool._run and ._arun: the tool reads text written by a language
// model, so every ordinary failure comes back as an error record.
#include "native/boundary.hpp"
#include "veltrane/horizon/date_road.hpp"
#include "veltrane/horizon/horizon.hpp"

namespace horizon {

veltrane::Kept own_conv_date;

namespace {

const Name n_json{"json"};
const Name n_re{"re"};
const Name n_conv_date{"conv_date"};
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
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable.ptr()); ++i) {
            auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(iterable.ptr(), i));
            step(item);
        }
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

// conv_date(date) with the name looked up for each date. The module's own
// function answers a date of the date road here, without a call, under the
// recursion guard such a call takes, the C stack's reserve included. While
// the run's road stays open, no Python code has run since the last date: the
// look-up would find the same conv_date, running no Python code, and the
// guard, at the same depth of the same loop, would let it through again.
py::object converted_date(const Namespace& g, py::handle date, DateRoadRun& run) {
    if (std::optional<py::object> text = run.while_open(g, date)) {
        return std::move(*text);
    }
    py::object conv_date = g[n_conv_date];
    if (!conv_date.is(own_conv_date.get())) {
        run.python_may_have_run();
        return conv_date(date);
    }
    std::optional<py::object> text;
    {
        veltrane::RecursionDepth depth;
        if (!depth.entered()) {
            PyErr_Clear();  // the call raises the same RecursionError, from its own frame
        } else {
            text = run.iso_date_text(g, date);
        }
    }
    if (text) {
        return std::move(*text);
    }
    run.python_may_have_run();
    return conv_date(date);
}

py::object run_steps(const Namespace& g, py::handle text) {
    py::object parsed = g[n_json].attr(n_loads)(text);
    py::object data_input = parsed[n_data_input];
    py::object raw_dates = data_input[n_date];
    py::object raw_values = data_input[n_values];
    py::list values = value_list(g, raw_values);
    py::list dates;
    DateRoadRun run;
    // Only an exact list's items come with no Python code run between them.
    bool native_walk = PyList_CheckExact(raw_dates.ptr());
    bool only_exact_texts = true;
    for_each_item(raw_dates, [&](py::handle date) {
        if (!native_walk) {
            run.python_may_have_run();
        }
        py::object text = converted_date(g, date, run);
        only_exact_texts = only_exact_texts && PyUnicode_CheckExact(text.ptr());
        dates.append(text);
    });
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
