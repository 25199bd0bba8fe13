"""pytest fixtures for a MariaDB test server (see tools/private_mariadb.py)."""

import os
import sys
import uuid

import pytest

_REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_TOOLS = os.path.join(_REPO, "tools")
if _TOOLS not in sys.path:
    sys.path.insert(0, _TOOLS)

import private_mariadb  # noqa: E402


@pytest.fixture(scope="session")
def mariadb():
    """One server per session: private, or $VELTRANE_TEST_MYSQL if set."""
    server = private_mariadb.start_server()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def fresh_database(mariadb):
    """Name of a new empty database, dropped after the test."""
    name = "t_" + uuid.uuid4().hex
    mariadb.create_database(name)
    try:
        yield name
    finally:
        mariadb.drop_database(name)
