"""The examples run as a user runs them, each starting its own simulators."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def test_many_devices_example_makes_every_call_each_way(tmp_path: Path) -> None:
    result = subprocess.run([sys.executable, str(EXAMPLES / "many_devices.py"), "--calls", "24"],
                            cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[0] == "24 shell calls on 8 devices of 2 simulated hosts, 20 ms device latency"
    ways = [re.fullmatch(r" *(.+): +[\d.]+ s +[\d.]+x", line) for line in lines[1:]]
    assert [way and way[1] for way in ways] == [
        "one after another", "8 threads", "8 forked processes", "8 spawned processes"]
