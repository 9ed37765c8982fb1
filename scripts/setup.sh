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

setup_main() {
    apt_install "${APT_PACKAGES[@]}"
    if [ ! -x "$VENV/bin/python" ]; then
        echo "== creating $VENV"
        python3 -m venv "$VENV"
    fi
    "$VENV/bin/python" -m pip install -q --upgrade pip
    "$VENV/bin/python" -m pip install -q "scikit-build-core>=0.8" cmake ninja pytest mypy numpy
    echo "== building and installing vessik_py"
    "$VENV/bin/python" -m pip install -q --no-build-isolation "$ROOT"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    setup_main
fi
