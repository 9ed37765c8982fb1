#!/usr/bin/env bash
# Sets up, then runs the tour of every method; the tour starts the bundled
# simulated HDC server through hdcsim.running and stops it at the end.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
setup_main
PY="$VENV/bin/python"

cd "$ROOT"
"$PY" examples/tour.py
