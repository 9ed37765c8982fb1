#!/usr/bin/env bash
# Installs what building and testing need: Debian packages (as root, or with
# sudo), then a virtual environment in build/venv with the Python tools and
# vessik_py itself. Sourced by the other scripts; safe to run again.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/build/venv"
# The Release tree: the module's wheel for the main CPython and, for the
# tests, the C++ tests, from one build of the core.
RELEASE_TREE="$ROOT/build/release"
# What building the module needs, and what the tests need besides.
BUILD_APT=(g++ cmake ninja-build python3-dev python3-venv)
TEST_APT=(libgtest-dev procps)
BUILD_PIP=("scikit-build-core>=0.8")
# pytest-asyncio: vessik's asyncio fixtures and the tests of them (optional for users).
TEST_PIP=(pytest pytest-xdist pytest-asyncio mypy numpy)
# The farm's tests, run once: a Redis server for the shared lease store and
# its Python client (the vessik_py[redis] extra).
FARM_APT=(redis-server)
FARM_PIP=(redis)
# Many tests wait on a simulated device or a time limit, not on a CPU, so
# there are more pytest workers than the two CPUs the budget assumes.
PYTEST_WORKERS="${PYTEST_WORKERS:-4}"

apt_install() {
    local missing=()
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "== installing Debian packages: ${missing[*]}"
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
}

# Every CPython 3.11 or later on this machine that can build the module (its
# headers and venv present; free-threaded builds left out), one per minor
# version: pyenv's versions first, then python3 and python3.N on PATH. Prints
# "3.12 /path/to/python" lines, oldest version first.
find_pythons() {
    local candidates=("${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin/python3 python3)
    local minor py line seen=" "
    for minor in $(seq 11 30); do candidates+=("python3.$minor"); done
    for py in "${candidates[@]}"; do
        command -v "$py" >/dev/null 2>&1 || continue
        line="$("$py" - 2>/dev/null <<'PY'
import ensurepip, os, sys, sysconfig
ok = (
    sys.implementation.name == "cpython"
    and sys.version_info >= (3, 11)
    and not sysconfig.get_config_var("Py_GIL_DISABLED")
    and os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
)
if ok:
    print(f"{sys.version_info[0]}.{sys.version_info[1]} {sys.executable}")
PY
)" || continue
        [ -n "$line" ] || continue
        case "$seen" in *" ${line%% *} "*) continue ;; esac
        seen+="${line%% *} "
        echo "$line"
    done | sort -V
}

# Makes (or refreshes) a virtual environment of `python` in `venv` with the
# Python packages named after it.
make_venv() {
    local python="$1" venv="$2"
    shift 2
    if [ ! -x "$venv/bin/python" ]; then
        echo "== creating $venv"
        "$python" -m venv "$venv"
    fi
    "$venv/bin/python" -m pip install -q "$@"
}

# Builds vessik_py's wheel with the venv's Python in the CMake tree `tree`
# (kept between runs, so a rebuild compiles only what changed) and installs
# that wheel into the venv; WHEEL names it afterwards, for the wheel check.
# Further arguments are config settings for the build.
install_module() {
    local venv="$1" tree="$2"
    shift 2
    local settings=() setting
    for setting in "$@"; do settings+=("--config-settings=$setting"); done
    echo "== building and installing vessik_py for $("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])')"
    rm -rf "$tree/wheel"
    "$venv/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w "$tree/wheel" \
        --config-settings=build-dir="$tree" "${settings[@]}" "$ROOT"
    WHEEL="$(echo "$tree"/wheel/vessik_py-*.whl)"
    "$venv/bin/python" -m pip install -q --no-deps --force-reinstall "$WHEEL"
}

# A venv of `python` with the build and test tools and the module (without the
# C++ tests: only the main CPython's tree builds those).
setup_venv() {
    local python="$1" venv="$2" tree="$3"
    make_venv "$python" "$venv" "${BUILD_PIP[@]}" "${TEST_PIP[@]}"
    install_module "$venv" "$tree"
}

# What the farm's tests need beside build/venv.
setup_farm() {
    apt_install "${FARM_APT[@]}"
    # pip takes seconds to find that it has nothing to do.
    "$VENV/bin/python" -c 'import redis' 2>/dev/null || "$VENV/bin/python" -m pip install -q "${FARM_PIP[@]}"
}

# build/venv for the main CPython, and the Release tree with the C++ tests.
setup_main() {
    apt_install "${BUILD_APT[@]}" "${TEST_APT[@]}"
    make_venv python3 "$VENV" "${BUILD_PIP[@]}" "${TEST_PIP[@]}"
    install_module "$VENV" "$RELEASE_TREE" cmake.define.VESSIK_BUILD_TESTS=ON
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    setup_main
fi
