"""Every code example of the README and the site runs against the simulator,
as a reader would run it, so that none can rot.

A script runs in a directory of its own holding the files examples name
(app.log, entry.hap), with the address "127.0.0.1:8710" being a fresh
simulator's (two devices); a pytest example runs as a test file with the
simulator's plugin; lines marked "with sim" run inside
`with hdcsim.running() as sim:`. Examples marked skip are only parts of a program."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import hdcsim
from docs_pages import name, pages
from markdown_examples import examples

ADDRESS = '"127.0.0.1:8710"'
# Each example takes about a second on a quiet machine; this only catches a freeze.
LIMIT = 120

CASES = [(path, example) for path in pages() for example in examples(path.read_text(encoding="utf-8"))]


def ids():
    return [f"{name(path)}:{example.line}" for path, example in CASES]


def test_there_are_examples_of_each_kind():
    kinds = [example.kind for _, example in CASES]
    assert kinds.count("script") >= 10 and kinds.count("pytest") >= 2
    # A few parts of programs, no more: every other example runs.
    assert kinds.count("skip") <= 4, [f"{name(p)}:{e.line}" for p, e in CASES if e.kind == "skip"]


def _run(command: list[str], cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=LIMIT, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize(("path", "example"), CASES, ids=ids())
def test_example_runs(path: Path, example, tmp_path: Path) -> None:
    if example.kind == "skip":
        pytest.skip("a part of a program, marked so on its page")
    (tmp_path / "app.log").write_text("started\n")
    (tmp_path / "entry.hap").write_text("bundleName=com.example.entry\n")
    if example.kind == "pytest":
        (tmp_path / "test_example.py").write_text(example.code)
        result = _run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_example.py"], tmp_path)
        assert result.returncode == 0, result.stdout + result.stderr
        return
    code = example.code
    if example.kind == "with sim":
        code = "import hdcsim\n\nwith hdcsim.running() as sim:\n" + textwrap.indent(code, "    ")
    with hdcsim.running() as sim:
        code = code.replace(ADDRESS, repr(sim.address))
        result = _run([sys.executable, "-c", code], tmp_path)
    assert (result.returncode, result.stderr) == (0, ""), f"{name(path)}:{example.line}\n{result.stdout}{result.stderr}"
