"""The set-up of the project's commands (scripts/env.sh, scripts/test.sh and their helpers in tools/).

The tests that run a command against this suite's own environment pass
VELTRANE_SKIP_INSTALL=1, so that a wrong verdict never reinstalls the running
environment; those that need the environment scripts/env.sh made skip elsewhere.
"""

import base64
import csv
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

import pytest

from conftest import say

ROOT = pathlib.Path(__file__).resolve().parent.parent
LIVE = ROOT / "tools" / "live_progress.py"
INSTALL_BUILT = ROOT / "tools" / "install_built.py"


def plain_env(**extra):
    """This environment without the sanitizers' preloads, which a bash child must not inherit."""
    env = {name: value for name, value in os.environ.items() if not name.startswith(("LD_PRELOAD", "ASAN_", "UBSAN_"))}
    env.update(extra)
    return env


def set_up_by_env_sh():
    return os.path.realpath(os.environ.get("VELTRANE_SETUP_VENV", "/nonexistent")) == os.path.realpath(sys.prefix)


def test_a_set_up_with_nothing_to_do_says_so_in_one_line():
    if not set_up_by_env_sh():
        pytest.skip("the suite runs in an environment that scripts/env.sh did not set up")
    # The suite runs right after the set-up, so the environment is current and
    # nothing may be installed or built again.
    env = plain_env(VELTRANE_VENV=sys.prefix, VELTRANE_SKIP_INSTALL="1")
    done = subprocess.run(["bash", "-c", 'source scripts/env.sh && ensure_setup "the tests"'], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # The README shows the line of the default environment.
    (documented,) = re.findall(r"^```text\n(veltrane: \.venv is up to date.*)\n```$", (ROOT / "README.md").read_text(), re.M)
    assert (done.stdout, done.stderr) == ("", documented.replace(".venv", pathlib.Path(sys.prefix).name, 1) + "\n")


# --- scripts/test.sh takes pytest's arguments as typed at the repository root -----------

FAILING_TWICE = "def test_one():\n    assert False\n\n\ndef test_two():\n    assert False\n"


SANITIZED = os.environ.get("VELTRANE_SANITIZE") == "1"


def run_test_sh(*arguments, cwd=ROOT):
    # An instrumented build loads only under the preload that the sanitized script sets up.
    script = "test-sanitized.sh" if SANITIZED else "test.sh"
    env = plain_env(VELTRANE_VENV=sys.prefix, VELTRANE_SKIP_INSTALL="1")
    return subprocess.run(["bash", str(ROOT / "scripts" / script), *map(str, arguments)],
                          cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


def last_line(done):
    return done.stdout.strip().splitlines()[-1].strip("= ")


@pytest.mark.parametrize("arguments, closing", [
    (["tests/test_readme.py::test_every_snippet_is_run_here_or_type_checked"], r"1 passed"),
    (["tests/test_readme.py", "-k", "every_snippet or names_files"], r"2 passed, \d+ deselected"),
    (["-q", "tests/test_readme.py", "-k", "every_snippet"], r"1 passed, \d+ deselected"),
], ids=["path::test", "path and -k", "-q before the path"])
def test_test_sh_takes_paths_from_the_repository_root(arguments, closing, tmp_path):
    # The caller's own folder does not matter: the arguments are the root's.
    done = run_test_sh(*arguments, cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    # The import of the kit warns once (pydantic), which the closing line counts.
    assert re.fullmatch(closing + r"(, \d+ warnings?)? in .*", last_line(done)), done.stdout[-3000:]


def test_test_sh_without_a_path_collects_tests_and_only_tests():
    done = run_test_sh("--collect-only", "-q")
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    ids = [line for line in done.stdout.splitlines() if "::" in line]
    files = {node.split("::")[0] for node in ids}
    assert "tests/test_setup.py" in files and "tests/test_forecast.py" in files
    assert all(name.startswith("tests/test_") for name in files), files


@pytest.mark.parametrize("stop_first, closing", [(True, r"1 failed in .*"), (False, r"2 failed in .*")],
                         ids=["-x", "without -x"])
def test_test_sh_passes_x_through(stop_first, closing, tmp_path):
    (tmp_path / "test_fails.py").write_text(FAILING_TWICE)
    done = run_test_sh(*(["-x"] if stop_first else []), tmp_path / "test_fails.py")
    assert done.returncode == 1, done.stdout[-3000:] + done.stderr[-3000:]
    assert re.fullmatch(closing, last_line(done)), done.stdout[-3000:]


# --- PYTHON312 ----------------------------------------------------------------------------


def other_pythons():
    """Interpreters on this machine that are not CPython 3.12."""
    found = []
    for pattern in ("/usr/bin/python3.[0-9]*", str(pathlib.Path.home() / ".pyenv/versions/3.*/bin/python3.[0-9]*")):
        for path in sorted(pathlib.Path("/").glob(pattern.lstrip("/"))):
            if re.fullmatch(r"python3\.\d+", path.name) and path.name != "python3.12" and os.access(path, os.X_OK):
                found.append(path)
    return found[:1]


def python312_cases():
    cases = [pytest.param("/nonexistent/python3.12", r"names no program that can run", id="missing path"),
             pytest.param("/bin/true", r"is no Python interpreter \(it cannot run a Python line\), not CPython 3\.12",
                          id="not a Python")]
    for path in other_pythons():
        version = subprocess.run([path, "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"],
                                 capture_output=True, text=True).stdout.strip()
        cases.append(pytest.param(str(path), rf"is cpython {re.escape(version)}, not CPython 3\.12", id=path.name))
    return cases


@pytest.mark.parametrize("value, what", python312_cases())
def test_a_wrong_python312_stops_the_set_up_and_says_what_it_is(value, what, tmp_path):
    venv = tmp_path / "venv"
    env = plain_env(VELTRANE_VENV=str(venv), PYTHON312=value)
    done = subprocess.run(["bash", "-c", 'set -e; source scripts/env.sh; ensure_venv; echo "went on"'], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode != 0 and "went on" not in done.stdout
    assert re.fullmatch(rf"PYTHON312={re.escape(value)} {what}: set it to a CPython 3\.12 interpreter\n", done.stderr)
    assert not venv.exists()


def test_a_cpython_312_named_by_python312_is_taken():
    env = plain_env(PYTHON312=sys._base_executable)
    done = subprocess.run(["bash", "-c", "source scripts/env.sh && find_python312"], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, sys._base_executable + "\n", "")


# --- the helpers: Ninja's steps as they start, and the rebuilt files' install -------------


@pytest.fixture
def ninja():
    """The ninja program of this environment, else the one on PATH."""
    found = shutil.which("ninja", path=str(pathlib.Path(sys.executable).parent)) or shutil.which("ninja")
    if found is None:
        pytest.skip("no ninja program in this environment")
    return found


def live_ninja(ninja, folder):
    """ninja run in `folder` through the live progress display."""
    return subprocess.run([sys.executable, LIVE, "ninja", "--", ninja, "-C", folder], capture_output=True, text=True,
                          timeout=60, env=plain_env())


def test_ninja_steps_are_shown_as_they_start(tmp_path, ninja):
    # The step ends only once this test has seen its line: a line shown at the
    # step's end never comes, and the step times out and fails.
    (tmp_path / "build.ninja").write_text(
        "rule wait\n  command = i=0; while [ ! -e go ] && [ $$i -lt 300 ]; do sleep 0.1; i=$$((i+1)); done;"
        " [ -e go ] && touch $out\n  description = WAITING for $out\n"
        "build first: wait\nbuild second: wait first\n")
    child = subprocess.Popen([sys.executable, LIVE, "ninja", "--", ninja, "-C", tmp_path], stdout=subprocess.PIPE,
                             text=True, env=plain_env())
    lines = []
    for line in child.stdout:
        lines.append(line.rstrip("\n"))
        if line.startswith("[1/2] WAITING for first"):
            (tmp_path / "go").touch()
    assert child.wait(timeout=60) == 0, lines
    # Each step once, at its start; no terminal codes.
    assert lines == [f"ninja: Entering directory `{tmp_path}'", "[1/2] WAITING for first", "[2/2] WAITING for second"]


def test_a_long_ninja_step_is_not_silent(tmp_path, ninja):
    (tmp_path / "build.ninja").write_text("rule slow\n  command = sleep 7 && touch $out\n  description = SLOW $out\n"
                                          "build out: slow\n")
    done = live_ninja(ninja, tmp_path)
    assert done.returncode == 0, done.stdout
    assert done.stdout.splitlines()[1:] == ["[1/1] SLOW out", "[1/1] SLOW out (still building, 5 s after this step started)"]


def test_a_failing_ninja_step_shows_its_output_and_status(tmp_path, ninja):
    (tmp_path / "build.ninja").write_text("rule fail\n  command = echo broken source; exit 3\n  description = FAIL\n"
                                          "build out: fail\n")
    done = live_ninja(ninja, tmp_path)
    alone = subprocess.run([ninja, "-C", tmp_path], capture_output=True, text=True, timeout=60)
    assert done.returncode == alone.returncode != 0
    assert "[1/1] FAIL" in done.stdout and "broken source" in done.stdout and "\x1b" not in done.stdout


def record_rows(site):
    (record,) = site.glob("veltrane-*.dist-info/RECORD")
    return {row[0]: row[1:] for row in csv.reader(record.read_text().splitlines()) if row}


def digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def test_rebuilt_files_replace_the_installed_ones_and_their_record(tmp_path):
    site, stage = tmp_path / "site", tmp_path / "stage"
    (site / "veltrane").mkdir(parents=True)
    (site / "veltrane-0.1.0.dist-info").mkdir()
    (stage / "veltrane").mkdir(parents=True)
    old_module, new_module, same = b"old module", b"rebuilt module", b"__all__ = []\n"
    (site / "veltrane" / "horizon.so").write_bytes(old_module)
    (site / "veltrane" / "__init__.py").write_bytes(same)
    with open(site / "veltrane-0.1.0.dist-info" / "RECORD", "w", newline="") as file:
        csv.writer(file).writerows([["veltrane/horizon.so", digest(old_module), len(old_module)],
                                    ["veltrane/__init__.py", digest(same), len(same)],
                                    ["veltrane-0.1.0.dist-info/RECORD", "", ""]])
    (stage / "veltrane" / "horizon.so").write_bytes(new_module)
    (stage / "veltrane" / "horizon.so").chmod(0o755)
    (stage / "veltrane" / "__init__.py").write_bytes(same)
    untouched = (site / "veltrane" / "__init__.py").stat().st_ino
    kept_open = open(site / "veltrane" / "horizon.so", "rb")

    done = subprocess.run([sys.executable, INSTALL_BUILT, stage, site], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "veltrane/horizon.so\n"
    assert (site / "veltrane" / "horizon.so").read_bytes() == new_module
    assert (site / "veltrane" / "horizon.so").stat().st_mode & 0o777 == 0o755
    # Replaced by a rename: a process holding the old file still reads the old bytes.
    assert kept_open.read() == old_module
    kept_open.close()
    assert (site / "veltrane" / "__init__.py").stat().st_ino == untouched
    assert record_rows(site) == {"veltrane/horizon.so": [digest(new_module), str(len(new_module))],
                                 "veltrane/__init__.py": [digest(same), str(len(same))],
                                 "veltrane-0.1.0.dist-info/RECORD": ["", ""]}
    assert sorted(path.name for path in (site / "veltrane").iterdir()) == ["__init__.py", "horizon.so"]


def test_pip_progress_names_the_package_at_least_every_few_seconds(tmp_path):
    # A stand-in for pip that collects two packages and then installs for a while.
    site = tmp_path / "site"
    site.mkdir()
    fake_pip = tmp_path / "pip.py"
    fake_pip.write_text(
        "import pathlib, sys, time\n"
        "print('Collecting alpha==1.0', flush=True)\n"
        "print('Collecting beta==2.0', flush=True)\n"
        "time.sleep(6)\n"
        "print('Installing collected packages: alpha, beta', flush=True)\n"
        f"(pathlib.Path({str(site)!r}) / 'alpha-1.0.dist-info').mkdir()\n"
        "time.sleep(6)\n"
        "print('Successfully installed alpha-1.0 beta-2.0', flush=True)\n")
    say("a stand-in for pip sleeps 12 s between its steps, to be reported while it waits")
    start = time.monotonic()
    child = subprocess.Popen([sys.executable, LIVE, "pip", site, "2", "--", sys.executable, fake_pip],
                             stderr=subprocess.PIPE, text=True)
    lines = [line.rstrip("\n") for line in child.stderr]
    assert child.wait(timeout=60) == 0
    assert time.monotonic() - start >= 12
    assert "veltrane:   collecting beta==2.0 (2 of about 2)" in lines
    assert "veltrane:   installing: 1 of about 2 packages in place, now past alpha-1.0" in lines
    assert all(line.startswith("veltrane:   ") for line in lines), lines
