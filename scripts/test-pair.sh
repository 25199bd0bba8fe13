#!/usr/bin/env bash
# The table loads on the pair of releases whose own read_sql_table reads DOUBLE
# columns through a 10-place Decimal: the 0.2 line's pins (pandas 3.0) with
# SQLAlchemy 2.1 in place of its 2.0, in the environment .venv-pair. It runs the
# test files of the table loads and the row road; arguments go to pytest after them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export VELTRANE_LINE=0.2 VELTRANE_VENV="$root/.venv-pair" VELTRANE_PINS="SQLAlchemy==2.1.10"
source "$root/scripts/env.sh"
ensure_setup "the table-load tests on pandas 3.0 with SQLAlchemy 2.1"
# Only this pair makes the round trip that the tests must see mended.
"$VENV/bin/python" -c 'import pandas, sqlalchemy, sys
pair = (pandas.__version__, sqlalchemy.__version__)
sys.exit(None if pair[0].startswith("3.0.") and pair[1] == "2.1.10" else f"not the pair under test: {pair}")'
cd "$ROOT"
exec "$VENV/bin/python" -P -m pytest -p no:cacheprovider --rootdir "$ROOT" -c "$ROOT/pyproject.toml" \
    tests/test_tablehaul_data.py tests/test_row_road.py "$@"
