#include "native/function.hpp"
#include "native/module.hpp"
#include "veltrane/horizon/horizon.hpp"

namespace horizon {

KeptBuiltins builtins;

namespace {

using veltrane::FunctionSpec;

const Name n_mro_entries{"__mro_entries__"};
const Name n_prepare{"__prepare__"};

const char* const ts_forecast_doc =
    "\n    Perform time series forecasting on a DataFrame with two columns (date and values).\n\n    Args:\n"
    "        df (pd.DataFrame): The DataFrame containing time series data with two columns.\n"
    "        period (int): The number of periods into the future to forecast.\n\n    Returns:\n"
    "        pd.DataFrame: A DataFrame with date and forecasted values.\n\n    Example Usage:\n"
    "    df = pd.read_csv('sales_data.csv')  # Load your data\n    forecasted_data = ts_forecast(df, 30)\n    ";

// --- class statements --------------------------------------------------------------

// types.resolve_bases: a base that is not a class may stand in for others.
py::tuple resolve_bases(py::tuple bases) {
    py::list resolved;
    bool changed = false;
    for (py::handle base : bases) {
        if (PyType_Check(base.ptr())) {
            resolved.append(base);
            continue;
        }
        py::object method = veltrane::optional_attr(base, n_mro_entries);
        if (!method) {
            resolved.append(base);
            continue;
        }
        py::object entries = method(bases);
        if (!PyTuple_Check(entries.ptr())) {
            veltrane::raise(PyExc_TypeError, "__mro_entries__ must return a tuple");
        }
        for (py::handle entry : entries) {
            resolved.append(entry);
        }
        changed = true;
    }
    return changed ? py::tuple(resolved) : bases;
}

// The most derived metaclass of the bases, as the interpreter picks it.
py::object calculate_metaclass(py::tuple bases) {
    PyTypeObject* winner =
        PyTuple_GET_SIZE(bases.ptr()) == 0 ? &PyType_Type : Py_TYPE(PyTuple_GET_ITEM(bases.ptr(), 0));
    for (py::handle base : bases) {
        PyTypeObject* candidate = Py_TYPE(base.ptr());
        if (PyType_IsSubtype(winner, candidate)) {
            continue;
        }
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        veltrane::raise(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of "
                        "the metaclasses of all its bases");
    }
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(winner));
}

// A class statement: resolve the bases, pick the most derived metaclass, let
// it prepare the namespace, `fill` the namespace, then call the metaclass.
template <class Fill>
py::object create_class(const char* name, py::tuple orig_bases, Fill&& fill) {
    py::str class_name(name);
    py::tuple bases = resolve_bases(orig_bases);
    py::object metaclass = calculate_metaclass(bases);
    py::object prepare = veltrane::optional_attr(metaclass, n_prepare);
    py::object ns = prepare ? prepare(class_name, bases) : py::object(py::dict());
    if (!PyMapping_Check(ns.ptr())) {
        veltrane::raise(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                        Py_TYPE(metaclass.ptr())->tp_name, Py_TYPE(ns.ptr())->tp_name);
    }
    fill(ns);
    if (!bases.is(orig_bases)) {
        ns["__orig_bases__"] = orig_bases;
    }
    return metaclass(class_name, bases, ns);
}

// --- the module body ---------------------------------------------------------------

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
        veltrane::FromImport("collections.abc", {"Coroutine"}).get("Coroutine").attr("register")(coroutine_type);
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
    return create_class("ForecastInput", bases, [&](py::handle ns) {
        name_class(ns, "ForecastInput", "\n    Inputs for the forecasting function.\n    ");
        py::dict annotations;
        annotations["df"] = py::str("pd.DataFrame");
        annotations["period"] = py::str("int");
        ns["__annotations__"] = annotations;
        ns["Config"] = create_class("Config", py::tuple(), [](py::handle config) {
            config["__module__"] = py::str(module_name);
            config["__qualname__"] = py::str("ForecastInput.Config");
            config["arbitrary_types_allowed"] = py::bool_(true);
        });
        ns["df"] = module.attr("Field")(py::arg("description") = "Input dataset as a DataFrame");
        ns["period"] = module.attr("Field")(py::arg("description") = "The period to forecast");
    });
}

