"""Module veltrane.horizon as an importable object: its namespace, the body
that runs once, failed imports, its classes and its native function objects."""

import asyncio
import builtins
import datetime
import importlib
import importlib.util
import inspect
import json
import pathlib
import re
import subprocess
import sys
import textwrap
import typing

import dateutil.parser
import langchain.tools.base
import pandas as pd
import pydantic
import pytest
import sklearn.linear_model

import veltrane
import veltrane.horizon as horizon

TESTS = pathlib.Path(__file__).resolve().parent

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
    ("BaseTool", langchain.tools.base.BaseTool),
]
CREATED_NAMES = ["ForecastInput", "ForecastTool", "conv_date", "ts_forecast"]
STANDARD_ATTRIBUTES = {"__name__", "__doc__", "__spec__", "__file__", "__loader__", "__package__", "__builtins__"}


def run_python(code):
    """Runs `code` in a fresh interpreter of this environment; returns the JSON it prints last."""
    completed = subprocess.run(
        [sys.executable, "-W", "ignore", "-c", textwrap.dedent(code)],
        cwd=TESTS,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout.splitlines()[-1])


# --- namespace ----------------------------------------------------------------


def test_namespace_binds_its_names_in_order_after_the_standard_attributes():
    # A fresh process: a name deleted and restored by another test moves to the end.
    names = run_python("import json, veltrane.horizon as h; print(json.dumps(list(vars(h))))")
    own = [name for name in names if name not in STANDARD_ATTRIBUTES]
    assert own == [name for name, _ in BOUND_NAMES] + CREATED_NAMES
    assert set(names[: len(STANDARD_ATTRIBUTES)]) == STANDARD_ATTRIBUTES


@pytest.mark.parametrize("name, expected", BOUND_NAMES, ids=[name for name, _ in BOUND_NAMES])
def test_library_names_are_bound_to_the_library_objects(name, expected):
    assert getattr(horizon, name) is expected


def test_standard_attributes_come_from_the_import_spec():
    spec = importlib.util.find_spec("veltrane.horizon")
    assert horizon.__name__ == "veltrane.horizon"
    assert horizon.__doc__ is None
    assert horizon.__builtins__ is builtins
    assert horizon.__spec__.name == spec.name
    assert horizon.__file__ == spec.origin == horizon.__spec__.origin
    assert horizon.__loader__ is horizon.__spec__.loader
    assert horizon.__package__ == "veltrane"
    assert not hasattr(horizon, "__path__")
    assert veltrane.horizon is horizon


# --- the body runs once -------------------------------------------------------


def test_body_runs_once_per_process(monkeypatch):
    tool_class = horizon.ForecastTool
    # The body would bind pd again; the marker shows whether it ran.
    marker = object()
    monkeypatch.setattr(horizon, "pd", marker)
    monkeypatch.delitem(sys.modules, "veltrane.horizon")
    again = importlib.import_module("veltrane.horizon")
    assert again is horizon
    assert sys.modules["veltrane.horizon"] is horizon
    assert again.ForecastTool is tool_class
    assert again.pd is marker
    assert importlib.reload(horizon) is horizon
    assert horizon.pd is marker
    assert horizon.ForecastTool is tool_class


IMPORT_ORDER = ["pandas", "dateutil.parser", "sklearn.linear_model", "pydantic", "langchain"]

HIDDEN_IMPORT = """
import importlib.abc, json, sys

class Hide(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname, path, target=None):
        if fullname.partition(".")[0] == {hidden!r}:
            raise ModuleNotFoundError("hidden: " + fullname, name=fullname)
        return None

finder = Hide()
sys.meta_path.insert(0, finder)
import veltrane
try:
    import veltrane.horizon
except ModuleNotFoundError as exc:
    error = [str(exc), exc.name]
else:
    error = None
loaded = [name for name in {order!r} if name in sys.modules]
left = ["veltrane.horizon" in sys.modules, hasattr(veltrane, "horizon")]

sys.meta_path.remove(finder)
import pandas as pd
import veltrane.horizon as horizon
table = pd.DataFrame({{"timestamp": ["2023-01-01", "2023-01-02", "2023-01-04"], "values": [10, 12, 16]}})
later = [
    sys.modules["veltrane.horizon"] is horizon,
    veltrane.horizon is horizon,
    horizon.ForecastTool.__name__,
    list(horizon.ts_forecast(table, 3)["dates"]),
]
print(json.dumps({{"error": error, "loaded": loaded, "left": left, "later": later}}))
"""


