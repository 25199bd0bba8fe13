"""ForecastTool._run and ._arun called directly, the way an agent framework does."""

import asyncio
import collections.abc
import decimal
import gc
import inspect
import json
import sys
import types
import textwrap
import traceback
import warnings

import pandas as pd
import pytest
from dateutil.parser import ParserError

import veltrane.horizon as horizon
from conftest import run_python
from oracle import ReadRecorder, outcome, type_and_args

# The worked example series: the fitted line rises by 2 a day.
DATES = ["2023-01-01", "2023-01-02", "2023-01-04"]
VALUES = [10, 12, 16]
EXPECTED = pd.DataFrame({"dates": ["2023-01-05", "2023-01-07", "2023-01-08"], "Forecasted_values": [18.0, 22.0, 24.0]})

SINGLE_QUOTED = "{'data_input': {'date': ['2023-01-01', '2023-01-02', '2023-01-04'], 'values': [10, 12, 16]}, 'period': 3}"

EMPTY_MESSAGE = "Forecasting produced an empty DataFrame."


def text_for(dates=DATES, values=VALUES, period=3, **top):
    return json.dumps({"data_input": {"date": dates, "values": values}, "period": period, **top})


def assert_forecast(result, expected=EXPECTED):
    assert type(result) is pd.DataFrame
    assert list(result.columns) == ["dates", "Forecasted_values"]
    pd.testing.assert_frame_equal(result, expected, check_exact=False, atol=1e-6)


@pytest.fixture
def tool():
    return horizon.ForecastTool()


@pytest.fixture
def print_exc_calls(monkeypatch):
    """Each call of traceback.print_exc: its arguments and the exception being handled."""
    calls = []
    original = traceback.print_exc

    def counting(*args, **kwargs):
        calls.append((args, kwargs, sys.exception()))
        return original(*args, **kwargs)

    monkeypatch.setattr(traceback, "print_exc", counting)
    return calls


@pytest.fixture
def series_tables(monkeypatch):
    """Records the series table and period handed to ts_forecast, and what it returned."""
    seen = {"tables": [], "periods": [], "results": []}
    real = horizon.ts_forecast

    def spy(df, period):
        seen["tables"].append(df.copy())
        seen["periods"].append(period)
        result = real(df, period)
        seen["results"].append(result)
        return result

    monkeypatch.setattr(horizon, "ts_forecast", spy)
    return seen


def caught_failure(tool, text, print_exc_calls, capfd):
    """Runs a failing input; checks the single traceback and returns (record, exception)."""
    record = tool._run(text)
    err = capfd.readouterr().err
    assert type(record) is dict and list(record) == ["error"] and type(record["error"]) is str
    assert len(print_exc_calls) == 1
    args, kwargs, exception = print_exc_calls[0]
    assert args == () and kwargs == {}
    assert record["error"] == str(exception)
    assert "Traceback (most recent call last):" in err
    assert err.endswith("".join(traceback.format_exception_only(exception)))
    return record, exception


def json_message(text):
    try:
        json.loads(text.replace("'", '"'))
    except json.JSONDecodeError as error:
        return str(error)
    raise AssertionError("text parsed")


def subscript_message(value):
    try:
        value["data_input"]
    except TypeError as error:
        return str(error)
    raise AssertionError("subscript worked")


def decimal_message(digits):
    try:
        decimal.Decimal(digits)
    except decimal.InvalidOperation as error:
        return str(error)
    raise AssertionError("valid decimal")


def type_message(name):
    return f"Argument 'period' has incorrect type (expected int, got {name})"


def raised_in(exception, package):
    frames = traceback.extract_tb(exception.__traceback__)
    return any(f"/{package}/" in frame.filename for frame in frames)


# ---------------------------------------------------------------- successes


