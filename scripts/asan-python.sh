#!/usr/bin/env bash
# Runs the module, end-to-end and vessik tests against modules built with
# AddressSanitizer and UndefinedBehaviorSanitizer. The module comes from the
# sanitizer tree that also builds the C++ tests (build/asan), and is put ahead
# of the venv's own on the module path. The interpreter itself is not
# instrumented, so the sanitizer runtime is preloaded; leak checking is off
# because the interpreter keeps memory until exit by design.
#
#   scripts/asan-python.sh [extra pytest arguments]
# Sourced by test-all.sh for its functions only.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
ASAN_TREE="$ROOT/build/asan"

# The sanitizer tree: the C++ tests and the module for the main venv's Python.
build_sanitizer_tree() {
    cmake -S "$ROOT" -B "$ASAN_TREE" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESSIK_SANITIZE=ON \
        -DVESSIK_BUILD_PYTHON=ON -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
    # Only what runs under the sanitizers: the C++ tests and both modules.
    cmake --build "$ASAN_TREE" -j2 --target vessik_tests vessik_py vessik_core_module
    # vessik._core lives in a package: the sanitizer's is put in a copy of the
    # package's Python files, ahead of the venv's on the module path.
    local package="$ASAN_TREE/package"
    rm -rf "$package"
    mkdir -p "$package/vessik"
    cp -r "$ROOT"/python/vessik/. "$package/vessik/"
    cp "$ASAN_TREE"/python/_core*.so "$package/vessik/"
    cp "$ASAN_TREE"/python/vessik_py*.so "$package/"
}

with_sanitizers() {
    LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    PYTHONPATH="$ASAN_TREE/package" "$@"
}

sanitizer_python_tests() {
    cd "$ROOT"
    # The venv holds the Release module too: make sure the tests get this one.
    with_sanitizers "$VENV/bin/python" -c \
        'import sys, vessik_py, vessik._core as core
assert vessik_py.__file__.startswith(sys.argv[1]), vessik_py.__file__
assert core.__file__.startswith(sys.argv[1]), core.__file__' \
        "$ASAN_TREE/package/"
    with_sanitizers "$VENV/bin/python" -m pytest -q -p no:cacheprovider -n "$PYTEST_WORKERS" \
        tests/vessik_py tests/e2e tests/vessik "$@"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    setup_main
    build_sanitizer_tree
    sanitizer_python_tests "$@"
fi
