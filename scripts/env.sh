# Shared set-up of the project's commands: sourced, not run.
# Creates .venv with CPython 3.12, installs the pinned dependencies and build
# tools once, and builds the kit into it, keeping the CMake build folder
# build/<environment> so that a later run recompiles only what changed.
# VELTRANE_LINE picks the pin file (below); VELTRANE_CONSTRAINTS another pin file in its place (scripts/test-releases.sh
# gives the line's pins with one package changed); VELTRANE_VENV another environment folder; VELTRANE_SKIP_INSTALL=1 reuses
# an existing one as it is; VELTRANE_SANITIZE=1 builds with the sanitizers
# (scripts/test-sanitized.sh sets it). With CI=true, compiler warnings fail the build.
# Each step says what it starts with one line on standard error (standard output
# stays the program's own); a run with nothing to do says so in one line.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# VELTRANE_LINE picks the LangChain line: 0.2 (constraints.txt, .venv) or 1
# (constraints-1.txt, .venv-1).
case "${VELTRANE_LINE:=0.2}" in
    0.2) CONSTRAINTS="$ROOT/constraints.txt" LINE_VENV="$ROOT/.venv" ;;
    1) CONSTRAINTS="$ROOT/constraints-1.txt" LINE_VENV="$ROOT/.venv-1" ;;
    *) echo "VELTRANE_LINE must be 0.2 or 1, not '$VELTRANE_LINE'" >&2; return 1 ;;
esac
CONSTRAINTS="${VELTRANE_CONSTRAINTS:-$CONSTRAINTS}"
VENV="${VELTRANE_VENV:-$LINE_VENV}"
VENV_NAME="$(basename "$VENV")"
BUILD_DIR="$ROOT/build/${VENV_NAME#.}"
# VELTRANE_PINS ("NAME==VERSION ...") puts those releases in place of the line's
# own pins, for an environment of its own (VELTRANE_VENV) that tests a pair of
# releases the line does not pin (scripts/test-pair.sh). The pin file it makes
# sits beside the build folder.
if [ -n "${VELTRANE_PINS:-}" ]; then
    mkdir -p "$ROOT/build"
    awk -v pins="$VELTRANE_PINS" '
        BEGIN { n = split(pins, list, " ")
                for (i = 1; i <= n; i++) { split(list[i], pin, "=="); wanted[tolower(pin[1])] = list[i] } }
        /^[A-Za-z0-9]/ { split($1, pin, "=="); name = tolower(pin[1])
                         if (name in wanted) { print wanted[name] "  # VELTRANE_PINS"; given[name] = 1; next } }
        { print }
        END { for (name in wanted) if (!(name in given)) print wanted[name] "  # VELTRANE_PINS" }
    ' "$CONSTRAINTS" >"$BUILD_DIR.constraints.txt"
    CONSTRAINTS="$BUILD_DIR.constraints.txt"
fi

# PYTHON312, when set, is the user's choice: anything but CPython 3.12 stops the
# set-up with what it is.
check_python312() {
    [ -n "${PYTHON312:-}" ] || return 0
    local found what
    if ! found="$(command -v "$PYTHON312" 2>/dev/null)" || [ ! -f "$found" ] || [ ! -x "$found" ]; then
        echo "PYTHON312=$PYTHON312 names no program that can run: set it to a CPython 3.12 interpreter" >&2
        return 1
    fi
    what="$("$found" -c 'import sys; print(sys.implementation.name, "%d.%d.%d" % sys.version_info[:3])' 2>/dev/null)" || what=""
    [ -n "$what" ] || what="no Python interpreter (it cannot run a Python line)"
    case "$what" in
        "cpython 3.12."*) ;;
        *) echo "PYTHON312=$PYTHON312 is $what, not CPython 3.12: set it to a CPython 3.12 interpreter" >&2
           return 1 ;;
    esac
}

find_python312() {
    local candidate
    if [ -n "${PYTHON312:-}" ]; then
        check_python312 || return 1
        command -v "$PYTHON312"
        return 0
    fi
    for candidate in python3.12 "$HOME"/.pyenv/versions/3.12*/bin/python3.12 \
                     /usr/local/bin/python3.12 /usr/bin/python3.12; do
        if "$candidate" -c 'import sys; assert sys.implementation.name == "cpython" and sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then
            command -v "$candidate" 2>/dev/null || echo "$candidate"
            return 0
        fi
    done
    echo "CPython 3.12 not found: install it or set PYTHON312=/path/to/python3.12" >&2
    return 1
}

say() {
    echo "veltrane: $*" >&2
}

venv_pip() {
    "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check -c "$CONSTRAINTS" "$@"
}