@pytest.mark.parametrize(
    "text",
    [
        pytest.param(SINGLE_QUOTED, id="single-quoted"),
        pytest.param(SINGLE_QUOTED.replace("'", '"'), id="double-quoted"),
        pytest.param(text_for(extra="ignored", more={"x": [1], "period": 9}), id="extra-top-keys"),
        pytest.param(
            json.dumps({"period": 3, "data_input": {"values": VALUES, "unit": "kg", "date": DATES}}),
            id="extra-inner-keys-any-order",
        ),
        pytest.param(text_for(dates=["January 1, 2023", "2023/01/02", "01/04/2023"]), id="dates-through-conv_date"),
        pytest.param(text_for(dates=["2023-01-01T10:30:00", "2023-01-02 23:59", "2023-01-04T00:00+05:00"]),
                     id="times-and-zones-dropped"),
    ],
)
def test_run_returns_the_forecast(tool, text, print_exc_calls, capfd):
    state = dict(tool.__dict__)
    assert_forecast(tool._run(text))
    assert print_exc_calls == []
    assert capfd.readouterr().err == ""
    assert tool.__dict__ == state


@pytest.mark.parametrize(("rows", "period"), [(2, 1), (3, 5), (12, 30), (40, 2)])
def test_run_gives_period_rows(tool, rows, period):
    dates = [(pd.Timestamp("2022-12-30") + pd.Timedelta(days=7 * i)).strftime("%Y-%m-%d") for i in range(rows)]
    result = tool._run(text_for(dates=dates, values=[3 * i + 1 for i in range(rows)], period=period))
    assert type(result) is pd.DataFrame
    assert list(result.columns) == ["dates", "Forecasted_values"]
    assert list(result.index) == list(range(period))
    first = pd.Timestamp(dates[-1]) + pd.Timedelta(days=7)
    assert result["dates"].tolist() == [(first + pd.Timedelta(days=7 * i)).strftime("%Y-%m-%d") for i in range(period)]
    assert result["Forecasted_values"].tolist() == pytest.approx([3 * (rows + i) + 1 for i in range(period)])


def test_run_hands_back_the_table_of_ts_forecast(tool, series_tables):
    result = tool._run(text_for(dates=["Jan 1, 2023", "01/02/2023", "2023-01-04 08:00"]))
    assert result is series_tables["results"][0]
    [table] = series_tables["tables"]
    assert list(table.columns) == ["timestamp", "values"]
    assert list(table.index) == [0, 1, 2]
    assert table["timestamp"].tolist() == DATES
    assert table["values"].tolist() == VALUES
    assert series_tables["periods"] == [3]


@pytest.mark.parametrize(
    ("item", "expected"),
    [
        ("Decimal(\\u002712.50\\u0027)", "12.50"),
        ("Decimal(\\u00270.000\\u0027)", "0.000"),
        ("Decimal(\\u002712.50\\u0027) \\t\\n", "12.50"),
        ("Decimal(\\u0027007\\u0027)", "7"),
    ],
)
def test_decimal_items_become_exact_decimals(tool, series_tables, item, expected):
    text = '{"data_input": {"date": ["2023-01-01", "2023-01-02"], "values": ["%s", 3]}, "period": 1}' % item
    result = tool._run(text)
    assert type(result) is pd.DataFrame
    first = series_tables["tables"][0]["values"][0]
    assert type(first) is decimal.Decimal
    assert first.as_tuple() == decimal.Decimal(expected).as_tuple()
    assert series_tables["tables"][0]["values"][1] == 3


def test_decimal_values_forecast_like_numbers(tool):
    escaped = ["Decimal(\\u002710\\u0027)", "Decimal(\\u002712.0\\u0027)", "Decimal(\\u002716.00\\u0027)"]
    text = '{"data_input": {"date": %s, "values": ["%s", "%s", "%s"]}, "period": 3}' % (json.dumps(DATES), *escaped)
    assert_forecast(tool._run(text))


def test_digit_strings_stay_text(tool, series_tables):
    # The tool leaves them as text; scikit-learn then reads them as numbers.
    result = tool._run(text_for(values=["12", "14", "18"], period=1))
    values = series_tables["tables"][0]["values"].tolist()
    assert values == ["12", "14", "18"] and all(type(v) is str for v in values)
    assert_forecast(result, pd.DataFrame({"dates": ["2023-01-05"], "Forecasted_values": [20.0]}))


@pytest.mark.parametrize("item", ["Decimal(12)", " Decimal('12')", "decimal('12')", "Decimal('1e5')", "Decimal('-1')"])
def test_near_decimal_strings_stay_text(tool, series_tables, print_exc_calls, capfd, item):
    text = text_for(values=[item, 14, 18]).replace("'", "\\u0027")
    _, exception = caught_failure(tool, text, print_exc_calls, capfd)
    assert series_tables["tables"][0]["values"][0] == item
    assert raised_in(exception, "sklearn")


