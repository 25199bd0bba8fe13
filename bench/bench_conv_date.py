"""Benchmarks of conv_date on ISO dates and date-times and on dates written
out as people and models write them, and of ForecastTool._run, which converts
every date of its input through conv_date.

Run with the environment that has veltrane installed, from the project root:

    .venv/bin/python bench/bench_conv_date.py

Every case is timed round-robin (each repetition calls every implementation
once) and the median is reported. Ratios are time / time of `python`, the
plain dateutil steps measured in the same run:

  conv_date  python is [parser.parse(t).strftime("%Y-%m-%d") for t in texts]
  _run       python is the plain-Python twin of _run from bench_forecast.py:
             json.loads, each date through dateutil, pd.DataFrame and the
             literal ts_forecast steps
  numpy      (_run only) the floor of the tool's work: json.loads, one
             DataFrame, one vectorised pd.to_datetime of the texts, the days
             floored in numpy, one fit and one predict, and the result table;
             for written dates, pandas' cache of distinct texts instead of the
             vectorised pd.to_datetime: each distinct text through dateutil
             once, and the column mapped to those dates
  parser     veltrane with `parser` rebound to a namespace holding dateutil's
             parse, so every date is parsed again (for reference)

The results of the first repetition are checked identical across all rows
(forecasts bit for bit).

The target of _run on 100,000 ISO points is the median of per-pair ratios:
each pair runs veltrane and its floor back to back, in an order that flips
from pair to pair, so neither always runs first and the machine's drift
between pairs cancels. The ratio of the two medians is reported beside it.
"""

import datetime
import gc
import json
import statistics
import sys
import time
import types

import numpy as np
import pandas as pd
from dateutil import parser
from sklearn.linear_model import LinearRegression

import bench_forecast as plain
from bench_forecast import Report, fmt_time, horizon

DAY_RANGE = (datetime.date(1990, 1, 1).toordinal(), datetime.date(2030, 1, 1).toordinal())


def iso_texts(n):
    rng = np.random.default_rng(plain.SEED)
    return [datetime.date.fromordinal(int(day)).isoformat() for day in rng.integers(*DAY_RANGE, n)]


# The date-time forms real data hands over, by where they come from.
DATE_TIME_FORMS = {
    "SQL DATETIME": lambda moment: moment.isoformat(sep=" ", timespec="seconds"),
    "isoformat()": lambda moment: moment.isoformat(timespec="seconds"),
    "JSON, Z": lambda moment: moment.isoformat(timespec="seconds") + "Z",
    "JSON, +02:00": lambda moment: moment.isoformat(timespec="seconds") + "+02:00",
    "DATETIME(6)": lambda moment: moment.isoformat(sep=" ", timespec="microseconds"),
}


def moments(n):
    rng = np.random.default_rng(plain.SEED)
    start = datetime.datetime(1990, 1, 1)
    seconds = rng.integers(0, 40 * 365 * 86400, n)
    micros = rng.integers(0, 10**6, n)
    return [start + datetime.timedelta(seconds=int(s), microseconds=int(u)) for s, u in zip(seconds, micros)]


def date_time_texts(n, form):
    return [DATE_TIME_FORMS[form](moment) for moment in moments(n)]


def ordinal(day):
    return f"{day}{'th' if 10 <= day % 100 <= 20 else {1: 'st', 2: 'nd', 3: 'rd'}.get(day % 10, 'th')}"


# Dates as people write them and models copy them.
WRITTEN_FORMS = {
    "Jan 5, 2024": lambda m: f"{m:%b} {m.day}, {m.year}",
    "January 5, 2024": lambda m: f"{m:%B} {m.day}, {m.year}",
    "5 January 2024": lambda m: f"{m.day} {m:%B %Y}",
    "01/05/2024": lambda m: f"{m:%m/%d/%Y}",
    "Jan 2024": lambda m: f"{m:%b %Y}",
    "Mon, Jan 5, 2024": lambda m: f"{m:%a, %b} {m.day}, {m.year}",
    "January 5, 2024 10:30 AM": lambda m: f"{m:%B} {m.day}, {m:%Y %I:%M %p}",
    "RFC 2822": lambda m: f"{m:%a, %d %b %Y %H:%M:%S} +0000",
    "January 5th, 2024": lambda m: f"{m:%B} {ordinal(m.day)}, {m.year}",
    "05-Jan-2024": lambda m: f"{m:%d-%b-%Y}",
    "01.05.24": lambda m: f"{m:%m.%d.%y}",
    # Without a year the parser takes this one's: no 29 February.
    "March 5": lambda m: f"{m:%B} {m.day if (m.month, m.day) != (2, 29) else 28}",
}


def written_texts(n, form):
    return [WRITTEN_FORMS[form](moment) for moment in moments(n)]


