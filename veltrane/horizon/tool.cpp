// ForecastTool._run and ._arun: the tool reads text written by a language
// model, so every ordinary failure comes back as an error record.
#include "native/boundary.hpp"
#include "native/imports.hpp"
#include "veltrane/horizon/horizon.hpp"

namespace horizon {
namespace {

const Name n_json{"json"};
const Name n_re{"re"};
const Name n_conv_date{"conv_date"};
const Name n_ts_forecast{"ts_forecast"};
const Name n_loads{"loads"};
const Name n_match{"match"};
const Name n_end{"end"};
const Name n_empty{"empty"};
const Name n_print_exc{"print_exc"};
const Name n_decimal_type{"Decimal"};
const Name k_data_input{"data_input"};
const Name k_date{"date"};
const Name k_period{"period"};
const Name k_error{"error"};
const Name s_decimal_pattern{"Decimal\\('[\\d.]+'\\)"};

constexpr Py_ssize_t decimal_prefix_length = 9;  // Decimal('
constexpr Py_ssize_t decimal_suffix_length = 2;  // ')

py::dict error_record(py::handle message) {
    py::dict record;
    record[k_error.get()] = message;
    return record;
}

// Decimal('12.50') read as data: the digits and points between the quotes
// become a decimal.Decimal; only white space may follow the parenthesis.
py::object decimal_from_literal(py::handle item, py::handle match) {
    Py_ssize_t end = py::int_(get_attr(match, n_end)()).cast<Py_ssize_t>();
    Py_ssize_t length = PyUnicode_GET_LENGTH(item.ptr());
    py::object rest = steal(PyUnicode_Substring(item.ptr(), end, length));
    py::object stripped = rest.attr("strip")();
    Py_ssize_t trailing = PyObject_Length(stripped.ptr());
    if (trailing < 0) {
        veltrane::throw_python_error();
    }
    if (trailing != 0) {
        veltrane::raise(PyExc_ValueError, "unexpected text after the closing parenthesis of a Decimal('...') value");
    }
    py::object digits = steal(PyUnicode_Substring(item.ptr(), decimal_prefix_length, end - decimal_suffix_length));
    py::object decimal = steal(PyImport_ImportModule("decimal"));
    return get_attr(decimal, n_decimal_type)(digits);
}

py::list value_list(py::handle globals, py::handle raw_values) {
    py::list values;
    for (py::handle item : raw_values) {
        if (PyUnicode_CheckExact(item.ptr())) {
            py::object match = get_attr(lookup_global(globals, n_re), n_match)(s_decimal_pattern.get(), item);
            int matched = PyObject_IsTrue(match.ptr());
            if (matched < 0) {
                veltrane::throw_python_error();
            }
            if (matched) {
                values.append(decimal_from_literal(item, match));
                continue;
            }
        }
        // Arrays, numbers, None and all other items are kept as they are.
        values.append(item);
    }
    return values;
}

py::object run_steps(py::handle globals, py::handle text) {
    py::object parsed = get_attr(lookup_global(globals, n_json), n_loads)(text);
    py::object data_input = get_item(parsed, k_data_input);
    py::object raw_dates = get_item(data_input, k_date);
    py::object raw_values = get_item(data_input, k_values);
    py::list values = value_list(globals, raw_values);
    py::list dates;
    for (py::handle date : raw_dates) {
        dates.append(lookup_global(globals, n_conv_date)(date));
    }
    py::dict columns;
    columns[k_timestamp.get()] = dates;
    columns[k_values.get()] = values;
    py::object series = get_attr(lookup_global(globals, n_pd), n_data_frame)(columns);
    py::object period = get_item(parsed, k_period);
    py::object forecast = lookup_global(globals, n_ts_forecast)(series, period);
    int empty = PyObject_IsTrue(get_attr(forecast, n_empty).ptr());
    if (empty < 0) {
        veltrane::throw_python_error();
    }
    if (empty) {
        return error_record(py::str("Forecasting produced an empty DataFrame."));
    }
    return forecast;
}

}  // namespace

py::object forecast_tool_run(const veltrane::NativeCall& call) {
    py::handle input = call[1];
    veltrane::require_exact_type(input, &PyUnicode_Type, "input");
    py::object traceback = veltrane::import_module("traceback", call.globals);
    py::object text = py::reinterpret_borrow<py::object>(input);
    Py_ssize_t apostrophe = PyUnicode_FindChar(input.ptr(), '\'', 0, PyUnicode_GET_LENGTH(input.ptr()), 1);
    if (apostrophe == -2) {
        veltrane::throw_python_error();
    }
    if (apostrophe >= 0) {
        text = steal(PyUnicode_Replace(input.ptr(), py::str("'").ptr(), py::str("\"").ptr(), -1));
    }
    try {
        return veltrane::as_python_errors([&] { return run_steps(call.globals, text); });
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        error.restore();
        veltrane::add_traceback_entry("ForecastTool._run", "veltrane.horizon");
        py::object exception = steal(PyErr_GetRaisedException());
        veltrane::HandlingException handling(exception);
        get_attr(traceback, n_print_exc)();
        return error_record(py::str(exception));
    }
}

py::object forecast_tool_arun(const veltrane::NativeCall& call) {
    veltrane::require_exact_type(call[1], &PyUnicode_Type, "data");
    return new_arun_coroutine(call[0], call[1]);
}

}  // namespace horizon