def test_array_items_are_kept(tool, series_tables, print_exc_calls, capfd):
    record, exception = caught_failure(tool, text_for(values=[[1], [2, 3], 4]), print_exc_calls, capfd)
    assert series_tables["tables"][0]["values"].tolist() == [[1], [2, 3], 4]
    assert raised_in(exception, "sklearn")


# ---------------------------------------------------------------- error records


def bad_date_and_misplaced_period():
    return json.dumps({"data_input": {"date": ["2023-01-01", "not a date"], "values": [1, 2], "period": 3}})


ERROR_CASES = [
    # id, text, exception type, expected str() (a value, a function of the text, or None)
    ("not-json", "forecast please", json.JSONDecodeError, json_message),
    ("apostrophe-in-date", "{'data_input': {'date': ['Jan '24', 'Feb '24'], 'values': [1, 2]}, 'period': 1}",
     json.JSONDecodeError, json_message),
    ("apostrophe-in-value", "{'data_input': {'date': ['2023-01-01', '2023-01-02'], 'values': [1, 'it's']}, 'period': 1}",
     json.JSONDecodeError, json_message),
    ("empty-text", "", json.JSONDecodeError, json_message),
    # The apostrophe at position 0 is replaced too: the text parses as a JSON string.
    ("apostrophe-first", "'data_input'", TypeError, lambda text: subscript_message("data_input")),
    ("no-data_input", json.dumps({"period": 3}), KeyError, "'data_input'"),
    ("no-date", json.dumps({"data_input": {"values": [1, 2]}, "period": 3}), KeyError, "'date'"),
    ("no-values", json.dumps({"data_input": {"date": DATES}, "period": 3}), KeyError, "'values'"),
    ("no-period", json.dumps({"data_input": {"date": DATES, "values": VALUES}}), KeyError, "'period'"),
    ("period-inside-data_input", json.dumps({"data_input": {"date": DATES, "values": VALUES, "period": 3}}),
     KeyError, "'period'"),
    ("bad-date-before-missing-period", bad_date_and_misplaced_period(), ParserError, None),
    ("length-mismatch-before-missing-period",
     json.dumps({"data_input": {"date": DATES, "values": [1, 2], "period": 3}}), ValueError,
     "All arrays must be of the same length"),
    ("no-date-no-values", json.dumps({"data_input": {}, "period": 3}), KeyError, "'date'"),
    ("values-not-a-list", text_for(values=5), TypeError, "'int' object is not iterable"),
    # the value list is built before any date is converted
    ("decimal-error-before-bad-date",
     text_for(dates=["no date", "2023-01-02"], values=["Decimal('1.2.3')", 2]).replace("'", "\\u0027"),
     decimal.InvalidOperation, lambda text: decimal_message("1.2.3")),
    ("array", "[1, 2]", TypeError, lambda text: subscript_message(json.loads(text))),
    ("number", "3", TypeError, lambda text: subscript_message(3)),
    ("string", '"data_input"', TypeError, lambda text: subscript_message("data_input")),
    ("null", "null", TypeError, lambda text: subscript_message(None)),
    ("data_input-array", json.dumps({"data_input": [1], "period": 3}), TypeError, lambda text: subscript_message([1])),
    ("period-float", text_for(period=3.0), TypeError, type_message("float")),
    ("period-string", text_for(period="3"), TypeError, type_message("str")),
    ("period-true", text_for(period=True), TypeError, type_message("bool")),
    ("period-null", text_for(period=None), TypeError, type_message("NoneType")),
    ("one-row", text_for(dates=["2023-01-01"], values=[5]), ZeroDivisionError, "division by zero"),
    ("no-rows", text_for(dates=[], values=[]), ValueError, None),
    ("period-zero", text_for(period=0), ValueError, None),
    ("period-negative", text_for(period=-2), ValueError, None),
    ("text-value", text_for(values=[1, "twelve", 3]), ValueError, None),
    ("date-not-text", text_for(dates=[20230101, 20230102, 20230104]), TypeError, None),
    ("impossible-date", text_for(dates=["2023-02-30", "2023-03-01", "2023-03-02"]), ParserError, None),
    ("decimal-invalid-number", text_for(values=["Decimal('1.2.3')", 2, 3]).replace("'", "\\u0027"),
     decimal.InvalidOperation, lambda text: decimal_message("1.2.3")),
    ("decimal-lone-point", text_for(values=["Decimal('.')", 2, 3]).replace("'", "\\u0027"),
     decimal.InvalidOperation, lambda text: decimal_message(".")),
    ("decimal-trailing-text", text_for(values=["Decimal('12.50') or so", 2, 3]).replace("'", "\\u0027"),
     ValueError, None),
    # Evaluating the item as code would make this 13 and succeed.
    ("decimal-trailing-expression", text_for(values=["Decimal('12')+1", 2, 3]).replace("'", "\\u0027"),
     ValueError, None),
    ("decimal-trailing-paren", text_for(values=["Decimal('12.50'))", 2, 3]).replace("'", "\\u0027"),
     ValueError, None),
]


