pytest_plugins = ["mariadb_fixtures"]

import pathlib

import veltrane

ROOT = pathlib.Path(__file__).resolve().parent.parent


def pytest_report_header(config):
    return f"veltrane from {pathlib.Path(veltrane.__file__).parent}"


# The suite tests the installed build, never the source tree's package folder.
assert not pathlib.Path(veltrane.__file__).resolve().is_relative_to(ROOT / "veltrane"), (
    "veltrane was imported from the source tree; run the tests through scripts/test.sh"
)
