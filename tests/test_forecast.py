"""conv_date and ts_forecast called directly, as host code does: results, the
caller's table changed in place, every failure with its exception, and library
names looked up at each use."""

import datetime
import io
import json
import re
import resource
import sys
import types
from typing import NamedTuple

import dateutil.parser
import numpy as np
import pandas as pd
import pytest
import sklearn.linear_model
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from pandas.testing import assert_frame_equal

import veltrane.horizon as horizon
from conftest import Child, run_python, table
from oracle import EPOCH, closed_form_forecast, ts_forecast_steps_source

D = (datetime.datetime(2023, 1, 1) - EPOCH).days


def moment(stamp):
    return datetime.datetime.fromisoformat(stamp) if isinstance(stamp, str) else stamp


def assert_forecast_table(result, dates, values):
    assert type(result) is pd.DataFrame
    assert list(result.columns) == ["dates", "Forecasted_values"]
    pd.testing.assert_index_equal(result.index, pd.RangeIndex(len(dates)))
    assert [type(date) for date in result["dates"]] == [str] * len(dates)
    assert result["dates"].tolist() == dates
    assert result["Forecasted_values"].dtype == np.float64
    np.testing.assert_allclose(result["Forecasted_values"], values, rtol=1e-9, atol=1e-9)


# --- conv_date ----------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("2023-01-15", "2023-01-15"),
        ("2023-01-15 10:30:00", "2023-01-15"),
        ("2023-01-15T23:59:59+05:00", "2023-01-15"),
        ("2023-01-15T00:30:00-11:00", "2023-01-15"),  # no shift into another zone
        ("01/02/2023", "2023-01-02"),
        ("15/01/2023", "2023-01-15"),
        ("Jan 5, 2023", "2023-01-05"),
        ("20230115", "2023-01-15"),
        ("  5 January 2023 ", "2023-01-05"),
        ("1969-12-31", "1969-12-31"),
        (b"2023-01-15", "2023-01-15"),
        (io.StringIO("2023-01-15"), "2023-01-15"),
    ],
)
def test_conv_date_normalises(text, expected):
    assert horizon.conv_date(text) == expected


def test_conv_date_by_keyword():
    assert horizon.conv_date(dt="Jan 5, 2023") == "2023-01-05"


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


class Row(NamedTuple):
    dates: list
    values: list
    period: int
    # Worked out by hand where that is short; the reference must agree.
    expected_dates: list | None = None
    expected_values: list | None = None
    index: list | None = None
    columns: dict = {}
    order: list | None = None


