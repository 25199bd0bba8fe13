"""Benchmarks of conv_date on plain ISO dates and of ForecastTool._run, which
converts every date of its input through conv_date.

Run with the environment that has veltrane installed, from the project root:

    .venv/bin/python bench/bench_conv_date.py

Every case is timed round-robin (each repetition calls every implementation
once) and the median is reported. Ratios are time / time of `python`, the
plain dateutil steps measured in the same run:

  conv_date  python is [parser.parse(t).strftime("%Y-%m-%d") for t in texts]
  _run       python is the plain-Python twin of _run from bench_forecast.py:
             json.loads, each date through dateutil, pd.DataFrame and the
             literal ts_forecast steps
  parser     veltrane with `parser` rebound to a namespace holding dateutil's
             parse, so every date is parsed again (for reference)

The results of the first repetition are checked identical across all rows
(forecasts bit for bit).
"""

import datetime
import sys
import types

import numpy as np
from dateutil import parser

import bench_forecast as plain
from bench_forecast import Report, horizon

DAY_RANGE = (datetime.date(1990, 1, 1).toordinal(), datetime.date(2030, 1, 1).toordinal())


def iso_texts(n):
    rng = np.random.default_rng(plain.SEED)
    return [datetime.date.fromordinal(int(day)).isoformat() for day in rng.integers(*DAY_RANGE, n)]


def tool_text(points, period=30):
    """Sorted ISO dates (repeats allowed) and rounded values, written with
    single quotes as a model does."""
    rng = np.random.default_rng(plain.SEED)
    dates = sorted(iso_texts(points))
    values = [round(float(v), 2) for v in 50 + 0.01 * np.arange(points) + rng.normal(0, 3, points)]
    return str({"data_input": {"date": dates, "values": values}, "period": period})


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
    report.case("conv_date, 10^4 texts in five forms, one in five ISO (reference)", converters,
                (plain.date_texts(10**4),), {name: 5 for name in converters})

    tool = horizon.ForecastTool()
    runs = {"veltrane": tool._run, "parser": parser_called(tool._run), "python": plain.forecast_tool_run_python}
    for work in runs.values():
        work(tool_text(20))
    report.case("ForecastTool._run, 1,000 points, period 30", runs, (tool_text(10**3),), {name: 41 for name in runs})
    report.case("ForecastTool._run, 100,000 points, period 30", runs, (tool_text(10**5),), {name: 3 for name in runs})

    m = report.medians
    iso = m["conv_date, 10^4 ISO texts"]
    small = m["ForecastTool._run, 1,000 points, period 30"]
    big = m["ForecastTool._run, 100,000 points, period 30"]
    targets = [
        ("conv_date 10^4 ISO: veltrane / python <= 0.1", iso["veltrane"] / iso["python"], lambda v: v <= 0.1),
        ("_run 1,000 points: veltrane / python <= 0.3", small["veltrane"] / small["python"], lambda v: v <= 0.3),
        ("_run 100,000 points: veltrane / python (reported)", big["veltrane"] / big["python"], None),
    ]
    print(f"\nconv_date per ISO text: veltrane {iso['veltrane'] * 1e6 / 10**4:.3f} us, python {iso['python'] * 1e6 / 10**4:.3f} us")
    print("\nTargets")
    for label, value, ok in targets:
        verdict = "" if ok is None else ("met" if ok(value) else "MISSED")
        print(f"  {label:<56} {value:10.4f}  {verdict}")


if __name__ == "__main__":
    main()
