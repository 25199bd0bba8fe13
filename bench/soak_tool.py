"""Soak of ForecastTool._run and ._arun: resident memory must stay flat.

Run against the installed build (not the source tree), for example:

    .venv/bin/python bench/soak_tool.py

Options: --runs N (default 100000 _run calls), --coroutines N (default 10000
_arun coroutines), --every N (checkpoint interval of _run calls, default 10000).
Standard error goes to a counting sink during the loops; every error record
must come with exactly one traceback print. The first checkpoint is the
warm-up; the growth printed at the end is measured from there.
"""

import argparse
import asyncio
import gc
import pathlib
import sys
import time
import traceback
import warnings

import pandas as pd

import veltrane
import veltrane.horizon as horizon

GOOD = [
    "{'data_input': {'date': ['2023-01-01', '2023-01-02', '2023-01-04'], 'values': [10, 12, 16]}, 'period': 3}",
    '{"data_input": {"date": ["Jan 5, 2024", "02/05/2024", "2024-03-05T10:00"], "values": [1.5, 2, 4]}, "period": 6}',
    '{"data_input": {"date": ["2023-01-01", "2023-01-08"], "values": ["Decimal(\\u002712.50\\u0027)", "13"]},'
    ' "period": 1, "note": "extra"}',
]
BAD = [
    "forecast the sales please",
    "{'data_input': {'date': ['Jan '24', 'Feb '24'], 'values': [1, 2]}, 'period': 1}",
    "{'data_input': {'date': ['2023-01-01', '2023-01-02'], 'values': [1, 2], 'period': 2}}",
    "{'data_input': {'date': ['2023-01-01', '2023-01-02'], 'values': [1, 2]}, 'period': 3.0}",
    "{'data_input': {'date': ['2023-01-01', '2023-01-02'], 'values': [1, 2]}, 'period': true}",
    "{'data_input': {'date': ['2023-01-01'], 'values': [1]}, 'period': 2}",
    "{'data_input': {'date': ['2023-01-01', 'someday'], 'values': [1, 2]}, 'period': 2}",
    "{'data_input': {'date': ['2023-01-01', '2023-01-02'], 'values': [1]}, 'period': 2}",
    "{'data_input': {'date': ['2023-01-01', '2023-01-02'], 'values': [1, 'many']}, 'period': 2}",
    "{'data_input': {'date': ['2023-01-01', '2023-01-02'], 'values': [1, 2]}, 'period': 0}",
    '{"data_input": {"date": ["2023-01-01", "2023-01-02"], "values": ["Decimal(\\u00271.2.3\\u0027)", 2]}, "period": 2}',
    '{"data_input": {"date": ["2023-01-01", "2023-01-02"], "values": ["Decimal(\\u00271\\u0027)+1", 2]}, "period": 2}',
    "[1, 2, 3]",
    "{'data_input': [1, 2], 'period': 2}",
]
NOT_STR = [None, b"{}", 3]


class CountingSink:
    """Stands in for standard error: keeps only a count of characters."""

    def __init__(self):
        self.characters = 0

    def write(self, text):
        self.characters += len(text)
        return len(text)

    def flush(self):
        pass


def resident_kib():
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("VmRSS not found")


def checkpoint(label, started):
    gc.collect()
    rss = resident_kib()
    print(f"{label:>28}: rss {rss / 1024:8.1f} MiB, gc objects {len(gc.get_objects()):8d}, "
          f"{time.perf_counter() - started:7.1f} s", flush=True)
    return rss


def soak_run(tool, runs, every, started):
    tracebacks = 0
    original_print_exc = traceback.print_exc

    def counting_print_exc(*args, **kwargs):
        nonlocal tracebacks
        tracebacks += 1
        original_print_exc(*args, **kwargs)

    tables = records = type_errors = 0
    marks = []
    sink = CountingSink()
    traceback.print_exc = counting_print_exc
    real_stderr, sys.stderr = sys.stderr, sink
    try:
        for i in range(runs):
            slot = i % 20
            if slot < 6:
                text = GOOD[i % len(GOOD)]
            elif slot < 19:
                text = BAD[i % len(BAD)]
            else:
                text = NOT_STR[i % len(NOT_STR)]
            try:
                result = tool._run(text)
            except TypeError:
                type_errors += 1
            else:
                if isinstance(result, pd.DataFrame):
                    tables += 1
                else:
                    assert list(result) == ["error"], result
                    records += 1
            result = None  # the checkpoint measures without the last table alive
            if (i + 1) % every == 0:
                sys.stderr = real_stderr
                marks.append(checkpoint(f"_run {i + 1}", started))
                sys.stderr = sink
    finally:
        sys.stderr = real_stderr
        traceback.print_exc = original_print_exc
    print(f"_run: {tables} tables, {records} error records, {tracebacks} tracebacks "
          f"({sink.characters / 1e6:.1f} M characters), {type_errors} TypeErrors for non-str input")
    if tracebacks != records:
        raise SystemExit("a traceback count differs from the error record count")
    return marks


def soak_arun(tool, count, started):
    outcomes = {"awaited": 0, "sent": 0, "closed": 0, "thrown": 0, "dropped": 0}
    never_awaited = 0

    def count_warning(message, category, *args, **kwargs):
        nonlocal never_awaited
        if category is RuntimeWarning and "was never awaited" in str(message):
            never_awaited += 1

    async def await_all(coroutines):
        for coroutine in coroutines:
            try:
                await coroutine
            except NotImplementedError:
                outcomes["awaited"] += 1

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = count_warning
        batch = []
        for i in range(count):
            coroutine = tool._arun(f"series {i}")
            kind = i % 5
            if kind == 0:
                batch.append(coroutine)
            elif kind == 1:
                try:
                    coroutine.send(None)
                except NotImplementedError:
                    outcomes["sent"] += 1
            elif kind == 2:
                coroutine.close()
                outcomes["closed"] += 1
            elif kind == 3:
                try:
                    coroutine.throw(ValueError("stop"))
                except ValueError:
                    outcomes["thrown"] += 1
            else:
                outcomes["dropped"] += 1
            del coroutine
            if len(batch) == 500:
                asyncio.run(await_all(batch))
                batch.clear()
        if batch:
            asyncio.run(await_all(batch))
        gc.collect()
    rss = checkpoint(f"_arun {count}", started)
    print(f"_arun: {outcomes}, never-awaited warnings {never_awaited}")
    if never_awaited != outcomes["dropped"]:
        raise SystemExit("never-awaited warnings differ from the dropped coroutines")
    return rss


def main():
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("--runs", type=int, default=100_000)
    arguments.add_argument("--coroutines", type=int, default=10_000)
    arguments.add_argument("--every", type=int, default=10_000)
    options = arguments.parse_args()

    print(f"veltrane from {pathlib.Path(veltrane.__file__).parent}")
    tool = horizon.ForecastTool()
    started = time.perf_counter()
    start = checkpoint("start", started)
    marks = soak_run(tool, options.runs, options.every, started)
    after_arun = soak_arun(tool, options.coroutines, started)
    warm = marks[0] if marks else start
    print(f"growth after warm-up (first checkpoint to end of _run): {(marks[-1] - warm) / 1024:+.1f} MiB"
          if marks else "no _run checkpoints")
    print(f"growth over the _arun phase: {(after_arun - (marks[-1] if marks else start)) / 1024:+.1f} MiB")


if __name__ == "__main__":
    main()
