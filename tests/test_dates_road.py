"""The future dates of ts_forecast: computed for all periods at once, they must
equal what the date-by-date steps give, value for value, and fail where those
steps fail, with the same exception from the same step. Also the arrays the
native code asks numpy for: whatever numpy.empty hands back, the result is the
date-by-date one."""

import datetime
import sys
import textwrap
import tracemalloc

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from pandas.testing import assert_frame_equal

import veltrane.horizon as horizon
from conftest import Child, table
from oracle import EPOCH, TICKS_PER_DAY, forecast_outcome, ts_forecast_steps, ts_forecast_steps_source

YEAR_1 = (datetime.datetime(1, 1, 1) - EPOCH).days
YEAR_10000 = (datetime.datetime(9999, 12, 31) - EPOCH).days + 1
NS_FIRST_DAY = pd.Timestamp.min.as_unit("ns")._value // TICKS_PER_DAY["ns"] + 1
NS_LAST_DAY = pd.Timestamp.max.as_unit("ns")._value // TICKS_PER_DAY["ns"] - 1


def assert_same_outcome(df, period):
    (result, error, issued), after = forecast_outcome(horizon.ts_forecast, df, period)
    (expected, expected_error, expected_issued), expected_after = forecast_outcome(ts_forecast_steps, df, period)
    assert error == expected_error
    assert issued == expected_issued
    assert_frame_equal(after, expected_after, check_exact=True)
    if expected is None:
        assert result is None
        return
    assert_frame_equal(result, expected, check_exact=True)
    assert [type(date) for date in result["dates"]] == [str] * period
    bits = [frame["Forecasted_values"].to_numpy(np.float64).view(np.int64) for frame in (result, expected)]
    assert np.array_equal(*bits)


def spaced_table(last_ticks, interval_sum, intervals, unit, sort=False):
    """Rows whose whole-day intervals sum to `interval_sum` over `intervals`
    intervals, latest date `last_ticks` (in `unit`), each row at the same time of day."""
    per_day = TICKS_PER_DAY[unit]
    if interval_sum >= 0:
        ticks = [last_ticks - interval_sum * per_day] + [last_ticks] * intervals
    else:
        ticks = [last_ticks] + [last_ticks + interval_sum * per_day] * intervals
    if sort:
        ticks.sort()
    stamps = pd.Series(np.array(ticks, dtype=np.int64).view(f"M8[{unit}]"))
    return table(stamps, [float(v % 7) for v in range(len(ticks))])


@st.composite
def spaced_tables(draw):
    unit = draw(st.sampled_from(sorted(TICKS_PER_DAY)))
    per_day = TICKS_PER_DAY[unit]
    low, high = (NS_FIRST_DAY + 1, NS_LAST_DAY) if unit == "ns" else (YEAR_1, YEAR_10000 - 1)
    last_day = draw(st.one_of(st.integers(low, high), st.sampled_from([low, high, 0, -1])))
    time_of_day = draw(st.one_of(st.just(0), st.just(per_day - 1), st.integers(0, per_day - 1)))
    intervals = draw(st.integers(1, 40))
    # Averages from a fraction of a day to beyond what a timestamp can hold.
    magnitude = draw(st.sampled_from([1, 10, 1_000, 100_000, 10**7, 10**9]))
    interval_sum = draw(st.integers(-magnitude, magnitude))
    # The earliest row must exist too: keep it within the unit's range.
    earliest_day = last_day - abs(interval_sum)
    if unit == "ns" and earliest_day < NS_FIRST_DAY or earliest_day * per_day < -(2**62):
        interval_sum = interval_sum // abs(interval_sum) if interval_sum else 0
    df = spaced_table(last_day * per_day + time_of_day, interval_sum, intervals, unit, sort=draw(st.booleans()))
    return df, last_day, interval_sum / intervals


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(spaced_tables(), st.data())
def test_random_spacings_give_what_the_date_by_date_steps_give(spaced, data):
    df, last_day, average = spaced
    # A period up to the first date past a limit of the unit or of strftime, and a little beyond.
    if average:
        limits = [YEAR_1 - 1, YEAR_10000, NS_FIRST_DAY - 1, NS_LAST_DAY + 1]
        crossings = [int((limit - last_day) / average) for limit in limits if (limit - last_day) / average > 0]
    else:
        crossings = []
    reach = min(crossings + [2_000])
    period = data.draw(st.integers(max(1, reach - 2), reach + 2) | st.integers(1, 60), label="period")
    assert_same_outcome(df, period)