@pytest.mark.parametrize(("text", "error_type", "message"), [c[1:] for c in ERROR_CASES], ids=[c[0] for c in ERROR_CASES])
def test_failures_come_back_as_error_records(tool, print_exc_calls, capfd, text, error_type, message):
    record, exception = caught_failure(tool, text, print_exc_calls, capfd)
    assert type(exception) is error_type
    if callable(message):
        message = message(text)
    if message is not None:
        assert record["error"] == message


@pytest.mark.parametrize(
    ("text", "package"),
    [
        (text_for(dates=["2023-01-01", "2023-13-45", "2023-01-03"]), "dateutil"),
        (text_for(dates=[], values=[]), "sklearn"),
        (text_for(period=0), "sklearn"),
        (text_for(values=[1, None, 3]), "sklearn"),
        (text_for(dates=DATES, values=[1, 2]), "pandas"),
    ],
    ids=["date", "no-rows", "period-zero", "missing-value", "length-mismatch"],
)
def test_library_failures_are_the_libraries_own(tool, print_exc_calls, capfd, text, package):
    _, exception = caught_failure(tool, text, print_exc_calls, capfd)
    assert raised_in(exception, package)


def test_empty_forecast_table_is_an_error_record(tool, monkeypatch, print_exc_calls, capfd):
    periods = []
    monkeypatch.setattr(horizon, "ts_forecast", lambda df, period: periods.append(period) or pd.DataFrame())
    assert tool._run(SINGLE_QUOTED) == {"error": EMPTY_MESSAGE}
    assert periods == [3]
    assert print_exc_calls == []
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    ("value", "type_name"),
    [(None, "NoneType"), (SINGLE_QUOTED.encode(), "bytes"), (type("Text", (str,), {})(SINGLE_QUOTED), "Text"), (3, "int")],
    ids=["None", "bytes", "str-subclass", "int"],
)
def test_input_must_be_exactly_str(tool, print_exc_calls, capfd, value, type_name):
    with pytest.raises(TypeError) as raised:
        tool._run(value)
    assert str(raised.value) == f"Argument 'input' has incorrect type (expected str, got {type_name})"
    assert print_exc_calls == []
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "call",
    [
        lambda tool: tool._run(input=SINGLE_QUOTED),
        lambda tool: horizon.ForecastTool._run(tool, SINGLE_QUOTED),
        lambda tool: horizon.ForecastTool._run(self=tool, input=SINGLE_QUOTED),
    ],
    ids=["keyword", "unbound", "all-keywords"],
)
def test_run_call_shapes(tool, call):
    assert_forecast(call(tool))


@pytest.mark.parametrize(
    "call",
    [
        lambda tool: tool._run(),
        lambda tool: tool._run(SINGLE_QUOTED, None),
        lambda tool: tool._run(text=SINGLE_QUOTED),
        lambda tool: tool._run(SINGLE_QUOTED, input=SINGLE_QUOTED),
    ],
    ids=["missing", "extra", "unknown-keyword", "twice"],
)
def test_run_wrong_call_shapes(tool, print_exc_calls, call):
    with pytest.raises(TypeError):
        call(tool)
    assert print_exc_calls == []


