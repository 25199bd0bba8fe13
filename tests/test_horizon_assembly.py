"""Import of veltrane.horizon: its namespace, its classes, its function objects, and its life in a process."""

import asyncio
import builtins
import datetime
import importlib
import inspect
import json
import re
import sys
import textwrap
import typing

import dateutil.parser
import pandas as pd
import pydantic
import pytest
import sklearn.linear_model

import veltrane
import veltrane.horizon as horizon
from conftest import LINE, Child

# Where each line keeps BaseTool: 1.x dropped langchain.tools.base.
BASE_TOOL_MODULE = "langchain.tools.base" if LINE == "0.2" else "langchain.tools"
LANGCHAIN_BASE_TOOL = importlib.import_module(BASE_TOOL_MODULE).BaseTool

BOUND_NAMES = [
    ("pd", pd),
    ("datetime", datetime.datetime),
    ("timedelta", datetime.timedelta),
    ("parser", dateutil.parser),
    ("LinearRegression", sklearn.linear_model.LinearRegression),
    ("re", re),
    ("BaseModel", pydantic.BaseModel),
    ("Field", pydantic.Field),
    ("Dict", typing.Dict),
    ("json", json),
    ("BaseTool", LANGCHAIN_BASE_TOOL),
]
MADE_NAMES = ["ForecastInput", "ForecastTool", "conv_date", "ts_forecast"]
STANDARD_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__"}

TOOL_DESCRIPTION = "\n    Use this tool for time series forecasting\n    "
TS_FORECAST_DOC = (
    "\n    Perform time series forecasting on a DataFrame with two columns (date and values).\n\n    Args:\n"
    "        df (pd.DataFrame): The DataFrame containing time series data with two columns.\n"
    "        period (int): The number of periods into the future to forecast.\n\n    Returns:\n"
    "        pd.DataFrame: A DataFrame with date and forecasted values.\n\n    Example Usage:\n"
    "    df = pd.read_csv('sales_data.csv')  # Load your data\n    forecasted_data = ts_forecast(df, 30)\n    "
)
SMALL_FRAME = pd.DataFrame({"timestamp": ["2023-01-01", "2023-01-02"], "values": [1, 2]})


# --- the namespace -------------------------------------------------------------


def test_namespace_holds_exactly_the_bound_names_in_binding_order():
    names = list(vars(horizon))
    own = [name for name in names if name not in STANDARD_ATTRIBUTES]
    assert own == [name for name, _ in BOUND_NAMES] + MADE_NAMES
    assert set(names) - set(own) == STANDARD_ATTRIBUTES
    # the body binds its names after every standard attribute
    assert max(names.index(name) for name in STANDARD_ATTRIBUTES) < names.index("pd")


@pytest.mark.parametrize("name, expected", BOUND_NAMES, ids=[name for name, _ in BOUND_NAMES])
def test_imported_names_are_the_library_objects(name, expected):
    assert vars(horizon)[name] is expected


def test_standard_attributes():
    spec = horizon.__spec__
    assert horizon.__name__ == "veltrane.horizon"
    assert horizon.__doc__ is None
    assert horizon.__builtins__ is builtins
    assert horizon.__file__ == spec.origin
    assert horizon.__file__.endswith(".so")
    assert horizon.__loader__ is spec.loader
    assert horizon.__package__ == spec.parent == "veltrane"
    assert not hasattr(horizon, "__path__")


# --- ForecastInput -------------------------------------------------------------


def test_forecast_input_takes_a_frame_and_an_int():
    model = horizon.ForecastInput(df=SMALL_FRAME, period=3)
    assert model.df is SMALL_FRAME
    assert model.period == 3


@pytest.mark.parametrize(
    "fields, refused",
    [
        ({"period": 3}, {("df", "missing")}),
        ({"df": SMALL_FRAME}, {("period", "missing")}),
        ({}, {("df", "missing"), ("period", "missing")}),
        ({"df": [1, 2], "period": 3}, {("df", "is_instance_of")}),
        ({"df": SMALL_FRAME, "period": "soon"}, {("period", "int_parsing")}),
    ],
    ids=["no df", "no period", "nothing", "df not a frame", "period not a number"],
)
def test_forecast_input_validation(fields, refused):
    with pytest.raises(pydantic.ValidationError) as caught:
        horizon.ForecastInput(**fields)
    assert {(error["loc"][0], error["type"]) for error in caught.value.errors()} == refused