def written_tool_text(points, period=30):
    """12 dates a month apart, each written in another of the twelve forms,
    repeated for `points` points, and rounded values, with single quotes."""
    rng = np.random.default_rng(plain.SEED)
    first = datetime.datetime(2023, 1, 15, 10, 30)
    distinct = [WRITTEN_FORMS[form](first.replace(month=i + 1)) for i, form in enumerate(WRITTEN_FORMS)]
    dates = [distinct[i % len(distinct)] for i in range(points)]
    values = [round(float(v), 2) for v in 50 + 0.01 * np.arange(points) + rng.normal(0, 3, points)]
    return str({"data_input": {"date": dates, "values": values}, "period": period})


def tool_text(points, period=30, form=None):
    """Sorted ISO dates (repeats allowed), or date-times of one form, and
    rounded values, written with single quotes as a model does."""
    rng = np.random.default_rng(plain.SEED)
    dates = iso_texts(points) if form is None else date_time_texts(points, form)
    dates.sort()
    values = [round(float(v), 2) for v in 50 + 0.01 * np.arange(points) + rng.normal(0, 3, points)]
    return str({"data_input": {"date": dates, "values": values}, "period": period})


def run_floor(input):
    """The floor of _run: what it cannot do without, in vectorised steps."""
    data = json.loads(input.replace("'", '"'))
    df = pd.DataFrame({"timestamp": data["data_input"]["date"], "values": data["data_input"]["values"]})
    return floor_from(data, df, pd.to_datetime(df["timestamp"]).to_numpy())


def written_run_floor(input):
    """The floor of _run on written dates: pandas' cache of distinct texts,
    each converted by dateutil once, the column mapped to their dates."""
    data = json.loads(input.replace("'", '"'))
    df = pd.DataFrame({"timestamp": data["data_input"]["date"], "values": data["data_input"]["values"]})
    uniques = pd.unique(df["timestamp"])
    dates = pd.to_datetime(pd.Series([parser.parse(text).strftime("%Y-%m-%d") for text in uniques]))
    return floor_from(data, df, df["timestamp"].map(dict(zip(uniques, dates))).to_numpy())


def floor_from(data, df, stamps):
    unit, count = np.datetime_data(stamps.dtype)
    days = stamps.view(np.int64) // (np.timedelta64(1, "D") // np.timedelta64(count, unit))
    model = LinearRegression().fit(days.reshape(-1, 1), df["values"])
    intervals = np.diff(days)
    average_interval = int(intervals.sum()) / len(intervals)
    last_date = pd.Timestamp(int(days.max()), unit="D")
    forecast_dates = [last_date + datetime.timedelta(days=i * average_interval) for i in range(1, data["period"] + 1)]
    forecast_x = np.array([(date - datetime.datetime(1970, 1, 1)).days for date in forecast_dates]).reshape(-1, 1)
    return pd.DataFrame(
        {"dates": [date.strftime("%Y-%m-%d") for date in forecast_dates], "Forecasted_values": model.predict(forecast_x)}
    )


def parser_called(work):
    """veltrane with every date handed to dateutil's parse."""

    def run(*args):
        original = horizon.parser
        horizon.parser = types.SimpleNamespace(parse=parser.parse)
        try:
            return work(*args)
        finally:
            horizon.parser = original

    return run


def paired_ratio(title, first, second, args, pairs):
    """The median of per-pair time ratios first / second, the pair's order
    flipping each time, and the two medians."""
    print(f"\n{title}", flush=True)
    times = {"first": [], "second": []}
    for pair in range(pairs):
        order = [("first", first), ("second", second)]
        if pair % 2:
            order.reverse()
        for name, work in order:
            gc.collect()
            start = time.perf_counter()
            result = work(*args)
            times[name].append(time.perf_counter() - start)
            del result
    ratios = [a / b for a, b in zip(times["first"], times["second"])]
    medians = {name: statistics.median(values) for name, values in times.items()}
    print(f"  {pairs} pairs: medians {fmt_time(medians['first'])} and {fmt_time(medians['second'])},"
          f" median of pair ratios {statistics.median(ratios):.4f}", flush=True)
    return statistics.median(ratios), medians["first"] / medians["second"]


def each(convert):
    return lambda texts: [convert(text) for text in texts]


