#!/usr/bin/env bash
# Builds the kit into .venv and runs the whole test suite against that build.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
ensure_setup "the tests"
cd "$ROOT/tests"
exec "$VENV/bin/python" -m pytest -p no:cacheprovider "$@"
