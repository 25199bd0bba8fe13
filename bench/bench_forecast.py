"""Benchmarks of veltrane.horizon's forecast: ts_forecast on its fast roads (the fit
road and the dates road) and ForecastTool._run.

Run with the environment that has veltrane installed, from any directory:

    .venv/bin/python bench/bench_forecast.py

(`--literal-reps N` changes the repetitions of the row-by-row runs on 10^6
rows or periods, 2 by default, as each takes tens of seconds; `--long-reps N` those
of the other long-period runs, 9 by default; `--skip-memory` leaves out the memory
measurement, `--skip-overflow` the period of 3,000,000 whose dates pass year 9999.)

Every case is timed round-robin: each repetition calls every implementation
once, on a fresh copy of the input made outside the timed region, and the
median is reported. Ratios are time / baseline time, measured in this run:

  python    the literal steps written in plain Python for this benchmark
  numpy     what a user would write instead: numpy and scikit-learn
  literal   veltrane itself with `pd` rebound to a forwarding module, which
            keeps it on its row-by-row steps (for reference)

The results of the first repetition are checked to be equal across all
implementations (floats bit for bit), and so are the changes that the
ts_forecast implementations make to their input table.
"""

import argparse
import decimal
import gc
import json
import pathlib
import re
import statistics
import subprocess
import sys
import time
import traceback
import types
import warnings
from datetime import datetime, timedelta

import numpy as np
import pandas as pd
from dateutil import parser
from pandas.testing import assert_frame_equal
from sklearn.linear_model import LinearRegression

warnings.filterwarnings("ignore", message="Support for class-based `config` is deprecated")
# pandas 3.1 deprecates the keyword of the python twin's set_index; its warning is not what is timed.
warnings.filterwarnings("ignore", message="The inplace keyword in DataFrame.set_index is deprecated")
import veltrane.horizon as horizon  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
if pathlib.Path(horizon.__file__).resolve().is_relative_to(ROOT / "veltrane"):
    sys.exit("veltrane was imported from the source tree; run with the interpreter of an installed build")

SEED = 20240601


# --- the plain-Python rendition of the literal steps ------------------------


def conv_date_python(dt):
    parsed_date = parser.parse(dt)
    standardized_date = parsed_date.strftime("%Y-%m-%d")
    return standardized_date


def ts_forecast_python(df, period):
    if type(period) is not int:
        raise TypeError(
            f"Argument 'period' has incorrect type (expected int, got {type(period).__name__})"
        )
    df["timestamp"] = pd.to_datetime(df["timestamp"])
    dates = df["timestamp"]
    values = df["values"]
    df.set_index("timestamp", inplace=True)
    x = []
    for date in dates:
        x.append((date - pd.Timestamp("1970-01-01")).days)
    model = LinearRegression()
    model.fit([[v] for v in x], values)
    date_intervals = []
    for i in range(len(dates) - 1):
        later = dates[i + 1]
        earlier = dates[i]
        date_intervals.append((later - earlier).days)
    average_interval = sum(date_intervals) / len(date_intervals)
    last_date = dates.max()
    forecast_dates = []
    for i in range(1, period + 1):
        forecast_dates.append(last_date + timedelta(days=i * average_interval))
    forecast_x = [(date - datetime(1970, 1, 1)).days for date in forecast_dates]
    forecast = model.predict([[v] for v in forecast_x])
    future_dates = [date.strftime("%Y-%m-%d") for date in forecast_dates]
    return pd.DataFrame({"dates": future_dates, "Forecasted_values": forecast})


DECIMAL_PATTERN = r"Decimal\('[\d.]+'\)"


def decimal_value(item):
    match = re.match(DECIMAL_PATTERN, item)
    if item[match.end() :].strip():
        raise ValueError("unexpected text after the closing parenthesis of a Decimal('...') value")
    return decimal.Decimal(item[len("Decimal('") : match.end() - 2])


