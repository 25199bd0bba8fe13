"""conv_date and ts_forecast: results, the caller's table changed in place,
every failure with its exception, and library names looked up at each use."""

import datetime
import json
import subprocess
import sys
import textwrap
import types

import dateutil.parser
import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from pandas.testing import assert_frame_equal
from sklearn.linear_model import LinearRegression

import veltrane.horizon as horizon

EPOCH = datetime.datetime(1970, 1, 1)
DAY_2023_01_01 = (datetime.datetime(2023, 1, 1) - EPOCH).days


def table(dates, values=None, **columns):
    values = list(range(len(dates))) if values is None else values
    return pd.DataFrame({"timestamp": dates, "values": values, **columns})


def reference_forecast(stamps, values, period):
    """The forecast worked out by hand: whole days since 1970, least squares
    in closed form, future dates from the latest date."""
    x = [(stamp - EPOCH).days for stamp in stamps]
    steps = [(later - earlier).days for earlier, later in zip(stamps, stamps[1:])]
    average = sum(steps) / len(steps)
    mean_x, mean_y = sum(x) / len(x), sum(values) / len(values)
    spread = sum((xi - mean_x) ** 2 for xi in x)
    slope = 0.0 if spread == 0 else sum((xi - mean_x) * (yi - mean_y) for xi, yi in zip(x, values)) / spread
    future = [max(stamps) + datetime.timedelta(days=i * average) for i in range(1, period + 1)]
    return (
        [date.strftime("%Y-%m-%d") for date in future],
        [mean_y + slope * ((date - EPOCH).days - mean_x) for date in future],
    )


# --- conv_date ----------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("2023-01-15", "2023-01-15"),
        ("2023-01-15 10:30:00", "2023-01-15"),
        ("2023-01-15T23:59:59+05:00", "2023-01-15"),
        ("2023-01-15T00:30:00-11:00", "2023-01-15"),
        ("01/02/2023", "2023-01-02"),
        ("15/01/2023", "2023-01-15"),
        ("Jan 5, 2023", "2023-01-05"),
        ("20230115", "2023-01-15"),
        ("1969-12-31", "1969-12-31"),
        (b"2023-01-15", "2023-01-15"),
    ],
)
def test_conv_date_normalises(text, expected):
    assert horizon.conv_date(text) == expected


def test_conv_date_without_a_year_takes_the_current_year():
    before = datetime.date.today().year
    converted = horizon.conv_date("March 5")
    after = datetime.date.today().year
    assert converted in {f"{before}-03-05", f"{after}-03-05"}


@pytest.mark.parametrize(
    "dt, exception",
    [
        ("", dateutil.parser.ParserError),
        ("no date here", dateutil.parser.ParserError),
        ("2023-02-30", dateutil.parser.ParserError),
        ("2023-13-01", dateutil.parser.ParserError),
        ("9" * 30, OverflowError),
        (20230115, TypeError),
        (None, TypeError),
        (datetime.datetime(2023, 1, 15), TypeError),
        (pd.Timestamp("2023-01-15"), TypeError),
    ],
    ids=["empty", "junk", "30 February", "month 13", "huge number", "int", "None", "datetime", "Timestamp"],
)
def test_conv_date_refuses(dt, exception):
    # The parser's own exception, unchanged.
    with pytest.raises(Exception) as expected:
        dateutil.parser.parse(dt)
    assert expected.type is exception
    with pytest.raises(exception) as caught:
        horizon.conv_date(dt)
    assert type(caught.value) is exception
    assert str(caught.value) == str(expected.value)
    if exception is dateutil.parser.ParserError:
        assert isinstance(caught.value, ValueError)


# --- ts_forecast results ------------------------------------------------------

