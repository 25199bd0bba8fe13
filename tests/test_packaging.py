"""The wheel and the sdist of scripts/dist.sh: their contents and metadata, and an
install of each into a fresh environment from a local folder of the pinned
dependencies' wheels only, followed by the smoke script against the suite's MariaDB."""

import email.parser
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import tomllib
import zipfile

import pytest

from veltrane import horizon

ROOT = pathlib.Path(__file__).resolve().parent.parent
SMOKE = pathlib.Path(__file__).resolve().parent / "installed_smoke.py"
WHEELHOUSE = ROOT / "build" / "wheelhouse"
COMPILERS = ("cc", "c++", "gcc", "g++", "clang", "clang++", "x86_64-linux-gnu-gcc", "x86_64-linux-gnu-g++")

# The sanitized run builds instrumented modules and preloads ASan into every child;
# what gets packaged is the ordinary build, tested by the ordinary run.
pytestmark = pytest.mark.skipif(os.environ.get("VELTRANE_SANITIZE") == "1",
                                reason="packaging is tested by the ordinary run, not the sanitized one")


def child_env(path, **extra):
    """The environment of a child that must see neither this environment nor the machine's pip settings."""
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("PIP_", "PYTHON", "LD_PRELOAD", "ASAN_", "UBSAN_")) and name != "VIRTUAL_ENV"}
    env.update(PIP_CONFIG_FILE=os.devnull, PATH=path, **extra)
    return env


def run(command, **options):
    done = subprocess.run([str(part) for part in command], capture_output=True, text=True, timeout=1200, **options)
    assert done.returncode == 0, f"{command}\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}"
    return done


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    """The sdist and the repaired wheel, built by the documented command into a fresh folder."""
    out = tmp_path_factory.mktemp("dist")
    run(["bash", ROOT / "scripts" / "dist.sh", out],
        env=child_env(os.environ["PATH"], VELTRANE_VENV=sys.prefix, VELTRANE_SKIP_INSTALL="1"))
    (sdist,) = out.glob("veltrane-*.tar.gz")
    (wheel,) = out.glob("veltrane-*.whl")
    assert sorted(path.name for path in out.iterdir()) == sorted([sdist.name, wheel.name])
    return sdist, wheel


@pytest.fixture(scope="module")
def wheelhouse():
    """Wheels of the pinned dependencies and build requirements, downloaded once into build/wheelhouse."""
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    wanted = [*project["project"]["dependencies"], *project["build-system"]["requires"], "cmake", "ninja"]
    stamp = hashlib.sha256("\n".join([(ROOT / "constraints.txt").read_text(), *wanted]).encode()).hexdigest()
    stamp_file = WHEELHOUSE / ".pins"
    if not stamp_file.is_file() or stamp_file.read_text() != stamp:
        shutil.rmtree(WHEELHOUSE, ignore_errors=True)
        run([sys.executable, "-m", "pip", "download", "--quiet", "--disable-pip-version-check",
             "--only-binary=:all:", "-d", WHEELHOUSE, "-c", ROOT / "constraints.txt", *wanted])
        stamp_file.write_text(stamp)
    return WHEELHOUSE


def metadata_of(wheel):
    with zipfile.ZipFile(wheel) as archive:
        return email.parser.Parser().parsestr(archive.read("veltrane-0.1.0.dist-info/METADATA").decode())


