#!/usr/bin/env bash
# Builds the kit into .venv and runs the whole test suite against that build.
# Arguments go to pytest as typed from the repository root (tests/x.py,
# tests/x.py::name, -k, -x); with no path it runs tests/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
ensure_setup "the tests"
cd "$ROOT"
# -P keeps the root off sys.path: the tests import the installed kit, not ./veltrane.
exec "$VENV/bin/python" -P -m pytest -p no:cacheprovider --rootdir "$ROOT" -c "$ROOT/pyproject.toml" "$@"