# dateutil cannot be hidden on its own: pandas needs it and fails first.
@pytest.mark.parametrize("position", [0, 2, 3, 4], ids=["pandas", "sklearn", "pydantic", "langchain"])
def test_a_hidden_library_fails_the_import_in_order_and_leaves_nothing_behind(position):
    hidden = IMPORT_ORDER[position].partition(".")[0]
    seen = run_python(HIDDEN_IMPORT.format(hidden=hidden, order=IMPORT_ORDER))
    assert seen["error"] == [f"hidden: {hidden}", hidden]
    # Everything before the hidden library was imported, nothing after it.
    assert seen["loaded"] == IMPORT_ORDER[:position]
    assert seen["left"] == [False, False]
    assert seen["later"] == [True, True, "ForecastTool", ["2023-01-05", "2023-01-07", "2023-01-08"]]


def test_from_import_takes_a_loaded_submodule_that_is_not_an_attribute():
    seen = run_python(
        """
        import json, sys
        import pandas, dateutil, dateutil.parser
        # Neither the attribute nor dateutil's lazy attribute hook may supply it.
        del dateutil.parser, dateutil.__getattr__
        import veltrane.horizon as horizon
        print(json.dumps([hasattr(dateutil, "parser"), horizon.parser is sys.modules["dateutil.parser"]]))
        """
    )
    assert seen == [False, True]


def test_from_import_of_a_missing_name_raises_import_error():
    seen = run_python(
        """
        import json, sys, typing
        # The libraries before it read typing.Dict while they load.
        import pandas, dateutil.parser, sklearn.linear_model, pydantic
        del typing.Dict
        def failure(work):
            try:
                work()
            except ImportError as exc:
                return [type(exc).__name__, str(exc), exc.name, exc.path]
        expected = failure(lambda: exec("from typing import Dict"))
        import veltrane
        got = failure(lambda: __import__("veltrane.horizon"))
        print(json.dumps([expected, got, "veltrane.horizon" in sys.modules, hasattr(veltrane, "horizon")]))
        """
    )
    expected, got, in_modules, on_package = seen
    assert expected[0] == "ImportError"
    assert got == expected
    assert (in_modules, on_package) == (False, False)


SUBINTERPRETER_IMPORT = """
import os, sys
try:
    import veltrane.horizon
    outcome = "imported"
except ImportError as exc:
    outcome = "ImportError: " + str(exc)
outcome += " | left: " + str("veltrane.horizon" in sys.modules)
os.write(WRITE, outcome.encode())
"""


def test_a_second_interpreter_is_refused():
    seen = run_python(
        f"""
        import json, os
        import _xxsubinterpreters as interpreters
        import veltrane.horizon
        try:
            interpreter = interpreters.create(isolated=False)
        except TypeError as exc:
            print(json.dumps({{"skip": str(exc)}}))
            raise SystemExit
        read, write = os.pipe()
        interpreters.run_string(interpreter, {SUBINTERPRETER_IMPORT!r}.replace("WRITE", str(write)))
        interpreters.destroy(interpreter)
        os.close(write)
        print(json.dumps({{"sub": os.read(read, 4096).decode(), "main": veltrane.horizon.conv_date("2023-01-15")}}))
        """
    )
    if "skip" in seen:
        pytest.skip(f"this _xxsubinterpreters cannot create a shared-GIL interpreter: {seen['skip']}")
    assert seen == {
        "sub": "ImportError: Interpreter change detected - this module can only be loaded into one interpreter "
        "per process. | left: False",
        "main": "2023-01-15",
    }


# --- ForecastInput ------------------------------------------------------------


def test_forecast_input_is_a_pydantic_model_with_two_required_fields():
    model = horizon.ForecastInput
    assert model.__bases__ == (pydantic.BaseModel,)
    assert type(model) is type(pydantic.BaseModel)
    assert (model.__module__, model.__qualname__) == ("veltrane.horizon", "ForecastInput")
    assert model.__doc__ == "\n    Inputs for the forecasting function.\n    "
    fields = {
        name: (field.annotation, field.is_required(), field.description) for name, field in model.model_fields.items()
    }
    assert fields == {
        "df": (pd.DataFrame, True, "Input dataset as a DataFrame"),
        "period": (int, True, "The period to forecast"),
    }