def test_the_wheel_holds_the_package_license_and_metadata(dist):
    _, wheel = dist
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        assert archive.read("veltrane-0.1.0.dist-info/licenses/LICENSE") == (ROOT / "LICENSE").read_bytes()
    package = sorted(re.sub(r"\.cpython-312-x86_64-linux-gnu\.so$", ".so", name) for name in names
                     if name.startswith("veltrane/"))
    assert package == ["veltrane/", "veltrane/__init__.py", "veltrane/horizon.pyi", "veltrane/horizon.so",
                       "veltrane/py.typed", "veltrane/tablehaul.pyi", "veltrane/tablehaul.so"]
    metadata = metadata_of(wheel)
    assert (metadata["License-Expression"], metadata["Requires-Python"]) == ("MIT", "<3.13,>=3.12")
    assert {"Programming Language :: Python :: 3.12", "Programming Language :: Python :: Implementation :: CPython",
            "Operating System :: POSIX :: Linux", "Programming Language :: C++"} <= set(metadata.get_all("Classifier"))
    assert "langchain" in metadata["Keywords"].split(",")
    assert "langchain-core<0.3,>=0.2" in metadata.get_all("Requires-Dist")
    # Written for someone who has only the wheel: nothing of the repository's scripts.
    description = metadata.get_payload()
    assert "ts_forecast" in description and "MySQLDatabaseTableHaul" in description
    assert not re.search(r"scripts/|\.ci/|\.venv", description)


def test_the_wheel_gets_the_manylinux_tag_the_readme_names(dist):
    _, wheel = dist
    (policy,) = re.findall(r"reaches the policy `(manylinux_2_\d+_x86_64)`", (ROOT / "README.md").read_text())
    assert wheel.name == f"veltrane-0.1.0-cp312-cp312-{policy}.whl"


def test_the_sdist_holds_what_a_build_needs_and_nothing_else(dist):
    sdist, _ = dist
    with tarfile.open(sdist) as archive:
        members = {name.removeprefix("veltrane-0.1.0/") for name in archive.getnames()}
        assert archive.extractfile("veltrane-0.1.0/LICENSE").read() == (ROOT / "LICENSE").read_bytes()
    sources = {str(path.relative_to(ROOT)) for folder in ("native", "veltrane") for path in (ROOT / folder).rglob("*")
               if path.is_file() and "__pycache__" not in path.parts}
    assert members == {"PKG-INFO", "pyproject.toml", "CMakeLists.txt", "LICENSE", *sources}


@pytest.fixture
def sales_database(mariadb, fresh_database):
    mariadb.execute("CREATE TABLE sales (id INT PRIMARY KEY, region VARCHAR(20) NOT NULL)", database=fresh_database)
    mariadb.execute("INSERT INTO sales VALUES (1, 'North'), (2, 'South')", database=fresh_database)
    return fresh_database


@pytest.mark.parametrize("kind", ["wheel", "sdist"])
def test_installs_into_a_fresh_environment_and_runs(kind, dist, wheelhouse, mariadb, sales_database, tmp_path, capsys):
    sdist, wheel = dist
    venv = tmp_path / "env"
    run([sys._base_executable, "-m", "venv", venv])
    if kind == "wheel":
        # Nothing but the environment's own programs: no compiler can be reached.
        path = str(venv / "bin")
        assert [name for name in COMPILERS if shutil.which(name, path=path)] == []
        install = [wheel, "--only-binary=:all:"]
    else:
        path = f"{venv / 'bin'}{os.pathsep}{os.environ['PATH']}"
        install = [sdist]
    env = child_env(path)
    # No cache: the sdist is built here, not served as a wheel built by an earlier run.
    run([venv / "bin" / "python", "-m", "pip", "install", "--quiet", "--disable-pip-version-check", "--no-cache-dir",
         "--no-index", "--find-links", wheelhouse, *install], env=env, cwd=tmp_path)

    # The smoke script runs from a folder of its own, away from the source tree.
    work = tmp_path / "work"
    (work / "cache").mkdir(parents=True)
    shutil.copy(SMOKE, work)
    done = run([venv / "bin" / "python", "-I", work / SMOKE.name, mariadb.user, mariadb.password,
                f"{mariadb.host}:{mariadb.port}", sales_database, work / "cache"], env=env, cwd=work)
    report = json.loads(done.stdout)

    assert report["package"] == str((venv / "lib" / "python3.12" / "site-packages" / "veltrane").resolve())
    assert report["conv_date"] == "2023-01-05"
    assert report["ts_forecast"]["columns"] == ["dates", "Forecasted_values"]
    assert report["ts_forecast"]["dates"] == ["2023-01-05", "2023-01-07", "2023-01-08"]
    assert report["ts_forecast"]["values"] == pytest.approx([18.0, 22.0, 24.0])
    # The tool answers in the fresh environment as it does in the suite's own build.
    tool = horizon.ForecastTool()
    expected = tool.run("{'data_input': {'date': ['2024-01-01', '2024-02-01', '2024-03-01'],"
                        " 'values': [100, 110, 125.5]}, 'period': 2}")
    assert report["tool_valid"] == {"type": "DataFrame", "dates": list(expected["dates"])}
    capsys.readouterr()
    expected_error = tool.run("not json")
    assert report["tool_invalid"] == {"returned": expected_error,
                                      "stderr_last_line": capsys.readouterr().err.splitlines()[-1]}
    assert report["schema"] == ["Table: sales", "  id: INTEGER", "  region: VARCHAR(20)"]
    assert report["tables"] == {"sales": {"id": [1, 2], "region": ["North", "South"]}}
    assert report["cache_files"] == ["db_cache.pkl"]


