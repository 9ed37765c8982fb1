#!/usr/bin/env bash
# The full soak of the extension module against the simulator: 100,000 calls
# on one instance and 2,000 constructions and destructions, with resident
# memory, file descriptors, threads and Python objects compared before and
# after (the SOAK lines). The default test run has only the short versions.
#
#   scripts/soak.sh [extra pytest arguments]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
if ! "$VENV/bin/python" -c "import vessik_py" 2>/dev/null; then
    setup_main
fi

cd "$ROOT"
# A full run takes a minute or two; a call that never returns ends the run long before CI's limit.
VESSIK_SOAK=1 VESSIK_HANG_LIMIT="${VESSIK_HANG_LIMIT:-1200}" \
    "$VENV/bin/python" -m pytest -q -s -m soak tests/hardening/test_soak.py "$@"
