#!/usr/bin/env bash
# Sets up everything and runs every test, timing each stage:
#   - set-up: Debian packages, build/venv, and the Release tree (build/release),
#     which builds the module's wheel and the C++ tests from one build of the core;
#   - the C++ tests of the Release tree, while the sanitizer tree (build/asan:
#     the C++ tests and the module, built once with AddressSanitizer and
#     UndefinedBehaviorSanitizer) builds at low priority beside the stages
#     up to the wheel check;
#   - every Python suite on the main CPython, in parallel pytest workers;
#   - the documentation and the code's habits, once (scripts/docs.sh);
#   - the farm's tests (once: they do not depend on the CPython version),
#     with Debian's redis-server;
#   - the wheel check, on the wheel that build/venv's module came from;
#   - the sanitizer tree's C++ tests, then the module and end-to-end tests
#     against its module.
#
#   scripts/test-all.sh [--all-pythons]
# --all-pythons: then every Python suite once more on every other CPython 3.11
# or later found (find_pythons), each in a venv of its own (build/venv-3.N).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/asan-python.sh"

ALL_PYTHONS=0
for argument in "$@"; do
    case "$argument" in
        --all-pythons) ALL_PYTHONS=1 ;;
        *) echo "usage: scripts/test-all.sh [--all-pythons]" >&2; exit 2 ;;
    esac
done

STAGE_TIMES=()
# Runs one stage and notes how long it took.
stage() {
    local name="$1" start=$SECONDS
    shift
    echo "== $name"
    "$@"
    STAGE_TIMES+=("$(printf '%5d s  %s' $((SECONDS - start)) "$name")")
}

# The sanitizer options are read only by the sanitizer tree's tests. Most C++
# tests wait on a fake server or a time limit, not on a CPU: eight at a time.
cpp_tests() {
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --test-dir "$1" --output-on-failure -j8
}

# The sanitizer tree builds at low priority beside the Release tests, on the
# CPU time they leave while they wait; its log is shown when it fails.
SANITIZER_LOG="$ROOT/build/asan-build.log"
start_sanitizer_build() {
    mkdir -p "$ROOT/build"
    (renice -n 10 -p "$BASHPID" >/dev/null && build_sanitizer_tree) </dev/null >"$SANITIZER_LOG" 2>&1 &
    SANITIZER_BUILD=$!
    # A run that fails before it waits for the build leaves nothing behind.
    trap 'kill_tree "$SANITIZER_BUILD"' EXIT
}
kill_tree() {
    local child
    for child in $(pgrep -P "$1"); do kill_tree "$child"; done
    kill "$1" 2>/dev/null || true
}
finish_sanitizer_build() {
    local status=0
    wait "$SANITIZER_BUILD" || status=$?
    if [ "$status" -ne 0 ]; then
        cat "$SANITIZER_LOG" >&2
        echo "the sanitizer build failed with exit status $status" >&2
        exit "$status"
    fi
}

# The abuse table watches other clients' answers to the simulator under
# attack (a freeze guard) and its memory: it runs on its own, after the
# parallel workers.
ALONE=tests/sim/test_sim_abuse.py

python_tests() {
    local status=0
    (cd "$ROOT" && "$1" -m pytest -q -n "$PYTEST_WORKERS" --ignore="$ALONE" \
        tests/vessik_py tests/sim tests/e2e tests/hardening tests/vessik tests/catalogue) || status=$?
    [ "$status" -eq 0 ] && { (cd "$ROOT" && "$1" -m pytest -q "$ALONE") || status=$?; }
    # pytest's exit 5 means no test ran: that must not pass.
    if [ "$status" -ne 0 ]; then
        echo "pytest on CPython $2 failed with exit status $status" >&2
        exit "$status"
    fi
}

# The command line's tests do not depend on the CPython version: they run
# once, on the main one.
cli_tests() {
    (cd "$ROOT" && "$VENV/bin/python" -m pytest -q -n "$PYTEST_WORKERS" tests/cli)
}

# The farm's tests do not depend on the CPython version: once, on the main
# one. They start their own simulators and redis-servers and stop them.
farm_tests() {
    setup_farm
    local status=0
    (cd "$ROOT" && "$VENV/bin/python" -m pytest -q -n "$PYTEST_WORKERS" tests/farm) || status=$?
    if [ "$status" -ne 0 ]; then
        echo "the farm's tests failed with exit status $status" >&2
        exit "$status"
    fi
}

other_python() {
    local version="$1" python="$2"
    setup_venv "$python" "$ROOT/build/venv-$version" "$ROOT/build/release-$version"
    python_tests "$ROOT/build/venv-$version/bin/python" "$version"
}

MAIN_VERSION="$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
stage "set-up and the Release build" setup_main
MAIN_WHEEL="$WHEEL"
start_sanitizer_build
stage "C++ tests (Release)" cpp_tests "$RELEASE_TREE"
stage "Python tests on CPython $MAIN_VERSION" python_tests "$VENV/bin/python" "$MAIN_VERSION"
stage "command-line tests on CPython $MAIN_VERSION" cli_tests
stage "farm tests (once)" farm_tests
stage "documentation and the code's habits (once)" bash "$ROOT/scripts/docs.sh"
stage "wheel installs into a clean environment" "$ROOT/release/check-wheel.sh" "$MAIN_WHEEL"
stage "the rest of the sanitizer build (started after set-up)" finish_sanitizer_build
stage "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer" cpp_tests "$ASAN_TREE"
# The Python layer's own memory (the str a reply is received into) is only
# exercised from Python.
stage "module and end-to-end tests against the sanitizer module" sanitizer_python_tests
TESTED=("$MAIN_VERSION")
if [ "$ALL_PYTHONS" -eq 1 ]; then
    mapfile -t PYTHONS < <(find_pythons)
    for entry in "${PYTHONS[@]}"; do
        version="${entry%% *}"
        [ "$version" = "$MAIN_VERSION" ] && continue
        stage "set-up and Python tests on CPython $version" other_python "$version" "${entry#* }"
        TESTED+=("$version")
    done
fi

echo "== time per stage"
printf '%s\n' "${STAGE_TIMES[@]}"
echo "== all tests passed; Python tests on CPython ${TESTED[*]}"