def test_forecast_input_class():
    model = horizon.ForecastInput
    assert isinstance(model, type(pydantic.BaseModel))
    assert model.__bases__ == (pydantic.BaseModel,)
    assert model.__module__ == "veltrane.horizon"
    assert model.__qualname__ == "ForecastInput"
    assert model.__doc__ == "\n    Inputs for the forecasting function.\n    "
    assert vars(model)["__annotations__"] == {"df": "pd.DataFrame", "period": "int"}
    fields = model.model_fields
    assert list(fields) == ["df", "period"]
    assert (fields["df"].annotation, fields["df"].description) == (pd.DataFrame, "Input dataset as a DataFrame")
    assert (fields["period"].annotation, fields["period"].description) == (int, "The period to forecast")
    assert all(field.is_required() for field in fields.values())
    assert model.model_config["arbitrary_types_allowed"] is True


def test_forecast_input_config_is_a_plain_nested_class():
    config = horizon.ForecastInput.Config
    assert type(config) is type
    assert config.__bases__ == (object,)
    assert config.__module__ == "veltrane.horizon"
    assert config.__qualname__ == "ForecastInput.Config"
    assert config.__doc__ is None
    assert config.arbitrary_types_allowed is True


# --- ForecastTool --------------------------------------------------------------


def test_forecast_tool_class():
    tool_class = horizon.ForecastTool
    assert tool_class.__bases__ == (LANGCHAIN_BASE_TOOL,)
    assert type(tool_class) is type(LANGCHAIN_BASE_TOOL)
    assert tool_class.__module__ == "veltrane.horizon"
    assert tool_class.__qualname__ == "ForecastTool"
    assert tool_class.__doc__ == "Tool for time series forecasting."
    assert "args_schema" not in vars(tool_class)
    # The class's own methods, not BaseTool's: pydantic 2 would take them for private attributes.
    for method in ("_run", "_arun"):
        assert getattr(tool_class, method) is vars(tool_class)[method]
        assert getattr(tool_class, method) is not getattr(LANGCHAIN_BASE_TOOL, method)
        assert getattr(tool_class, method).__qualname__ == f"ForecastTool.{method}"


@pytest.mark.line("0.2")
def test_forecast_tool_overrides_the_fields_without_annotations():
    tool_class = horizon.ForecastTool
    # name and description override BaseTool's fields; nothing else is declared
    assert set(tool_class.__fields__) == set(LANGCHAIN_BASE_TOOL.__fields__)
    assert vars(tool_class).get("__annotations__", {}) == {}
    assert "model_config" not in vars(tool_class)


@pytest.mark.line("1")
def test_forecast_tool_annotates_the_overrides_and_ignores_its_function_type():
    tool_class = horizon.ForecastTool
    assert set(tool_class.model_fields) == set(LANGCHAIN_BASE_TOOL.model_fields)
    assert vars(tool_class)["__annotations__"] == {"name": "str", "description": "str"}
    assert tool_class.model_fields["name"].default == "forecast"
    assert tool_class.model_fields["description"].default == TOOL_DESCRIPTION
    ignored = tool_class.model_config["ignored_types"]
    assert type(vars(tool_class)["_run"]) in ignored
    assert tuple(LANGCHAIN_BASE_TOOL.model_config.get("ignored_types", ())) == ignored[:-1]
    assert "_run" not in tool_class.__private_attributes__
    assert "_arun" not in tool_class.__private_attributes__
    # The base's configuration is kept beside the added entry.
    assert {key: value for key, value in tool_class.model_config.items() if key != "ignored_types"} == {
        key: value for key, value in LANGCHAIN_BASE_TOOL.model_config.items() if key != "ignored_types"
    }


def test_forecast_tool_instance():
    tool = horizon.ForecastTool()
    assert isinstance(tool, LANGCHAIN_BASE_TOOL)
    assert tool.name == "forecast"
    assert tool.description == TOOL_DESCRIPTION
    assert tool.args_schema is None


@pytest.mark.parametrize("method", ["_run", "_arun"])
def test_tool_methods_bind_to_instances(method):
    tool = horizon.ForecastTool()
    function = vars(horizon.ForecastTool)[method]
    assert getattr(horizon.ForecastTool, method) is function
    bound = getattr(tool, method)
    assert bound.__self__ is tool
    assert bound.__func__ is function


# --- function objects ----------------------------------------------------------

