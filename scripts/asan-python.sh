#!/usr/bin/env bash
# Runs the Python tests once against a module built with AddressSanitizer and
# UndefinedBehaviorSanitizer. The interpreter itself is not instrumented, so
# the sanitizer runtime is preloaded; leak checking is off because the
# interpreter keeps memory until exit by design.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
setup_main
ASAN_VENV="$ROOT/build/asan-venv"

[ -x "$ASAN_VENV/bin/python" ] || python3 -m venv "$ASAN_VENV"
"$ASAN_VENV/bin/python" -m pip install -q "scikit-build-core>=0.8" cmake ninja pytest numpy
"$ASAN_VENV/bin/python" -m pip install -q --no-build-isolation \
    -C cmake.define.VESSIK_SANITIZE=ON -C cmake.build-type=Debug -C build-dir=build/asan-py "$ROOT"

cd "$ROOT"
LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$ASAN_VENV/bin/python" -m pytest -q -p no:cacheprovider tests/python tests/e2e "$@"