def main():
    print(f"python {sys.version.split()[0]}, veltrane from {horizon.__file__}")
    report = Report()

    converters = {
        "veltrane": each(horizon.conv_date),
        "parser": parser_called(each(horizon.conv_date)),
        "python": each(plain.conv_date_python),
    }
    report.case("conv_date, 10^4 ISO texts", converters, (iso_texts(10**4),), {name: 9 for name in converters})
    for form in DATE_TIME_FORMS:
        report.case(f"conv_date, 10^4 {form} texts", converters, (date_time_texts(10**4, form),),
                    {"veltrane": 9, "parser": 3, "python": 3})
    report.case("conv_date, 10^4 texts in five forms, one in five ISO (reference)", converters,
                (plain.date_texts(10**4),), {name: 5 for name in converters})
    for form in WRITTEN_FORMS:
        report.case(f"conv_date, 10^4 written texts: {form}", converters, (written_texts(10**4, form),),
                    {"veltrane": 9, "parser": 3, "python": 3})

    tool = horizon.ForecastTool()
    runs = {"veltrane": tool._run, "numpy": run_floor, "parser": parser_called(tool._run),
            "python": plain.forecast_tool_run_python}
    for work in runs.values():
        work(tool_text(20))
    report.case("ForecastTool._run, 1,000 points, period 30", runs, (tool_text(10**3),), {name: 41 for name in runs})
    report.case("ForecastTool._run, 1,000 SQL DATETIME points, period 30", runs,
                (tool_text(10**3, form="SQL DATETIME"),), {"veltrane": 41, "numpy": 41, "parser": 9, "python": 9})
    report.case("ForecastTool._run, 100,000 points, period 30", runs, (tool_text(10**5),),
                {"veltrane": 9, "numpy": 9, "parser": 3, "python": 3})
    # The target's ratio from paired runs of the two alone: the slow twins'
    # seconds between them above let the machine's load weigh on each pair.
    floor_ratio, floor_medians_ratio = paired_ratio(
        "ForecastTool._run, 100,000 points, period 30, against its floor only (veltrane, floor)",
        tool._run, run_floor, (tool_text(10**5),), 41)

    written_runs = {"veltrane": tool._run, "numpy": written_run_floor, "parser": parser_called(tool._run),
                    "python": plain.forecast_tool_run_python}
    report.case("ForecastTool._run, 1,000 points of 12 written forms, repeated, period 30", written_runs,
                (written_tool_text(10**3),), {"veltrane": 41, "numpy": 41, "parser": 9, "python": 9})
    report.case("ForecastTool._run, 100,000 points of 12 written forms, repeated, period 30", written_runs,
                (written_tool_text(10**5),), {"veltrane": 9, "numpy": 9, "parser": 3, "python": 3})
    written_ratio, written_medians_ratio = paired_ratio(
        "ForecastTool._run, 100,000 points of 12 written forms, against its floor only (veltrane, floor)",
        tool._run, written_run_floor, (written_tool_text(10**5),), 41)

    m = report.medians
    iso = m["conv_date, 10^4 ISO texts"]
    small = m["ForecastTool._run, 1,000 points, period 30"]
    date_times = m["ForecastTool._run, 1,000 SQL DATETIME points, period 30"]
    big = m["ForecastTool._run, 100,000 points, period 30"]
    targets = [
        ("conv_date 10^4 ISO: veltrane / python <= 0.1", iso["veltrane"] / iso["python"], lambda v: v <= 0.1),
    ]
    for form in DATE_TIME_FORMS:
        case = m[f"conv_date, 10^4 {form} texts"]
        targets.append((f"conv_date 10^4 {form}: veltrane / python <= 0.02", case["veltrane"] / case["python"],
                        lambda v: v <= 0.02))
    for form in WRITTEN_FORMS:
        case = m[f"conv_date, 10^4 written texts: {form}"]
        targets.append((f"conv_date 10^4 {form}: veltrane / python <= 0.02", case["veltrane"] / case["python"],
                        lambda v: v <= 0.02))
    written_small = m["ForecastTool._run, 1,000 points of 12 written forms, repeated, period 30"]
    written_big = m["ForecastTool._run, 100,000 points of 12 written forms, repeated, period 30"]
    targets += [
        ("_run 1,000 written points: veltrane / floor <= 2", written_small["veltrane"] / written_small["numpy"],
         lambda v: v <= 2),
        ("_run 100,000 written points: veltrane / floor <= 1.5", written_ratio, lambda v: v <= 1.5),
        ("_run 100,000 written points, alone: ratio of the medians (reported)", written_medians_ratio, None),
        ("_run 100,000 written points, beside the twins: veltrane / floor (reported)",
         written_big["veltrane"] / written_big["numpy"], None),
    ]
    targets += [
        ("_run 1,000 points: veltrane / python <= 0.3", small["veltrane"] / small["python"], lambda v: v <= 0.3),
        ("_run 1,000 DATETIME points: veltrane / floor <= 1.5", date_times["veltrane"] / date_times["numpy"],
         lambda v: v <= 1.5),
        ("_run 100,000 ISO points: veltrane / floor <= 1.15", floor_ratio, lambda v: v <= 1.15),
        ("_run 100,000 ISO points, alone: ratio of the medians (reported)", floor_medians_ratio, None),
        ("_run 100,000 ISO points, beside the twins: veltrane / floor (reported)", big["veltrane"] / big["numpy"],
         None),
        ("_run 100,000 points: veltrane / python (reported)", big["veltrane"] / big["python"], None),
    ]
    print(f"\nconv_date per ISO text: veltrane {iso['veltrane'] * 1e6 / 10**4:.3f} us, python {iso['python'] * 1e6 / 10**4:.3f} us")
    print("\nTargets")
    for label, value, ok in targets:
        verdict = "" if ok is None else ("met" if ok(value) else "MISSED")
        print(f"  {label:<72} {value:10.4f}  {verdict}")


if __name__ == "__main__":
    import argparse

    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    main()