# The same, with a "veltrane:" line every few seconds naming the package pip is at.
venv_pip_live() {
    local site
    site="$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
    "$VENV/bin/python" "$ROOT/tools/live_progress.py" pip "$site" "$(pinned_count)" -- \
        "$VENV/bin/python" -m pip install --disable-pip-version-check --progress-bar off -c "$CONSTRAINTS" "$@"
}

# What the installed dependencies and metadata were resolved from (the long
# description included): any change installs them again.
dependency_stamp() {
    cat "$CONSTRAINTS" "$ROOT/requirements-build.txt" "$ROOT/requirements-test.txt" \
        "$ROOT/pyproject.toml" "$ROOT/DESCRIPTION.md" | sha256sum | cut -d' ' -f1
}

# The kit's run-time dependencies, as pyproject.toml declares them.
kit_dependencies() {
    "$VENV/bin/python" -c 'import sys, tomllib
with open(sys.argv[1], "rb") as file:
    print("\n".join(tomllib.load(file)["project"]["dependencies"]))' "$ROOT/pyproject.toml"
}

# The pins of the pin file that the set-up installs: all but the packaging tools.
pinned_count() {
    awk 'FNR == NR { if (/^[A-Za-z0-9]/) dist[tolower($1)] = 1; next }
         /^[A-Za-z0-9]/ { split($1, pin, "=="); if (!(tolower(pin[1]) in dist)) n++ }
         END { print n + 0 }' "$ROOT/requirements-dist.txt" "$CONSTRAINTS"
}

# The options of the kit's build; they are always given, as CMake's cache keeps them.
build_options() {
    local on_ci=OFF build_type=Release sanitize=OFF
    [ "${CI:-}" = true ] && on_ci=ON
    if [ "${VELTRANE_SANITIZE:-0}" = 1 ]; then
        sanitize=ON
        build_type=RelWithDebInfo
    fi
    # Ninja runs through live_progress.py, which shows each step as it starts.
    printf '%s\n' -Cbuild-dir="$BUILD_DIR" -Ccmake.build-type="$build_type" \
        -Ccmake.define.CMAKE_MAKE_PROGRAM="$BUILD_DIR.ninja" \
        -Ccmake.define.VELTRANE_WARNINGS_AS_ERRORS="$on_ci" -Ccmake.define.VELTRANE_SANITIZE="$sanitize"
}

# What the last install put into the environment: the options, the built modules
# and the package's own files.
install_stamp() {
    build_options
    sha256sum "$BUILD_DIR"/*.so "$ROOT"/veltrane/__init__.py "$ROOT"/veltrane/*.pyi "$ROOT"/veltrane/py.typed 2>&1
}

# True when the environment already holds what a build would install: same
# dependencies, nothing for Ninja to do, the same options and files installed.
build_is_current() {
    [ -x "$VENV/bin/python" ] && [ -x "$VENV/bin/ninja" ] || return 1
    [ "$(cat "$VENV/.veltrane-dependencies" 2>/dev/null)" = "$(dependency_stamp)" ] || return 1
    [ "$("$VENV/bin/ninja" -C "$BUILD_DIR" -n 2>/dev/null | tail -n 1)" = "ninja: no work to do." ] || return 1
    [ "$(cat "$VENV/.veltrane-installed" 2>/dev/null)" = "$(install_stamp)" ]
}

ensure_venv() {
    check_python312
    if [ ! -x "$VENV/bin/python" ]; then
        local python
        python="$(find_python312)"
        say "creating the environment $VENV_NAME with $python"
        "$python" -m venv "$VENV"
        # A new interpreter: the kept build folder would name the old one.
        rm -rf "$BUILD_DIR"
    fi
    if [ "${VELTRANE_SKIP_INSTALL:-0}" = 1 ]; then
        return 0
    fi
    local stamp_file="$VENV/.veltrane-dependencies" stamp options fresh_dependencies=0
    stamp="$(dependency_stamp)"
    if [ "$(cat "$stamp_file" 2>/dev/null)" != "$stamp" ]; then
        say "installing the pinned dependencies and build tools into $VENV_NAME ($(pinned_count) packages of ${CONSTRAINTS##*/})"
        rm -f "$stamp_file"
        fresh_dependencies=1
        # The kit's own dependencies too, so that the build step below installs only the kit.
        venv_pip_live -r "$ROOT/requirements-build.txt" -r "$ROOT/requirements-test.txt" -r <(kit_dependencies)
    fi
    write_ninja_wrapper
    local log="$BUILD_DIR.log" status=0 options_file="$VENV/.veltrane-build-options"
    # Once pip has built and installed the kit from this build folder with these
    # options, a change of the sources needs only Ninja and a copy of what it
    # rebuilt: the same files that pip would install from the wheel.
    if [ "$fresh_dependencies" = 0 ] && [ -f "$BUILD_DIR/build.ninja" ] \
            && [ "$(cat "$options_file" 2>/dev/null)" = "$(build_options)" ]; then
        say "rebuilding the C++ modules in build/${BUILD_DIR##*/} (Ninja) and installing what changed into $VENV_NAME"
        rm -f "$VENV/.veltrane-installed"
        "$BUILD_DIR.ninja" -C "$BUILD_DIR" 2>&1 | tee "$log" | sed -un 's|^\(\[[0-9]*/[0-9]*\] .*\)$|  \1|p' >&2 \
            || status=$?
        if [ "$status" != 0 ]; then
            cat "$log" >&2
            say "the build failed (log: $log)"
            return "$status"
        fi
        local stage site strip=()
        stage="$(mktemp -d)"
        # scikit-build-core strips the modules of a Release build when it installs them.
        build_options | grep -qx -- '-Ccmake.build-type=Release' && strip=(--strip)
        site="$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
        "$VENV/bin/cmake" --install "$BUILD_DIR" --prefix "$stage" "${strip[@]}" >/dev/null \
            && "$VENV/bin/python" "$ROOT/tools/install_built.py" "$stage" "$site" | sed 's|^|  installed |' >&2 \
            || status=$?
        rm -rf "$stage"
        [ "$status" = 0 ] || { say "installing the rebuilt files failed"; return "$status"; }
        install_stamp >"$VENV/.veltrane-installed"
        return 0
    fi
    mapfile -t options < <(build_options)
    say "building the C++ modules horizon and tablehaul in build/${BUILD_DIR##*/} (CMake, Ninja) and installing the kit"
    # Verbose, so that the build backend's output reaches the log; the configure
    # step and Ninja's progress lines are shown as they come, the whole log on a failure.
    mkdir -p "$ROOT/build"
    rm -f "$VENV/.veltrane-installed" "$options_file"
    "$VENV/bin/python" -m pip install --verbose --disable-pip-version-check -c "$CONSTRAINTS" \
        --no-build-isolation --no-deps "${options[@]}" "$ROOT" 2>&1 \
        | tee "$log" | sed -un -e 's|^.*\*\*\* \(Configuring CMake\).*$|  \1|p' \
                              -e 's|^.*\(\[[0-9]*/[0-9]*\] .*\)$|  \1|p' >&2 || status=$?
    if [ "$status" != 0 ]; then
        cat "$log" >&2
        say "the build failed (log: $log)"
        return "$status"
    fi
    install_stamp >"$VENV/.veltrane-installed"
    build_options >"$options_file"
    echo "$stamp" >"$stamp_file"
}