@pytest.mark.parametrize("escape", [KeyboardInterrupt, SystemExit])
def test_base_exceptions_pass_through(tool, monkeypatch, print_exc_calls, capfd, escape):
    def conv_date(dt):
        raise escape("stop")

    monkeypatch.setattr(horizon, "conv_date", conv_date)
    with pytest.raises(escape) as raised:
        tool._run(SINGLE_QUOTED)
    assert raised.value.args == ("stop",)
    assert print_exc_calls == []
    assert capfd.readouterr().err == ""


def test_exception_from_a_rebound_name_is_recorded(tool, monkeypatch, print_exc_calls, capfd):
    class Refused(Exception):
        pass

    def conv_date(dt):
        raise Refused(f"no {dt}")

    monkeypatch.setattr(horizon, "conv_date", conv_date)
    record, exception = caught_failure(tool, SINGLE_QUOTED, print_exc_calls, capfd)
    assert type(exception) is Refused
    assert record == {"error": "no 2023-01-01"}


def parse_hook(on_text, action):
    """A profiler that runs `action` when dateutil's parse is entered for `on_text`."""
    import dateutil.parser

    code = dateutil.parser.parse.__code__

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is code and frame.f_locals["timestr"] == on_text:
            action()

    return profile


def test_a_conv_date_rebound_mid_list_takes_over_from_the_next_date(tool, monkeypatch):
    # The module's own conv_date answers ISO dates itself; the name is still
    # looked up for every date, so a rebinding made while one date is being
    # parsed holds for every later date, and only for those.
    # A zone name: the date road leaves this one to the parser, where the rebinding happens.
    dates = ["2023-01-01", "2023-01-02 10:00:00", "January 3, 2023 10:00 GMT", "2023-01-04T10:00Z", "2023-01-05"]
    own = horizon.conv_date
    called = []

    def recording(dt):
        called.append(dt)
        return own(dt)

    expected = tool._run(text_for(dates=dates, values=[1, 2, 4, 5, 7]))
    # The hook rebinds through monkeypatch, which keeps the binding it replaced
    # (whatever another test or fixture left there) and puts it back at teardown.
    previous = sys.getprofile()
    sys.setprofile(parse_hook(dates[2], lambda: monkeypatch.setattr(horizon, "conv_date", recording)))
    try:
        result = tool._run(text_for(dates=dates, values=[1, 2, 4, 5, 7]))
    finally:
        sys.setprofile(previous)
    assert called == dates[3:]
    pd.testing.assert_frame_equal(result, expected)


def test_the_own_conv_date_rebound_mid_list_converts_the_later_dates(tool, monkeypatch):
    dates = ["2023-01-01", "2023-01-02T08:30", "2023-01-04", "2023-01-05 23:59:59.5"]
    own = horizon.conv_date
    called = []

    def recording(dt):
        called.append(dt)
        if len(called) == 2:
            horizon.conv_date = own
        return own(dt)

    monkeypatch.setattr(horizon, "conv_date", recording)
    result = tool._run(text_for(dates=dates, values=[1, 2, 4, 5]))
    assert called == dates[:2]
    monkeypatch.undo()
    pd.testing.assert_frame_equal(result, tool._run(text_for(dates=dates, values=[1, 2, 4, 5])))


def test_a_stand_in_for_conv_date_sees_every_date(tool, monkeypatch):
    # An object that is not the module's function, even one that forwards to
    # it, is called once per date, ISO texts included.
    class Forwarding:
        def __init__(self):
            self.seen = []

        def __call__(self, dt):
            self.seen.append(dt)
            return "2023-02-0" + str(len(self.seen))

    stand_in = Forwarding()
    monkeypatch.setattr(horizon, "conv_date", stand_in)
    result = tool._run(text_for(dates=DATES, values=VALUES))
    assert stand_in.seen == DATES
    assert list(result["dates"]) == ["2023-02-04", "2023-02-05", "2023-02-06"]


