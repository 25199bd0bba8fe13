# Shared set-up of the project's commands: sourced, not run.
# Creates .venv with CPython 3.12, installs the pinned dependencies and build
# tools once, and builds the kit into it, keeping the CMake build folder
# build/<environment> so that a later run recompiles only what changed.
# VELTRANE_VENV picks another environment folder; VELTRANE_SKIP_INSTALL=1 reuses
# an existing one as it is; VELTRANE_SANITIZE=1 builds with the sanitizers
# (scripts/test-sanitized.sh sets it). With CI=true, compiler warnings fail the build.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VELTRANE_VENV:-$ROOT/.venv}"
VENV_NAME="$(basename "$VENV")"
BUILD_DIR="$ROOT/build/${VENV_NAME#.}"

find_python312() {
    local candidate
    for candidate in "${PYTHON312:-}" python3.12 "$HOME"/.pyenv/versions/3.12*/bin/python3.12 \
                     /usr/local/bin/python3.12 /usr/bin/python3.12; do
        [ -n "$candidate" ] || continue
        if "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then
            command -v "$candidate" 2>/dev/null || echo "$candidate"
            return 0
        fi
    done
    echo "CPython 3.12 not found: install it or set PYTHON312=/path/to/python3.12" >&2
    return 1
}

venv_pip() {
    "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check -c "$ROOT/constraints.txt" "$@"
}

# What the installed dependencies were resolved from: any change installs them again.
dependency_stamp() {
    cat "$ROOT/constraints.txt" "$ROOT/requirements-build.txt" "$ROOT/requirements-test.txt" \
        "$ROOT/pyproject.toml" | sha256sum | cut -d' ' -f1
}

ensure_venv() {
    if [ ! -x "$VENV/bin/python" ]; then
        "$(find_python312)" -m venv "$VENV"
        # A new interpreter: the kept build folder would name the old one.
        rm -rf "$BUILD_DIR"
    fi
    if [ "${VELTRANE_SKIP_INSTALL:-0}" = 1 ]; then
        return 0
    fi
    local stamp_file="$VENV/.veltrane-dependencies" stamp deps=(--no-deps)
    stamp="$(dependency_stamp)"
    if [ "$(cat "$stamp_file" 2>/dev/null)" != "$stamp" ]; then
        rm -f "$stamp_file"
        venv_pip -r "$ROOT/requirements-build.txt" -r "$ROOT/requirements-test.txt"
        deps=()
    fi
    local on_ci=OFF build_type=Release sanitize=OFF
    [ "${CI:-}" = true ] && on_ci=ON
    if [ "${VELTRANE_SANITIZE:-0}" = 1 ]; then
        sanitize=ON
        build_type=RelWithDebInfo
    fi
    # Built with the pinned tools of the environment (no isolated build) in the
    # kept build folder; the options are always given, as CMake's cache keeps them.
    venv_pip --no-build-isolation "${deps[@]}" \
        -Cbuild-dir="$BUILD_DIR" \
        -Ccmake.build-type="$build_type" \
        -Ccmake.define.VELTRANE_WARNINGS_AS_ERRORS="$on_ci" \
        -Ccmake.define.VELTRANE_SANITIZE="$sanitize" \
        "$ROOT"
    echo "$stamp" >"$stamp_file"
}

# The tests and the example start a private MariaDB from Debian's server binaries.
ensure_mariadb_binaries() {
    if [ -n "${VELTRANE_TEST_MYSQL:-}" ]; then
        return 0
    fi
    if command -v mariadbd >/dev/null 2>&1 || [ -x /usr/sbin/mariadbd ]; then
        return 0
    fi
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "Installing Debian's mariadb-server for the private test database..." >&2
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mariadb-server >/dev/null
    else
        echo "mariadbd not found: run 'apt-get install mariadb-server' or set VELTRANE_TEST_MYSQL" >&2
        return 1
    fi
}
