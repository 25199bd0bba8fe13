// Module veltrane.horizon: date normalisation, the linear-trend forecast and
// the LangChain tool that wraps them.
#pragma once

#include "native/function.hpp"
#include "native/python.hpp"

#include <optional>

namespace horizon {

using veltrane::get_attr;
using veltrane::get_item;
using veltrane::lookup_global;
using veltrane::Name;
using veltrane::steal;

// Names more than one file of the module looks up.
inline const Name n_pd{"pd"};
inline const Name n_linear_regression{"LinearRegression"};
inline const Name n_datetime{"datetime"};
inline const Name n_timedelta{"timedelta"};
inline const Name n_timestamp_type{"Timestamp"};
inline const Name n_data_frame{"DataFrame"};
inline const Name k_timestamp{"timestamp"};
inline const Name k_values{"values"};

// Built-ins fetched once by the module body and kept for the process.
struct KeptBuiltins {
    veltrane::Kept not_implemented_error;
    veltrane::Kept sum;
    veltrane::Kept range;
};
extern KeptBuiltins builtins;

py::object conv_date(const veltrane::NativeCall& call);

// conv_date's result for a plain YYYY-MM-DD text while the parser in the
// namespace is dateutil's own; nullopt where the parser must be called.
std::optional<py::object> iso_date_text(py::handle globals, py::handle dt);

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