// A config entry for the class namespace: the base's ignored types and our function type.
py::dict ignoring_function_type(py::handle base, py::handle function_type) {
    py::dict config;
    py::list ignored;
    py::object base_config = veltrane::optional_attr(base, py::str("model_config"));
    if (base_config && PyDict_Check(base_config.ptr())) {
        if (py::handle kept = veltrane::find_entry(base_config, py::str("ignored_types"))) {
            for (py::handle type : kept) {
                ignored.append(type);
            }
        }
    }
    ignored.append(function_type);
    config["ignored_types"] = py::tuple(ignored);
    return config;
}

py::object create_forecast_tool(py::handle module) {
    py::tuple bases = py::make_tuple(module.attr("BaseTool"));
    // langchain-core 0.2's BaseTool is a pydantic.v1 model; 1.x's a pydantic 2 one.
    int derived = PyObject_IsSubclass(bases[0].ptr(), module.attr("BaseModel").ptr());
    if (derived < 0) {
        veltrane::throw_python_error();
    }
    const bool pydantic_2_model = derived == 1;
    return create_class("ForecastTool", bases, [&](py::handle ns) {
        name_class(ns, "ForecastTool", "Tool for time series forecasting.");
        py::object run = make(module, {.name = "_run",
                                       .qualname = run_qualname,
                                       .doc = "Time series forecasting.",
                                       .parameters = {"self", "input"},
                                       .annotations = {{"input", "str"}, {"return", "Dict"}},
                                       .work = forecast_tool_run});
        if (pydantic_2_model) {
            // pydantic 2 refuses an unannotated override of a field, and takes a
            // class attribute named with an underscore for a private attribute
            // unless its type is ignored: ours is no Python function.
            py::dict annotations;
            annotations["name"] = py::str("str");
            annotations["description"] = py::str("str");
            ns["__annotations__"] = annotations;
            ns["model_config"] = ignoring_function_type(bases[0], py::type::handle_of(run));
        }
        ns["name"] = py::str("forecast");
        ns["description"] = py::str("\n    Use this tool for time series forecasting\n    ");
        ns["_run"] = run;
        py::object arun = make(module, {.name = "_arun",
                                        .qualname = arun_qualname,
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

// `from langchain.tools.base import BaseTool` where that module exists (the
// 0.2 line); where it does not, the 1.x line's `from langchain.tools import
// BaseTool`. A missing langchain, or any other failure of the first import,
// propagates unchanged.
py::object import_base_tool(py::handle globals) {
    try {
        return veltrane::FromImport("langchain.tools.base", {"BaseTool"}, globals).get("BaseTool");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ModuleNotFoundError)) {
            throw;
        }
        py::object missing = veltrane::optional_attr(error.value(), py::str("name"));
        if (!missing || !(py::str("langchain.tools.base").equal(missing) || py::str("langchain.tools").equal(missing))) {
            throw;
        }
    }
    try {
        return veltrane::FromImport("langchain.tools", {"BaseTool"}, globals).get("BaseTool");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) {
            throw;
        }
        // The cause says what the second path lacked.
        py::raise_from(error, PyExc_ImportError,
                       "veltrane.horizon needs LangChain's BaseTool, from langchain.tools.base (the LangChain 0.2 "
                       "line) or from langchain.tools (the LangChain 1.x line); neither module provides it");
        veltrane::throw_python_error();
    }
}

void body(py::handle module) {
    py::handle globals = PyModule_GetDict(module.ptr());
    module.attr("__builtins__") = veltrane::import_module("builtins", globals);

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
    module.attr("BaseTool") = import_base_tool(globals);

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
