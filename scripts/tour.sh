#!/usr/bin/env bash
# Installs only what building the module needs, builds it, then runs the tour:
# vessik first (devices, exit statuses, a time limit, streams, many devices
# from threads and from one asyncio loop beside vessik_py's threads and
# process pool), then vessik_py's twelve methods. It starts the bundled
# simulated HDC server through hdcsim.running and stops it at the end.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
apt_install "${BUILD_APT[@]}"
make_venv python3 "$VENV" "${BUILD_PIP[@]}"
install_module "$VENV" "$RELEASE_TREE"

cd "$ROOT"
"$VENV/bin/python" examples/tour.py
