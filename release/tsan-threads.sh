#!/usr/bin/env bash
# The thread tests against both modules built with ThreadSanitizer, on a
# free-threaded CPython 3.13t built with it too (release/free-threaded.sh),
# so that the interpreter's own locks (the critical sections the modules
# take) are seen. The modules are compiled by this machine's g++ against the
# interpreter's headers (the unstable root has no C++ compiler) and run in
# the unstable root, staged with the package's Python files ahead of
# anything installed. A race the sanitizer reports fails the run.
#
#   release/tsan-threads.sh [extra pytest arguments]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/release/free-threaded.sh"
TREE="$ROOT/build/tsan-3.13t"
STAGE="$TREE/stage"
VENV="$ROOT/build/platforms/venv-tsan-3.13t"
TESTS=(tests/vessik/test_shared_threads.py tests/vessik_py/test_instance_threads.py tests/vessik/test_close_cuts.py
       tests/vessik/test_call_order.py tests/hardening/test_concurrency.py)

build_free_threaded 3.13 tsan
python="$(free_threaded_python 3.13 tsan)"
include="$(dirname "$python")/../include/python3.13t"
# A cross build to FindPython (a toolchain file naming the system): it then
# takes the headers given and runs no interpreter, which this machine cannot.
mkdir -p "$TREE"
printf 'set(CMAKE_SYSTEM_NAME Linux)\nset(CMAKE_SYSTEM_PROCESSOR x86_64)\nset(CMAKE_CXX_COMPILER g++)\n' >"$TREE/host.cmake"
cmake -S "$ROOT" -B "$TREE" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TREE/host.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESSIK_BUILD_TESTS=OFF -DVESSIK_BUILD_PYTHON=ON -DVESSIK_TSAN=ON -DPython_INCLUDE_DIR="$include" \
    -DSKBUILD_SOABI=cpython-313t-x86_64-linux-gnu >/dev/null
cmake --build "$TREE" --target vessik_py vessik_core_module
rm -rf "$STAGE"
mkdir -p "$STAGE/vessik"
cp "$ROOT"/python/vessik/*.py "$ROOT/python/vessik/py.typed" "$TREE"/python/_core.*.so "$STAGE/vessik/"
cp "$TREE"/python/vessik_py.*.so "$STAGE/"
cp -r "$ROOT/hdcsim" "$STAGE/"
in_root "$FREE_THREADED_ROOT" sh -ec '
    python="$1" venv="$2" stage="$3" root="$4"; shift 4
    [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q pytest
    cd "$root"
    export PYTHONPATH="$stage" TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_signal_unsafe=0"
    "$venv/bin/python" -c "import sys, vessik._core, vessik_py
assert all(m.__file__.startswith(sys.argv[1]) for m in (vessik._core, vessik_py)), sys.argv[1]" "$stage"
    "$venv/bin/python" -m pytest -q -p no:cacheprovider -p hdcsim.pytest_plugin "$@"
' sh "$python" "$VENV" "$STAGE" "$ROOT" "${TESTS[@]}" "$@"
