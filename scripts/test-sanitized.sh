#!/usr/bin/env bash
# Builds the kit with AddressSanitizer and UndefinedBehaviorSanitizer into
# .venv-asan (build folder build/venv-asan; .venv-1-asan for VELTRANE_LINE=1) and runs the whole test suite
# against that build. Any sanitizer report, in the suite's process or in a child
# it starts, fails the run. Arguments go to pytest as in scripts/test.sh.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# One environment per LangChain line (VELTRANE_LINE): .venv-asan or .venv-1-asan.
line_suffix=""
[ "${VELTRANE_LINE:-0.2}" = 1 ] && line_suffix="-1"
export VELTRANE_VENV="${VELTRANE_VENV:-$ROOT/.venv$line_suffix-asan}"
export VELTRANE_SANITIZE=1
source "$ROOT/scripts/env.sh"
ensure_setup "the tests"

# The modules carry ASan's instrumentation but not its runtime, which must be the
# first library of the process: the compiler's own, preloaded into the interpreter.
asan="$("${CXX:-g++}" -print-file-name=libasan.so)"
if [ ! -e "$asan" ]; then
    echo "libasan.so not found beside ${CXX:-g++}: install the compiler's sanitizer runtimes" >&2
    exit 1
fi
asan="$(readlink -f "$asan")"
# ASan resolves the real __cxa_throw when it starts. C++ libraries that the
# suite loads later (matplotlib's ft2font) would find none and abort in ASan's
# interceptor, so the shared C++ runtime is loaded from the start as well.
cxxrt="$(readlink -f "$("${CXX:-g++}" -print-file-name=libstdc++.so)")"

# Reports go to files, so one from a child process that a test lets fail is seen too.
reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT
cd "$ROOT"
status=0
# Leak detection is off: the interpreter keeps memory at exit.
LD_PRELOAD="$asan $cxxrt${LD_PRELOAD:+ $LD_PRELOAD}" \
ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$reports/asan" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    "$VENV/bin/python" -P -m pytest -p no:cacheprovider --rootdir "$ROOT" -c "$ROOT/pyproject.toml" "$@" || status=$?
if [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
        echo "=== sanitizer report ${report##*/}" >&2
        cat "$report" >&2
    done
    echo "sanitizer reports were written: the run fails" >&2
    [ "$status" != 0 ] || status=1
fi
exit "$status"
