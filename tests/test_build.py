"""The built shared libraries: what they link, what they export, their stubs."""

import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import veltrane
from conftest import LINE, say

PACKAGE = pathlib.Path(veltrane.__file__).parent
MODULES = ("horizon", "tablehaul")
HERE = pathlib.Path(__file__).parent

# glibc's C library, its threads library (merged into libc since 2.34) and its
# dynamic loader, which provides __tls_get_addr and _dl_find_object to the
# statically linked C++ runtime.
ALLOWED_NEEDED = re.compile(r"^(libc\.so\.6|libpthread\.so\.0|ld-linux(-[\w-]+)?\.so\.\d)$")


def built_library(name):
    (path,) = PACKAGE.glob(f"{name}.cpython-312-*.so")
    return path


def readelf(*args):
    if shutil.which("readelf") is None:
        pytest.fail("readelf (binutils) is needed to inspect the built modules")
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True, text=True).stdout


@pytest.mark.parametrize("name", MODULES)
def test_links_only_the_c_and_threads_libraries(name):
    dynamic = readelf("--dynamic", str(built_library(name)))
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    assert needed, "no NEEDED entries found: the readelf output was not understood"
    assert [lib for lib in needed if not ALLOWED_NEEDED.match(lib)] == []
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic


@pytest.mark.parametrize("name", MODULES)
def test_exports_only_its_init_entry(name):
    symbols = readelf("--dyn-syms", str(built_library(name)))
    exported = set()
    for line in symbols.splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[4] in ("GLOBAL", "WEAK") and fields[6] != "UND":
            exported.add(fields[7].split("@")[0])
    assert exported == {f"PyInit_{name}"}


def test_the_modules_do_not_link_each_other():
    for name in MODULES:
        other = next(m for m in MODULES if m != name)
        assert other not in readelf("--dynamic", str(built_library(name)))


def test_type_stubs_match_the_built_modules():
    assert (PACKAGE / "py.typed").exists()
    say("mypy's stubtest checks the type stubs against the built modules")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "veltrane.horizon", "veltrane.tablehaul",
         "--mypy-config-file", str(HERE / "stubtest-mypy.ini"),
         "--allowlist", str(HERE / f"stubtest-allowlist-{LINE}.txt")],
        capture_output=True, text=True, cwd=HERE, timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
