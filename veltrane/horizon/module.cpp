#include "native/classes.hpp"
#include "native/function.hpp"
#include "native/imports.hpp"
#include "native/module.hpp"
#include "veltrane/horizon/horizon.hpp"

namespace horizon {

KeptBuiltins builtins;

namespace {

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
        py::handle coroutine_type(reinterpret_cast<PyObject*>(arun_coroutine_type()));
        py::module_::import("collections.abc").attr("Coroutine").attr("register")(coroutine_type);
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

// The first entries of both class namespaces.
void name_class(py::handle ns, const char* qualname, const char* doc) {
    ns["__module__"] = py::str(module_name);
    ns["__qualname__"] = py::str(qualname);
    ns["__doc__"] = py::str(doc);
}

py::object create_forecast_input(py::handle module) {
    py::tuple bases = py::make_tuple(module.attr("BaseModel"));
    return veltrane::create_class("ForecastInput", bases, [&](py::handle ns) {
        name_class(ns, "ForecastInput", "\n    Inputs for the forecasting function.\n    ");
        py::dict annotations;
        annotations["df"] = py::str("pd.DataFrame");
        annotations["period"] = py::str("int");
        ns["__annotations__"] = annotations;
        py::dict config;
        config["__module__"] = py::str(module_name);
        config["__qualname__"] = py::str("ForecastInput.Config");
        config["arbitrary_types_allowed"] = py::bool_(true);
        ns["Config"] = veltrane::call_type("Config", py::tuple(), config);
        ns["df"] = module.attr("Field")(py::arg("description") = "Input dataset as a DataFrame");
        ns["period"] = module.attr("Field")(py::arg("description") = "The period to forecast");
    });
}

py::object create_forecast_tool(py::handle module) {
    py::tuple bases = py::make_tuple(module.attr("BaseTool"));
    return veltrane::create_class("ForecastTool", bases, [&](py::handle ns) {
        name_class(ns, "ForecastTool", "Tool for time series forecasting.");
        ns["name"] = py::str("forecast");
        ns["description"] = py::str("\n    Use this tool for time series forecasting\n    ");
        ns["_run"] = make(module, {.name = "_run",
                                   .qualname = "ForecastTool._run",
                                   .doc = "Time series forecasting.",
                                   .parameters = {"self", "input"},
                                   .annotations = {{"input", "str"}, {"return", "Dict"}},
                                   .work = forecast_tool_run});
        py::object arun = make(module, {.name = "_arun",
                                        .qualname = "ForecastTool._arun",
                                        .parameters = {"self", "data"},
                                        .annotations = {{"data", "str"}, {"return", "str"}},
                                        .work = forecast_tool_arun,
                                        .coroutine = true});
        // The marker asyncio.iscoroutinefunction looks for.
        py::object coroutines = veltrane::import_module("asyncio.coroutines", PyModule_GetDict(module.ptr()));
        arun.attr("_is_coroutine") = coroutines.attr("coroutines").attr("_is_coroutine");
        ns["_arun"] = arun;
    });
}

void body(py::handle module) {
    py::handle globals = PyModule_GetDict(module.ptr());
    module.attr("__builtins__") = veltrane::import_module("builtins", globals);
    veltrane::register_in_sys_modules(module_name, module);

    builtins.not_implemented_error.keep(veltrane::fetch_builtin("NotImplementedError"));
    builtins.sum.keep(veltrane::fetch_builtin("sum"));
    builtins.range.keep(veltrane::fetch_builtin("range"));

    register_coroutine_type();

    module.attr("pd") = veltrane::import_module("pandas", globals);
    {
        veltrane::FromImport from("datetime", {"datetime", "timedelta"}, globals);
        module.attr("datetime") = from.get("datetime");
        module.attr("timedelta") = from.get("timedelta");
    }
    module.attr("parser") = veltrane::FromImport("dateutil", {"parser"}, globals).get("parser");
    module.attr("LinearRegression") =
        veltrane::FromImport("sklearn.linear_model", {"LinearRegression"}, globals).get("LinearRegression");
    module.attr("re") = veltrane::import_module("re", globals);
    {
        veltrane::FromImport from("pydantic", {"BaseModel", "Field"}, globals);
        module.attr("BaseModel") = from.get("BaseModel");
        module.attr("Field") = from.get("Field");
    }
    module.attr("Dict") = veltrane::FromImport("typing", {"Dict"}, globals).get("Dict");
    module.attr("json") = veltrane::import_module("json", globals);
    module.attr("BaseTool") = veltrane::FromImport("langchain.tools.base", {"BaseTool"}, globals).get("BaseTool");

    module.attr("ForecastInput") = create_forecast_input(module);
    module.attr("ForecastTool") = create_forecast_tool(module);
    module.attr("conv_date") = make(module, {.name = "conv_date", .qualname = "conv_date", .parameters = {"dt"},
                                             .work = conv_date});
    own_conv_date.keep(module.attr("conv_date"));
    module.attr("ts_forecast") =
        make(module, {.name = "ts_forecast",
                      .qualname = "ts_forecast",
                      .doc = ts_forecast_doc,
                      .parameters = {"df", "period"},
                      .annotations = {{"df", "pd.DataFrame"}, {"period", "int"}, {"return", "pd.DataFrame"}},
                      .work = ts_forecast});
}

}  // namespace
}  // namespace horizon

VELTRANE_MODULE(horizon, horizon::body)