# CMake's make program: Ninja of the environment, seen through live_progress.py.
write_ninja_wrapper() {
    mkdir -p "$ROOT/build"
    local text
    text="$(printf '#!/bin/sh\nexec %q %q ninja -- %q "$@"\n' "$VENV/bin/python" "$ROOT/tools/live_progress.py" "$VENV/bin/ninja")"
    if [ "$(cat "$BUILD_DIR.ninja" 2>/dev/null)" != "$text" ]; then
        printf '%s\n' "$text" >"$BUILD_DIR.ninja"
        chmod +x "$BUILD_DIR.ninja"
    fi
}

# The tests and the example start a private MariaDB from Debian's server binaries.
mariadb_binaries_present() {
    command -v mariadbd >/dev/null 2>&1 || [ -x /usr/sbin/mariadbd ]
}

ensure_mariadb_binaries() {
    if [ -n "${VELTRANE_TEST_MYSQL:-}" ]; then
        return 0
    fi
    if mariadb_binaries_present; then
        say "MariaDB server binaries: $(command -v mariadbd 2>/dev/null || echo /usr/sbin/mariadbd)"
        return 0
    fi
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        say "installing Debian's mariadb-server for the private test database (apt-get)"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mariadb-server >/dev/null
    else
        echo "mariadbd not found: run 'apt-get install mariadb-server' or set VELTRANE_TEST_MYSQL" >&2
        return 1
    fi
}

# The whole set-up of a command that runs against the kit and a MariaDB server;
# WHAT names what runs next ("the tests", "the example").
ensure_setup() {
    local what="$1" server
    check_python312
    if [ -n "${VELTRANE_TEST_MYSQL:-}" ]; then
        server="next: $what, with the MariaDB server of VELTRANE_TEST_MYSQL"
    else
        server="next: $what, with a private MariaDB server (127.0.0.1, a free port, removed afterwards)"
    fi
    # What the suite's tests of the set-up look for: the environment it set up.
    export VELTRANE_SETUP_VENV="$VENV"
    if { [ -n "${VELTRANE_TEST_MYSQL:-}" ] || mariadb_binaries_present; } && build_is_current; then
        say "$VENV_NAME is up to date, nothing to install or build; $server"
        return 0
    fi
    ensure_mariadb_binaries
    ensure_venv
    say "$server"
}
