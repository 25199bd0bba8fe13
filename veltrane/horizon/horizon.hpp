// Module veltrane.horizon: date normalisation, the linear-trend forecast and
// the LangChain tool that wraps them.
#pragma once

#include "native/function.hpp"
#include "native/python.hpp"

namespace horizon {

// Built-ins fetched once by the module body and kept for the process.
struct KeptBuiltins {
    veltrane::Kept not_implemented_error;
    veltrane::Kept sum;
    veltrane::Kept range;
};
extern KeptBuiltins builtins;

py::object conv_date(const veltrane::NativeCall& call);
py::object ts_forecast(const veltrane::NativeCall& call);

// Steps 5 to 8 of ts_forecast computed from the timestamps' integer values:
// sets the fitted model and the average interval and returns true, or returns
// false, having done nothing, where the literal steps must run.
bool fit_from_raw_dates(py::handle globals, py::handle df, py::handle dates, py::handle values, py::object& model,
                        py::object& average_interval);

py::object forecast_tool_run(const veltrane::NativeCall& call);
py::object forecast_tool_arun(const veltrane::NativeCall& call);

// The coroutine type returned by ForecastTool._arun, made once per process.
PyTypeObject* arun_coroutine_type();
py::object new_arun_coroutine(py::handle self, py::handle data);

}  // namespace horizon