def forecast_tool_run_python(input):
    if type(input) is not str:
        raise TypeError(f"Argument 'input' has incorrect type (expected str, got {type(input).__name__})")
    if "'" in input:
        input = input.replace("'", '"')
    try:
        data = json.loads(input)
        data_input = data["data_input"]
        dates = data_input["date"]
        raw_values = data_input["values"]
        values = []
        for item in raw_values:
            if type(item) is str and re.match(DECIMAL_PATTERN, item):
                values.append(decimal_value(item))
            else:
                values.append(item)
        dates = [conv_date_python(date) for date in dates]
        df = pd.DataFrame({"timestamp": dates, "values": values})
        result = ts_forecast_python(df, data["period"])
        if result.empty:
            return {"error": "Forecasting produced an empty DataFrame."}
        return result
    except Exception as exc:
        traceback.print_exc()
        return {"error": str(exc)}


# --- what a user would write with numpy and scikit-learn --------------------


def ts_forecast_numpy(df, period):
    dates = pd.to_datetime(df["timestamp"])
    stamps = dates.to_numpy()
    unit, count = np.datetime_data(stamps.dtype)
    ticks_per_day = np.timedelta64(1, "D") // np.timedelta64(count, unit)
    ticks = stamps.view(np.int64)
    days = ticks // ticks_per_day  # floors, also before 1970
    model = LinearRegression().fit(days.reshape(-1, 1), df["values"])
    intervals = np.diff(ticks) // ticks_per_day
    average_interval = int(intervals.sum()) / len(intervals)
    last_date = dates.max()
    forecast_dates = [last_date + timedelta(days=i * average_interval) for i in range(1, period + 1)]
    forecast_x = np.array([(date - datetime(1970, 1, 1)).days for date in forecast_dates]).reshape(-1, 1)
    return pd.DataFrame(
        {"dates": [date.strftime("%Y-%m-%d") for date in forecast_dates], "Forecasted_values": model.predict(forecast_x)}
    )


