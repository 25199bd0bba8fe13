"""The shipped stubs under `mypy --strict`, as a strictly typed host sees the built modules."""

import re
import subprocess
import sys

import pytest

from conftest import LINE
from readme_snippets import readme_snippet

# What a typed host does with the results of the README's calls.
TYPED_USES = '''
text: str = "{'data_input': {'date': ['2024-01-01', '2024-02-01'], 'values': [1, 2]}, 'period': 1}"
result = tool._run(text)
if isinstance(result, pd.DataFrame):
    dates: pd.Series = result["dates"]
else:
    message: str = result["error"]
tool_name: str = tool.name
described = horizon.ForecastTool(description="Send one JSON text.")
tables: list[pd.DataFrame] = frames
for frame in tables:
    columns: pd.Index = frame.columns
'''

# Mistakes the stubs must catch: without them, types that are Any would pass anything.
MISUSES = {
    "tool._run(text).columns": "union-attr",  # an error record has no columns
    "count: int = tool.name": "assignment",
    "numbers: list[int] = haul.prepare_data()": "assignment",
    # mypy refuses a misspelt field of the 0.2 line's BaseTool; langchain-core 1.x's
    # is a pydantic 2 model with __init__(**kwargs: Any), which takes any keyword.
    **({"horizon.ForecastTool(nmae='forecast')": "call-arg"} if LINE == "0.2" else {}),
    "horizon.conv_date(1)": "arg-type",
    "horizon.ts_forecast(pd.DataFrame(), '3')": "arg-type",
}
MISUSE_HEAD = '''import pandas as pd
from veltrane import horizon, tablehaul

text = "{}"
tool = horizon.ForecastTool()
haul = tablehaul.MySQLDatabaseTableHaul("user", "password", "127.0.0.1:3306", "shop")
'''

ERROR_LINE = re.compile(r"^(?P<file>[\w.]+):(?P<line>\d+): error: .*\[(?P<code>[\w-]+)\]$")


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """Runs mypy --strict once over a host script and a script of misuses: [(file, line, code)]."""
    folder = tmp_path_factory.mktemp("strict")
    (folder / "host.py").write_text(readme_snippet("host-calls") + TYPED_USES)
    (folder / "misuse.py").write_text(MISUSE_HEAD + "".join(line + "\n" for line in MISUSES))
    # An empty configuration, so that no project setting loosens --strict.
    (folder / "mypy.ini").write_text("[mypy]\n")
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", "mypy.ini", "--no-error-summary",
         "--show-error-codes", "--no-pretty", "host.py", "misuse.py"],
        cwd=folder, capture_output=True, text=True, timeout=600,
    )
    errors = []
    for line in run.stdout.splitlines():
        match = ERROR_LINE.match(line)
        assert match, f"unexpected mypy output: {line!r}\n{run.stdout}{run.stderr}"
        errors.append((match["file"], int(match["line"]), match["code"]))
    assert run.returncode == (1 if errors else 0), run.stdout + run.stderr
    return errors


def test_the_readme_host_snippet_passes_strict_checking(mypy_errors):
    assert [error for error in mypy_errors if error[0] == "host.py"] == []


def test_strict_checking_catches_misuses(mypy_errors):
    first = MISUSE_HEAD.count("\n") + 1
    expected = [("misuse.py", first + index, code) for index, code in enumerate(MISUSES.values())]
    assert [error for error in mypy_errors if error[0] == "misuse.py"] == expected
