#include "native/classes.hpp"
#include "native/function.hpp"
#include "native/imports.hpp"
#include "native/module.hpp"
#include "veltrane/horizon/horizon.hpp"

namespace horizon {

KeptBuiltins builtins;

namespace {

using veltrane::bind;
using veltrane::FunctionSpec;

constexpr const char* module_name = "veltrane.horizon";

const char* const ts_forecast_doc =
    "\n    Perform time series forecasting on a DataFrame with two columns (date and values).\n\n    Args:\n"
    "        df (pd.DataFrame): The DataFrame containing time series data with two columns.\n"
    "        period (int): The number of periods into the future to forecast.\n\n    Returns:\n"
    "        pd.DataFrame: A DataFrame with date and forecasted values.\n\n    Example Usage:\n"
    "    df = pd.read_csv('sales_data.csv')  # Load your data\n    forecasted_data = ts_forecast(df, 30)\n    ";

// Done once per process. A missing collections.abc must not fail the import,
// so that failure is reported and warned about instead.
void register_coroutine_type() {
    static bool attempted = false;
    if (attempted) {
        return;
    }
    attempted = true;
    try {
        py::object abc = veltrane::steal(PyImport_ImportModule("collections.abc"));
        abc.attr("Coroutine").attr("register")(py::handle(reinterpret_cast<PyObject*>(arun_coroutine_type())));
    } catch (py::error_already_set& error) {
        error.restore();
        PyErr_WriteUnraisable(nullptr);
        if (PyErr_WarnEx(PyExc_RuntimeWarning,
                         "veltrane.horizon: the _arun coroutine type could not be registered with "
                         "collections.abc.Coroutine",
                         1) < 0) {
            PyErr_WriteUnraisable(nullptr);
        }
    }
}

py::object make(py::handle module, const FunctionSpec& spec) {
    return veltrane::make_function(spec, py::str(module_name), PyModule_GetDict(module.ptr()));
}

py::object create_forecast_input(py::handle module) {
    py::tuple bases = py::make_tuple(module.attr("BaseModel"));
    return veltrane::create_class("ForecastInput", bases, [&](py::handle ns) {
        veltrane::set_item(ns, py::str("__module__"), py::str(module_name));
        veltrane::set_item(ns, py::str("__qualname__"), py::str("ForecastInput"));
        veltrane::set_item(ns, py::str("__doc__"), py::str("\n    Inputs for the forecasting function.\n    "));
        py::dict annotations;
        annotations["df"] = py::str("pd.DataFrame");
        annotations["period"] = py::str("int");
        veltrane::set_item(ns, py::str("__annotations__"), annotations);
        py::dict config;
        config["__module__"] = py::str(module_name);
        config["__qualname__"] = py::str("ForecastInput.Config");
        config["arbitrary_types_allowed"] = py::bool_(true);
        veltrane::set_item(ns, py::str("Config"), veltrane::call_type("Config", py::tuple(), config));
        veltrane::set_item(ns, py::str("df"),
                           module.attr("Field")(py::arg("description") = "Input dataset as a DataFrame"));
        veltrane::set_item(ns, py::str("period"),
                           module.attr("Field")(py::arg("description") = "The period to forecast"));
    });
}

py::object create_forecast_tool(py::handle module) {
    py::tuple bases = py::make_tuple(module.attr("BaseTool"));
    return veltrane::create_class("ForecastTool", bases, [&](py::handle ns) {
        veltrane::set_item(ns, py::str("__module__"), py::str(module_name));
        veltrane::set_item(ns, py::str("__qualname__"), py::str("ForecastTool"));
        veltrane::set_item(ns, py::str("__doc__"), py::str("Tool for time series forecasting."));
        veltrane::set_item(ns, py::str("name"), py::str("forecast"));
        veltrane::set_item(ns, py::str("description"), py::str("\n    Use this tool for time series forecasting\n    "));
        veltrane::set_item(ns, py::str("_run"),
                           make(module, {.name = "_run",
                                         .qualname = "ForecastTool._run",
                                         .doc = "Time series forecasting.",
                                         .parameters = {"self", "input"},
                                         .annotations = {{"input", "str"}, {"return", "Dict"}},
                                         .work = forecast_tool_run}));
        py::object arun = make(module, {.name = "_arun",
                                        .qualname = "ForecastTool._arun",
                                        .parameters = {"self", "data"},
                                        .annotations = {{"data", "str"}, {"return", "str"}},
                                        .work = forecast_tool_arun,
                                        .coroutine = true});
        // The marker asyncio.iscoroutinefunction looks for.
        py::object coroutines = veltrane::import_module("asyncio.coroutines", PyModule_GetDict(module.ptr()));
        arun.attr("_is_coroutine") = coroutines.attr("coroutines").attr("_is_coroutine");
        veltrane::set_item(ns, py::str("_arun"), arun);
    });
}

void body(py::handle module) {
    py::handle globals = PyModule_GetDict(module.ptr());
    bind(module, "__builtins__", veltrane::import_module("builtins", globals));
    veltrane::register_in_sys_modules(module_name, module);

    builtins.not_implemented_error.keep(veltrane::fetch_builtin("NotImplementedError"));
    builtins.sum.keep(veltrane::fetch_builtin("sum"));
    builtins.range.keep(veltrane::fetch_builtin("range"));

    register_coroutine_type();

    bind(module, "pd", veltrane::import_module("pandas", globals));
    {
        veltrane::FromImport from("datetime", {"datetime", "timedelta"}, globals);
        bind(module, "datetime", from.get("datetime"));
        bind(module, "timedelta", from.get("timedelta"));
    }
    bind(module, "parser", veltrane::FromImport("dateutil", {"parser"}, globals).get("parser"));
    bind(module, "LinearRegression",
         veltrane::FromImport("sklearn.linear_model", {"LinearRegression"}, globals).get("LinearRegression"));
    bind(module, "re", veltrane::import_module("re", globals));
    {
        veltrane::FromImport from("pydantic", {"BaseModel", "Field"}, globals);
        bind(module, "BaseModel", from.get("BaseModel"));
        bind(module, "Field", from.get("Field"));
    }
    bind(module, "Dict", veltrane::FromImport("typing", {"Dict"}, globals).get("Dict"));
    bind(module, "json", veltrane::import_module("json", globals));
    bind(module, "BaseTool", veltrane::FromImport("langchain.tools.base", {"BaseTool"}, globals).get("BaseTool"));

    bind(module, "ForecastInput", create_forecast_input(module));
    bind(module, "ForecastTool", create_forecast_tool(module));
    bind(module, "conv_date", make(module, {.name = "conv_date",
                                            .qualname = "conv_date",
                                            .parameters = {"dt"},
                                            .work = conv_date}));
    bind(module, "ts_forecast",
         make(module, {.name = "ts_forecast",
                       .qualname = "ts_forecast",
                       .doc = ts_forecast_doc,
                       .parameters = {"df", "period"},
                       .annotations = {{"df", "pd.DataFrame"}, {"period", "int"}, {"return", "pd.DataFrame"}},
                       .work = ts_forecast}));
}

}  // namespace
}  // namespace horizon

VELTRANE_MODULE(horizon, "veltrane.horizon", horizon::body)
