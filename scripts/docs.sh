#!/usr/bin/env bash
# Builds the documentation site and checks it and the code's habits, once for
# every CPython (none of it depends on the version):
#   - tests/docs: the site builds with warnings as errors (a link to a page or
#     section that does not exist is one) and with nothing fetched from the
#     network; the links of the README and the changelog resolve; every code
#     example of the README and the site runs against the simulator;
#   - ruff check and ruff format --check for the Python, clang-format
#     --dry-run -Werror for the C++.
# The tools come from docs/requirements.txt (pinned) into build/venv, which
# holds the installed module that the API reference is made from.
#
#   scripts/docs.sh     the site is left in build/docs/html
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"

[ -x "$VENV/bin/python" ] || setup_main
"$VENV/bin/python" -m pip install -q -r "$ROOT/docs/requirements.txt"

cd "$ROOT"
rm -rf build/docs
VESSIK_DOCS_OUT="$ROOT/build/docs" "$VENV/bin/python" -m pytest -q -p no:cacheprovider -n 2 tests/docs
echo "== the site: build/docs/html/index.html"
echo "== ruff check, ruff format --check"
"$VENV/bin/ruff" check --quiet .
"$VENV/bin/ruff" format --check --quiet .
echo "== clang-format --dry-run -Werror ($("$VENV/bin/clang-format" --version))"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 "$VENV/bin/clang-format" --dry-run -Werror
