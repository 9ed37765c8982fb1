#!/usr/bin/env bash
# Sets up everything and runs every test, timing each stage:
#   - set-up: Debian packages, build/venv, and the Release tree (build/release),
#     which builds the module's wheel and the C++ tests from one build of the core;
#   - the C++ tests of the Release tree;
#   - the sanitizer tree (build/asan): the C++ tests and the module, built once,
#     with AddressSanitizer and UndefinedBehaviorSanitizer; its C++ tests;
#   - every Python suite on the main CPython, in parallel pytest workers;
#   - the wheel check, on the wheel that build/venv's module came from;
#   - the module and end-to-end tests against the sanitizer tree's module.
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

# The sanitizer options are read only by the sanitizer tree's tests.
cpp_tests() {
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --test-dir "$1" --output-on-failure -j2
}

# The abuse table watches other clients' answers to the simulator under
# attack (a freeze guard) and its memory: it runs on its own, after the
# parallel workers.
ALONE=tests/sim/test_sim_abuse.py

python_tests() {
    local status=0
    (cd "$ROOT" && "$1" -m pytest -q -n "$PYTEST_WORKERS" --ignore="$ALONE" \
        tests/python tests/sim tests/e2e tests/hardening tests/vessik) || status=$?
    [ "$status" -eq 0 ] && { (cd "$ROOT" && "$1" -m pytest -q "$ALONE") || status=$?; }
    # pytest's exit 5 means no test ran: that must not pass.
    if [ "$status" -ne 0 ]; then
        echo "pytest on CPython $2 failed with exit status $status" >&2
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
stage "C++ tests (Release)" cpp_tests "$RELEASE_TREE"
stage "sanitizer build" build_sanitizer_tree
stage "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer" cpp_tests "$ASAN_TREE"
stage "Python tests on CPython $MAIN_VERSION" python_tests "$VENV/bin/python" "$MAIN_VERSION"
stage "wheel installs into a clean environment" "$ROOT/scripts/check-wheel.sh" "$MAIN_WHEEL"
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
