#!/usr/bin/env bash
# The row road's tests on every PyMySQL release that the road reads for
# (veltrane/tablehaul/pymysql_releases.inc, the table the gate is built from):
# for each release an environment .venv-pymysql-X.Y.Z (build folder
# build/venv-pymysql-X.Y.Z) with the 0.2 line's pins and that release in place
# of the pinned one, the kit built into it, then tests/test_row_road.py and
# tests/test_row_road_conditions.py in it, each run with its own private MariaDB
# server. Arguments go to pytest as in scripts/test.sh (a path replaces those
# two). VELTRANE_RELEASES
# ("1.1.1 1.2.0") runs those releases only; VELTRANE_RELEASE_JOBS runs that many
# side by side (4). Each run's output is printed whole as it ends; the command
# fails if any run fails.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TABLE="$ROOT/veltrane/tablehaul/pymysql_releases.inc"
mapfile -t known < <(sed -n 's/^RELEASE(\([0-9]*\), *\([0-9]*\), *\([0-9]*\),.*$/\1.\2.\3/p' "$TABLE")
if [ "${#known[@]}" = 0 ]; then
    echo "no RELEASE line in $TABLE" >&2
    exit 1
fi
if [ -n "${VELTRANE_RELEASES:-}" ]; then
    read -r -a releases <<<"$VELTRANE_RELEASES"
    for release in "${releases[@]}"; do
        if ! printf '%s\n' "${known[@]}" | grep -qxF -- "$release"; then
            echo "PyMySQL $release is not in $TABLE (${known[*]})" >&2
            exit 1
        fi
    done
else
    releases=("${known[@]}")
fi
has_path=0
for argument in "$@"; do
    case "$argument" in tests/*|*/tests/*) has_path=1 ;; esac
done
[ "$has_path" = 1 ] || set -- tests/test_row_road.py tests/test_row_road_conditions.py "$@"

mkdir -p "$ROOT/build"
logs="$(mktemp -d)"
declare -A names=() pids=()
stop_runs() {
    local pid
    for pid in "${pids[@]}"; do
        kill -- "-$pid" 2>/dev/null || true
    done
}
trap 'stop_runs; rm -rf "$logs"' EXIT

# One release's run: its pins, its environment, a check that it holds that
# release, then the tests.
run_release() {
    local release="$1" pins
    shift
    pins="$ROOT/build/constraints-pymysql-$release.txt"
    sed "s/^PyMySQL==[^ ]*/PyMySQL==$release/" "$ROOT/constraints.txt" >"$pins.new"
    # Rewritten only when it changes, so that an environment that is current stays so.
    if cmp -s "$pins.new" "$pins"; then rm -f "$pins.new"; else mv "$pins.new" "$pins"; fi
    export VELTRANE_LINE=0.2 VELTRANE_CONSTRAINTS="$pins" VELTRANE_VENV="$ROOT/.venv-pymysql-$release"
    source "$ROOT/scripts/env.sh"
    ensure_setup "the row road's tests on PyMySQL $release"
    local installed
    installed="$("$VENV/bin/python" -c 'import pymysql; print(".".join(map(str, pymysql.VERSION[:3])))')"
    if [ "$installed" != "$release" ]; then
        echo "$VENV_NAME holds PyMySQL $installed, not $release" >&2
        return 1
    fi
    cd "$ROOT"
    "$VENV/bin/python" -P -m pytest -p no:cacheprovider --rootdir "$ROOT" -c "$ROOT/pyproject.toml" "$@"
}

export ROOT
export -f run_release

start_run() {
    local release="$1"
    shift
    # Each run leads its own process group, so that an interrupted suite ends it whole.
    setsid bash -c 'set -euo pipefail; run_release "$@"' run_release "$release" "$@" </dev/null >"$logs/$release.log" 2>&1 &
    names[$!]="$release"
    pids[$release]=$!
    echo "releases: started PyMySQL $release" >&2
}

failed=0
started=$SECONDS
jobs="${VELTRANE_RELEASE_JOBS:-4}"
next=0
while [ "$next" -lt "${#releases[@]}" ] || [ "${#pids[@]}" -gt 0 ]; do
    while [ "$next" -lt "${#releases[@]}" ] && [ "${#pids[@]}" -lt "$jobs" ]; do
        start_run "${releases[$next]}" "$@"
        next=$((next + 1))
    done
    status=0
    wait -n -p ended "${pids[@]}" || status=$?
    release="${names[$ended]}"
    unset "pids[$release]"
    echo "=== PyMySQL $release: exit $status after $((SECONDS - started)) s"
    cat "$logs/$release.log"
    [ "$status" = 0 ] || failed=1
done
echo "=== releases: ${releases[*]}; $([ "$failed" = 0 ] && echo all passed || echo some failed) in $((SECONDS - started)) s"
exit "$failed"