def forecast_dates_numpy(df, period):
    """The floor of a long forecast: the fit as above, then datetime64 arithmetic
    for all future dates, one predict and one vectorised format."""
    dates = pd.to_datetime(df["timestamp"])
    stamps = dates.to_numpy()
    unit, count = np.datetime_data(stamps.dtype)
    ticks_per_day = np.timedelta64(1, "D") // np.timedelta64(count, unit)
    ticks = stamps.view(np.int64)
    model = LinearRegression().fit((ticks // ticks_per_day).reshape(-1, 1), df["values"])
    average_interval = int((np.diff(ticks) // ticks_per_day).sum()) / (len(ticks) - 1)
    steps = np.rint(np.arange(1, period + 1) * (average_interval * 86_400_000_000)).astype("m8[us]")
    forecast_dates = stamps.max().astype("M8[us]") + steps
    days = forecast_dates.astype("M8[D]")
    forecast = model.predict(days.view(np.int64).reshape(-1, 1))
    return pd.DataFrame({"dates": np.datetime_as_string(days), "Forecasted_values": forecast})


def conv_dates_pandas(texts):
    return list(pd.to_datetime(pd.Series(texts), format="mixed").dt.strftime("%Y-%m-%d"))


def forecast_tool_run_numpy(input):
    data = json.loads(input.replace("'", '"'))
    dates = [parser.parse(date).strftime("%Y-%m-%d") for date in data["data_input"]["date"]]
    df = pd.DataFrame({"timestamp": dates, "values": data["data_input"]["values"]})
    return ts_forecast_numpy(df, data["period"])


# --- veltrane kept on its row-by-row steps -----------------------------------


class ForwardingPandas(types.ModuleType):
    def __getattr__(self, name):
        return getattr(pd, name)


def literal(work):
    def run(*args):
        original = horizon.pd
        horizon.pd = ForwardingPandas("pandas")
        try:
            return work(*args)
        finally:
            horizon.pd = original

    return run


# --- inputs -------------------------------------------------------------------


def daily_table(n):
    rng = np.random.default_rng(SEED)
    dates = pd.date_range("2000-01-01", periods=n, freq="D")
    return pd.DataFrame({"timestamp": dates, "values": 100.0 + 0.5 * np.arange(n) + rng.normal(0, 5, n)})


def transaction_table(n):
    """Sorted timestamps at second resolution over twenty years."""
    rng = np.random.default_rng(SEED)
    start = pd.Timestamp("2004-01-01").value // 10**9
    end = pd.Timestamp("2024-01-01").value // 10**9
    seconds = np.sort(rng.integers(start, end, n))
    stamps = (seconds * 10**9).view("M8[ns]")
    return pd.DataFrame({"timestamp": stamps, "values": rng.gamma(2.0, 40.0, n).round(2)})


def as_text(table):
    text = table.copy()
    text["timestamp"] = np.datetime_as_string(table["timestamp"].to_numpy(), unit="s").astype(object)
    text["timestamp"] = text["timestamp"].str.replace("T", " ", regex=False)
    return text


def tool_table(period, points=30):
    """The series table the tool builds from a daily series: text dates."""
    rng = np.random.default_rng(SEED)
    dates = [(datetime(2022, 1, 3) + timedelta(days=i)).strftime("%Y-%m-%d") for i in range(points)]
    return pd.DataFrame({"timestamp": dates, "values": 50 + 1.5 * np.arange(points) + rng.normal(0, 3, points)})


def tool_text(points=30, period=12):
    rng = np.random.default_rng(SEED)
    dates = [(datetime(2022, 1, 3) + timedelta(days=7 * i)).strftime("%Y-%m-%d") for i in range(points)]
    values = [round(float(v), 2) for v in 50 + 1.5 * np.arange(points) + rng.normal(0, 3, points)]
    return str({"data_input": {"date": dates, "values": values}, "period": period})


def date_texts(n):
    rng = np.random.default_rng(SEED)
    days = rng.integers(0, 365 * 40, n)
    seconds = rng.integers(0, 86400, n)
    texts = []
    for i, (d, s) in enumerate(zip(days, seconds)):
        stamp = datetime(1990, 1, 1) + timedelta(days=int(d), seconds=int(s))
        form = ("%Y-%m-%d", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%d %B %Y", "%b %d, %Y %H:%M")[i % 5]
        texts.append(stamp.strftime(form))
    return texts


# --- checking and timing ----------------------------------------------------------


def same_results(a, b):
    if isinstance(a, pd.DataFrame):
        assert_frame_equal(a, b, check_exact=True)
        bits = [frame["Forecasted_values"].to_numpy(np.float64).view(np.int64) for frame in (a, b)]
        assert np.array_equal(*bits), "forecasts differ in their bits"
    else:
        assert a == b, "results differ"


def fresh(args):
    return tuple(arg.copy(deep=True) if isinstance(arg, pd.DataFrame) else arg for arg in args)


def check(first_run, mutates):
    """The results (and the changed input tables) of the first repetition agree."""
    names = list(first_run)
    result, table = first_run[names[0]]
    for name in names[1:]:
        same_results(result, first_run[name][0])
        if mutates.get(name) and mutates.get(names[0]):
            assert_frame_equal(table, first_run[name][1], check_exact=True)


def median_times(implementations, args, reps, mutates):
    times = {name: [] for name in implementations}
    for rep in range(max(reps.values())):
        first_run = {}
        for name, work in implementations.items():
            if len(times[name]) >= reps[name]:
                continue
            call_args = fresh(args)
            gc.collect()
            start = time.perf_counter()
            result = work(*call_args)
            times[name].append(time.perf_counter() - start)
            if rep == 0:
                first_run[name] = (result, call_args[0])
            del call_args, result
        if rep == 0:
            check(first_run, mutates)
            del first_run
    return {name: statistics.median(values) for name, values in times.items()}


def fmt_time(seconds):
    return f"{seconds * 1e3:10.2f} ms" if seconds < 10 else f"{seconds:10.2f} s "


class Report:
    def __init__(self):
        self.medians = {}

    def case(self, title, implementations, args, reps, mutates=None):
        print(f"\n{title}", flush=True)
        medians = median_times(implementations, args, reps, mutates or {})
        self.medians[title] = medians
        baselines = [b for b in ("python", "numpy") if b in medians]
        header = f"  {'implementation':<10} {'reps':>4} {'median':>13}" + "".join(
            f"   {'/ ' + b:>10}" for b in baselines
        )
        print(header)
        for name, seconds in medians.items():
            ratios = "".join(f"   {seconds / medians[b]:10.4f}" for b in baselines)
            print(f"  {name:<10} {reps[name]:>4} {fmt_time(seconds)}{ratios}", flush=True)
        print("  results checked equal across implementations")


def reps_for(names, fast, slow, slow_names=("python", "literal")):
    return {name: (slow if name in slow_names else fast) for name in names}


# --- memory -------------------------------------------------------------------


def vm_status():
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0])  # kB
    return fields


def memory_child(which):
    work = {"veltrane": horizon.ts_forecast, "numpy": ts_forecast_numpy}[which]
    work(daily_table(50), 5)  # first-use allocations of the libraries are set-up
    table = transaction_table(10**6)
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")  # restarts the high-water mark at the current RSS
        method = "VmHWM after clear_refs"
    except OSError:
        method = "ru_maxrss (includes set-up peaks)"
    before = vm_status()["VmRSS"]
    work(table, 30)
    after = vm_status()
    if method.startswith("VmHWM"):
        peak = after["VmHWM"]
    else:
        import resource

        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"before_kb": before, "peak_kb": peak, "method": method}))