def test_long_periods_give_what_the_date_by_date_steps_give():
    # A fractional average over ten thousand future dates, in every unit.
    for unit, per_day in TICKS_PER_DAY.items():
        assert_same_outcome(spaced_table(19_000 * per_day + per_day // 3, 5, 7, unit), 10_000)
    assert_same_outcome(spaced_table(0, 1, 3, "us"), 100_000)


# The time of day of the latest date at which one microsecond of rounding
# decides the day: 3 * 2**-14 days is 15820312.5 us, rounded half to even.
HALF_US_AT_MIDNIGHT = 86_400_000_000 - 15_820_313

EDGES = {
    # (table, period)
    "worked example": (table(["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16]), 3),
    "unsorted, negative average": (table(["2023-01-03", "2023-01-01", "2023-01-02"]), 3),
    "zero average": (table(["2023-01-01 10:00"] * 3), 4),
    "years below 1000 in %Y": (spaced_table(YEAR_1 * 86_400 + 5, 365 * 97, 1, "s"), 12),
    "back into year 0": (spaced_table((YEAR_1 + 30) * 86_400, -10, 1, "s"), 5),
    "into year 10000": (spaced_table((YEAR_10000 - 25) * 86_400_000, 10, 1, "ms"), 5),
    "last day of 9999 exactly": (spaced_table((YEAR_10000 - 3) * 86_400_000_000, 1, 1, "us"), 2),
    "half a microsecond to even": (
        spaced_table(19_000 * 86_400_000_000 + HALF_US_AT_MIDNIGHT, 1, 2**14, "us"), 3),
    "half a microsecond to even, nanoseconds": (
        spaced_table(19_000 * 86_400_000_000_000 + HALF_US_AT_MIDNIGHT * 1000, 1, 2**14, "ns"), 5),
    "past the nanosecond range": (spaced_table(NS_LAST_DAY * TICKS_PER_DAY["ns"], 1, 1, "ns"), 3),
    "before the nanosecond range": (spaced_table((NS_FIRST_DAY + 1) * TICKS_PER_DAY["ns"], -1, 1, "ns"), 3),
    # A step of 120000 days: no nanosecond Timedelta holds it.
    "nanosecond step beyond a Timedelta": (spaced_table(30_000 * TICKS_PER_DAY["ns"], 60_000, 1, "ns"), 3),
    # Rows within the microsecond range; the second date beyond any Timedelta, the first past year 9999.
    "microsecond step beyond a Timedelta": (spaced_table(2_900_000 * 86_400, 10**8, 1, "s"), 3),
    "past the microsecond range on the first date": (spaced_table(2_900_000 * 86_400, 105 * 10**6, 1, "s"), 3),
    "from the last day of 9999 by a fraction": (spaced_table((YEAR_10000 - 1) * 86_400, 1, 3, "s"), 3),
    "period 1": (table(["2023-01-01", "2023-01-09"]), 1),
    "period 0": (table(["2023-01-01", "2023-01-09"]), 0),
    "period -3": (table(["2023-01-01", "2023-01-09"]), -3),
    "dates with a time zone": (table(pd.to_datetime(["2023-01-01", "2023-01-02"]).tz_localize("UTC")), 2),
}


@pytest.mark.parametrize("df, period", EDGES.values(), ids=EDGES.keys())
def test_edges_give_what_the_date_by_date_steps_give(df, period):
    assert_same_outcome(df, period)


# (table, period, exception): periods far beyond the first date the steps cannot make.
OVERFLOWS = {
    "nanoseconds past 2262, making the dates": (spaced_table(0, 1, 1, "ns"), 300_000, pd.errors.OutOfBoundsTimedelta),
    "years past 9999, formatting the dates": (spaced_table(19_000 * 86_400_000_000, 10, 1, "us"), 300_000, NotImplementedError),
}


@pytest.mark.parametrize("df, period, exception", OVERFLOWS.values(), ids=OVERFLOWS.keys())
def test_a_long_period_fails_without_building_the_dates_before(df, period, exception):
    tracemalloc.start()
    try:
        with pytest.raises(exception):
            horizon.ts_forecast(df.copy(), period)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # The failing date alone is made; at most the day counts and predictions (8 bytes each) are kept.
    assert peak < 3 * 8 * period + 2**20


class CountingTimedelta(datetime.timedelta):
    made = 0

    def __new__(cls, *args, **kwargs):
        CountingTimedelta.made += 1
        return super().__new__(cls, *args, **kwargs)


def test_a_rebound_timedelta_makes_every_date(monkeypatch):
    df = table(["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16])
    expected = horizon.ts_forecast(df.copy(), 6)
    CountingTimedelta.made = 0
    monkeypatch.setattr(horizon, "timedelta", CountingTimedelta)
    assert_frame_equal(horizon.ts_forecast(df.copy(), 6), expected, check_exact=True)
    assert CountingTimedelta.made == 6


def test_a_patched_time_strftime_formats_every_date(monkeypatch):
    import time as time_module

    calls = []
    genuine = time_module.strftime

    def strftime(format, *args):
        calls.append(format)
        return "#" + genuine(format, *args)

    df = table(pd.to_datetime(["2023-01-01", "2023-01-02", "2023-01-04"]), [10, 12, 16])
    monkeypatch.setattr(time_module, "strftime", strftime)
    result = horizon.ts_forecast(df, 3)
    assert calls.count("%Y-%m-%d") == 3
    assert list(result["dates"]) == ["#2023-01-05", "#2023-01-07", "#2023-01-08"]


# --- whatever numpy.empty returns ---------------------------------------------


def too_small(empty, shape, dtype):
    return empty((1, 1), dtype=dtype)


def wrong_dtype(empty, shape, dtype):
    return empty(shape, dtype=np.int32)


def unsigned(empty, shape, dtype):
    return empty(shape, dtype=np.uint64)


def non_contiguous(empty, shape, dtype):
    return empty((shape[0], 2), dtype=dtype)[:, :1]


def read_only(empty, shape, dtype):
    array = empty(shape, dtype=dtype)
    array.flags.writeable = False
    return array


def one_dimension(empty, shape, dtype):
    return empty(shape[0], dtype=dtype)


def no_buffer(empty, shape, dtype):
    return [[0]] * shape[0]


def byte_buffer(empty, shape, dtype):
    return bytearray(8 * shape[0])


class ArraySubclass(np.ndarray):
    pass


def subclass(empty, shape, dtype):
    return empty(shape, dtype=dtype).view(ArraySubclass)


FAKE_EMPTIES = [too_small, wrong_dtype, unsigned, non_contiguous, read_only, one_dimension, no_buffer, byte_buffer,
                subclass]


@pytest.mark.parametrize("fake", FAKE_EMPTIES, ids=[fake.__name__ for fake in FAKE_EMPTIES])
@pytest.mark.parametrize("rows, period", [(2_000, 3), (3, 2_000)], ids=["many rows", "long period"])
def test_any_array_from_numpy_empty_gives_the_date_by_date_result(monkeypatch, fake, rows, period):
    df = table(pd.date_range("1960-01-01", periods=rows, freq="37h"), np.arange(rows) * 1.5)
    (expected, _, _), _ = forecast_outcome(ts_forecast_steps, df, period)
    genuine = np.empty
    asked = []

    def empty(shape, dtype=float, **options):
        # Only the native code calls it straight from this test's frame; pandas keeps the genuine one.
        if sys._getframe(1).f_globals.get("__name__") != __name__:
            return genuine(shape, dtype=dtype, **options)
        asked.append(shape)
        return fake(genuine, shape, dtype)

    monkeypatch.setattr(np, "empty", empty)
    result = horizon.ts_forecast(df.copy(), period)
    monkeypatch.undo()
    assert asked, "numpy.empty was not asked"
    assert_frame_equal(result, expected, check_exact=True)



# In a fresh interpreter, numpy.empty rebound for the whole process: the native
# code's own calls (made straight from the case's frame, asking for (TARGET, 1))
# get the array under test; every other caller the genuine one. Each case gives
# the outcome of ts_forecast and of the plain steps under the same rebinding.
ARRAYS_FROM_NUMPY_EMPTY = """
import datetime
import sys
import warnings

import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression

import veltrane.horizon as horizon

SENTINEL = -(2**40) - 7
genuine = np.empty


def summary(work, df, period):
    try:
        result = work(df, period)
    except Exception as error:
        return {"raised": type(error).__name__, "message": str(error)}
    return {"dates": list(result["dates"]), "values": [float(v).hex() for v in result["Forecasted_values"]]}


def outcomes(make):
    asked, bases = [], []

    def empty(shape, dtype=float, **options):
        if sys._getframe(1).f_globals.get("__name__") != "__main__" or shape != (TARGET, 1):
            return genuine(shape, dtype=dtype, **options)
        asked.append(shape)
        return make(shape, dtype, bases)

    df = pd.DataFrame({"timestamp": pd.date_range("1960-01-01", periods=ROWS, freq="37h"),
                       "values": np.arange(ROWS) * 1.5})
    np.empty = empty
    try:
        kit = summary(horizon.ts_forecast, df.copy(), PERIOD)
        calls = len(asked)
        steps = summary(ts_forecast_steps, df.copy(), PERIOD)
    finally:
        np.empty = genuine
    return {"kit": kit, "steps": steps, "asked": calls,
            "bases untouched": all(bool((base == SENTINEL).all()) for base in bases)}


def read_only_view(shape, dtype, bases):
    # The caller keeps the writable base: writing through the view would change it.
    base = genuine(shape, dtype=dtype)
    base.fill(SENTINEL)
    bases.append(base)
    view = base.view()
    view.flags.writeable = False
    return view


def refused(shape, dtype, bases):
    raise RuntimeError("numpy.empty refuses")


MAKERS = {
    "np.matrix": lambda shape, dtype, bases: np.asmatrix(genuine(shape, dtype=dtype)),
    "datetime64": lambda shape, dtype, bases: genuine(shape, dtype="M8[ns]"),
    "timedelta64": lambda shape, dtype, bases: genuine(shape, dtype="m8[ns]"),
    "object": lambda shape, dtype, bases: genuine(shape, dtype=object),
    "(n, 1, 1)": lambda shape, dtype, bases: genuine(shape + (1,), dtype=dtype),
    "read-only view of a kept base": read_only_view,
    "a raising numpy.empty": refused,
}

for name, make in MAKERS.items():
    @case(name)
    def _():
        return outcomes(make)
"""

# (rows, period, the length the road asks numpy.empty for)
ROADS = {"the fit road": (40, 3, 40), "the dates road": (3, 40, 40)}
ARRAY_CASES = ["np.matrix", "datetime64", "timedelta64", "object", "(n, 1, 1)", "read-only view of a kept base",
               "a raising numpy.empty"]


@pytest.fixture(scope="module", params=ROADS.values(), ids=ROADS.keys())
def arrays_child(request, tmp_path_factory):
    rows, period, target = request.param
    program = (f"ROWS, PERIOD, TARGET = {rows}, {period}, {target}\n"
               + ts_forecast_steps_source() + textwrap.dedent(ARRAYS_FROM_NUMPY_EMPTY))
    return Child(program, tmp_path_factory.mktemp("arrays"))


@pytest.mark.parametrize("case", ARRAY_CASES)
def test_an_array_the_road_cannot_use_gives_the_plain_steps_outcome(arrays_child, case):
    seen = arrays_child[case]["returned"]
    assert seen["asked"] == 1, "the road did not ask numpy.empty for its array"
    assert "dates" in seen["steps"], seen
    assert seen["kit"] == seen["steps"]
    assert seen["bases untouched"]


# Periods far beyond the first date that cannot be made, as host code or a
# model's tool text may give them. Each case is cut by a watchdog that ends the
# child (a hang is a missing outcome), not by a timed assertion.
HUGE_PERIODS = """
import faulthandler
import json

import pandas as pd

import veltrane.horizon as horizon

PERIODS = {"10**9": 10**9, "2**53 + 1": 2**53 + 1, "2**54": 2**54, "2**63": 2**63, "10**30": 10**30,
           "10**80": 10**80}
STARTS = ["2000-01-01", "2000-01-02", "2000-01-04", "2000-01-05"]


def watched(work):
    faulthandler.dump_traceback_later(60, exit=True)
    try:
        return work()
    finally:
        faulthandler.cancel_dump_traceback_later()


def table(unit, dates):
    return pd.DataFrame({"timestamp": pd.to_datetime(dates).as_unit(unit), "values": [1.0, 2.0, 4.0, 3.0]})


TABLES = {
    "nanoseconds, forwards": lambda: table("ns", STARTS),
    "seconds, backwards": lambda: table("s", STARTS[::-1]),
    "microseconds, one date": lambda: table("us", STARTS[:1] * 4),
}

for label, period in PERIODS.items():
    for kind, make in TABLES.items():
        if kind == "microseconds, one date" and period < 2**53:
            continue  # every date can be made: 10**9 of them are a table of some 100 GB
        @case(f"ts_forecast, {kind}, period {label}")
        def _():
            watched(lambda: horizon.ts_forecast(make(), period))

    @case(f"_run, period {label}")
    def _():
        text = json.dumps({"data_input": {"date": STARTS, "values": [1, 2, 4, 3]}, "period": period})
        result = watched(lambda: horizon.ForecastTool()._run(text))
        return result if isinstance(result, dict) else "a table"
"""

HUGE = ["2**53 + 1", "2**54", "2**63", "10**30", "10**80"]


@pytest.fixture(scope="module")
def huge_periods_child(tmp_path_factory):
    return Child(HUGE_PERIODS, tmp_path_factory.mktemp("periods"))


@pytest.mark.parametrize("period", HUGE)
@pytest.mark.parametrize("kind", ["ts_forecast, nanoseconds, forwards", "ts_forecast, seconds, backwards", "_run"])
def test_a_huge_period_fails_as_the_first_date_that_cannot_be_made(huge_periods_child, kind, period):
    # Some 10**8 dates can be made before that date: the steps' error for 10**9 is the one for any larger period.
    expected = huge_periods_child[f"{kind}, period 10**9"]
    assert "OutOfBounds" in str(expected) or "Out of bounds" in str(expected), expected
    assert huge_periods_child[f"{kind}, period {period}"] == expected


@pytest.mark.parametrize("period", HUGE)
def test_a_huge_period_of_one_repeated_date_is_more_than_memory_holds(huge_periods_child, period):
    # Every date can be made, and the steps' list of them cannot exist: they end in MemoryError.
    assert huge_periods_child[f"ts_forecast, microseconds, one date, period {period}"] == {
        "raised": "MemoryError", "message": ""}


# Two threads make the process's first forecasts at once. The datetime C API
# is fetched through a stand-in `datetime` module whose capsule look-up sleeps,
# releasing the GIL in the middle of the first fetch: the other thread must
# wait for that fetch, not make its own.
FIRST_USE_RACE = """
import datetime
import sys
import threading
import time
import types
import warnings

import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression

import veltrane.horizon as horizon

real = sys.modules["datetime"]
fetches = []


class SlowCapsule(types.ModuleType):
    def __getattr__(self, name):
        if name != "datetime_CAPI":
            return getattr(real, name)
        fetches.append(threading.get_ident())
        time.sleep(0.2)
        return real.datetime_CAPI


stand_in = SlowCapsule("datetime")
stand_in.__dict__.update({key: value for key, value in vars(real).items() if key != "datetime_CAPI"})


def summary(result):
    return [list(result["dates"]), [float(v).hex() for v in result["Forecasted_values"]]]


def table():
    return pd.DataFrame({"timestamp": pd.date_range("2024-01-01", periods=30, freq="D"),
                         "values": np.arange(30) * 1.5})


@case("race")
def _():
    results = []
    start = threading.Barrier(2)

    def forecast():
        start.wait()
        results.append(summary(horizon.ts_forecast(table(), 3)))

    sys.modules["datetime"] = stand_in
    try:
        threads = [threading.Thread(target=forecast) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.modules["datetime"] = real
    steps = summary(ts_forecast_steps(table(), 3))
    return {"fetches": len(fetches), "results": results, "steps": steps}
"""


def test_two_threads_racing_the_first_forecast_fetch_the_datetime_api_once(tmp_path):
    program = ts_forecast_steps_source() + textwrap.dedent(FIRST_USE_RACE)
    outcome = Child(program, tmp_path)["race"]
    assert "returned" in outcome, outcome
    seen = outcome["returned"]
    assert seen["fetches"] == 1
    assert seen["results"] == [seen["steps"]] * 2