@pytest.mark.parametrize("kind", ["exact str", "str subclass", "object with __del__"])
def test_converted_dates_are_let_go_when_the_steps_let_go_of_them(tool, monkeypatch, kind):
    # The steps hold the list of converted dates until _run returns. Only a
    # list of exact str, which nothing can watch go, may be freed earlier.
    events = []

    class Watched:
        def __del__(self):
            events.append("date freed")

    class Text(str):
        def __del__(self):
            events.append("date freed")

    def conv_date(dt):
        if kind == "exact str":
            return "".join([dt])
        return Text(dt) if kind == "str subclass" else Watched()

    class Table:
        empty = False

    def data_frame(columns):
        # Keeps nothing of the columns, so the tool's list holds the last reference to each date.
        return Table()

    def ts_forecast(series, period):
        events.append("ts_forecast called")
        return series

    monkeypatch.setattr(horizon, "conv_date", conv_date)
    monkeypatch.setattr(horizon, "pd", types.SimpleNamespace(DataFrame=data_frame))
    monkeypatch.setattr(horizon, "ts_forecast", ts_forecast)
    events.append("run")
    result = tool._run(text_for(dates=DATES, values=VALUES))
    events.append("returned")
    assert isinstance(result, Table)
    expected_frees = [] if kind == "exact str" else ["date freed"] * len(DATES)
    assert events == ["run", "ts_forecast called", *expected_frees, "returned"]


def test_module_names_are_looked_up_at_each_call(tool, monkeypatch):
    import re

    first = tool._run(SINGLE_QUOTED)
    calls = {"conv_date": [], "ts_forecast": []}
    real_conv_date, real_ts_forecast = horizon.conv_date, horizon.ts_forecast
    recorders = {name: ReadRecorder(getattr(horizon, name)) for name in ("json", "re", "pd")}
    for name, recorder in recorders.items():
        monkeypatch.setattr(horizon, name, recorder)
    # positional-only stand-ins: the tool passes its arguments by position
    monkeypatch.setattr(horizon, "conv_date", lambda dt, /: calls["conv_date"].append(dt) or real_conv_date(dt))
    monkeypatch.setattr(horizon, "ts_forecast",
                        lambda df, p, /: calls["ts_forecast"].append(p) or real_ts_forecast(df, p))
    text = SINGLE_QUOTED.replace("[10, 12, 16]", "[10, 'Decimal(\\u002712\\u0027)', 16]")
    second = tool._run(text)
    pd.testing.assert_frame_equal(first, second)
    assert recorders["json"].read == ["loads"]
    assert recorders["re"].read == ["match"]  # only the one exact-str item is matched
    assert "DataFrame" in recorders["pd"].read
    assert calls == {"conv_date": DATES, "ts_forecast": [3]}
    assert recorders["re"].real is re


def test_rebound_re_decides_what_is_a_decimal(tool, monkeypatch, series_tables):
    import re

    matched = []
    monkeypatch.setattr(horizon, "re", type("NoMatch", (), {"match": staticmethod(lambda *a: matched.append(a))}))
    tool._run(text_for(values=["Decimal('12')", 12, "16"]).replace("'", "\\u0027"))
    assert series_tables["tables"][0]["values"][0] == "Decimal('12')"
    assert matched == [("Decimal\\('[\\d.]+'\\)", "Decimal('12')"), ("Decimal\\('[\\d.]+'\\)", "16")]
    monkeypatch.setattr(horizon, "re", re)
    tool._run(text_for(values=["Decimal('12')", 12, 16]).replace("'", "\\u0027"))
    assert series_tables["tables"][1]["values"][0] == decimal.Decimal("12")


def test_failing_truth_test_of_a_rebound_match_is_recorded(tool, monkeypatch, print_exc_calls, capfd):
    class Match:
        def __bool__(self):
            raise ValueError("no truth")

    monkeypatch.setattr(horizon, "re", type("Re", (), {"match": staticmethod(lambda pattern, item: Match())}))
    record, exception = caught_failure(tool, text_for(values=["12", 13]), print_exc_calls, capfd)
    assert type(exception) is ValueError and record == {"error": "no truth"}


def test_traceback_is_imported_at_each_call(tool, monkeypatch, capfd):
    import types

    printed = []
    stand_in = types.ModuleType("traceback")
    stand_in.print_exc = lambda: printed.append(sys.exception())
    monkeypatch.setitem(sys.modules, "traceback", stand_in)
    assert tool._run("{}") == {"error": "'data_input'"}
    assert [type(e) for e in printed] == [KeyError]
    assert capfd.readouterr().err == ""