def restart_peak():
    """Collects garbage, restarts the kernel's high-water mark at the current
    RSS (Linux: write 5 to clear_refs), and gives that RSS in kB."""
    gc.collect()
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    return vm_status()["VmRSS"]


def overflow_child(period):
    """One call whose future dates pass year 9999 (the steps fail at strftime):
    its time and the peak of resident memory over the input table."""
    table = tool_table(period)
    horizon.ts_forecast(daily_table(50), 5)
    before = restart_peak()
    start = time.perf_counter()
    try:
        horizon.ts_forecast(table, period)
        raised = None
    except Exception as exc:
        raised = type(exc).__name__
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "peak_kb": vm_status()["VmHWM"] - before, "raised": raised}))


def period_memory_child(period):
    """Peak resident memory of one call with a long period, against the memory
    its result table holds once the call has returned."""
    table = tool_table(period)
    horizon.ts_forecast(tool_table(50), 5)
    before = restart_peak()
    result = horizon.ts_forecast(table, period)
    gc.collect()
    after = vm_status()
    print(json.dumps({"peak_kb": after["VmHWM"] - before, "result_kb": after["VmRSS"] - before, "rows": len(result)}))


def run_child(flag, argument):
    """This script in a fresh interpreter with `flag`; the JSON record its last line prints."""
    output = subprocess.run([sys.executable, __file__, flag, str(argument)], check=True,
                            capture_output=True, text=True).stdout
    return json.loads(output.strip().splitlines()[-1])


def measure_period_memory(report, period):
    print(f"\nPeak resident memory of ts_forecast with period {period:,}, against its result table")
    print("  fresh interpreter; the call's peak (VmHWM after, reset before) and the result's size\n"
          "  (VmRSS with the result held, after gc) both over VmRSS just before the call")
    child = run_child("--period-memory-child", period)
    ratio = child["peak_kb"] / child["result_kb"]
    print(f"  peak {child['peak_kb'] / 1024:8.1f} MiB   result {child['result_kb'] / 1024:8.1f} MiB   ratio {ratio:.3f}")
    report.period_memory_ratio = ratio


