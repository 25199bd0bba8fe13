#!/usr/bin/env bash
# Builds the kit with AddressSanitizer and UndefinedBehaviorSanitizer into
# .venv-asan (build folder build/venv-asan) and runs the whole test suite
# against that build. Any sanitizer report, in the suite's process or in a child
# it starts, fails the run. Extra arguments go to pytest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export VELTRANE_VENV="${VELTRANE_VENV:-$ROOT/.venv-asan}"
export VELTRANE_SANITIZE=1
source "$ROOT/scripts/env.sh"
ensure_mariadb_binaries
ensure_venv

# The modules carry the instrumentation but not the runtimes, which must come
# first in the interpreter: the compiler's own, preloaded.
sanitizer_runtime() {
    local path
    path="$("${CXX:-g++}" -print-file-name="$1")"
    if [ ! -e "$path" ]; then
        echo "$1 not found beside ${CXX:-g++}: install the compiler's sanitizer runtimes (libasan8, libubsan1)" >&2
        return 1
    fi
    readlink -f "$path"
}
asan="$(sanitizer_runtime libasan.so)"
ubsan="$(sanitizer_runtime libubsan.so)"

# Reports go to files, so one from a child process that a test lets fail is seen too.
reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT
cd "$ROOT/tests"
status=0
# Leak detection is off: the interpreter keeps memory at exit.
LD_PRELOAD="$asan $ubsan${LD_PRELOAD:+ $LD_PRELOAD}" \
ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$reports/asan" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    "$VENV/bin/python" -m pytest -p no:cacheprovider "$@" || status=$?
if [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
        echo "=== sanitizer report ${report##*/}" >&2
        cat "$report" >&2
    done
    echo "sanitizer reports were written: the run fails" >&2
    [ "$status" != 0 ] || status=1
fi
exit "$status"
