pytest_plugins = ["mariadb_fixtures"]

import contextlib
import json
import pathlib
import subprocess
import sys
import tempfile
import textwrap

import pandas as pd
import pytest

import veltrane

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The scripted chat model that the README's agent recipes name lives beside the example.
sys.path.insert(0, str(ROOT / "examples"))


# The suite tests the installed build, never the source tree's package folder.
assert not pathlib.Path(veltrane.__file__).resolve().is_relative_to(ROOT / "veltrane"), (
    "veltrane was imported from the source tree; run the tests through scripts/test.sh"
)


def table(dates, values=None, index=None, **columns):
    """A forecast input: `timestamp` and `values` columns, then any others."""
    values = list(range(len(dates))) if values is None else values
    return pd.DataFrame({"timestamp": dates, "values": values, **columns}, index=index)


# Put before a child program: `@case(name)` runs the function below it at once
# and prints one JSON line with what it returned or raised, so that the cases
# run one after another in one interpreter.
CASE_RUNNER = '''
import json as _json


def case(name):
    def run(function):
        print(_json.dumps({"start": name}), flush=True)
        try:
            outcome = {"returned": function()}
        except BaseException as error:
            outcome = {"raised": type(error).__name__, "message": str(error)}
        print(_json.dumps({"case": name, "outcome": outcome}), flush=True)
    return run
'''


def run_python(program, cwd=None, *, flags=(), check=True, timeout=300, **options):
    """Runs `program` (dedented) as the main script of a fresh interpreter of this
    environment, in `cwd` or else in a new empty folder, and returns the finished
    process with its text output. Never where the suite runs: a `-c` program imports
    from its folder first, where the source tree's veltrane/ would shadow the installed
    kit. `flags` go to the interpreter before the program; with `check` a status
    other than 0 fails the test with the end of the child's stderr."""
    with contextlib.ExitStack() as stack:
        if cwd is None:
            cwd = stack.enter_context(tempfile.TemporaryDirectory(prefix="veltrane-child-"))
        # faulthandler: a crash prints the child's Python stack.
        done = subprocess.run(
            [sys.executable, "-X", "faulthandler", *flags, "-c", textwrap.dedent(program)],
            cwd=cwd, capture_output=True, text=True, timeout=timeout, **options,
        )
    if check and done.returncode != 0:
        pytest.fail(f"the child ended with status {done.returncode}\n{done.stderr[-3000:]}")
    return done


class Child:
    """One fresh interpreter of this environment running several `@case`s; `child[name]`
    is that case's outcome, or a failure saying why the child gave none."""

    def __init__(self, program, cwd, **options):
        self.done = run_python(CASE_RUNNER + textwrap.dedent(program), cwd, flags=("-W", "ignore"), check=False,
                               **options)
        self.outcomes = {}
        self.running = None
        for line in self.done.stdout.splitlines():
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if isinstance(message, dict) and "start" in message:
                self.running = message["start"]
            elif isinstance(message, dict) and "case" in message:
                self.outcomes[message["case"]] = message["outcome"]
                self.running = None

    def __getitem__(self, name):
        status, stderr = self.done.returncode, self.done.stderr[-3000:]
        if name not in self.outcomes:
            pytest.fail(f"no outcome for {name!r}: the child ended with status {status} "
                        f"while running {self.running!r}\n{stderr}")
        if status != 0 and self.running is None:
            pytest.fail(f"the child ended with status {status} after its last case\n{stderr}")
        return self.outcomes[name]


# --- the LangChain line ------------------------------------------------------------

def _installed_line():
    from importlib.metadata import version

    major = int(version("langchain-core").split(".")[0])
    return "1" if major >= 1 else "0.2"


LINE = _installed_line()


_config = None


def pytest_configure(config):
    global _config
    _config = config
    config.addinivalue_line(
        "markers", 'line(name): a test about one LangChain line ("0.2" or "1"), skipped on the other'
    )
    # pydantic's deprecation of the tool's class-based Config, raised when the kit is
    # imported. Python shows it only when __main__ imports the kit, pytest shows every
    # DeprecationWarning. test_readme checks both cases in fresh interpreters.
    config.addinivalue_line("filterwarnings", "ignore:Support for class-based `config` is deprecated:DeprecationWarning")


def say(text):
    """Writes `text` on the terminal at once, past the output capture. A step
    that keeps a test quiet for more than a few seconds says what it is doing,
    so the wait does not look like a hang."""
    reporter = _config.pluginmanager.get_plugin("terminalreporter") if _config else None
    if reporter is None:
        return
    capture = _config.pluginmanager.get_plugin("capturemanager")
    with capture.global_and_fixture_disabled() if capture else contextlib.nullcontext():
        if reporter._tw.width_of_current_line:  # after the progress dots of -q
            reporter.write("\n")
        reporter.write_line(f"  ... {text}")


def pytest_report_header(config):
    return [f"veltrane from {pathlib.Path(veltrane.__file__).parent}", f"LangChain line {LINE}"]


def pytest_addoption(parser):
    parser.addoption(
        "--reverse-files", action="store_true",
        help="run the test files in the reverse of their collected order, each file's tests in their own order "
             "(the suite must pass either way: no file may lean on what an earlier one left behind)",
    )


def pytest_collection_modifyitems(config, items):
    if config.getoption("--reverse-files"):
        files = {}
        for item in items:
            files.setdefault(item.path, []).append(item)
        items[:] = [item for tests in reversed(files.values()) for item in tests]
    for item in items:
        for marker in item.iter_markers("line"):
            (wanted,) = marker.args
            if wanted not in ("0.2", "1"):
                raise pytest.UsageError(f"{item.nodeid}: unknown LangChain line {wanted!r}")
            if wanted != LINE:
                item.add_marker(pytest.mark.skip(reason=f"about the LangChain {wanted} line; this is the {LINE} line"))
