"""conv_date and ts_forecast called directly, as host code does."""

import datetime
import io
import json
import subprocess
import sys
import textwrap
import types

import numpy as np
import pandas as pd
import pytest
import sklearn.linear_model
from dateutil.parser import ParserError

import veltrane.horizon as horizon

EPOCH = datetime.datetime(1970, 1, 1)
TYPE_MESSAGE = "Argument 'period' has incorrect type (expected int, got {})"


def days_of(text):
    return (datetime.datetime.fromisoformat(text) - EPOCH).days


D = days_of("2023-01-01")


def series(stamps, values, index=None, **more):
    return pd.DataFrame({"timestamp": list(stamps), "values": list(values), **more}, index=index)


# --- conv_date -----------------------------------------------------------------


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
        (b"2023-01-15", "2023-01-15"),
        (io.StringIO("2023-01-15"), "2023-01-15"),
    ],
)
def test_conv_date(text, expected):
    assert horizon.conv_date(text) == expected


def test_conv_date_by_keyword():
    assert horizon.conv_date(dt="Jan 5, 2023") == "2023-01-05"


def test_conv_date_without_year_takes_the_current_one():
    before = datetime.date.today().year
    result = horizon.conv_date("March 5")
    after = datetime.date.today().year
    assert result in {f"{before}-03-05", f"{after}-03-05"}


@pytest.mark.parametrize(
    "value, error",
    [
        ("", ParserError),
        ("no date here", ParserError),
        ("2023-02-30", ParserError),
        ("2023-13-01", ParserError),
        (20230115, TypeError),
        (None, TypeError),
        (datetime.datetime(2023, 1, 15), TypeError),
        (pd.Timestamp("2023-01-15"), TypeError),
        ("99999999999999999999", OverflowError),
    ],
    ids=["empty", "junk", "30 February", "month 13", "int", "None", "datetime", "Timestamp", "huge number"],
)
def test_conv_date_failures(value, error):
    with pytest.raises(error):
        horizon.conv_date(value)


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


# --- ts_forecast: results --------------------------------------------------------


def assert_forecast_table(result, dates, values):
    assert type(result) is pd.DataFrame
    assert list(result.columns) == ["dates", "Forecasted_values"]
    assert result.index.equals(pd.RangeIndex(len(dates)))
    assert [type(date) for date in result["dates"]] == [str] * len(dates)
    assert list(result["dates"]) == dates
    assert result["Forecasted_values"].dtype == np.float64
    assert list(result["Forecasted_values"]) == pytest.approx(values, rel=1e-9, abs=1e-6)