def test_forecast_input_config_is_a_plain_nested_class():
    config = horizon.ForecastInput.__dict__["Config"]
    assert type(config) is type
    assert config.__bases__ == (object,)
    assert (config.__module__, config.__qualname__, config.__doc__) == (
        "veltrane.horizon",
        "ForecastInput.Config",
        None,
    )
    assert config.arbitrary_types_allowed is True
    assert horizon.ForecastInput.model_config["arbitrary_types_allowed"] is True


def test_forecast_input_accepts_a_data_frame_and_an_int():
    table = pd.DataFrame({"timestamp": ["2023-01-01"], "values": [1]})
    made = horizon.ForecastInput(df=table, period=3)
    assert made.df is table
    assert made.period == 3


@pytest.mark.parametrize(
    "arguments, location, error_type",
    [
        ({"period": 3}, ("df",), "missing"),
        ({"df": pd.DataFrame()}, ("period",), "missing"),
        ({"df": {"timestamp": []}, "period": 3}, ("df",), "is_instance_of"),
    ],
    ids=["no df", "no period", "df not a DataFrame"],
)
def test_forecast_input_refuses(arguments, location, error_type):
    with pytest.raises(pydantic.ValidationError) as caught:
        horizon.ForecastInput(**arguments)
    assert [(error["loc"], error["type"]) for error in caught.value.errors()] == [(location, error_type)]


# --- ForecastTool -------------------------------------------------------------


def test_forecast_tool_is_a_base_tool_named_forecast():
    tool_class = horizon.ForecastTool
    assert tool_class.__bases__ == (langchain.tools.base.BaseTool,)
    assert type(tool_class) is type(langchain.tools.base.BaseTool)
    assert (tool_class.__module__, tool_class.__qualname__) == ("veltrane.horizon", "ForecastTool")
    assert tool_class.__doc__ == "Tool for time series forecasting."
    assert "args_schema" not in tool_class.__dict__
    tool = tool_class()
    assert tool.name == "forecast"
    assert tool.description == "\n    Use this tool for time series forecasting\n    "
    assert tool.args_schema is None


@pytest.mark.parametrize("name", ["_run", "_arun"])
def test_tool_hooks_bind_to_instances(name):
    tool = horizon.ForecastTool()
    function = vars(horizon.ForecastTool)[name]
    assert getattr(horizon.ForecastTool, name) is function
    bound = getattr(tool, name)
    assert bound.__self__ is tool
    assert bound.__func__ is function


# --- function objects ---------------------------------------------------------

TS_FORECAST_DOC = (
    "\n    Perform time series forecasting on a DataFrame with two columns (date and values).\n\n    Args:\n"
    "        df (pd.DataFrame): The DataFrame containing time series data with two columns.\n"
    "        period (int): The number of periods into the future to forecast.\n\n    Returns:\n"
    "        pd.DataFrame: A DataFrame with date and forecasted values.\n\n    Example Usage:\n"
    "    df = pd.read_csv('sales_data.csv')  # Load your data\n    forecasted_data = ts_forecast(df, 30)\n    "
)

FUNCTIONS = {
    "conv_date": (lambda: horizon.conv_date, "conv_date", None, {}, "(dt)"),
    "ts_forecast": (
        lambda: horizon.ts_forecast,
        "ts_forecast",
        TS_FORECAST_DOC,
        {"df": "pd.DataFrame", "period": "int", "return": "pd.DataFrame"},
        "(df: 'pd.DataFrame', period: 'int') -> 'pd.DataFrame'",
    ),
    "_run": (
        lambda: horizon.ForecastTool._run,
        "ForecastTool._run",
        "Time series forecasting.",
        {"input": "str", "return": "Dict"},
        "(self, input: 'str') -> 'Dict'",
    ),
    "_arun": (
        lambda: horizon.ForecastTool._arun,
        "ForecastTool._arun",
        None,
        {"data": "str", "return": "str"},
        "(self, data: 'str') -> 'str'",
    ),
}