FUNCTIONS = {
    "conv_date": dict(
        get=lambda: horizon.conv_date,
        qualname="conv_date",
        doc=None,
        annotations={},
        signature="(dt)",
        hints={},
        coroutine=False,
    ),
    "ts_forecast": dict(
        get=lambda: horizon.ts_forecast,
        qualname="ts_forecast",
        doc=TS_FORECAST_DOC,
        annotations={"df": "pd.DataFrame", "period": "int", "return": "pd.DataFrame"},
        signature="(df: 'pd.DataFrame', period: 'int') -> 'pd.DataFrame'",
        hints={"df": pd.DataFrame, "period": int, "return": pd.DataFrame},
        coroutine=False,
    ),
    "_run": dict(
        get=lambda: vars(horizon.ForecastTool)["_run"],
        qualname="ForecastTool._run",
        doc="Time series forecasting.",
        annotations={"input": "str", "return": "Dict"},
        signature="(self, input: 'str') -> 'Dict'",
        hints={"input": str, "return": typing.Dict},
        coroutine=False,
    ),
    "_arun": dict(
        get=lambda: vars(horizon.ForecastTool)["_arun"],
        qualname="ForecastTool._arun",
        doc=None,
        annotations={"data": "str", "return": "str"},
        signature="(self, data: 'str') -> 'str'",
        hints={"data": str, "return": str},
        coroutine=True,
    ),
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_attributes(name):
    expected = FUNCTIONS[name]
    function = expected["get"]()
    assert function.__name__ == name
    assert function.__qualname__ == expected["qualname"]
    assert function.__doc__ == expected["doc"]
    assert function.__module__ == "veltrane.horizon"
    assert function.__globals__ is vars(horizon)
    assert function.__annotations__ == expected["annotations"]
    assert all(type(value) is str for value in function.__annotations__.values())
    assert function.__defaults__ is None
    assert function.__kwdefaults__ is None


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_introspection(name):
    expected = FUNCTIONS[name]
    function = expected["get"]()
    signature = inspect.signature(function)
    assert str(signature) == expected["signature"]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in signature.parameters.values())
    assert typing.get_type_hints(function) == expected["hints"]
    assert inspect.iscoroutinefunction(function) is expected["coroutine"]
    assert asyncio.iscoroutinefunction(function) is expected["coroutine"]


@pytest.mark.parametrize("method, signature", [("_run", "(input: 'str') -> 'Dict'"), ("_arun", "(data: 'str') -> 'str'")])
def test_bound_method_signature(method, signature):
    bound = getattr(horizon.ForecastTool(), method)
    assert str(inspect.signature(bound)) == signature
    assert inspect.iscoroutinefunction(bound) is (method == "_arun")


def test_annotations_resolve_after_pd_is_rebound(monkeypatch):
    # resolution goes through the module namespace, not a copy taken at import
    class FakePandas:
        DataFrame = dict

    monkeypatch.setattr(horizon, "pd", FakePandas)
    assert typing.get_type_hints(horizon.ts_forecast)["df"] is dict


# Ordinary Python functions of the same shapes give the interpreter's own messages.
TWINS = {}
exec(
    textwrap.dedent(
        """
        def conv_date(dt): pass
        def ts_forecast(df, period): pass
        class ForecastTool:
            def _run(self, input): pass
            async def _arun(self, data): pass
        """
    ),
    TWINS,
)
TWIN_TOOL = TWINS["ForecastTool"]()

CALL_SHAPES = [
    ("conv_date", (), {}),
    ("conv_date", ("a", "b"), {}),
    ("conv_date", (), {"date": "a"}),
    ("conv_date", ("a",), {"dt": "a"}),
    ("ts_forecast", (), {}),
    ("ts_forecast", (SMALL_FRAME,), {}),  # "ts_forecast() missing 1 required positional argument: 'period'"
    ("ts_forecast", (), {"period": 1}),
    ("ts_forecast", (SMALL_FRAME, 1, 2), {}),
    ("ts_forecast", (SMALL_FRAME, 1), {"extra": 2}),
    ("ts_forecast", (SMALL_FRAME,), {"df": SMALL_FRAME}),
    ("ts_forecast", (), {"df": SMALL_FRAME, "period": 1, "periods": 2}),
    ("tool._run", (), {}),
    ("tool._run", ("a", "b"), {}),
    ("tool._run", ("a",), {"input": "a"}),
    ("tool._run", (), {"text": "a"}),
    ("class._run", (), {}),
    ("class._run", (), {"input": "a"}),
    ("tool._arun", (), {}),
    ("tool._arun", ("a", "b"), {}),
    ("tool._arun", (), {"datum": "a"}),
    ("tool._arun", ("a",), {"self": TWIN_TOOL}),
]


