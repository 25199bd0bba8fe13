#!/usr/bin/env bash
# Fast rebuild into an existing .venv for development (incremental CMake build).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
[ -x "$VENV/bin/python" ] || ensure_venv
"$VENV/bin/python" -m pip install --quiet --disable-pip-version-check scikit-build-core==1.2.0 pybind11==3.1.0
"$VENV/bin/python" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
    -Cbuild-dir="$ROOT/build/dev-$(basename "$VENV")" "$ROOT"
