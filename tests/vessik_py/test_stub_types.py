"""The stubs as a type checker reads them: what callers pass type-checks,
and the mistakes that always fail at run time do not."""

import subprocess
import sys

import pytest

CALLER = """\
from vessik_py import HdcClient

client = HdcClient("127.0.0.1:8710")
client.install(["entry.hap", "feature.hsp"])
client.install(("entry.hap",), replace=True)
client.install("entry.hap")
client.install(b"entry.hap")
"""


def test_install_takes_lists_and_tuples_of_str_but_not_a_lone_path(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed: pip install mypy to check the stubs")
    (tmp_path / "caller.py").write_text(CALLER, encoding="utf-8")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--no-error-summary", "caller.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    flagged = sorted(int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line)
    assert flagged == [6, 7], result.stdout + result.stderr
