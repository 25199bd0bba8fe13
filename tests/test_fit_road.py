"""The fit road: ts_forecast computes the day counts of a plain datetime64 table
from the raw integers; every caller-visible outcome must equal that of the
row-by-row steps, the kit's own and the oracle's."""

import contextlib
import datetime
import types

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from pandas.testing import assert_frame_equal
from sklearn.linear_model import LinearRegression

import veltrane.horizon as horizon
from conftest import table
from oracle import DAY, INT64_MAX, TICKS_PER_SECOND, counted_calls, forecast_outcome, ts_forecast_steps

YEAR_1 = -62_135_596_800  # 0001-01-01 in seconds since the epoch
YEAR_9999_END = 253_402_300_799  # 9999-12-31 23:59:59


class CountingPandas(types.ModuleType):
    """Stands in for `pd`: forwards everything to pandas, counts Timestamp look-ups."""

    def __init__(self):
        super().__init__("pandas")
        self.timestamp_lookups = 0

    def __getattr__(self, name):
        if name == "Timestamp":
            self.timestamp_lookups += 1
        return getattr(pd, name)


@contextlib.contextmanager
def rebound(name, value):
    original = getattr(horizon, name)
    setattr(horizon, name, value)
    try:
        yield value
    finally:
        setattr(horizon, name, original)


def label_reads(work):
    """`work()` and the number of Series.__getitem__ calls it made: the literal
    interval step reads two rows by label per interval, the fit road none."""
    return counted_calls(pd.Series.__getitem__.__code__, work)


def road_outcome(table, period):
    return forecast_outcome(horizon.ts_forecast, table, period)


def literal_outcome(table, period):
    """The same call with `pd` rebound, so that only the row-by-row steps can run."""
    with rebound("pd", CountingPandas()) as proxy:
        seen = road_outcome(table, period)
    if seen[0].raised is None:
        # One epoch per row was built through the rebound name.
        assert proxy.timestamp_lookups == len(table)
    return seen


def assert_same(fast, literal):
    (fast_result, fast_error, fast_warnings), fast_table = fast
    (literal_result, literal_error, literal_warnings), literal_table = literal
    assert fast_error == literal_error
    assert fast_warnings == literal_warnings
    assert_frame_equal(fast_table, literal_table, check_exact=True, check_index_type=True, check_column_type=True)
    if literal_result is None:
        assert fast_result is None
        return
    assert_frame_equal(fast_result, literal_result, check_exact=True, check_index_type=True, check_column_type=True)
    fast_bits = fast_result["Forecasted_values"].to_numpy(dtype=np.float64).view(np.int64)
    literal_bits = literal_result["Forecasted_values"].to_numpy(dtype=np.float64).view(np.int64)
    assert np.array_equal(fast_bits, literal_bits)


def datetime_column(ticks, unit):
    return pd.Series(np.array(ticks, dtype=np.int64).view(f"M8[{unit}]"))