def resolve(target, twin):
    owner, _, name = target.rpartition(".")
    if owner == "tool":
        return getattr(TWIN_TOOL if twin else horizon.ForecastTool(), name)
    if owner == "class":
        return getattr(TWINS["ForecastTool"] if twin else horizon.ForecastTool, name)
    return TWINS[name] if twin else getattr(horizon, name)


@pytest.mark.parametrize("target, args, kwargs", CALL_SHAPES)
def test_wrong_calls_raise_the_interpreters_type_error(target, args, kwargs):
    with pytest.raises(TypeError) as expected:
        resolve(target, twin=True)(*args, **kwargs)
    table = SMALL_FRAME.copy()
    args = tuple(table if arg is SMALL_FRAME else arg for arg in args)
    kwargs = {key: table if value is SMALL_FRAME else value for key, value in kwargs.items()}
    with pytest.raises(TypeError) as got:
        resolve(target, twin=False)(*args, **kwargs)
    assert str(got.value) == str(expected.value)
    pd.testing.assert_frame_equal(table, SMALL_FRAME)  # refused before any work


# Keyword names decoded from JSON text are equal to the parameter names but other
# objects than the interned ones, as a host that builds its calls at run time passes them.
SERIES_TEXT = "{'data_input': {'date': ['2024-01-01', '2024-02-01'], 'values': [1, 2]}, 'period': 3}"
KEYWORD_CALLS = {
    "conv_date": (lambda: horizon.conv_date, lambda: ["Jan 15, 2023"], lambda result: result == "2023-01-15"),
    "ts_forecast": (lambda: horizon.ts_forecast, lambda: [SMALL_FRAME.copy(), 4], lambda result: len(result) == 4),
    "_run": (lambda: horizon.ForecastTool()._run, lambda: [SERIES_TEXT],
             lambda result: isinstance(result, pd.DataFrame) and len(result) == 3),
    "_arun": (lambda: horizon.ForecastTool()._arun, lambda: ["x"], lambda result: result.close() is None),
}


@pytest.mark.parametrize("name", KEYWORD_CALLS)
def test_keywords_built_at_run_time_reach_their_parameters(name):
    make_function, make_values, reached = KEYWORD_CALLS[name]
    function, values = make_function(), make_values()
    names = json.loads(json.dumps(list(inspect.signature(function).parameters)))
    assert all(key is not sys.intern(key) for key in names)
    assert reached(function(**dict(zip(names, values, strict=True))))


# --- life in one process -------------------------------------------------------


@pytest.fixture
def unlisted_horizon(monkeypatch):
    """The module out of sys.modules, put back afterwards; a sentinel shows whether the body runs again."""
    sentinel = object()
    monkeypatch.setattr(horizon, "json", sentinel)
    monkeypatch.delitem(sys.modules, "veltrane.horizon")
    return sentinel


def test_importing_again_runs_nothing(unlisted_horizon):
    tool_class = horizon.ForecastTool
    again = importlib.import_module("veltrane.horizon")
    assert again is horizon
    assert again.ForecastTool is tool_class
    assert again.json is unlisted_horizon
    assert sys.modules["veltrane.horizon"] is horizon


def test_reload_runs_nothing(monkeypatch):
    sentinel = object()
    monkeypatch.setattr(horizon, "json", sentinel)
    tool_class = horizon.ForecastTool
    assert importlib.reload(horizon) is horizon
    assert horizon.json is sentinel
    assert horizon.ForecastTool is tool_class


# --- import failures and other interpreters, in fresh processes ---------------

IMPORT_ORDER = ["pandas", "dateutil.parser", "sklearn.linear_model", "pydantic", BASE_TOOL_MODULE]
HIDDEN = ["pandas", "sklearn", "pydantic", "langchain"]

