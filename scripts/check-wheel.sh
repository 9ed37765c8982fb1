#!/usr/bin/env bash
# Builds a wheel, installs it into a fresh virtual environment and imports it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

"$ROOT/build/venv/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w "$WORK/dist" "$ROOT"
python3 -m venv "$WORK/venv"
"$WORK/venv/bin/python" -m pip install -q "$WORK"/dist/vessik_py-*.whl
"$WORK/venv/bin/python" - <<'PY'
import vessik_py
assert vessik_py.__all__ == ["HdcClient"], vessik_py.__all__
assert vessik_py.HdcClient.__text_signature__ == "(addr)"
print("wheel ok:", vessik_py.__file__)
PY
ls "$WORK/venv/lib/"python3*/site-packages/vessik_py-stubs/__init__.pyi >/dev/null
