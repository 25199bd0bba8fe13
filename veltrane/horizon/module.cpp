// The module body of veltrane.horizon: the imports and the names it binds,
// the classes ForecastInput and ForecastTool, made as their class statements
// would make them, and the native functions. Holds: the body and the class
// statements' steps. Touches: the new module's namespace, the kept built-ins,
// and collections.abc.Coroutine (where the coroutine type is registered).
#include "native/function.hpp"
#include "native/module.hpp"
#include "native/state.hpp"
#include "veltrane/horizon/horizon.hpp"

namespace horizon {

veltrane::OnceStored<Builtins> kept::builtins;
veltrane::OnceStored<bool> kept::coroutine_registered;

const Builtins& builtins() {
    return kept::builtins.get([] {
        return Builtins{veltrane::fetch_builtin("NotImplementedError"), veltrane::fetch_builtin("sum"),
                        veltrane::fetch_builtin("range")};
    });
}

namespace {

using veltrane::FunctionSpec;

const Name n_mro_entries{"__mro_entries__"};
const Name n_prepare{"__prepare__"};
const Name n_dunder_builtins{"__builtins__"};
const Name n_dunder_module{"__module__"};
const Name n_dunder_qualname{"__qualname__"};
const Name n_dunder_doc{"__doc__"};
const Name n_dunder_annotations{"__annotations__"};
const Name n_orig_bases{"__orig_bases__"};
const Name n_register{"register"};
const Name n_coroutines{"coroutines"};
const Name n_is_coroutine{"_is_coroutine"};
const Name n_name{"name"};
const Name n_description{"description"};
const Name n_model_config{"model_config"};
const Name n_ignored_types{"ignored_types"};
const Name n_arbitrary_types_allowed{"arbitrary_types_allowed"};
const Name n_config{"Config"};
const Name n_df{"df"};
const Name n_period{"period"};
const Name n_run{"_run"};
const Name n_arun{"_arun"};
const Name n_re{"re"};
const Name n_json{"json"};
const Name n_dict{"Dict"};
const Name n_base_model{"BaseModel"};
const Name n_field{"Field"};
const Name n_base_tool{"BaseTool"};
const Name n_coroutine{"Coroutine"};
const Name n_forecast_input{"ForecastInput"};
const Name n_forecast_tool{"ForecastTool"};
const Name n_ts_forecast{"ts_forecast"};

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
py::object create_class(const Name& class_name, py::tuple orig_bases, Fill&& fill) {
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
        ns[n_orig_bases] = orig_bases;
    }
    return metaclass(class_name, bases, ns);
}

// --- the module body ---------------------------------------------------------------

// Done once per process. A missing collections.abc must not fail the import,
// so that failure is reported and warned about instead, and not tried again.
void register_coroutine_type() {
    kept::coroutine_registered.get([] {
        try {
            py::handle coroutine_type(reinterpret_cast<PyObject*>(arun_coroutine_type()));
            veltrane::FromImport("collections.abc", {"Coroutine"}).get(n_coroutine).attr(n_register)(coroutine_type);
            return true;
        } catch (py::error_already_set& error) {
            error.restore();
            PyErr_WriteUnraisable(nullptr);
            if (PyErr_WarnEx(PyExc_RuntimeWarning,
                             "veltrane.horizon: the _arun coroutine type could not be registered with "
                             "collections.abc.Coroutine",
                             1) < 0) {
                PyErr_WriteUnraisable(nullptr);
            }
            return false;
        }
    });
}

py::object make(py::handle module, const FunctionSpec& spec) {
    return veltrane::make_function(spec, py::str(module_name), PyModule_GetDict(module.ptr()));
}

// The first entries of both class namespaces: both classes are the module's own.
void name_class(py::handle ns, const Name& qualname, const char* doc) {
    ns[n_dunder_module] = py::str(module_name);
    ns[n_dunder_qualname] = qualname;
    ns[n_dunder_doc] = py::str(doc);
}

py::object create_forecast_input(py::handle module) {
    py::tuple bases = py::make_tuple(module.attr(n_base_model));
    return create_class(n_forecast_input, bases, [&](py::handle ns) {
        name_class(ns, n_forecast_input, "\n    Inputs for the forecasting function.\n    ");
        py::dict annotations;
        annotations[n_df] = py::str("pd.DataFrame");
        annotations[n_period] = py::str("int");
        ns[n_dunder_annotations] = annotations;
        ns[n_config] = create_class(n_config, py::tuple(), [](py::handle config) {
            config[n_dunder_module] = py::str(module_name);
            config[n_dunder_qualname] = py::str("ForecastInput.Config");
            config[n_arbitrary_types_allowed] = py::bool_(true);
        });
        ns[n_df] = module.attr(n_field)(py::arg("description") = "Input dataset as a DataFrame");
        ns[n_period] = module.attr(n_field)(py::arg("description") = "The period to forecast");
    });
}

// A config entry for the class namespace: the base's ignored types and our function type.
py::dict ignoring_function_type(py::handle base, py::handle function_type) {
    py::dict config;
    py::list ignored;
    py::object base_config = veltrane::optional_attr(base, n_model_config);
    if (base_config && PyDict_Check(base_config.ptr())) {
        if (py::handle kept = veltrane::find_entry(base_config, n_ignored_types)) {
            for (py::handle type : kept) {
                ignored.append(type);
            }
        }
    }
    ignored.append(function_type);
    config[n_ignored_types] = py::tuple(ignored);
    return config;
}

py::object create_forecast_tool(py::handle module) {
    py::tuple bases = py::make_tuple(module.attr(n_base_tool));
    // langchain-core 0.2's BaseTool is a pydantic.v1 model; 1.x's a pydantic 2 one.
    int derived = PyObject_IsSubclass(bases[0].ptr(), module.attr(n_base_model).ptr());
    if (derived < 0) {
        veltrane::throw_python_error();
    }
    const bool pydantic_2_model = derived == 1;
    return create_class(n_forecast_tool, bases, [&](py::handle ns) {
        name_class(ns, n_forecast_tool, "Tool for time series forecasting.");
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
            annotations[n_name] = py::str("str");
            annotations[n_description] = py::str("str");
            ns[n_dunder_annotations] = annotations;
            ns[n_model_config] = ignoring_function_type(bases[0], py::type::handle_of(run));
        }
        ns[n_name] = py::str("forecast");
        ns[n_description] = py::str("\n    Use this tool for time series forecasting\n    ");
        ns[n_run] = run;
        py::object arun = make(module, {.name = "_arun",
                                        .qualname = arun_qualname,
                                        .parameters = {"self", "data"},
                                        .annotations = {{"data", "str"}, {"return", "str"}},
                                        .work = forecast_tool_arun,
                                        .coroutine = true});
        // The marker asyncio.iscoroutinefunction looks for.
        py::object coroutines = veltrane::import_module("asyncio.coroutines", PyModule_GetDict(module.ptr()));
        arun.attr(n_is_coroutine) = coroutines.attr(n_coroutines).attr(n_is_coroutine);
        ns[n_arun] = arun;
    });
}

