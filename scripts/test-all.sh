#!/usr/bin/env bash
# Sets up everything and runs every test: the C++ tests (CTest), the Python
# module tests, the simulator tests, the end-to-end tests, a wheel check, and
# the module and end-to-end tests once more against a sanitizer build.
# The Python tests run on every CPython 3.11 or later found (find_pythons).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
setup_main
PY="$VENV/bin/python"

echo "== C++ tests"
cmake -S "$ROOT" -B "$ROOT/build/cpp" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESSIK_BUILD_PYTHON=OFF >/dev/null
cmake --build "$ROOT/build/cpp" -j2
ctest --test-dir "$ROOT/build/cpp" --output-on-failure -j2

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$ROOT" -B "$ROOT/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESSIK_SANITIZE=ON \
    -DVESSIK_BUILD_PYTHON=OFF >/dev/null
cmake --build "$ROOT/build/asan" -j2
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$ROOT/build/asan" --output-on-failure -j2

python_tests() {
    local status=0
    "$1" -m pytest -q tests/python tests/sim tests/e2e tests/hardening || status=$?
    # pytest's exit 5 means no test ran: that must not pass.
    if [ "$status" -ne 0 ]; then
        echo "pytest on CPython $2 failed with exit status $status" >&2
        exit "$status"
    fi
}

cd "$ROOT"
MAIN_VERSION="$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
echo "== Python tests on CPython $MAIN_VERSION"
python_tests "$PY" "$MAIN_VERSION"
# Then once on every other CPython 3.11 or later found here, each in a venv of its own.
TESTED=("$MAIN_VERSION")
mapfile -t PYTHONS < <(find_pythons)
for entry in "${PYTHONS[@]}"; do
    version="${entry%% *}"
    python="${entry#* }"
    [ "$version" = "$MAIN_VERSION" ] && continue
    setup_venv "$python" "$ROOT/build/venv-$version"
    echo "== Python tests on CPython $version"
    python_tests "$ROOT/build/venv-$version/bin/python" "$version"
    TESTED+=("$version")
done

echo "== wheel installs into a clean environment"
"$ROOT/scripts/check-wheel.sh"
# The Python layer's own memory (the str a reply is received into) is only
# exercised from Python.
echo "== module and end-to-end tests against a module built with ASan and UBSan"
"$ROOT/scripts/asan-python.sh"
echo "== all tests passed; Python tests on CPython ${TESTED[*]}"
