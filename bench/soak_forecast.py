"""Memory soak of veltrane.horizon.ts_forecast and conv_date with good and bad inputs.

    .venv/bin/python bench/soak_forecast.py [--calls 100000] [--checkpoints 10]

Makes --calls calls of each function (so twice that many in all), cycling through
good inputs and inputs that must raise; every call is checked for its result or
its exception. Resident memory is printed at each checkpoint, and at the end the
growth from the first checkpoint (taken after a warm-up tenth) to the last one.
A quarter of the forecasts run with a subclass bound as LinearRegression, so
the row-by-row steps are soaked as well as the fit road. Exits 1 when any
call gave the wrong outcome.
"""

import argparse
import datetime
import gc
import os
import resource
import sys
import time
import warnings

import pandas as pd
import sklearn.linear_model
from dateutil.parser import ParserError

import veltrane.horizon as horizon

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE / 2**20


def frame(stamps, values, index=None, **more):
    return lambda: pd.DataFrame({"timestamp": stamps, "values": values, **more}, index=index)


WORKED = (["2023-01-01", "2023-01-02", "2023-01-04"], [10, 12, 16])
OUT_OF_RANGE = (OverflowError, pd.errors.OutOfBoundsDatetime, pd.errors.OutOfBoundsTimedelta)

# (make the table, period, exception or None for a forecast of `period` rows)
FORECASTS = [
    (frame(*WORKED), 3, None),
    (frame(["2023-01-03", "2023-01-01", "2023-01-02"], [7, 1, 4]), 3, None),
    (frame(["2023-01-01 00:00", "2023-01-01 18:00", "2023-01-02 18:00"], [1.5, 2.5, 3.0]), 5, None),
    (frame([f"2022-{m:02d}-15" for m in range(1, 13)], [float(m * m) for m in range(12)], note=list("abcdefghijkl")),
     12, None),
    (frame(*WORKED), True, TypeError),
    (frame(*WORKED), 3.0, TypeError),
    (lambda: pd.DataFrame({"date": WORKED[0], "values": WORKED[1]}), 3, KeyError),
    (frame(["2023-01-01", "someday"], [1, 2]), 3, ValueError),
    (lambda: pd.DataFrame({"timestamp": WORKED[0], "value": WORKED[1]}), 3, KeyError),
    (lambda: {"timestamp": WORKED[0], "values": WORKED[1]}, 3, AttributeError),
    (frame(["2023-01-01T00:00+01:00", "2023-01-02T00:00+01:00"], [1, 2]), 3, TypeError),
    (frame([], []), 3, ValueError),
    (frame(WORKED[0], ["ten", "twelve", "sixteen"]), 3, ValueError),
    (frame(WORKED[0], [10, None, 16]), 3, ValueError),
    (frame(*WORKED, index=[10, 11, 12]), 3, KeyError),
    (frame(["2023-01-01"], [5]), 3, ZeroDivisionError),
    (frame(*WORKED), 0, ValueError),
    (frame(*WORKED), -4, ValueError),
    (frame(["0001-01-01", "9999-12-31"], [1, 2]), 100, OUT_OF_RANGE),
    # Long periods: computed for all dates at once, or failing at the first date
    # pandas (nanoseconds past 2262) or strftime (years past 9999) cannot hold.
    (frame(*WORKED), 2_000, None),
    (lambda: pd.DataFrame({"timestamp": pd.to_datetime(["2262-01-01", "2262-01-02"]).as_unit("ns"), "values": [1, 2]}),
     2_000, OUT_OF_RANGE),
    (frame(["9999-06-01", "9999-06-02"], [1, 2]), 2_000, NotImplementedError),
]

DATES = [
    ("2023-01-15", None),
    ("Jan 5, 2023", None),
    ("15/01/2023", None),
    ("2023-01-15T23:59:59+05:00", None),
    (b"20230115", None),
    ("", ParserError),
    ("no date here", ParserError),
    ("2023-02-30", ParserError),
    (None, TypeError),
    (12345, TypeError),
    (datetime.datetime(2023, 1, 15), TypeError),
    ("99999999999999999999", OverflowError),
]


class Subclass(sklearn.linear_model.LinearRegression):
    pass


def outcome(call, expected):
    """True when `call` returned (expected None) or raised `expected`."""
    try:
        result = call()
    except Exception as error:
        return expected is not None and isinstance(error, expected)
    return expected is None and result is not None


def forecast_call(n):
    make, period, expected = FORECASTS[n % len(FORECASTS)]
    row_by_row = (n // len(FORECASTS)) % 4 == 3
    horizon.LinearRegression = Subclass if row_by_row else sklearn.linear_model.LinearRegression
    try:
        table = make()
        if expected is None:
            return len(horizon.ts_forecast(table, period)) == period
        return outcome(lambda: horizon.ts_forecast(table, period), expected)
    finally:
        horizon.LinearRegression = sklearn.linear_model.LinearRegression


def date_call(n):
    value, expected = DATES[n % len(DATES)]
    return outcome(lambda: horizon.conv_date(value), expected)


def main():
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("--calls", type=int, default=100_000, help="calls of each function")
    arguments.add_argument("--checkpoints", type=int, default=10)
    options = arguments.parse_args()
    warnings.simplefilter("ignore")

    every = max(1, options.calls // options.checkpoints)
    wrong = 0
    marks = []
    started = time.perf_counter()
    print(f"veltrane from {os.path.dirname(horizon.__file__)}; {options.calls} calls of each function")
    print(f"{'calls':>9} {'RSS MiB':>9} {'seconds':>8}")
    for n in range(1, options.calls + 1):
        wrong += not forecast_call(n)
        wrong += not date_call(n)
        if n % every == 0 or n == options.calls:
            gc.collect()
            marks.append((n, resident_mib()))
            print(f"{n:>9} {marks[-1][1]:>9.1f} {time.perf_counter() - started:>8.1f}", flush=True)

    (first_calls, first), (_, last) = marks[0], marks[-1]
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"growth after the warm-up ({first_calls} calls): {last - first:+.2f} MiB "
          f"({first:.1f} -> {last:.1f}); peak {peak:.1f} MiB")
    print(f"wrong outcomes: {wrong}")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