@pytest.mark.parametrize("get, qualname, doc, annotations, signature", FUNCTIONS.values(), ids=FUNCTIONS.keys())
def test_function_object_attributes(get, qualname, doc, annotations, signature):
    function = get()
    assert function.__name__ == qualname.rpartition(".")[2]
    assert function.__qualname__ == qualname
    assert function.__doc__ == doc
    assert function.__module__ == "veltrane.horizon"
    assert function.__globals__ is vars(horizon)
    assert function.__annotations__ == annotations
    assert all(type(value) is str for value in function.__annotations__.values())
    assert function.__defaults__ is None
    assert function.__kwdefaults__ is None
    found = inspect.signature(function)
    assert str(found) == signature
    assert {parameter.kind for parameter in found.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert all(parameter.default is inspect.Parameter.empty for parameter in found.parameters.values())


@pytest.mark.parametrize(
    "name, signature", [("_run", "(input: 'str') -> 'Dict'"), ("_arun", "(data: 'str') -> 'str'")]
)
def test_bound_hook_signature_drops_self(name, signature):
    assert str(inspect.signature(getattr(horizon.ForecastTool(), name))) == signature


@pytest.mark.parametrize(
    "get, coroutine",
    [
        (lambda: horizon.conv_date, False),
        (lambda: horizon.ts_forecast, False),
        (lambda: horizon.ForecastTool._run, False),
        (lambda: horizon.ForecastTool()._run, False),
        (lambda: horizon.ForecastTool._arun, True),
        (lambda: horizon.ForecastTool()._arun, True),
    ],
    ids=["conv_date", "ts_forecast", "_run", "bound _run", "_arun", "bound _arun"],
)
def test_only_arun_is_a_coroutine_function(get, coroutine):
    assert inspect.iscoroutinefunction(get()) is coroutine
    assert asyncio.iscoroutinefunction(get()) is coroutine


def test_type_hints_resolve_against_the_module_namespace():
    assert typing.get_type_hints(horizon.ts_forecast) == {"df": pd.DataFrame, "period": int, "return": pd.DataFrame}
    assert typing.get_type_hints(horizon.ForecastTool._run) == {"input": str, "return": typing.Dict}
    assert typing.get_type_hints(horizon.ForecastTool._arun) == {"data": str, "return": str}
    assert typing.get_type_hints(horizon.conv_date) == {}


TABLE = pd.DataFrame({"timestamp": ["2023-01-01", "2023-01-02"], "values": [1, 2]})

BAD_CALLS = [
    (lambda: horizon.ts_forecast(), "ts_forecast() missing 2 required positional arguments: 'df' and 'period'"),
    (lambda: horizon.ts_forecast(TABLE), "ts_forecast() missing 1 required positional argument: 'period'"),
    (lambda: horizon.ts_forecast(period=1), "ts_forecast() missing 1 required positional argument: 'df'"),
    (lambda: horizon.ts_forecast(TABLE, 1, 2), "ts_forecast() takes 2 positional arguments but 3 were given"),
    (lambda: horizon.ts_forecast(TABLE, 1, days=2), "ts_forecast() got an unexpected keyword argument 'days'"),
    (lambda: horizon.ts_forecast(TABLE, 1, df=TABLE), "ts_forecast() got multiple values for argument 'df'"),
    (lambda: horizon.ts_forecast(TABLE, 1, period=2), "ts_forecast() got multiple values for argument 'period'"),
    (lambda: horizon.conv_date(), "conv_date() missing 1 required positional argument: 'dt'"),
    (lambda: horizon.conv_date("a", "b"), "conv_date() takes 1 positional argument but 2 were given"),
    (lambda: horizon.conv_date(date="a"), "conv_date() got an unexpected keyword argument 'date'"),
    (
        lambda: horizon.ForecastTool._run(),
        "ForecastTool._run() missing 2 required positional arguments: 'self' and 'input'",
    ),
    (
        lambda: horizon.ForecastTool()._run(),
        "ForecastTool._run() missing 1 required positional argument: 'input'",
    ),
    (
        lambda: horizon.ForecastTool()._arun("a", "b"),
        "ForecastTool._arun() takes 2 positional arguments but 3 were given",
    ),
]


@pytest.mark.parametrize("call, message", BAD_CALLS, ids=[message for _, message in BAD_CALLS])
def test_bad_calls_raise_type_error_like_python_functions(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    assert TABLE.columns.tolist() == ["timestamp", "values"]


def test_arguments_may_be_given_by_keyword():
    table = TABLE.copy()
    result = horizon.ts_forecast(period=1, df=table)
    assert result["dates"].tolist() == ["2023-01-03"]
    assert horizon.conv_date(dt="Jan 5, 2023") == "2023-01-05"