@st.composite
def series_tables(draw):
    """Unsorted rows with duplicates and times of day, around any date from year 1
    to 9999 (the nanosecond range for datetime64[ns]), spans up to three centuries,
    dates as datetime64 of every unit or as text."""
    unit = draw(st.sampled_from(sorted(TICKS_PER_SECOND)))
    as_text = draw(st.sampled_from([None, "D", "s", "ms"]))
    per_second = TICKS_PER_SECOND[unit]
    if unit == "ns":
        low, high = -INT64_MAX, INT64_MAX
    else:
        low, high = YEAR_1 * per_second, YEAR_9999_END * per_second
    per_day = DAY * per_second
    centre = draw(st.integers(low // per_day, high // per_day)) * per_day
    span_days = draw(st.sampled_from([0, 1, 31, 3_653, 36_524, 109_572]))
    # Midnight, the last tick of a day, or anywhere within it.
    within_day = st.one_of(st.just(0), st.just(per_day - 1), st.integers(0, per_day - 1))
    row = st.builds(lambda days, tick: days * per_day + tick, st.integers(-span_days, span_days), within_day)
    rows = draw(
        st.one_of(
            st.lists(row, min_size=1, max_size=500),
            st.lists(row, min_size=1, max_size=20).flatmap(
                lambda pool: st.lists(st.sampled_from(pool), min_size=1, max_size=500)
            ),
        )
    )
    if draw(st.booleans()):
        rows.sort()
    dates = datetime_column([min(max(centre + row, low), high) for row in rows], unit)
    if as_text is not None:
        try:
            coarse = dates.to_numpy().astype(f"M8[{as_text}]")
        except OverflowError:
            # numpy 2 refuses a coarser unit for the lowest nanosecond ticks: the column stays datetime64.
            coarse = None
        if coarse is not None:
            dates = pd.Series(np.datetime_as_string(coarse))
    number = st.one_of(
        st.integers(-(10**6), 10**6), st.floats(-1e9, 1e9, allow_nan=False, allow_infinity=False)
    )
    return table(dates, draw(st.lists(number, min_size=len(rows), max_size=len(rows))))


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(series_tables(), st.integers(-1, 50))
def test_random_tables_give_what_the_literal_steps_give(table, period):
    fast = road_outcome(table, period)
    assert_same(fast, literal_outcome(table, period))
    assert_same(fast, forecast_outcome(ts_forecast_steps, table, period))


def near_limits(ticks, unit):
    return table(datetime_column(ticks, unit), np.arange(len(ticks), dtype=float))


class TableSubclass(pd.DataFrame):
    @property
    def _constructor(self):
        return TableSubclass


EDGE_TABLES = {
    "no rows": table(pd.Series([], dtype="M8[ns]")),
    "one row": table(["2023-01-01"]),
    "all rows one date": table(["2023-01-01 10:00"] * 4),
    "unsorted, time of day": table(["2023-01-03 23:59", "2023-01-01 00:01", "2023-01-02 12:00"]),
    "before 1970, day boundaries": table(["1969-12-31 18:00", "1969-12-31 00:00", "1970-01-01 00:00", "1900-03-01"]),
    "NaT": table(["2023-01-01", None, "2023-01-04"]),
    "NaT among dates before 1970": table(["1969-01-01", None, "1969-06-01"]),
    "NaT only": table([None]),
    "time zone": table(pd.to_datetime(["2023-01-01", "2023-01-02"]).tz_localize("UTC")),
    "object column of timestamps": table(pd.Series([pd.Timestamp("2023-01-01"), pd.Timestamp("2023-01-09")], dtype=object)),
    "datetime64[D] input": table(np.array(["1500-01-01", "1500-02-01", "2999-01-01"], dtype="M8[D]")),
    "values with NaN": table(["2023-01-01", "2023-01-02"], [1.0, float("nan")]),
    "values as text": table(["2023-01-01", "2023-01-02"], ["a", "b"]),
    "no values column": pd.DataFrame({"timestamp": ["2023-01-01", "2023-01-02"]}),
    "extra columns": table(["2023-01-01", "2023-01-05"], note=["x", "y"], weight=[1.5, 2.5]),
    "index 0..n-1 that is not a range": table(["2023-01-01", "2023-01-03", "2023-01-04"]).set_axis(
        pd.Index([0, 1, 2], dtype="int64")
    ),
    "range index from 1": table(["2023-01-01", "2023-01-03"]).set_axis(pd.RangeIndex(1, 3)),
    "range index step 2": table(["2023-01-01", "2023-01-03"]).set_axis(pd.RangeIndex(0, 4, 2)),
    "range index descending": table(["2023-01-01", "2023-01-03"]).set_axis(pd.RangeIndex(1, -1, -1)),
    "two timestamp columns": pd.concat([table(["2023-01-01", "2023-01-02"]), table(["2023-01-03", "2023-01-04"])], axis=1),
    "DataFrame subclass": TableSubclass(table(["2023-01-01", "2023-01-03", "2023-01-04"])),
    # Seconds and milliseconds are widened to microseconds to subtract the epoch.
    "seconds at the widening limit": near_limits([INT64_MAX // 10**6, 0], "s"),
    "seconds past the widening limit": near_limits([INT64_MAX // 10**6 + 1, 0], "s"),
    "seconds below the widening limit": near_limits([-(INT64_MAX // 10**6) - 1, 0], "s"),
    "milliseconds past the widening limit": near_limits([0, INT64_MAX // 10**3 + 1], "ms"),
    "interval overflowing int64": near_limits([INT64_MAX - 5, -INT64_MAX + 5], "ns"),
    "interval of exactly -2**63": near_limits([1, -INT64_MAX], "ns"),
    "intervals near the limits that fit": near_limits([-INT64_MAX + 1, 0, INT64_MAX - 1, 0], "us"),
}


@pytest.mark.parametrize("period", [1, 3])
@pytest.mark.parametrize("table", EDGE_TABLES.values(), ids=EDGE_TABLES.keys())
def test_edge_tables_give_what_the_literal_steps_give(table, period):
    fast = road_outcome(table, period)
    assert_same(fast, literal_outcome(table, period))
    assert_same(fast, forecast_outcome(ts_forecast_steps, table, period))


def test_worked_example_through_the_fit_road():
    df = table(["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16])
    result, reads = label_reads(lambda: horizon.ts_forecast(df, 3))
    assert reads == 0
    assert list(result["dates"]) == ["2023-01-05", "2023-01-07", "2023-01-08"]
    np.testing.assert_allclose(result["Forecasted_values"], [18.0, 22.0, 24.0])


SERIES_OF_EVERY_KIND = {
    **{
        f"datetime64[{unit}]": datetime_column([0, 3 * DAY * per_second + 1, -DAY * per_second - 1], unit)
        for unit, per_second in TICKS_PER_SECOND.items()
    },
    "text": pd.Series(["2023-01-01 00:00", "2023-01-02 06:00", "2022-12-30 23:59"]),
}


@pytest.mark.parametrize("dates", SERIES_OF_EVERY_KIND.values(), ids=SERIES_OF_EVERY_KIND.keys())
def test_plain_tables_skip_the_row_by_row_steps(dates):
    df = table(dates)
    fast, reads = label_reads(lambda: horizon.ts_forecast(df.copy(), 2))
    assert reads == 0
    with rebound("pd", CountingPandas()):
        literal, reads = label_reads(lambda: horizon.ts_forecast(df.copy(), 2))
    assert reads == 2 * (len(df) - 1)
    assert_frame_equal(fast, literal, check_exact=True)


class RecordingRegression(LinearRegression):
    inputs = []

    def fit(self, X, y):
        RecordingRegression.inputs.append(X)
        return super().fit(X, y)


class SubDatetime(datetime.datetime):
    pass


class SubTimedelta(datetime.timedelta):
    pass


@pytest.mark.parametrize(
    "name, replacement",
    [
        ("pd", CountingPandas),
        ("LinearRegression", lambda: RecordingRegression),
        ("datetime", lambda: SubDatetime),
        ("timedelta", lambda: SubTimedelta),
    ],
    ids=["pd", "LinearRegression", "datetime", "timedelta"],
)
def test_a_rebound_name_sees_the_row_by_row_steps(name, replacement):
    df = table(["2023-01-01", "2023-01-02", "2023-01-04", "2023-01-04"], [10, 12, 16, 15])
    RecordingRegression.inputs.clear()
    expected = horizon.ts_forecast(df.copy(), 3)
    with rebound(name, replacement()):
        result, reads = label_reads(lambda: horizon.ts_forecast(df.copy(), 3))
    assert reads == 2 * (len(df) - 1)
    assert_frame_equal(result, expected, check_exact=True)
    if name == "LinearRegression":
        assert RecordingRegression.inputs == [[[19358], [19359], [19361], [19361]]]


def test_a_patched_pandas_timestamp_is_called_per_row(monkeypatch):
    built = []
    genuine = pd.Timestamp

    def counting_timestamp(*args):
        built.append(args)
        return genuine(*args)

    df = table(["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16])
    expected = horizon.ts_forecast(df.copy(), 3)
    monkeypatch.setattr(pd, "Timestamp", counting_timestamp)
    result = horizon.ts_forecast(df.copy(), 3)
    assert built == [("1970-01-01",)] * 3
    assert_frame_equal(result, expected, check_exact=True)


class DayLaterTicks(np.ndarray):
    """Dates whose int64 view reads each of them one day later than the Series holds it."""

    def view(self, *args, **kwargs):
        return (np.asarray(self) + np.timedelta64(1, "D")).view(*args, **kwargs)


def test_series_values_of_another_array_type_sees_the_row_by_row_steps(monkeypatch):
    df = table(["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16])
    genuine = pd.Series.values

    def values(series):
        array = genuine.fget(series)
        return array.view(DayLaterTicks) if array.dtype.kind == "M" else array

    monkeypatch.setattr(pd.Series, "values", property(values))
    # The steps iterate over the Series itself, which still holds the dates as they are.
    assert_same(road_outcome(df, 3), literal_outcome(df, 3))
    np.testing.assert_allclose(road_outcome(df, 3)[0].returned["Forecasted_values"], [18.0, 22.0, 24.0])
