#!/usr/bin/env bash
# The table loads on pandas 3.0 with SQLAlchemy 2.0: the 0.2 line's pins with
# SQLAlchemy 2.0 in place of its 2.1, in the environment .venv-pair. Under 2.0
# Float is a Numeric, so pandas 3.0's read_sql_table reads DOUBLE columns
# exactly by itself and the load adds nothing to its reads; under the pins'
# 2.1 it mends them. It runs the test files of the table loads and the row
# road (the connection tests need 2.1's decoding of the database name in the
# URL); arguments go to pytest after them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export VELTRANE_LINE=0.2 VELTRANE_VENV="$root/.venv-pair" VELTRANE_PINS="SQLAlchemy==2.0.59 greenlet==3.5.6"
source "$root/scripts/env.sh"
ensure_setup "the table-load tests on pandas 3.0 with SQLAlchemy 2.0"
"$VENV/bin/python" -c 'import pandas, sqlalchemy, sys
pair = (pandas.__version__, sqlalchemy.__version__)
sys.exit(None if pair[0].startswith("3.0.") and pair[1] == "2.0.59" else f"not the pair under test: {pair}")'
cd "$ROOT"
exec "$VENV/bin/python" -P -m pytest -p no:cacheprovider --rootdir "$ROOT" -c "$ROOT/pyproject.toml" \
    tests/test_tablehaul_data.py tests/test_row_road.py "$@"
