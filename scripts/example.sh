#!/usr/bin/env bash
# Builds the kit into .venv and runs the example of the README.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
ensure_setup "the example"
exec "$VENV/bin/python" "$ROOT/examples/agent_demo.py" "$@"