def test_the_metadata_names_no_project_page(dist):
    # The kit has no public home: no URL is given, and the description says so.
    metadata = metadata_of(dist[1])
    assert (metadata.get_all("Project-URL"), metadata.get("Home-page")) == (None, None)
    assert "no public project page" in metadata.get_payload()


def other_python():
    for candidate in sorted(pathlib.Path.home().glob(".pyenv/versions/3.1[13]*/bin/python3.1[13]")) + [
            pathlib.Path("/usr/bin/python3.11"), pathlib.Path("/usr/bin/python3.13")]:
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    pytest.skip("no CPython other than 3.12 on this machine")


def test_the_own_environment_install_on_another_python_says_the_kit_needs_312(wheelhouse, tmp_path):
    python = other_python()
    venv = tmp_path / "env"
    run([python, "-m", "venv", venv])
    env = child_env(f"{venv / 'bin'}{os.pathsep}{os.environ['PATH']}")
    # The README's command, offline: the build requirements come from the wheelhouse.
    done = subprocess.run([venv / "bin" / "python", "-m", "pip", "install", "--disable-pip-version-check",
                           "--no-index", "--find-links", wheelhouse, "-c", ROOT / "constraints.txt", ROOT],
                          capture_output=True, text=True, timeout=600, env=env, cwd=tmp_path)
    version = "%d.%d" % tuple(json.loads(run([python, "-c", "import sys, json; print(json.dumps(sys.version_info[:2]))"]).stdout))
    assert done.returncode != 0
    assert f"veltrane needs CPython 3.12; this pip runs cpython {version}" in done.stdout + done.stderr, done.stdout[-3000:]
    assert "ResolutionImpossible" not in done.stdout + done.stderr


def test_the_sdist_without_a_compiler_says_it_needs_gxx_12(dist, wheelhouse, tmp_path):
    sdist, _ = dist
    venv = tmp_path / "env"
    run([sys._base_executable, "-m", "venv", venv])
    path = str(venv / "bin")
    assert [name for name in COMPILERS if shutil.which(name, path=path)] == []
    env = child_env(path)
    env.pop("CXX", None)
    done = subprocess.run([venv / "bin" / "python", "-m", "pip", "install", "--disable-pip-version-check",
                           "--no-cache-dir", "--no-index", "--find-links", wheelhouse, sdist],
                          capture_output=True, text=True, timeout=1200, env=env, cwd=tmp_path)
    output = re.sub(r"\s+", " ", done.stdout + done.stderr)
    assert done.returncode != 0
    assert "veltrane needs a C++20 compiler, g++ 12 or newer: none was found" in output, output[-3000:]