def measure_overflow(report, period):
    print(f"\nts_forecast, 30-point daily text series, period {period:,} (dates pass year 9999; fails at strftime)")
    print("  run in a fresh interpreter: time of the call, and its peak resident memory over the input\n"
          "  (VmHWM after the call, high-water mark reset just before it, minus VmRSS before it)")
    child = run_child("--overflow-child", period)
    print(f"  raised {child['raised']} after {fmt_time(child['seconds'])}, peak {child['peak_kb'] / 1024:8.1f} MiB")
    report.overflow = child


def measure_memory(report):
    print("\nPeak resident memory of one call on 10^6 transaction rows (datetime64[ns] dates)")
    print(
        "  each implementation runs in its own fresh interpreter: imports, a warm-up call on a\n"
        "  small table and the 10^6-row table are set-up; then the kernel's high-water mark is\n"
        "  reset (write 5 to /proc/self/clear_refs) and the call's peak is VmHWM after the call\n"
        "  minus VmRSS just before it"
    )
    peaks = {}
    for which in ("veltrane", "numpy"):
        child = run_child("--memory-child", which)
        peaks[which] = child["peak_kb"] - child["before_kb"]
        print(
            f"  {which:<10} before {child['before_kb'] / 1024:8.1f} MiB   peak {child['peak_kb'] / 1024:8.1f} MiB"
            f"   call's peak {peaks[which] / 1024:8.1f} MiB   ({child['method']})"
        )
    ratio = peaks["veltrane"] / peaks["numpy"]
    print(f"  veltrane / numpy: {ratio:.3f}")
    report.memory_ratio = ratio


# --- main -----------------------------------------------------------------------


