# Shared set-up of the project's commands: sourced, not run.
# Creates .venv with CPython 3.12, installs the pinned dependencies and builds
# the kit into it. VELTRANE_VENV picks another environment folder;
# VELTRANE_SKIP_INSTALL=1 reuses an existing one as it is.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VELTRANE_VENV:-$ROOT/.venv}"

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

ensure_venv() {
    if [ ! -x "$VENV/bin/python" ]; then
        "$(find_python312)" -m venv "$VENV"
    fi
    if [ "${VELTRANE_SKIP_INSTALL:-0}" != 1 ]; then
        "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check -c "$ROOT/constraints.txt" \
            -r "$ROOT/requirements-test.txt" "$ROOT"
    fi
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