def test_exactly_one_traceback_per_failure_over_many_calls(tool, print_exc_calls, capfd):
    texts = [case[1] for case in ERROR_CASES] + [SINGLE_QUOTED] * 3
    records = [tool._run(text) for text in texts]
    failures = [r for r in records if isinstance(r, dict)]
    assert len(failures) == len(ERROR_CASES)
    assert [str(exc) for _, _, exc in print_exc_calls] == [r["error"] for r in failures]
    err, position = capfd.readouterr().err, 0
    for _, _, exc in print_exc_calls:
        position = err.index("".join(traceback.format_exception_only(exc)), position) + 1


# ---------------------------------------------------------------- _arun


ASYNC_MESSAGE = "ForecastTool does not support async"


async def reference_arun(self, data):
    raise NotImplementedError(ASYNC_MESSAGE)


def step_outcome(action):
    # Every outcome is compared, KeyboardInterrupt and GeneratorExit thrown in too, by the exception's arguments.
    return outcome(action, catch=BaseException, describe=type_and_args)


def drive_and_drop(make, steps):
    """Outcomes of the steps on a new coroutine, then the warnings issued when it is dropped."""
    coroutine = make()
    outcomes = [step_outcome(lambda: step(coroutine)) for step in steps]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del coroutine
        gc.collect()
    return outcomes, [(w.category, "was never awaited" in str(w.message)) for w in caught]


def with_warnings(action):
    """The step's outcome with the categories of its warnings: their texts name the coroutine."""
    seen = step_outcome(action)
    return seen._replace(warnings=[category for category, _ in seen.warnings])


# steps applied in turn, and whether the coroutine is still unstarted when dropped
PROTOCOL_SEQUENCES = {
    "send-none": ([lambda c: c.send(None)], False),
    "send-twice": ([lambda c: c.send(None), lambda c: c.send(None)], False),
    "send-value-first": ([lambda c: c.send(1)], True),
    "send-value-then-none": ([lambda c: c.send(1), lambda c: c.send(None)], False),
    "next-of-await": ([lambda c: next(c.__await__()), lambda c: next(c.__await__())], False),
    "throw-instance": ([lambda c: c.throw(ValueError("boom")), lambda c: c.send(None)], False),
    "throw-class": ([lambda c: c.throw(KeyError)], False),
    "throw-base-exception": ([lambda c: c.throw(KeyboardInterrupt("k"))], False),
    "throw-non-exception": ([lambda c: c.throw(1)], True),
    "throw-after-finish": ([lambda c: c.send(None), lambda c: c.throw(ValueError("late"))], False),
    "throw-legacy-signature": ([lambda c: with_warnings(lambda: c.throw(ValueError, "v", None))], False),
    "throw-bad-traceback": ([lambda c: with_warnings(lambda: c.throw(ValueError, ValueError("v"), 1))], True),
    "close-fresh": ([lambda c: c.close(), lambda c: c.close(), lambda c: c.send(None)], False),
    "close-after-finish": ([lambda c: c.send(None), lambda c: c.close()], False),
    "throw-generator-exit": ([lambda c: c.throw(GeneratorExit), lambda c: c.close()], False),
    "untouched": ([], True),
}


@pytest.mark.parametrize(("steps", "warns"), PROTOCOL_SEQUENCES.values(), ids=PROTOCOL_SEQUENCES.keys())
def test_arun_coroutine_protocol_matches_a_native_coroutine(tool, steps, warns):
    ours = drive_and_drop(lambda: tool._arun("text"), steps)
    reference = drive_and_drop(lambda: reference_arun(tool, "text"), steps)
    assert ours == reference
    assert ours[1] == ([(RuntimeWarning, True)] if warns else [])


def test_arun_await_raises_not_implemented(tool):
    async def main():
        coroutine = tool._arun("{'period': 3}")
        with pytest.raises(NotImplementedError) as first:
            await coroutine
        with pytest.raises(RuntimeError) as second:
            await coroutine
        return first.value, second.value

    first, second = asyncio.run(main())
    assert type(first) is NotImplementedError and first.args == (ASYNC_MESSAGE,)
    assert second.args == ("cannot reuse already awaited coroutine",)

    with pytest.raises(NotImplementedError) as raised:
        asyncio.run(tool._arun(""))
    assert raised.value.args == (ASYNC_MESSAGE,)