WORKED_EXAMPLE = (["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16])

RESULTS = {
    # Average interval 1.5 days; 01-05 12:00 is day 4, not 5.
    "worked example": Row(*WORKED_EXAMPLE, 3, ["2023-01-05", "2023-01-07", "2023-01-08"], [18.0, 22.0, 24.0]),
    "period 1": Row(*WORKED_EXAMPLE, 1, ["2023-01-05"], [18.0]),
    "dates of mixed types": Row(
        [pd.Timestamp("2023-01-01"), datetime.datetime(2023, 1, 2), "2023-01-04"], [10, 12, 16], 3,
        ["2023-01-05", "2023-01-07", "2023-01-08"], [18.0, 22.0, 24.0],
    ),
    "daily on a line": Row(
        ["2023-03-01", "2023-03-02", "2023-03-03", "2023-03-04"], [5.0, 4.0, 3.0, 2.0], 2,
        ["2023-03-05", "2023-03-06"], [1.0, 0.0],
    ),
    "daily, scattered": Row(
        ["2023-03-01", "2023-03-02", "2023-03-03", "2023-03-04"], [3, 5, 4, 6], 4,
        ["2023-03-05", "2023-03-06", "2023-03-07", "2023-03-08"], [6.5, 7.3, 8.1, 8.9],
    ),
    # Intervals -2 and 1: steps of -0.5 day from the latest date.
    "unsorted": Row(
        ["2023-01-03", "2023-01-01", "2023-01-02"], [3, 1, 2], 3, ["2023-01-02", "2023-01-02", "2023-01-01"],
        [2.0, 2.0, 1.0],
    ),
    "duplicate dates": Row(
        ["2023-01-01", "2023-01-01", "2023-01-03"], [1, 1, 3], 2, ["2023-01-04", "2023-01-05"], [4.0, 5.0]
    ),
    # Average 2/3 day: 01-03 16:00 is predicted at day 2.
    "duplicate date pairs": Row(
        ["2023-01-01", "2023-01-01", "2023-01-03", "2023-01-03"], [1, 2, 5, 6], 3,
        ["2023-01-03", "2023-01-04", "2023-01-05"], [5.5, 7.5, 9.5],
    ),
    # The mean, not the middle value.
    "all rows one date": Row(["2023-05-05"] * 3, [1, 2, 6], 2, ["2023-05-05", "2023-05-05"], [3.0, 3.0]),
    # 18 hours count no day; the latest date keeps its 18:00, so half-day steps cross midnight.
    "interval under a day": Row(
        ["2023-01-01 00:00", "2023-01-01 18:00", "2023-01-02 18:00"], [1, 2, 3], 3,
        ["2023-01-03", "2023-01-03", "2023-01-04"], [4.5, 4.5, 6.0],
    ),
    # Latest date 01-04 18:00 keeps its time: +1.5 days is 01-06 06:00, not 01-05 12:00.
    "latest date keeps its time of day": Row(
        ["2023-01-01 18:00", "2023-01-02 18:00", "2023-01-04 18:00"], [10, 12, 16], 3,
        ["2023-01-06", "2023-01-07", "2023-01-09"], [20.0, 22.0, 26.0],
    ),
    # 1 day 23 hours counts one day, in the fit and in the intervals.
    "interval of 1 day 23 hours": Row(
        ["2023-01-01 00:00", "2023-01-02 23:00", "2023-01-03 00:00"], [1, 3, 4], 2,
        ["2023-01-03", "2023-01-04"], [25 / 6, 17 / 3],
    ),
    # 18:00 on 1969-12-31 is day -1 and 18:00 on 1970-01-01 is day 0.
    "around the epoch": Row(
        ["1969-12-31 18:00", "1970-01-01 18:00", "1970-01-03 00:00"], [2, 4, 8], 2,
        ["1970-01-04", "1970-01-05"], [10.0, 12.0],
    ),
    # 1969-12-31 18:00 is day -1, not 0; the forecast crosses the epoch.
    "before 1970": Row(["1969-12-30 06:00", "1969-12-31 18:00"], [0, 1], 1, ["1970-01-01"], [2.0]),
    # Intervals follow the index labels 0, 1, 2, not the row positions.
    "shuffled index": Row(
        ["2023-01-05", "2023-01-01", "2023-01-02"], [9, 1, 2], 2, ["2023-01-07", "2023-01-09"], [13.0, 223 / 13],
        index=[2, 0, 1],
    ),
    "monthly floats": Row(
        [f"2022-{month:02d}-15" for month in range(1, 13)],
        [100.5, 98.25, 110.0, 120.75, 119.5, 130.0, 128.5, 140.25, 150.0, 149.5, 160.0, 171.25], 30,
    ),
    "long period": Row(["2023-01-01", "2023-01-02"], [1.0, 1.5], 1000),
    "extra columns and text values": Row(
        ["2023-01-01", "2023-01-03"], ["1.5", "5.5"], 1, ["2023-01-05"], [9.5], columns={"note": ["a", "b"]}
    ),
    # Intervals -2 and -1: steps of -1.5 days back from the latest date.
    "columns found by name": Row(
        ["2023-01-04", "2023-01-02", "2023-01-01"], [16, 12, 10], 2, ["2023-01-02", "2023-01-01"], [12.0, 10.0],
        columns={"note": ["a", "b", "c"]}, order=["note", "values", "timestamp"],
    ),
}

# The default range index may take the integer computation; a plain integer index
# or a rebound LinearRegression takes the row-by-row steps.
PATHS = ["range index", "plain index", "LinearRegression subclass"]


@pytest.mark.parametrize(
    "row, path",
    [
        pytest.param(row, path, id=f"{name}, {path}")
        for name, row in RESULTS.items()
        for path in PATHS
        if not (path == "plain index" and row.index is not None)
    ],
)
def test_forecast(row, path, monkeypatch):
    dates, values = closed_form_forecast(
        [moment(stamp) for stamp in row.dates], [float(value) for value in row.values], row.period, row.index
    )
    if row.expected_dates is not None:
        assert dates == row.expected_dates
        np.testing.assert_allclose(values, row.expected_values, rtol=1e-12, atol=1e-12)
    df = table(row.dates, row.values, row.index, **row.columns)
    if row.order is not None:
        df = df[row.order]
    if path == "plain index":
        df.index = pd.Index(range(len(df)), dtype="int64")
    if path == "LinearRegression subclass":

        class Regression(sklearn.linear_model.LinearRegression):
            pass

        monkeypatch.setattr(horizon, "LinearRegression", Regression)
    assert_forecast_table(horizon.ts_forecast(df, row.period), dates, values)


@pytest.mark.parametrize(
    "call",
    [lambda df: horizon.ts_forecast(df, period=3), lambda df: horizon.ts_forecast(period=3, df=df)],
    ids=["period by keyword", "both by keyword"],
)
def test_forecast_by_keyword(call):
    result = call(table(*WORKED_EXAMPLE))
    assert_forecast_table(result, ["2023-01-05", "2023-01-07", "2023-01-08"], [18.0, 22.0, 24.0])


MOMENTS = st.datetimes(min_value=datetime.datetime(1950, 1, 1), max_value=datetime.datetime(2050, 12, 31))
NUMBERS = st.one_of(st.integers(-(10**6), 10**6), st.floats(-1e6, 1e6, allow_nan=False))


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    st.lists(st.tuples(MOMENTS, NUMBERS), min_size=2, max_size=40),
    st.integers(1, 20),
    st.booleans(),
    st.booleans(),
)
def test_forecast_matches_the_reference(rows, period, as_text, plain_index):
    stamps = [stamp for stamp, _ in rows]
    values = [value for _, value in rows]
    dates = [stamp.isoformat(timespec="microseconds") for stamp in stamps] if as_text else stamps
    df = table(dates, values)
    if plain_index:
        df.index = pd.Index(range(len(rows)), dtype="int64")
    expected_dates, expected_values = closed_form_forecast(stamps, values, period)
    result = horizon.ts_forecast(df, period)
    assert result["dates"].tolist() == expected_dates
    scale = max(1.0, max(abs(value) for value in values))
    np.testing.assert_allclose(result["Forecasted_values"], expected_values, rtol=1e-7, atol=1e-7 * scale)


# --- the caller's table -------------------------------------------------------


def assert_untouched(df, original):
    assert_frame_equal(df, original)


def assert_converted(df, original):
    expected = original.copy()
    expected["timestamp"] = pd.to_datetime(original["timestamp"])
    assert_frame_equal(df, expected)


def assert_indexed(df, original):
    expected = original.copy()
    expected["timestamp"] = pd.to_datetime(original["timestamp"])
    assert_frame_equal(df, expected.set_index("timestamp"))
    assert df.index.name == "timestamp"


def test_the_callers_table_is_indexed_by_its_dates_and_a_second_call_fails():
    df = table(*WORKED_EXAMPLE, note=["a", "b", "c"])
    original = df.copy()
    horizon.ts_forecast(df, 2)
    assert_indexed(df, original)
    assert list(df.columns) == ["values", "note"]
    pd.testing.assert_index_equal(
        df.index, pd.DatetimeIndex(pd.to_datetime(WORKED_EXAMPLE[0]), name="timestamp")
    )
    assert df["values"].tolist() == [10, 12, 16]
    indexed = df.copy()
    with pytest.raises(KeyError) as caught:
        horizon.ts_forecast(df, 2)
    assert caught.value.args == ("timestamp",)
    assert_frame_equal(df, indexed)


class Count(int):
    pass


def bad_period_message(name):
    return f"Argument 'period' has incorrect type (expected int, got {name})"


GOOD = table(*WORKED_EXAMPLE)
OUT_OF_RANGE = (OverflowError, pd.errors.OutOfBoundsDatetime)

# (table, period, exception, message: exact text, exception args as a tuple, or a
# pattern found in the text; what the table looks like afterwards)
FAILURES = {
    "period True": (GOOD, True, TypeError, bad_period_message("bool"), assert_untouched),
    "period 3.0": (GOOD, 3.0, TypeError, bad_period_message("float"), assert_untouched),
    "period None": (GOOD, None, TypeError, bad_period_message("NoneType"), assert_untouched),
    "period '3'": (GOOD, "3", TypeError, bad_period_message("str"), assert_untouched),
    "period int subclass": (GOOD, Count(3), TypeError, bad_period_message("Count"), assert_untouched),
    "period numpy int": (GOOD, np.int64(3), TypeError, bad_period_message("numpy.int64"), assert_untouched),
    "no timestamp column": (
        pd.DataFrame({"date": WORKED_EXAMPLE[0], "values": WORKED_EXAMPLE[1]}), 3, KeyError, ("timestamp",),
        assert_untouched,
    ),
    "no values column": (
        pd.DataFrame({"timestamp": WORKED_EXAMPLE[0], "value": WORKED_EXAMPLE[1]}), 3, KeyError, ("values",),
        assert_converted,
    ),
    "time zone": (
        table(pd.to_datetime(["2023-01-01", "2023-01-02"]).tz_localize("UTC")), 2, TypeError,
        re.compile("tz-naive and tz-aware"), assert_indexed,
    ),
    "no rows": (table(pd.Series([], dtype="datetime64[ns]"), []), 2, ValueError, None, assert_indexed),
    "values not numbers": (
        table(WORKED_EXAMPLE[0], ["ten", "twelve", "sixteen"]), 3, ValueError, re.compile("could not convert string"),
        assert_indexed,
    ),
    "missing value": (table(WORKED_EXAMPLE[0], [10, None, 16]), 3, ValueError, re.compile("NaN"), assert_indexed),
    # Row 1 is read before row 0.
    "labels not 0..n-1": (table(*WORKED_EXAMPLE, index=[10, 11, 12]), 3, KeyError, (1,), assert_indexed),
    "label gap": (table(*WORKED_EXAMPLE, index=[0, 2, 3]), 3, KeyError, (1,), assert_indexed),
    "one row": (table(["2023-01-01"], [5]), 3, ZeroDivisionError, "division by zero", assert_indexed),
    "period 0": (GOOD, 0, ValueError, None, assert_indexed),
    "period -1": (GOOD, -1, ValueError, None, assert_indexed),
    "past nanosecond timestamps": (
        table(pd.to_datetime(["2262-03-01", "2262-04-01"]).as_unit("ns")), 2, OUT_OF_RANGE, None, assert_indexed,
    ),
    "past any timestamp": (
        table(np.array(["0001-01-01", "9999-01-01"], dtype="datetime64[us]")), 300, OUT_OF_RANGE, None,
        assert_indexed,
    ),
    # Centuries apart, so the forecast dates soon leave every representable range.
    "period past int64": (
        table(["1700-01-01", "2200-01-01"], [1, 2]), 2**64,
        (*OUT_OF_RANGE, pd.errors.OutOfBoundsTimedelta), None, assert_indexed,
    ),
}


@pytest.mark.parametrize("original, period, exception, message, check_table", FAILURES.values(), ids=FAILURES.keys())
def test_failures_raise_and_keep_the_changes_made_so_far(original, period, exception, message, check_table):
    df = original.copy()
    with pytest.raises(exception) as caught:
        horizon.ts_forecast(df, period)
    if isinstance(message, tuple):
        assert caught.value.args == message
    elif isinstance(message, re.Pattern):
        assert message.search(str(caught.value))
    elif message is not None:
        assert str(caught.value) == message
    check_table(df, original)


def test_failure_messages_are_the_libraries_own():
    # No rows and period 0 reach scikit-learn with an empty list, as a direct call would.
    with pytest.raises(ValueError) as direct:
        sklearn.linear_model.LinearRegression().fit([], pd.Series([], dtype=float))
    with pytest.raises(ValueError) as caught:
        horizon.ts_forecast(table(pd.Series([], dtype="datetime64[ns]"), pd.Series([], dtype=float)), 1)
    assert str(caught.value) == str(direct.value)
    with pytest.raises(ValueError) as direct:
        sklearn.linear_model.LinearRegression().fit([[0], [1]], [0, 1]).predict([])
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


# --- names looked up in the module at each call -------------------------------


def test_conv_date_uses_the_parser_bound_in_the_module(monkeypatch):
    calls = []
    made = "made by strftime"

    class Parsed:
        def strftime(self, *args, **kwargs):
            calls.append(("strftime", args, kwargs))
            return made

    def parse(*args, **kwargs):
        calls.append(("parse", args, kwargs))
        return Parsed()

    monkeypatch.setattr(horizon, "parser", types.SimpleNamespace(parse=parse))
    assert horizon.conv_date("whenever") is made
    assert calls == [("parse", ("whenever",), {}), ("strftime", ("%Y-%m-%d",), {})]

    monkeypatch.undo()
    assert horizon.conv_date("Jan 5, 2023") == "2023-01-05"
    assert len(calls) == 2


@pytest.fixture
def recorded(monkeypatch):
    """Rebinds LinearRegression, timedelta, datetime and pd to stand-ins that record
    their calls; the pandas stand-in has only the three names the forecast uses, and
    the regression is no subclass of the library's."""
    calls = []

    class Regression:
        def __init__(self, *args, **kwargs):
            calls.append(("LinearRegression", args, kwargs))
            self.model = sklearn.linear_model.LinearRegression(*args, **kwargs)

        def fit(self, *args, **kwargs):
            calls.append(("fit", args, kwargs))
            self.model.fit(*args, **kwargs)
            return self

        def predict(self, *args, **kwargs):
            calls.append(("predict", args, kwargs))
            return self.model.predict(*args, **kwargs)

    def recorder(name, real):
        def record(*args, **kwargs):
            calls.append((name, args, kwargs))
            return real(*args, **kwargs)

        return record

    pandas = types.SimpleNamespace(
        to_datetime=recorder("to_datetime", pd.to_datetime),
        Timestamp=recorder("Timestamp", pd.Timestamp),
        DataFrame=recorder("DataFrame", pd.DataFrame),
    )
    monkeypatch.setattr(horizon, "LinearRegression", Regression)
    monkeypatch.setattr(horizon, "timedelta", recorder("timedelta", datetime.timedelta))
    monkeypatch.setattr(horizon, "datetime", recorder("datetime", datetime.datetime))
    monkeypatch.setattr(horizon, "pd", pandas)
    return calls


def calls_of(calls, name):
    return [(args, kwargs) for called, args, kwargs in calls if called == name]


def test_worked_example_through_recording_stand_ins(recorded):
    df = table(*WORKED_EXAMPLE)
    column = df["timestamp"].copy()
    values = df["values"].copy()
    result = horizon.ts_forecast(df, 3)
    assert_forecast_table(result, ["2023-01-05", "2023-01-07", "2023-01-08"], [18.0, 22.0, 24.0])

    [(args, kwargs)] = calls_of(recorded, "to_datetime")
    assert kwargs == {} and len(args) == 1
    pd.testing.assert_series_equal(args[0], column)
    # One epoch per row.
    assert calls_of(recorded, "Timestamp") == [(("1970-01-01",), {})] * 3
    assert calls_of(recorded, "LinearRegression") == [((), {})]

    [((rows, target), kwargs)] = calls_of(recorded, "fit")
    assert kwargs == {}
    assert all(type(row) is list and type(row[0]) is int for row in rows)
    # The column itself, with the table's former index.
    assert type(target) is pd.Series
    pd.testing.assert_series_equal(target, values)

    assert all(type(kwargs["days"]) is float for _, kwargs in calls_of(recorded, "timedelta"))
    assert calls_of(recorded, "datetime") == [((1970, 1, 1), {})] * 3

    [((columns,), kwargs)] = calls_of(recorded, "DataFrame")
    assert kwargs == {} and type(columns) is dict and list(columns) == ["dates", "Forecasted_values"]
    assert columns["dates"] == ["2023-01-05", "2023-01-07", "2023-01-08"]
    # The library calls come in the order of the computation.
    order = [name for name, _, _ in recorded]
    assert order == (["to_datetime"] + ["Timestamp"] * 3 + ["LinearRegression", "fit"] + ["timedelta"] * 3
                     + ["datetime"] * 3 + ["predict", "DataFrame"])


# (table, period, the rows fitted, the days of each step, the rows predicted)
LIBRARY_INPUTS = {
    "worked example": (
        table(*WORKED_EXAMPLE), 3, [[D], [D + 1], [D + 3]], [1.5, 3.0, 4.5], [[D + 4], [D + 6], [D + 7]]
    ),
    # Whole days of negative steps.
    "unsorted": (
        table(["2023-01-03", "2023-01-01", "2023-01-02"], [7, 1, 4]), 3, [[D + 2], [D], [D + 1]],
        [-0.5, -1.0, -1.5], [[D + 1], [D + 1], [D]],
    ),
    # Times of day are floored in the fit; intervals 1 and 1 (1 day 6 hours); the
    # latest date keeps no time, so +1 day is day 3.
    "times of day": (
        table(["1969-12-31 18:00", "1970-01-01 18:00", "1970-01-03 00:00"], [2, 4, 8]), 1, [[-1], [0], [2]],
        [1.0], [[3]],
    ),
}


@pytest.mark.parametrize("df, period, fitted, days, predicted", LIBRARY_INPUTS.values(), ids=LIBRARY_INPUTS.keys())
def test_the_library_is_given_whole_days(recorded, df, period, fitted, days, predicted):
    horizon.ts_forecast(df.copy(), period)
    [((rows, _), _)] = calls_of(recorded, "fit")
    assert rows == fitted
    assert calls_of(recorded, "timedelta") == [((), {"days": step}) for step in days]
    assert calls_of(recorded, "predict") == [((predicted,), {})]


def test_rebinding_is_seen_by_the_next_call_and_undone_after(monkeypatch):
    fitted = []

    class Flat(sklearn.linear_model.LinearRegression):
        def predict(self, X):
            fitted.append(X)
            return np.zeros(len(X))

    monkeypatch.setattr(horizon, "LinearRegression", Flat)
    result = horizon.ts_forecast(GOOD.copy(), 2)
    assert list(result["Forecasted_values"]) == [0.0, 0.0] and len(fitted) == 1

    monkeypatch.undo()
    result = horizon.ts_forecast(GOOD.copy(), 2)
    assert list(result["Forecasted_values"]) == pytest.approx([18.0, 22.0]) and len(fitted) == 1


def test_failure_of_a_rebound_name_propagates_unchanged(monkeypatch):
    failure = LookupError("no regression today")

    def refuse():
        raise failure

    monkeypatch.setattr(horizon, "LinearRegression", refuse)
    df = GOOD.copy()
    with pytest.raises(LookupError) as caught:
        horizon.ts_forecast(df, 2)
    assert caught.value is failure
    assert_indexed(df, GOOD)


def test_sum_and_range_are_builtins_fetched_at_import(monkeypatch):
    # Fetched once from the builtins, so a module-level name of that spelling is not seen.
    def refuse(*args):
        raise AssertionError("looked up in the module namespace")

    df = table(*WORKED_EXAMPLE).set_axis(pd.Index([0, 1, 2]))
    expected = horizon.ts_forecast(df.copy(), 3)
    monkeypatch.setattr(horizon, "sum", refuse, raising=False)
    monkeypatch.setattr(horizon, "range", refuse, raising=False)
    assert_frame_equal(horizon.ts_forecast(df, 3), expected)


# A rebound `datetime` whose first call, in the loop over the future dates,
# empties the list of those dates (the collector lists every container, the
# kit's own lists too). The steps' loop, walking the list by index against its
# length, stops there; so must the kit's, which never reads an item the list
# has let go. A fresh interpreter: a walk of freed items could crash it.
FUTURE_DATES_EMPTIED = """
import datetime, gc, json, types, warnings
warnings.simplefilter("ignore")
import pandas as pd
from sklearn.linear_model import LinearRegression
import veltrane.horizon as horizon

PERIOD = 3
armed = []

def epoch(*args):
    if armed:
        armed.clear()
        for held in gc.get_objects():
            if type(held) is list and len(held) == PERIOD and all(type(x) is pd.Timestamp for x in held):
                held.clear()
    return datetime.datetime(*args)

def outcome(work):
    armed.append(True)
    df = pd.DataFrame({"timestamp": ["2023-01-01", "2023-01-02", "2023-01-04"], "values": [1.0, 2.0, 4.0]})
    try:
        result = work(df, PERIOD)
        return ["value", result["dates"].tolist(), result["Forecasted_values"].tolist(), armed == []]
    except Exception as exc:
        return ["raises", type(exc).__name__, str(exc), armed == []]

steps = {"datetime": types.SimpleNamespace(datetime=epoch, timedelta=datetime.timedelta), "warnings": warnings,
         "pd": pd, "LinearRegression": LinearRegression}
exec(STEPS_SOURCE, steps)
horizon.datetime = epoch
print(json.dumps([outcome(horizon.ts_forecast), outcome(steps["ts_forecast_steps"])]))
"""


def test_the_future_dates_are_walked_as_a_python_loop_walks_a_list_emptied_inside_it():
    program = FUTURE_DATES_EMPTIED.replace("STEPS_SOURCE", repr(ts_forecast_steps_source()))
    kit, steps = json.loads(run_python(program, timeout=120).stdout.splitlines()[-1])
    assert kit == steps
    assert kit[-1]  # the list was emptied inside the loop


@pytest.fixture
def namespace_kept_in_order():
    """Puts the namespace back as it was, order included: a deleted name put back would land last."""
    namespace = vars(horizon)
    saved = dict(namespace)
    yield namespace
    namespace.clear()
    namespace.update(saved)


@pytest.mark.parametrize(
    "name, call",
    [
        ("parser", lambda: horizon.conv_date("2023-01-15")),
        ("pd", lambda: horizon.ts_forecast(table(["2023-01-01", "2023-01-02"]), 1)),
        ("LinearRegression", lambda: horizon.ts_forecast(table(["2023-01-01", "2023-01-02"]), 1)),
        ("timedelta", lambda: horizon.ts_forecast(table(["2023-01-01", "2023-01-02"]), 1)),
        ("datetime", lambda: horizon.ts_forecast(table(["2023-01-01", "2023-01-02"]), 1)),
    ],
)
def test_a_removed_name_raises_name_error(namespace_kept_in_order, name, call):
    del namespace_kept_in_order[name]
    with pytest.raises(NameError) as caught:
        call()
    assert str(caught.value) == f"name '{name}' is not defined"


# Each case restores the name it rebinds, so the last one sees the module as imported.
RECURSION = """
import functools, resource, types
import dateutil.parser
import veltrane.horizon as horizon


@case("C stack")
def _():
    return resource.getrlimit(resource.RLIMIT_STACK)[0]


PARSERS = {
    "conv_date as its own parser": horizon.conv_date,
    "conv_date through a partial as its parser": functools.partial(horizon.conv_date),
}

for name, parse in PARSERS.items():
    @case(name)
    def _():
        horizon.parser = types.SimpleNamespace(parse=parse)
        try:
            horizon.conv_date("2023-01-15")
        finally:
            horizon.parser = dateutil.parser


# to_datetime(table["timestamp"]) is ts_forecast(table, 1) again.
@case("ts_forecast as to_datetime")
def _():
    table = {"timestamp": 1}
    pd = horizon.pd
    horizon.pd = types.SimpleNamespace(to_datetime=types.MethodType(horizon.ts_forecast, table))
    try:
        horizon.ts_forecast(table, 1)
    finally:
        horizon.pd = pd


@case("conv_date afterwards")
def _():
    return horizon.conv_date("2023-01-15")
"""

def child_stack():
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    return 512 * 2**20 if hard == resource.RLIM_INFINITY else min(512 * 2**20, hard)


def larger_stack():
    # A sanitizer build's larger frames use up the usual 8 MB C stack before the
    # interpreter's recursion limit is reached; the main thread's limit is read at
    # exec. Finite: an unlimited stack changes the address-space layout.
    resource.setrlimit(resource.RLIMIT_STACK, (child_stack(), resource.getrlimit(resource.RLIMIT_STACK)[1]))


@pytest.fixture(scope="module")
def recursion_child(tmp_path_factory):
    # In a child process: a missing depth check overflows the C stack instead.
    return Child(RECURSION, tmp_path_factory.mktemp("recursion"), preexec_fn=larger_stack)


@pytest.mark.parametrize(
    "case", ["conv_date as its own parser", "conv_date through a partial as its parser", "ts_forecast as to_datetime"]
)
def test_a_name_rebound_back_to_the_function_ends_in_recursion_error(recursion_child, case):
    # No Python frame lies between the nested calls, so nothing else would stop them.
    assert recursion_child["C stack"] == {"returned": child_stack()}
    assert recursion_child[case]["raised"] == "RecursionError", recursion_child[case]


def test_calls_work_again_after_recursion_errors(recursion_child):
    assert recursion_child["conv_date afterwards"] == {"returned": "2023-01-15"}
