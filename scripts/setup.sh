#!/usr/bin/env bash
# Installs what building and testing need: Debian packages (as root, or with
# sudo), then a virtual environment in build/venv with the Python tools and
# vessik_py itself. Sourced by the other scripts; safe to run again.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/build/venv"
APT_PACKAGES=(g++ cmake ninja-build libgtest-dev python3-dev python3-venv)

apt_install() {
    local missing=()
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "== installing Debian packages: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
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
# build and test tools, and builds and installs vessik_py into it.
setup_venv() {
    local python="$1" venv="$2"
    if [ ! -x "$venv/bin/python" ]; then
        echo "== creating $venv"
        "$python" -m venv "$venv"
    fi
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q "scikit-build-core>=0.8" cmake ninja pytest mypy numpy
    echo "== building and installing vessik_py for $("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])')"
    "$venv/bin/python" -m pip install -q --no-build-isolation "$ROOT"
}

setup_main() {
    apt_install "${APT_PACKAGES[@]}"
    setup_venv python3 "$VENV"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    setup_main
fi