# Cases that import the module for the first time, one after another in one
# process: each hidden library in import order (so each attempt gets one library
# further than the one before), a missing name, then the import that succeeds.
IMPORTS = """
import collections.abc, sys, types
import veltrane

ORDER = {order!r}

# Every registration with collections.abc.Coroutine, by the registered type's name.
registered = []
register = collections.abc.Coroutine.register
collections.abc.Coroutine.register = lambda subclass: registered.append(subclass.__name__) or register(subclass)


class Hide:
    def __init__(self, hidden):
        self.hidden = hidden

    def find_spec(self, fullname, path=None, target=None):
        if fullname.partition(".")[0] == self.hidden:
            raise ModuleNotFoundError(f"No module named {{fullname!r}}", name=fullname)
        return None


def left():
    return ["veltrane.horizon" in sys.modules, hasattr(veltrane, "horizon")]


for hidden in {hidden!r}:
    @case(f"hidden {{hidden}}")
    def _():
        hider = Hide(hidden)
        sys.meta_path.insert(0, hider)
        report = {{}}
        try:
            import veltrane.horizon
        except ModuleNotFoundError as error:
            report["missing"] = error.name
        finally:
            sys.meta_path.remove(hider)
        report["loaded"] = [name for name in ORDER if name in sys.modules]
        report["left"] = left()
        return report


@case("missing name")
def _():
    sys.modules["langchain.tools.base"] = types.ModuleType("langchain.tools.base")
    report = {{}}
    try:
        try:
            from langchain.tools.base import BaseTool
        except ImportError as error:
            report["python"] = [str(error), error.name, error.path]
        try:
            import veltrane.horizon
        except ImportError as error:
            report["native"] = [type(error).__name__, str(error), error.name, error.path]
    finally:
        del sys.modules["langchain.tools.base"]
    report["left"] = left()
    return report


@case("no path gives BaseTool")
def _():
    # An empty langchain.tools: no BaseTool, and no package to hold a base module.
    kept = sys.modules.get("langchain.tools")
    import langchain
    sys.modules["langchain.tools"] = types.ModuleType("langchain.tools")
    report = {{}}
    try:
        import veltrane.horizon
    except ImportError as error:
        report["error"] = [type(error).__name__, str(error), type(error.__cause__).__name__, str(error.__cause__)]
    finally:
        if kept is None:
            del sys.modules["langchain.tools"]
        else:
            sys.modules["langchain.tools"] = kept
    report["left"] = left()
    return report


@case("import")
def _():
    import dateutil, dateutil.parser
    # Imported, but no longer an attribute of its package; without the package's
    # lazy __getattr__, only sys.modules still has it.
    del dateutil.parser, dateutil.__getattr__
    import veltrane.horizon as horizon
    return {{
        "names": [name for name in vars(horizon) if not name.startswith("__")],
        "base": horizon.BaseTool.__module__,
        "converted": horizon.conv_date("Jan 5, 2023"),
        "parser": [horizon.parser is sys.modules["dateutil.parser"], horizon.conv_date("15/01/2023")],
    }}


@case("registrations")
def _():
    return registered


@case("second interpreter")
def _():
    import json, os, tempfile
    import _xxsubinterpreters as interpreters
    import veltrane.horizon as horizon

    try:
        interpreter = interpreters.create(isolated=False)
    except TypeError:
        return {{"skip": "this interpreter cannot create a shared-GIL subinterpreter"}}
    out = os.path.join(tempfile.mkdtemp(), "out.json")
    interpreters.run_string(interpreter, f'''
import json, sys
try:
    import veltrane.horizon
    outcome = ["imported", ""]
except BaseException as error:
    outcome = [type(error).__name__, str(error)]
outcome.append("veltrane.horizon" in sys.modules)
with open({{out!r}}, "w") as file:
    json.dump(outcome, file)
''')
    interpreters.destroy(interpreter)
    with open(out) as file:
        outcome = json.load(file)
    outcome.append(horizon.conv_date("2023-01-15T23:59:59+05:00"))
    return {{"outcome": outcome}}
""".format(order=IMPORT_ORDER, hidden=HIDDEN)


@pytest.fixture(scope="module")
def imports(tmp_path_factory):
    return Child(IMPORTS, tmp_path_factory.mktemp("imports"))


@pytest.mark.parametrize("hidden", HIDDEN)
def test_missing_library_fails_the_import_and_leaves_nothing(imports, hidden):
    position = next(i for i, name in enumerate(IMPORT_ORDER) if name.partition(".")[0] == hidden)
    assert imports[f"hidden {hidden}"] == {
        "returned": {"missing": hidden, "loaded": IMPORT_ORDER[:position], "left": [False, False]}
    }


def test_the_coroutine_type_is_registered_once_across_failed_imports(imports):
    # The first body registers it before the first library import fails; the bodies run after that one do not.
    assert imports["registrations"] == {"returned": ["coroutine"]}


