#!/usr/bin/env bash
# Sets up, starts the bundled simulated HDC server, runs the tour of every
# method against it, and stops the server.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
setup_main
PY="$VENV/bin/python"

LOG="$(mktemp)"
cd "$ROOT"
"$PY" -m hdcsim --port 0 >"$LOG" 2>&1 &
SIM=$!
trap 'kill $SIM 2>/dev/null || true; wait $SIM 2>/dev/null || true; rm -f "$LOG"' EXIT

for _ in $(seq 100); do
    grep -q "listening on" "$LOG" && break
    sleep 0.1
done
ADDRESS="$(sed -n 's/^hdcsim listening on //p' "$LOG" | head -1)"
[ -n "$ADDRESS" ] || { cat "$LOG"; echo "simulator did not start" >&2; exit 1; }
echo "== simulator listening on $ADDRESS"
"$PY" examples/tour.py "$ADDRESS"