def main():
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("--literal-reps", type=int, default=2, help="repetitions of row-by-row runs on 10^6 rows")
    arguments.add_argument("--skip-memory", action="store_true")
    arguments.add_argument("--long-reps", type=int, default=9, help="repetitions of the long-period runs")
    arguments.add_argument("--skip-overflow", action="store_true", help="leave out the failing period of 3,000,000")
    arguments.add_argument("--memory-child", choices=["veltrane", "numpy"], help=argparse.SUPPRESS)
    arguments.add_argument("--overflow-child", type=int, help=argparse.SUPPRESS)
    arguments.add_argument("--period-memory-child", type=int, help=argparse.SUPPRESS)
    options = arguments.parse_args()
    if options.memory_child:
        memory_child(options.memory_child)
        return
    if options.period_memory_child:
        period_memory_child(options.period_memory_child)
        return
    if options.overflow_child:
        overflow_child(options.overflow_child)
        return

    print(f"python {sys.version.split()[0]}, pandas {pd.__version__}, numpy {np.__version__}")
    print(f"veltrane from {pathlib.Path(horizon.__file__).parent}")
    forecasts = {
        "veltrane": horizon.ts_forecast,
        "literal": literal(horizon.ts_forecast),
        "python": ts_forecast_python,
        "numpy": ts_forecast_numpy,
    }
    mutates = {"veltrane": True, "literal": True, "python": True}
    for work in forecasts.values():
        work(daily_table(20), 3)

    report = Report()
    daily = daily_table(10**3)
    report.case("ts_forecast, 10^3 daily rows, datetime64 dates, period 30", forecasts, (daily, 30),
                reps_for(forecasts, 41, 41), mutates)
    report.case("ts_forecast, 10^3 daily rows, text dates, period 30", forecasts, (as_text(daily), 30),
                reps_for(forecasts, 41, 41), mutates)
    for exponent, literal_reps in ((5, 3), (6, options.literal_reps)):
        table = transaction_table(10**exponent)
        report.case(f"ts_forecast, 10^{exponent} transaction rows, datetime64[ns] dates, period 30", forecasts,
                    (table, 30), reps_for(forecasts, 9, literal_reps), mutates)
        report.case(f"ts_forecast, 10^{exponent} transaction rows, text dates, period 30", forecasts,
                    (as_text(table), 30), reps_for(forecasts, 5, literal_reps), mutates)

    long_forecasts = {
        "veltrane": horizon.ts_forecast,
        "literal": literal(horizon.ts_forecast),
        "numpy": forecast_dates_numpy,
    }
    for exponent, literal_reps in ((5, 3), (6, options.literal_reps)):
        period = 10**exponent
        names = long_forecasts if exponent == 5 else {k: v for k, v in long_forecasts.items() if k != "literal"}
        report.case(f"ts_forecast, 30-point daily text series, period 10^{exponent}", names, (tool_table(period), period),
                    reps_for(names, options.long_reps, literal_reps))

    tool = horizon.ForecastTool()
    runs = {
        "veltrane": tool._run,
        "literal": literal(tool._run),
        "python": forecast_tool_run_python,
        "numpy": forecast_tool_run_numpy,
    }
    report.case("ForecastTool._run, 30-point weekly series, period 12", runs, (tool_text(),), reps_for(runs, 201, 201))

    texts = date_texts(10**4)
    converters = {
        "veltrane": lambda texts: [horizon.conv_date(text) for text in texts],
        "python": lambda texts: [conv_date_python(text) for text in texts],
        "numpy": conv_dates_pandas,
    }
    print("\n(conv_date: the numpy column is pandas.to_datetime(format='mixed') over the whole list)")
    report.case("conv_date, 10^4 texts in five forms", converters, (texts,), reps_for(converters, 9, 9))

    if not options.skip_memory:
        measure_memory(report)
        measure_period_memory(report, 10**6)
    if not options.skip_overflow:
        measure_overflow(report, 3_000_000)

    m = report.medians
    big = m["ts_forecast, 10^6 transaction rows, datetime64[ns] dates, period 30"]
    small = m["ts_forecast, 10^3 daily rows, datetime64 dates, period 30"]
    small_text = m["ts_forecast, 10^3 daily rows, text dates, period 30"]
    run = m["ForecastTool._run, 30-point weekly series, period 12"]
    targets = [
        ("10^6 rows datetime64: python / veltrane >= 100", big["python"] / big["veltrane"], lambda v: v >= 100),
        ("10^6 rows datetime64: literal / veltrane (reference)", big["literal"] / big["veltrane"], None),
        ("10^6 rows datetime64: veltrane / numpy <= 1.5", big["veltrane"] / big["numpy"], lambda v: v <= 1.5),
        ("10^3 rows datetime64: veltrane / python <= 1.0", small["veltrane"] / small["python"], lambda v: v <= 1.0),
        ("10^3 rows text: veltrane / python <= 1.0", small_text["veltrane"] / small_text["python"], lambda v: v <= 1.0),
        ("ForecastTool._run 30 points: veltrane / python <= 1.0", run["veltrane"] / run["python"], lambda v: v <= 1.0),
    ]
    for exponent in (5, 6):
        long = m[f"ts_forecast, 30-point daily text series, period 10^{exponent}"]
        targets.append((f"period 10^{exponent}: veltrane / numpy <= 1.5", long["veltrane"] / long["numpy"],
                        lambda v: v <= 1.5))
    if hasattr(report, "period_memory_ratio"):
        targets.append(("period 10^6: peak RSS / result table <= 2", report.period_memory_ratio, lambda v: v <= 2.0))
    if hasattr(report, "overflow"):
        targets.append(("period 3*10^6 failing: seconds <= 1", report.overflow["seconds"], lambda v: v <= 1.0))
        targets.append(("period 3*10^6 failing: peak MiB over the input <= 100", report.overflow["peak_kb"] / 1024,
                        lambda v: v <= 100))
    if hasattr(report, "memory_ratio"):
        targets.append(("peak RSS 10^6 rows: veltrane / numpy <= 2", report.memory_ratio, lambda v: v <= 2.0))
    print("\nTargets")
    for label, value, ok in targets:
        verdict = "" if ok is None else ("met" if ok(value) else "MISSED")
        print(f"  {label:<56} {value:10.3f}  {verdict}")


if __name__ == "__main__":
    main()