def test_arun_never_awaited_warning(tool):
    with pytest.warns(RuntimeWarning, match=r"^coroutine 'ForecastTool\._arun' was never awaited$"):
        tool._arun("text")
        gc.collect()


def test_arun_is_a_coroutine_function(tool):
    coroutine = tool._arun("text")
    try:
        assert coroutine.__name__ == "_arun"
        assert coroutine.__qualname__ == "ForecastTool._arun"
        assert isinstance(coroutine, collections.abc.Coroutine)
        assert isinstance(coroutine, collections.abc.Awaitable)
        assert asyncio.iscoroutine(coroutine)
        assert inspect.isawaitable(coroutine)
    finally:
        coroutine.close()
    for function in (horizon.ForecastTool._arun, tool._arun):
        assert inspect.iscoroutinefunction(function)
        assert asyncio.iscoroutinefunction(function)
    assert horizon.ForecastTool._arun._is_coroutine is asyncio.coroutines._is_coroutine
    assert not inspect.iscoroutinefunction(horizon.ForecastTool._run)


@pytest.mark.parametrize(
    ("value", "type_name"),
    [(3, "int"), (None, "NoneType"), (b"x", "bytes"), (type("Text", (str,), {})("x"), "Text")],
    ids=["int", "None", "bytes", "str-subclass"],
)
def test_arun_refuses_non_str_at_call_time(tool, value, type_name):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError) as raised:
            tool._arun(value)
        gc.collect()
    assert str(raised.value) == f"Argument 'data' has incorrect type (expected str, got {type_name})"
    assert caught == []


def test_arun_call_shapes(tool):
    for coroutine in (tool._arun(data="x"), horizon.ForecastTool._arun(tool, "x")):
        assert coroutine.__qualname__ == "ForecastTool._arun"
        coroutine.close()
    for call in (lambda: tool._arun(), lambda: tool._arun("x", "y"), lambda: tool._arun(text="x")):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize(
    "finish",
    [
        lambda c: step_outcome(lambda: c.send(None)),
        lambda c: c.close(),
        lambda c: step_outcome(lambda: c.throw(ValueError())),
        lambda c: step_outcome(lambda: asyncio.run(c)),
        lambda c: None,  # dropped
    ],
    ids=["awaited", "closed", "thrown-into", "run-by-asyncio", "dropped"],
)
def test_arun_coroutine_releases_tool_and_text(tool, finish):
    data = "".join(["series ", "text"])  # a fresh object whose count we can follow
    tool_count, data_count = sys.getrefcount(tool), sys.getrefcount(data)
    coroutine = tool._arun(data)
    assert sys.getrefcount(data) > data_count
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        finish(coroutine)
        del coroutine
        gc.collect()
    assert (sys.getrefcount(tool), sys.getrefcount(data)) == (tool_count, data_count)


IMPORT_WITHOUT_ABC = textwrap.dedent(
    """
    import collections.abc, json, sys, warnings

    saved = sys.modules["collections.abc"]
    sys.modules["collections.abc"] = None
    reports = []

    def hook(report):
        # Put collections.abc back as soon as the failure is reported: the
        # libraries imported next need it.
        reports.append(isinstance(report.exc_value, ImportError))
        sys.modules["collections.abc"] = saved

    sys.unraisablehook = hook
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        import veltrane.horizon as horizon
    sys.unraisablehook = sys.__unraisablehook__
    coroutine = horizon.ForecastTool()._arun("x")
    try:
        coroutine.send(None)
        outcome = "no error"
    except NotImplementedError as error:
        outcome = error.args[0]
    import collections.abc

    print(json.dumps({
        "reports": reports,
        "warnings": [w.category.__name__ for w in caught if issubclass(w.category, RuntimeWarning)],
        "coroutine": isinstance(coroutine, collections.abc.Coroutine),
        "outcome": outcome,
        "name": horizon.ForecastTool().name,
    }))
    """
)


def test_import_survives_missing_collections_abc(tmp_path):
    done = run_python(IMPORT_WITHOUT_ABC, tmp_path)
    result = json.loads(done.stdout)
    assert result["reports"] == [True]
    assert result["warnings"] == ["RuntimeWarning"]
    assert result["coroutine"] is True  # Coroutine's subclass hook still sees the methods
    assert result["outcome"] == ASYNC_MESSAGE
    assert result["name"] == "forecast"
