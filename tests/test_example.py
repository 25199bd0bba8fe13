"""The example of the README (scripts/example.sh), run end to end against the installed build."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from conftest import LINE

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "agent_demo.py"
# The error record as the 0.2 agent's observation, or as the 1.x tool message's JSON text.
ERROR_RECORD = "{'error': \"'period'\"}" if LINE == "0.2" else '{"error": "\'period\'"}'
BLUE, ORANGE = (31, 119, 180), (255, 127, 14)  # matplotlib's tab:blue (history) and tab:orange (forecast)


def run_example(folder, **streams):
    run = subprocess.run([sys.executable, str(EXAMPLE)], cwd=folder, text=True, timeout=600, **streams)
    assert run.returncode == 0, (run.stdout or "") + (run.stderr or "")
    return run


@pytest.fixture(scope="module")
def example_run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("example")
    return run_example(folder, capture_output=True), folder


@pytest.fixture(scope="module")
def piped_lines(tmp_path_factory):
    """The lines of a run whose standard output and error go into one pipe, as `... 2>&1 | less` reads them."""
    folder = tmp_path_factory.mktemp("piped")
    # A pipe makes Python buffer standard output in blocks unless this says otherwise.
    env = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    return run_example(folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env).stdout.splitlines()


def section(stdout, title):
    """The lines printed under the '== ' heading that starts with ``title``."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("== " + title)) + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("== ")), len(lines))
    return lines[start:end]


def test_the_model_forgets_period_then_gets_the_table(example_run):
    run, _ = example_run
    assert section(run.stdout, "Agent call without") == [ERROR_RECORD]
    header, *rows = section(run.stdout, "Agent call with \"period\"")
    assert header.split() == ["dates", "Forecasted_values"]
    assert [row.split()[:2] for row in rows] == [["0", "2024-07-01"], ["1", "2024-07-31"], ["2", "2024-08-31"]]
    # The bad call's traceback went to stderr; the pydantic warning is filtered.
    assert run.stderr.endswith("KeyError: 'period'\n")
    assert "class-based `config`" not in run.stderr


def test_a_piped_run_reads_in_order(piped_lines):
    def index(prefix):
        return next(i for i, line in enumerate(piped_lines) if line.startswith(prefix))

    # The connect log line (stderr) comes before the schema it precedes.
    logged = next(i for i, line in enumerate(piped_lines) if line.endswith(" - INFO - Successfully connected to the database."))
    assert index("== Schema") == logged + 1
    # The expected traceback stands between its announcement and the error record's heading.
    intro, without = index("== Agent turn"), index("== Agent call without")
    assert "the traceback that follows on stderr is expected" in piped_lines[intro]
    traceback = piped_lines[intro + 1:without]
    assert traceback[0] == "Traceback (most recent call last):" and traceback[-1] == "KeyError: 'period'"
    assert piped_lines[without + 1] == ERROR_RECORD
    assert piped_lines[-5] == "== Summary"


def test_the_run_ends_with_a_summary(example_run):
    run, folder = example_run
    picture = folder / "veltrane-forecast.png"
    assert section(run.stdout, "Summary") == [
        "tables loaded: 2 (monthly_sales, regions)", "cache hit: yes", "forecast rows: 3", f"picture: {picture}"]
    assert run.stdout.splitlines()[-1] == f"picture: {picture}"


def test_the_picture_is_written_where_the_example_says(example_run):
    run, folder = example_run
    picture = folder / "veltrane-forecast.png"
    # Nothing else is left behind in the working directory (the cache lives in a removed folder).
    assert sorted(path.name for path in folder.iterdir()) == [picture.name]
    with Image.open(picture) as image:
        assert image.format == "PNG" and image.size == (800, 450)
        pixels = np.asarray(image.convert("RGB")).astype(int)

    def columns_of(color):
        return np.nonzero((np.abs(pixels - color).sum(axis=2) < 30))[1]

    history, forecast = columns_of(BLUE), columns_of(ORANGE)
    assert len(history) > 500 and len(forecast) > 250
    # The forecast is drawn to the right of the history (the legend holds a little of both).
    assert np.median(forecast) > np.percentile(history, 90) and forecast.max() > history.max()