CASES = {
    "worked example": (
        table(["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16]),
        3,
        ["2023-01-05", "2023-01-07", "2023-01-08"],
        [18.0, 22.0, 24.0],
    ),
    "daily": (
        table(["2023-03-01", "2023-03-02", "2023-03-03", "2023-03-04"], [5.0, 4.0, 3.0, 2.0]),
        2,
        ["2023-03-05", "2023-03-06"],
        [1.0, 0.0],
    ),
    # Intervals -2 and 1: steps of -0.5 day from the latest date.
    "unsorted": (
        table(["2023-01-03", "2023-01-01", "2023-01-02"], [3, 1, 2]),
        3,
        ["2023-01-02", "2023-01-02", "2023-01-01"],
        [2.0, 2.0, 1.0],
    ),
    "duplicate dates": (
        table(["2023-01-01", "2023-01-01", "2023-01-03"], [1, 1, 3]),
        2,
        ["2023-01-04", "2023-01-05"],
        [4.0, 5.0],
    ),
    "all rows one date": (
        table(["2023-01-05"] * 3, [1, 2, 3]),
        2,
        ["2023-01-05", "2023-01-05"],
        [2.0, 2.0],
    ),
    # 1 day 23 hours counts one day; the line goes through (d, 1), (d + 1, 2).
    "interval of 1 day 23 hours": (
        table(["2023-01-01 00:00", "2023-01-02 23:00"], [1, 2]),
        2,
        ["2023-01-03", "2023-01-04"],
        [3.0, 4.0],
    ),
    # Latest date 01-04 18:00 keeps its time: +1.5 days is 01-06 06:00, not 01-05 12:00.
    "latest date keeps its time of day": (
        table(["2023-01-01 18:00", "2023-01-02 18:00", "2023-01-04 18:00"], [10, 12, 16]),
        3,
        ["2023-01-06", "2023-01-07", "2023-01-09"],
        [20.0, 22.0, 26.0],
    ),
    # 1969-12-31 18:00 is day -1, not 0.
    "before 1970": (
        table(["1969-12-30 06:00", "1969-12-31 18:00"], [0, 1]),
        1,
        ["1970-01-01"],
        [2.0],
    ),
    "period 1": (
        table(["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16]),
        1,
        ["2023-01-05"],
        [18.0],
    ),
    "extra columns and text values": (
        table(["2023-01-01", "2023-01-03"], ["1.5", "5.5"], note=["a", "b"]),
        1,
        ["2023-01-05"],
        [9.5],
    ),
}


# A plain integer index takes the row-by-row steps; the default range index may not.
@pytest.mark.parametrize("plain_index", [False, True], ids=["range index", "plain index"])
@pytest.mark.parametrize("df, period, dates, values", CASES.values(), ids=CASES.keys())
def test_forecast(df, period, dates, values, plain_index):
    df = df.copy()
    if plain_index:
        df.index = pd.Index(range(len(df)), dtype="int64")
    result = horizon.ts_forecast(df, period)
    assert list(result.columns) == ["dates", "Forecasted_values"]
    pd.testing.assert_index_equal(result.index, pd.RangeIndex(period))
    assert all(type(date) is str for date in result["dates"])
    assert result["dates"].tolist() == dates
    assert result["Forecasted_values"].dtype == np.float64
    np.testing.assert_allclose(result["Forecasted_values"], values, rtol=1e-9, atol=1e-9)


MOMENTS = st.datetimes(min_value=datetime.datetime(1950, 1, 1), max_value=datetime.datetime(2050, 12, 31))
NUMBERS = st.one_of(st.integers(-(10**6), 10**6), st.floats(-1e6, 1e6, allow_nan=False))


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    st.lists(st.tuples(MOMENTS, NUMBERS), min_size=2, max_size=40),
    st.integers(1, 20),
    st.booleans(),
    st.booleans(),
)
def test_forecast_matches_the_hand_computation(rows, period, as_text, plain_index):
    stamps = [stamp for stamp, _ in rows]
    values = [value for _, value in rows]
    dates = [stamp.isoformat(timespec="microseconds") for stamp in stamps] if as_text else stamps
    df = table(dates, values)
    if plain_index:
        df.index = pd.Index(range(len(rows)), dtype="int64")
    expected_dates, expected_values = reference_forecast(stamps, values, period)
    result = horizon.ts_forecast(df, period)
    assert result["dates"].tolist() == expected_dates
    scale = max(1.0, max(abs(value) for value in values))
    np.testing.assert_allclose(result["Forecasted_values"], expected_values, rtol=1e-7, atol=1e-7 * scale)


# --- the caller's table -------------------------------------------------------


def test_the_callers_table_is_converted_and_indexed_by_timestamp():
    df = table(["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16], note=["a", "b", "c"])
    horizon.ts_forecast(df, 2)
    assert list(df.columns) == ["values", "note"]
    assert df.index.name == "timestamp"
    pd.testing.assert_index_equal(
        df.index, pd.DatetimeIndex(pd.to_datetime(["2023-01-01", "2023-01-02", "2023-01-04"]), name="timestamp")
    )
    assert df["values"].tolist() == [10, 12, 16]
    with pytest.raises(KeyError) as caught:
        horizon.ts_forecast(df, 2)
    assert caught.value.args == ("timestamp",)
    assert df.index.name == "timestamp"


def tz_dates():
    return pd.to_datetime(["2023-01-01", "2023-01-02"]).tz_localize("UTC")


def ns_dates_near_the_end():
    return pd.to_datetime(["2262-03-01", "2262-04-01"]).as_unit("ns")


def whole_range_dates():
    return np.array(["0001-01-01", "9999-01-01"], dtype="datetime64[us]")


def bad_period_message(name):
    return f"Argument 'period' has incorrect type (expected int, got {name})"


def two_days(values=None):
    return lambda: table(["2023-01-01", "2023-01-02"], values)


OUT_OF_RANGE = (OverflowError, pd.errors.OutOfBoundsDatetime)

# state of the table afterwards: "untouched", "converted" (step 1 only) or "indexed" (steps 1 and 4)
FAILURES = {
    "period True": (two_days(), True, TypeError, bad_period_message("bool"), "untouched"),
    "period 3.0": (two_days(), 3.0, TypeError, bad_period_message("float"), "untouched"),
    "period None": (two_days(), None, TypeError, bad_period_message("NoneType"), "untouched"),
    "period '3'": (two_days(), "3", TypeError, bad_period_message("str"), "untouched"),
    "period numpy int": (two_days(), np.int64(3), TypeError, bad_period_message("numpy.int64"), "untouched"),
    "no timestamp column": (lambda: pd.DataFrame({"values": [1, 2]}), 2, KeyError, "'timestamp'", "untouched"),
    "no values column": (
        lambda: pd.DataFrame({"timestamp": ["2023-01-01", "2023-01-02"]}), 2, KeyError, "'values'", "converted"
    ),
    "time zone": (lambda: table(tz_dates()), 2, TypeError, None, "indexed"),
    "no rows": (lambda: table(pd.Series([], dtype="datetime64[ns]"), []), 2, ValueError, None, "indexed"),
    "values not numbers": (two_days(["a", "b"]), 2, ValueError, None, "indexed"),
    "missing value": (two_days([1.0, None]), 2, ValueError, None, "indexed"),
    # Row 1 is read before row 0.
    "index without 0..n-1": (lambda: two_days()().set_axis([5, 6]), 2, KeyError, "1", "indexed"),
    "one row": (lambda: table(["2023-01-01"]), 2, ZeroDivisionError, "division by zero", "indexed"),
    "period 0": (two_days(), 0, ValueError, None, "indexed"),
    "period -1": (two_days(), -1, ValueError, None, "indexed"),
    "past nanosecond timestamps": (lambda: table(ns_dates_near_the_end()), 2, OUT_OF_RANGE, None, "indexed"),
    "past any timestamp": (lambda: table(whole_range_dates()), 300, OUT_OF_RANGE, None, "indexed"),
}


@pytest.mark.parametrize("make, period, exception, message, state", FAILURES.values(), ids=FAILURES.keys())
def test_failures_raise_and_keep_the_changes_made_so_far(make, period, exception, message, state):
    df = make()
    original = df.copy()
    with pytest.raises(exception) as caught:
        horizon.ts_forecast(df, period)
    if message is not None:
        assert str(caught.value) == message
    if state == "untouched":
        assert_frame_equal(df, original)
        return
    if state == "converted":
        pd.testing.assert_index_equal(df.index, original.index)
        pd.testing.assert_series_equal(df["timestamp"], pd.to_datetime(original["timestamp"]))
        return
    assert "timestamp" not in df.columns
    pd.testing.assert_index_equal(df.index, pd.Index(pd.to_datetime(original["timestamp"]), name="timestamp"))
    assert_frame_equal(df.reset_index(drop=True), original.drop(columns="timestamp").reset_index(drop=True))


def test_failure_messages_are_the_libraries_own():
    # No rows and period 0 reach scikit-learn with an empty list, as a direct call would.
    with pytest.raises(ValueError) as direct:
        LinearRegression().fit([], pd.Series([], dtype=float))
    with pytest.raises(ValueError) as caught:
        horizon.ts_forecast(table(pd.Series([], dtype="datetime64[ns]"), pd.Series([], dtype=float)), 1)
    assert str(caught.value) == str(direct.value)
    with pytest.raises(ValueError) as direct:
        LinearRegression().fit([[0], [1]], [0, 1]).predict([])
    with pytest.raises(ValueError) as caught:
        horizon.ts_forecast(table(["2023-01-01", "2023-01-02"]), 0)
    assert str(caught.value) == str(direct.value)


def test_dates_pandas_cannot_read_fail_with_its_exception_and_leave_the_table_alone():
    df = table(["2023-01-01", "not a date"])
    original = df.copy()
    with pytest.raises(Exception) as direct:
        pd.to_datetime(df["timestamp"])
    with pytest.raises(direct.type) as caught:
        horizon.ts_forecast(df, 2)
    assert str(caught.value) == str(direct.value)
    assert_frame_equal(df, original)


def test_a_dict_fails_at_set_index_after_its_dates_were_converted():
    df = {"timestamp": ["2023-01-01", "2023-01-02"], "values": [1, 2]}
    with pytest.raises(AttributeError) as caught:
        horizon.ts_forecast(df, 2)
    assert str(caught.value) == "'dict' object has no attribute 'set_index'"
    pd.testing.assert_index_equal(df["timestamp"], pd.DatetimeIndex(["2023-01-01", "2023-01-02"]))
    assert df["values"] == [1, 2]


def fresh_text(text):
    # Built at run time, so not an immortal interned constant.
    return "".join(list(text))


ARGUMENT_CASES = {
    "conv_date": lambda: (horizon.conv_date, (fresh_text("2023-01-15"),), {}),
    "conv_date by keyword": lambda: (horizon.conv_date, (), {"dt": fresh_text("2023-01-15")}),
    "conv_date refused": lambda: (horizon.conv_date, (fresh_text("no date"),), {}),
    "period refused": lambda: (horizon.ts_forecast, (table(["2023-01-01"]), 2.5), {}),
    "too many arguments": lambda: (horizon.ts_forecast, (table(["2023-01-01"]), 2, 2.5), {}),
    "unknown keyword": lambda: (horizon.ts_forecast, (table(["2023-01-01"]),), {"period": 2, "days": 2.5}),
    "no set_index": lambda: (horizon.ts_forecast, (types.SimpleNamespace(), 10**30), {}),
}


@pytest.mark.parametrize("case", ARGUMENT_CASES.values(), ids=ARGUMENT_CASES.keys())
def test_calls_keep_no_reference_to_their_arguments(case):
    function, args, kwargs = case()
    arguments = [*args, *kwargs.values()]
    before = [sys.getrefcount(argument) for argument in arguments]
    for _ in range(20):
        try:
            function(*args, **kwargs)
        except Exception:
            pass
    assert [sys.getrefcount(argument) for argument in arguments] == before


# --- names looked up at each use ----------------------------------------------


class Recorder:
    """Calls `target` and keeps the arguments of each call."""

    def __init__(self, target):
        self.target = target
        self.calls = []
        self.results = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        result = self.target(*args, **kwargs)
        self.results.append(result)
        return result


class RecordingPandas(types.ModuleType):
    def __init__(self):
        super().__init__("pandas")
        self.recorders = {name: Recorder(getattr(pd, name)) for name in ("to_datetime", "Timestamp", "DataFrame")}

    def __getattr__(self, name):
        return self.recorders[name] if name in self.recorders else getattr(pd, name)


def test_rebound_parser_is_used_by_conv_date(monkeypatch):
    parse = Recorder(dateutil.parser.parse)
    monkeypatch.setattr(horizon, "parser", types.SimpleNamespace(parse=parse))
    assert horizon.conv_date("Jan 5, 2023") == "2023-01-05"
    assert parse.calls == [(("Jan 5, 2023",), {})]


def test_rebound_pandas_is_used_for_every_library_call(monkeypatch):
    proxy = RecordingPandas()
    monkeypatch.setattr(horizon, "pd", proxy)
    df = table(["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16])
    column = df["timestamp"].copy()
    result = horizon.ts_forecast(df, 3)
    [(args, kwargs)] = proxy.recorders["to_datetime"].calls
    assert kwargs == {} and len(args) == 1
    pd.testing.assert_series_equal(args[0], column)
    # One epoch per row.
    assert proxy.recorders["Timestamp"].calls == [(("1970-01-01",), {})] * 3
    [(args, kwargs)] = proxy.recorders["DataFrame"].calls
    assert kwargs == {} and len(args) == 1
    assert type(args[0]) is dict and list(args[0]) == ["dates", "Forecasted_values"]
    assert result["dates"].tolist() == ["2023-01-05", "2023-01-07", "2023-01-08"]


class RecordingRegression(LinearRegression):
    def fit(self, *args, **kwargs):
        self.fitted_with = (args, kwargs)
        return super().fit(*args, **kwargs)

    def predict(self, *args, **kwargs):
        self.predicted_with = (args, kwargs)
        return super().predict(*args, **kwargs)


def test_rebound_linear_regression_is_made_fitted_and_asked(monkeypatch):
    made = Recorder(RecordingRegression)
    monkeypatch.setattr(horizon, "LinearRegression", made)
    df = table(["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16])
    values = df["values"].copy()
    result = horizon.ts_forecast(df, 3)
    assert made.calls == [((), {})]
    [model] = made.results
    (rows, target), fit_kwargs = model.fitted_with
    d = DAY_2023_01_01
    assert fit_kwargs == {}
    assert rows == [[d], [d + 1], [d + 3]]
    assert all(type(row[0]) is int for row in rows)
    # The column itself, with the table's former index.
    pd.testing.assert_series_equal(target, values)
    assert model.predicted_with == (([[d + 4], [d + 6], [d + 7]],), {})
    np.testing.assert_allclose(result["Forecasted_values"], [18.0, 22.0, 24.0])


def test_rebound_timedelta_and_datetime_are_used(monkeypatch):
    steps = Recorder(datetime.timedelta)
    epochs = Recorder(datetime.datetime)
    monkeypatch.setattr(horizon, "timedelta", steps)
    monkeypatch.setattr(horizon, "datetime", epochs)
    horizon.ts_forecast(table(["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16]), 3)
    assert steps.calls == [((), {"days": 1.5}), ((), {"days": 3.0}), ((), {"days": 4.5})]
    assert all(type(kwargs["days"]) is float for _, kwargs in steps.calls)
    assert epochs.calls == [((1970, 1, 1), {})] * 3


REMOVED_NAMES = {
    "parser": 'horizon.conv_date("2023-01-15")',
    "pd": "horizon.ts_forecast(table(), 1)",
    "LinearRegression": "horizon.ts_forecast(table(), 1)",
    "timedelta": "horizon.ts_forecast(table(), 1)",
    "datetime": "horizon.ts_forecast(table(), 1)",
}


def test_a_removed_name_raises_name_error():
    # In a child process: a name deleted and restored here would move to the
    # end of the namespace, which other tests read in order.
    program = textwrap.dedent(
        f"""
        import json
        import pandas as pd
        import veltrane.horizon as horizon

        def table():
            return pd.DataFrame({{"timestamp": ["2023-01-01", "2023-01-02"], "values": [1, 2]}})

        seen = {{}}
        for name, call in {REMOVED_NAMES!r}.items():
            value = getattr(horizon, name)
            delattr(horizon, name)
            try:
                eval(call)
            except NameError as exc:
                seen[name] = str(exc)
            setattr(horizon, name, value)
        print(json.dumps(seen))
        """
    )
    completed = subprocess.run([sys.executable, "-W", "ignore", "-c", program], capture_output=True, text=True)
    assert completed.returncode == 0, completed.stderr
    assert json.loads(completed.stdout) == {name: f"name '{name}' is not defined" for name in REMOVED_NAMES}


RECURSION = {
    "conv_date": """
        horizon.parser = types.SimpleNamespace(parse=horizon.conv_date)
        horizon.conv_date("2023-01-15")
    """,
    # to_datetime(table["timestamp"]) is ts_forecast(table, 1) again.
    "ts_forecast": """
        table = {"timestamp": 1}
        horizon.pd = types.SimpleNamespace(to_datetime=types.MethodType(horizon.ts_forecast, table))
        horizon.ts_forecast(table, 1)
    """,
}


@pytest.mark.parametrize("code", RECURSION.values(), ids=RECURSION.keys())
def test_a_name_rebound_back_to_the_function_ends_in_recursion_error(code):
    # In a child process: a missing depth check overflows the C stack instead.
    program = "import sys, types\nimport veltrane.horizon as horizon\ntry:\n" + textwrap.indent(
        textwrap.dedent(code).strip(), "    "
    ) + "\nexcept RecursionError as exc:\n    print(type(exc).__name__, exc)\n"
    completed = subprocess.run(
        [sys.executable, "-W", "ignore", "-c", program], capture_output=True, text=True, timeout=120
    )
    assert (completed.returncode, completed.stdout.split(" ")[0]) == (0, "RecursionError"), completed


def test_sum_and_range_are_builtins_fetched_at_import(monkeypatch):
    # Fetched once from the builtins, so a module-level name of that spelling is not seen.
    def refuse(*args):
        raise AssertionError("looked up in the module namespace")

    df = table(["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16]).set_axis(pd.Index([0, 1, 2]))
    expected = horizon.ts_forecast(df.copy(), 3)
    monkeypatch.setattr(horizon, "sum", refuse, raising=False)
    monkeypatch.setattr(horizon, "range", refuse, raising=False)
    assert_frame_equal(horizon.ts_forecast(df, 3), expected)