@pytest.mark.parametrize(
    "call",
    [
        lambda df: horizon.ts_forecast(df, 3),
        lambda df: horizon.ts_forecast(df, period=3),
        lambda df: horizon.ts_forecast(period=3, df=df),
    ],
    ids=["positional", "period by keyword", "both by keyword"],
)
def test_worked_example(call):
    df = series(["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16])
    assert_forecast_table(call(df), ["2023-01-05", "2023-01-07", "2023-01-08"], [18.0, 22.0, 24.0])


def least_squares(x, y):
    """Slope and intercept of the ordinary least-squares line; a flat line when all x agree."""
    n = len(x)
    mean_x, mean_y = sum(x) / n, sum(y) / n
    spread = sum((a - mean_x) ** 2 for a in x)
    if spread == 0:
        return 0.0, mean_y
    slope = sum((a - mean_x) * (b - mean_y) for a, b in zip(x, y)) / spread
    return slope, mean_y - slope * mean_x


def expected_forecast(stamps, values, period, index=None):
    """The forecast worked out with the standard datetime module alone."""
    moments = [datetime.datetime.fromisoformat(stamp) for stamp in stamps]
    slope, intercept = least_squares([(m - EPOCH).days for m in moments], values)
    by_label = dict(zip(index if index is not None else range(len(moments)), moments))
    steps = [(by_label[i + 1] - by_label[i]).days for i in range(len(moments) - 1)]
    average = sum(steps) / len(steps)
    future = [max(moments) + datetime.timedelta(days=i * average) for i in range(1, period + 1)]
    return [f.strftime("%Y-%m-%d") for f in future], [intercept + slope * (f - EPOCH).days for f in future]


# (stamps, values, period, index, the dates where they are worth spelling out)
SERIES = {
    "daily": (["2023-03-01", "2023-03-02", "2023-03-03", "2023-03-04"], [3, 5, 4, 6], 4, None,
              ["2023-03-05", "2023-03-06", "2023-03-07", "2023-03-08"]),
    "unsorted": (["2023-01-03", "2023-01-01", "2023-01-02"], [7, 1, 4], 3, None,
                 ["2023-01-02", "2023-01-02", "2023-01-01"]),
    "duplicate dates": (["2023-01-01", "2023-01-01", "2023-01-03", "2023-01-03"], [1, 2, 5, 6], 3, None,
                        ["2023-01-03", "2023-01-04", "2023-01-05"]),
    "one date": (["2023-05-05"] * 3, [1, 2, 6], 2, None, ["2023-05-05", "2023-05-05"]),
    # the latest date keeps its 18:00, so half-day steps cross midnight
    "times of day": (["2023-01-01 00:00", "2023-01-01 18:00", "2023-01-02 18:00"], [1, 2, 3], 3, None,
                     ["2023-01-03", "2023-01-03", "2023-01-04"]),
    # an interval of 1 day 23 hours counts as one day
    "almost two days": (["2023-01-01 00:00", "2023-01-02 23:00", "2023-01-03 00:00"], [1, 3, 4], 2, None,
                        ["2023-01-03", "2023-01-04"]),
    # 18:00 on 1969-12-31 is day -1, 18:00 on 1970-01-01 is day 0
    "around the epoch": (["1969-12-31 18:00", "1970-01-01 18:00", "1970-01-03 00:00"], [2, 4, 8], 2, None, None),
    # intervals follow the index labels 0, 1, 2, not the row positions
    "shuffled index": (["2023-01-05", "2023-01-01", "2023-01-02"], [9, 1, 2], 2, [2, 0, 1],
                       ["2023-01-07", "2023-01-09"]),
    "monthly floats": ([f"2022-{month:02d}-15" for month in range(1, 13)],
                       [100.5, 98.25, 110.0, 120.75, 119.5, 130.0, 128.5, 140.25, 150.0, 149.5, 160.0, 171.25],
                       30, None, None),
    "long period": (["2023-01-01", "2023-01-02"], [1.0, 1.5], 1000, None, None),
}


@pytest.fixture(params=["library class", "subclass"])
def regression_class(request, monkeypatch):
    """The forecast with LinearRegression as imported, and with a subclass bound in its place."""
    if request.param == "subclass":

        class Regression(sklearn.linear_model.LinearRegression):
            pass

        monkeypatch.setattr(horizon, "LinearRegression", Regression)
    return request.param


@pytest.mark.parametrize("name", SERIES)
def test_forecast_matches_a_plain_python_computation(name, regression_class):
    stamps, values, period, index, spelled_out = SERIES[name]
    dates, forecast = expected_forecast(stamps, values, period, index)
    if spelled_out is not None:
        assert dates == spelled_out
    result = horizon.ts_forecast(series(stamps, values, index), period)
    assert_forecast_table(result, dates, forecast)


def test_one_date_gives_the_mean_every_time():
    result = horizon.ts_forecast(series(["2023-05-05"] * 3, [1, 2, 6]), 2)
    assert_forecast_table(result, ["2023-05-05", "2023-05-05"], [3.0, 3.0])


def test_period_one_gives_one_row():
    result = horizon.ts_forecast(series(["2023-01-01", "2023-01-02"], [1, 2]), 1)
    assert_forecast_table(result, ["2023-01-03"], [3.0])


def test_columns_are_found_by_name():
    df = pd.DataFrame({"note": ["a", "b", "c"], "values": [16, 12, 10], "timestamp": ["2023-01-04", "2023-01-02",
                                                                                       "2023-01-01"]})
    # intervals -2 and -1: steps of -1.5 days back from the latest date
    assert_forecast_table(horizon.ts_forecast(df, 2), ["2023-01-02", "2023-01-01"], [12.0, 10.0])


def test_timestamps_of_any_accepted_form():
    df = series([pd.Timestamp("2023-01-01"), datetime.datetime(2023, 1, 2), "2023-01-04"], [10, 12, 16])
    assert_forecast_table(horizon.ts_forecast(df, 3), ["2023-01-05", "2023-01-07", "2023-01-08"], [18.0, 22.0, 24.0])


# --- ts_forecast: the caller's table ----------------------------------------------


def assert_untouched(df, original):
    pd.testing.assert_frame_equal(df, original)


def assert_converted(df, original):
    expected = original.copy()
    expected["timestamp"] = pd.to_datetime(original["timestamp"])
    pd.testing.assert_frame_equal(df, expected)


def assert_indexed(df, original):
    expected = original.copy()
    expected["timestamp"] = pd.to_datetime(original["timestamp"])
    expected = expected.set_index("timestamp")
    pd.testing.assert_frame_equal(df, expected)
    assert df.index.name == "timestamp"


def test_successful_call_indexes_the_callers_table_by_its_dates():
    df = series(["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16], note=["x", "y", "z"])
    original = df.copy()
    horizon.ts_forecast(df, 3)
    assert_indexed(df, original)
    assert list(df.columns) == ["values", "note"]
    assert df.index.equals(pd.DatetimeIndex(["2023-01-01", "2023-01-02", "2023-01-04"], name="timestamp"))


def test_second_call_on_the_same_table_fails():
    df = series(["2023-01-01", "2023-01-02"], [1, 2])
    horizon.ts_forecast(df, 2)
    indexed = df.copy()
    with pytest.raises(KeyError) as caught:
        horizon.ts_forecast(df, 2)
    assert caught.value.args == ("timestamp",)
    pd.testing.assert_frame_equal(df, indexed)


class Count(int):
    pass


GOOD = (["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16])

# (table, period, exception, message pattern or None, what the table looks like afterwards)
FAILURES = {
    "period True": (series(*GOOD), True, TypeError, TYPE_MESSAGE.format("bool"), assert_untouched),
    "period 3.0": (series(*GOOD), 3.0, TypeError, TYPE_MESSAGE.format("float"), assert_untouched),
    "period None": (series(*GOOD), None, TypeError, TYPE_MESSAGE.format("NoneType"), assert_untouched),
    "period '3'": (series(*GOOD), "3", TypeError, TYPE_MESSAGE.format("str"), assert_untouched),
    "period int subclass": (series(*GOOD), Count(3), TypeError, TYPE_MESSAGE.format("Count"), assert_untouched),
    "period numpy int": (series(*GOOD), np.int64(3), TypeError, TYPE_MESSAGE.format("numpy.int64"),
                         assert_untouched),
    "no timestamp column": (pd.DataFrame({"date": GOOD[0], "values": GOOD[1]}), 3, KeyError, None,
                            assert_untouched),
    "unreadable dates": (series(["2023-01-01", "someday", "2023-01-04"], GOOD[1]), 3, ValueError, None,
                         assert_untouched),
    "no values column": (pd.DataFrame({"timestamp": GOOD[0], "value": GOOD[1]}), 3, KeyError, None,
                         assert_converted),
    "dates with a zone": (series(["2023-01-01T00:00+01:00", "2023-01-02T00:00+01:00"], [1, 2]), 3, TypeError,
                          "tz-naive and tz-aware", assert_indexed),
    "no rows": (series([], []), 3, ValueError, None, assert_indexed),
    "text values": (series(GOOD[0], ["ten", "twelve", "sixteen"]), 3, ValueError, "could not convert string",
                    assert_indexed),
    "missing value": (series(GOOD[0], [10, None, 16]), 3, ValueError, "NaN", assert_indexed),
    "labels not 0..n-1": (series(*GOOD, index=[10, 11, 12]), 3, KeyError, None, assert_indexed),
    "label gap": (series(*GOOD, index=[0, 2, 3]), 3, KeyError, None, assert_indexed),
    "one row": (series(["2023-01-01"], [5]), 3, ZeroDivisionError, None, assert_indexed),
    "period 0": (series(*GOOD), 0, ValueError, None, assert_indexed),
    "period -1": (series(*GOOD), -1, ValueError, None, assert_indexed),
    # centuries apart, so the forecast dates soon leave every representable range
    "dates out of range": (series(["1700-01-01", "2200-01-01"], [1, 2]), 2**64,
                           (OverflowError, pd.errors.OutOfBoundsDatetime, pd.errors.OutOfBoundsTimedelta), None,
                           assert_indexed),
}


@pytest.mark.parametrize("name", FAILURES)
def test_failures(name):
    table, period, error, message, check_table = FAILURES[name]
    df = table.copy()
    with pytest.raises(error) as caught:
        horizon.ts_forecast(df, period)
    if message is not None:
        # the type test's message is exact; library messages are matched by a telling part
        if name.startswith("period") and error is TypeError:
            assert str(caught.value) == message
        else:
            assert message in str(caught.value)
    check_table(df, table)


@pytest.mark.parametrize(
    "name, key", [("no timestamp column", "timestamp"), ("no values column", "values"), ("labels not 0..n-1", 1),
                  ("label gap", 1)]
)
def test_missing_keys_name_the_key(name, key):
    table = FAILURES[name][0].copy()
    with pytest.raises(KeyError) as caught:
        horizon.ts_forecast(table, 3)
    assert caught.value.args == (key,)


def test_dict_as_table_fails_at_set_index_after_converting():
    table = {"timestamp": ["2023-01-01", "2023-01-02"], "values": [1, 2]}
    with pytest.raises(AttributeError, match="set_index"):
        horizon.ts_forecast(table, 2)
    assert isinstance(table["timestamp"], pd.DatetimeIndex)
    assert list(table["timestamp"]) == [pd.Timestamp("2023-01-01"), pd.Timestamp("2023-01-02")]


# --- ts_forecast: names looked up in the module at each call -----------------------


@pytest.fixture
def recorded(monkeypatch):
    """Rebinds LinearRegression, timedelta, datetime and pd to wrappers that record their calls."""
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


def test_worked_example_through_recording_wrappers(recorded):
    df = series(["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16])
    column = df["timestamp"].copy()
    result = horizon.ts_forecast(df, 3)
    assert_forecast_table(result, ["2023-01-05", "2023-01-07", "2023-01-08"], [18.0, 22.0, 24.0])

    [(args, kwargs)] = calls_of(recorded, "to_datetime")
    assert kwargs == {} and len(args) == 1
    pd.testing.assert_series_equal(args[0], column)
    assert calls_of(recorded, "Timestamp") == [(("1970-01-01",), {})] * 3
    assert calls_of(recorded, "LinearRegression") == [((), {})]

    [((rows, target), kwargs)] = calls_of(recorded, "fit")
    assert kwargs == {}
    assert rows == [[D], [D + 1], [D + 3]]
    assert all(type(row) is list and type(row[0]) is int for row in rows)
    assert type(target) is pd.Series and target.name == "values"
    assert target.index.equals(pd.RangeIndex(3)) and list(target) == [10, 12, 16]

    assert calls_of(recorded, "timedelta") == [((), {"days": 1.5}), ((), {"days": 3.0}), ((), {"days": 4.5})]
    assert all(type(kwargs["days"]) is float for _, kwargs in calls_of(recorded, "timedelta"))
    assert calls_of(recorded, "datetime") == [((1970, 1, 1), {})] * 3
    assert calls_of(recorded, "predict") == [(([[D + 4], [D + 6], [D + 7]],), {})]

    [((columns,), kwargs)] = calls_of(recorded, "DataFrame")
    assert kwargs == {} and list(columns) == ["dates", "Forecasted_values"]
    assert columns["dates"] == ["2023-01-05", "2023-01-07", "2023-01-08"]
    # the order of the library calls follows the steps
    order = [name for name, _, _ in recorded]
    assert order == (["to_datetime"] + ["Timestamp"] * 3 + ["LinearRegression", "fit"] + ["timedelta"] * 3
                     + ["datetime"] * 3 + ["predict", "DataFrame"])


def test_unsorted_example_predicts_at_whole_days(recorded):
    horizon.ts_forecast(series(["2023-01-03", "2023-01-01", "2023-01-02"], [7, 1, 4]), 3)
    assert calls_of(recorded, "timedelta") == [((), {"days": -0.5}), ((), {"days": -1.0}), ((), {"days": -1.5})]
    assert calls_of(recorded, "predict") == [(([[D + 1], [D + 1], [D]],), {})]


def test_times_of_day_are_floored_in_the_fit(recorded):
    horizon.ts_forecast(series(["1969-12-31 18:00", "1970-01-01 18:00", "1970-01-03 00:00"], [2, 4, 8]), 1)
    [((rows, _), _)] = calls_of(recorded, "fit")
    assert rows == [[-1], [0], [2]]
    # intervals 1 and 1 (1 day 6 hours); the latest date keeps no time, so +1 day is day 3
    assert calls_of(recorded, "predict") == [(([[3]],), {})]


def test_rebinding_is_seen_by_the_next_call_and_undone_after(monkeypatch):
    fitted = []

    class Flat(sklearn.linear_model.LinearRegression):
        def predict(self, X):
            fitted.append(X)
            return np.zeros(len(X))

    monkeypatch.setattr(horizon, "LinearRegression", Flat)
    result = horizon.ts_forecast(series(*GOOD), 2)
    assert list(result["Forecasted_values"]) == [0.0, 0.0] and len(fitted) == 1

    monkeypatch.undo()
    result = horizon.ts_forecast(series(*GOOD), 2)
    assert list(result["Forecasted_values"]) == pytest.approx([18.0, 22.0]) and len(fitted) == 1


def test_failure_of_a_rebound_name_propagates_unchanged(monkeypatch):
    failure = LookupError("no regression today")

    def refuse():
        raise failure

    monkeypatch.setattr(horizon, "LinearRegression", refuse)
    df = series(*GOOD)
    original = df.copy()
    with pytest.raises(LookupError) as caught:
        horizon.ts_forecast(df, 2)
    assert caught.value is failure
    assert_indexed(df, original)


@pytest.fixture
def namespace_kept_in_order():
    """Puts the namespace back as it was, order included: a deleted name put back would land last."""
    namespace = vars(horizon)
    saved = dict(namespace)
    yield namespace
    namespace.clear()
    namespace.update(saved)


def test_removed_name_raises_name_error(namespace_kept_in_order):
    del namespace_kept_in_order["timedelta"]
    with pytest.raises(NameError, match="^name 'timedelta' is not defined$"):
        horizon.ts_forecast(series(*GOOD), 2)


SELF_CALLING_PARSER = """
import functools, json, types
import veltrane.horizon as horizon

outcomes = []
for parse in (horizon.conv_date, functools.partial(horizon.conv_date)):
    horizon.parser = types.SimpleNamespace(parse=parse)
    try:
        horizon.conv_date("2023-01-15")
    except RecursionError as error:
        outcomes.append("RecursionError")
horizon.parser = __import__("dateutil.parser").parser
outcomes.append(horizon.conv_date("2023-01-15"))
print(json.dumps(outcomes))
"""


def test_a_name_rebound_to_the_function_itself_ends_in_recursion_error(tmp_path):
    # no Python frame lies between the nested calls, so nothing else would stop them
    done = subprocess.run(
        [sys.executable, "-W", "ignore", "-c", textwrap.dedent(SELF_CALLING_PARSER)],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == ["RecursionError", "RecursionError", "2023-01-15"]