// `from langchain.tools.base import BaseTool` where that module exists (the
// 0.2 line); where it does not, the 1.x line's `from langchain.tools import
// BaseTool`. A missing langchain, or any other failure of the first import,
// propagates unchanged.
py::object import_base_tool(py::handle globals) {
    try {
        return veltrane::FromImport("langchain.tools.base", {"BaseTool"}, globals).get(n_base_tool);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ModuleNotFoundError)) {
            throw;
        }
        py::object missing = veltrane::optional_attr(error.value(), n_name);
        if (!missing || !(py::str("langchain.tools.base").equal(missing) || py::str("langchain.tools").equal(missing))) {
            throw;
        }
    }
    try {
        return veltrane::FromImport("langchain.tools", {"BaseTool"}, globals).get(n_base_tool);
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
    module.attr(n_dunder_builtins) = veltrane::import_module("builtins", globals);

    builtins();

    register_coroutine_type();

    module.attr(n_pd) = veltrane::import_module("pandas", globals);
    {
        veltrane::FromImport from("datetime", {"datetime", "timedelta"}, globals);
        module.attr(n_datetime) = from.get(n_datetime);
        module.attr(n_timedelta) = from.get(n_timedelta);
    }
    module.attr(n_parser) = veltrane::FromImport("dateutil", {"parser"}, globals).get(n_parser);
    module.attr(n_linear_regression) =
        veltrane::FromImport("sklearn.linear_model", {"LinearRegression"}, globals).get(n_linear_regression);
    module.attr(n_re) = veltrane::import_module("re", globals);
    {
        veltrane::FromImport from("pydantic", {"BaseModel", "Field"}, globals);
        module.attr(n_base_model) = from.get(n_base_model);
        module.attr(n_field) = from.get(n_field);
    }
    module.attr(n_dict) = veltrane::FromImport("typing", {"Dict"}, globals).get(n_dict);
    module.attr(n_json) = veltrane::import_module("json", globals);
    module.attr(n_base_tool) = import_base_tool(globals);

    module.attr(n_forecast_input) = create_forecast_input(module);
    module.attr(n_forecast_tool) = create_forecast_tool(module);
    module.attr(n_conv_date) = make(module, {.name = "conv_date", .qualname = "conv_date", .parameters = {"dt"},
                                             .work = conv_date});
    module.attr(n_ts_forecast) =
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
