// Module veltrane.horizon: date normalisation, the linear-trend forecast and
// the LangChain tool that wraps them.
#pragma once

#include <optional>

#include "native/function.hpp"
#include "native/python.hpp"

namespace horizon {

using veltrane::Name;
using veltrane::Namespace;
using veltrane::owned_or_throw;

constexpr const char* module_name = "veltrane.horizon";
constexpr const char* run_qualname = "ForecastTool._run";
constexpr const char* arun_qualname = "ForecastTool._arun";

// Names that more than one file of the module uses.
inline const Name n_pd{"pd"};
inline const Name n_parser{"parser"};
inline const Name n_parse{"parse"};
inline const Name n_conv_date{"conv_date"};
inline const Name n_linear_regression{"LinearRegression"};
inline const Name n_datetime{"datetime"};
inline const Name n_timedelta{"timedelta"};
inline const Name n_time{"time"};
inline const Name n_timestamp_type{"Timestamp"};
inline const Name n_data_frame{"DataFrame"};
inline const Name n_fit{"fit"};
inline const Name n_predict{"predict"};
inline const Name n_strftime{"strftime"};
inline const Name n_empty{"empty"};
inline const Name n_timestamp{"timestamp"};
inline const Name n_values{"values"};
inline const Name n_dates{"dates"};
inline const Name n_forecasted{"Forecasted_values"};
inline const Name n_date_format{"%Y-%m-%d"};

// The built-ins the module body fetches once and keeps for the process (state.hpp).
struct Builtins {
    py::object not_implemented_error;
    py::object sum;
    py::object range;
};
const Builtins& builtins();

// Raises TypeError unless `value` is exactly of `type` (subclasses refused),
// in the words of a typed parameter of a compiled function.
void require_exact_type(py::handle value, PyTypeObject* type, const char* parameter);

py::object conv_date(const veltrane::NativeCall& call);

// conv_date's result for a plain YYYY-MM-DD text while the parser in the
// namespace is dateutil's own; nullopt where the parser must be called.
// Such a date followed by an ISO time of day, and optionally a zone, counts too.
std::optional<py::object> iso_date_text(const Namespace& g, py::handle dt);

py::object ts_forecast(const veltrane::NativeCall& call);

// `df.set_index("timestamp", inplace=True)`, or for a plain pandas DataFrame
// the same change without the keyword pandas 3.1 deprecates.
void index_by_timestamp(py::handle df);

// What ts_forecast fits before it spaces the future dates: the line through
// the whole days since the epoch, and the average whole-day interval between
// consecutive rows.
struct TrendFit {
    py::object model;
    py::object average_interval;
};

// ts_forecast's fast roads (fit_road.cpp, dates_road.cpp). Each gives nothing,
// having done nothing, wherever the libraries involved are not the genuine
// ones or the result or any effect of the row-by-row steps could differ.

// The fit road: that fit from the int64 ticks of a datetime64 column in one pass.
std::optional<TrendFit> fit_road(const Namespace& g, py::handle df, py::handle dates, py::handle values);

// The dates road: the forecast table, its future dates' day counts and texts
// made for all dates at once. Where the steps would fail, it raises what they
// raise for the first date they cannot make or format (for any int period),
// or MemoryError for more dates than they could hold.
std::optional<py::object> dates_road(const Namespace& g, py::handle model, py::handle average_interval,
                                     py::handle last_date, py::handle period);

py::object forecast_tool_run(const veltrane::NativeCall& call);
py::object forecast_tool_arun(const veltrane::NativeCall& call);

// The coroutine type returned by ForecastTool._arun, made once per process.
PyTypeObject* arun_coroutine_type();
py::object new_arun_coroutine(py::handle self, py::handle data);

}  // namespace horizon