def test_missing_name_fails_like_a_from_import(imports):
    report = imports["missing name"]["returned"]
    message, name, path = report["python"]
    assert report["native"] == ["ImportError", message, name, path]
    assert message == "cannot import name 'BaseTool' from 'langchain.tools.base' (unknown location)"
    assert report["left"] == [False, False]


def test_without_either_path_the_import_error_names_both_lines(imports):
    report = imports["no path gives BaseTool"]["returned"]
    assert report["error"] == [
        "ImportError",
        "veltrane.horizon needs LangChain's BaseTool, from langchain.tools.base (the LangChain 0.2 line) or "
        "from langchain.tools (the LangChain 1.x line); neither module provides it",
        "ImportError",
        "cannot import name 'BaseTool' from 'langchain.tools' (unknown location)",
    ]
    assert report["left"] == [False, False]


def test_a_later_import_runs_the_whole_body(imports):
    report = imports["import"]["returned"]
    assert report["names"] == [name for name, _ in BOUND_NAMES] + MADE_NAMES
    assert report["base"] == "langchain_core.tools.base"
    assert report["converted"] == "2023-01-05"


# Without langchain.tools.base (as on the 1.x line) BaseTool comes from
# langchain.tools; a failure inside langchain.tools.base itself is not hidden.
FALLBACK = """
import sys


class Refuse:
    def __init__(self, fullname, missing):
        self.fullname, self.missing = fullname, missing

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.fullname:
            raise ModuleNotFoundError(f"No module named {self.missing!r}", name=self.missing)
        return None


def attempt(fullname, missing):
    sys.modules.pop("langchain.tools.base", None)
    refuse = Refuse(fullname, missing)
    sys.meta_path.insert(0, refuse)
    try:
        import veltrane.horizon as horizon
        import langchain_core.tools
        return {"base": horizon.BaseTool is langchain_core.tools.BaseTool,
                "loaded": "langchain.tools.base" in sys.modules,
                "run": str(horizon.ForecastTool().run(
                    "{'data_input': {'date': ['2024-01-01', '2024-01-02'], 'values': [1, 2]}, 'period': 1}"))}
    except ImportError as error:
        return {"raised": [type(error).__name__, error.name]}
    finally:
        sys.meta_path.remove(refuse)


@case("a dependency of the base module missing")
def _():
    return attempt("langchain.tools.base", "some_dependency")


@case("no base module")
def _():
    return attempt("langchain.tools.base", "langchain.tools.base")
"""


def test_without_the_base_module_base_tool_comes_from_langchain_tools(tmp_path):
    child = Child(FALLBACK, tmp_path)
    assert child["a dependency of the base module missing"]["returned"] == {
        "raised": ["ModuleNotFoundError", "some_dependency"]
    }
    assert child["no base module"]["returned"] == {
        "base": True, "loaded": False, "run": "        dates  Forecasted_values\n0  2024-01-03                3.0",
    }


def test_from_import_falls_back_to_sys_modules(imports):
    report = imports["import"]["returned"]
    assert report["parser"] == [True, "2023-01-15"]


def test_second_interpreter_is_refused(imports):
    report = imports["second interpreter"]["returned"]
    if "skip" in report:
        pytest.skip(report["skip"])
    assert report["outcome"] == [
        "ImportError",
        "Interpreter change detected - this module can only be loaded into one interpreter per process.",
        False,
        "2023-01-15",  # the owning interpreter's module still works
    ]


# In a process of its own: the module's first initialisation must come through the spec.
SECOND_MODULE_OBJECT = """
import importlib.util, sys


@case("two module objects")
def _():
    spec = importlib.util.find_spec("veltrane.horizon")
    first = importlib.util.module_from_spec(spec)
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(first)
    report = {"distinct": first is not second, "listed": sys.modules["veltrane.horizon"] is first}
    try:
        spec.loader.exec_module(second)
    except RuntimeError as error:
        report["error"] = str(error)
    report["second_names"] = [name for name in vars(second) if not name.startswith("__")]
    report["later"] = importlib.util.module_from_spec(spec) is first
    return report
"""


def test_body_runs_for_one_module_object_only(tmp_path):
    assert Child(SECOND_MODULE_OBJECT, tmp_path)["two module objects"] == {
        "returned": {
            "distinct": True,
            "listed": True,
            "error": "Module 'horizon' has already been imported. Re-initialisation is not supported.",
            "second_names": [],
            "later": True,
        }
    }
