"""The examples run as a user runs them, each starting its own simulators."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def test_many_devices_example_makes_every_call_each_way(tmp_path: Path) -> None:
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / "many_devices.py"), "--calls", "24"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[0] == "24 shell calls on 8 devices of 2 simulated hosts, 20 ms device latency"
    ways = [re.fullmatch(r" *(.+): +[\d.]+ s +[\d.]+x", line) for line in lines[1:]]
    assert [way and way[1] for way in ways] == [
        "one after another",
        "8 threads",
        "8 forked processes",
        "8 spawned processes",
    ]


def test_the_tour_shows_each_part_and_every_way_of_driving_many_devices(tmp_path: Path) -> None:
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / "tour.py")], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert (result.returncode, result.stderr) == (0, "")
    out = result.stdout
    headings = [line for line in out.splitlines() if line.startswith("== ")]
    assert headings == [
        "== vessik: the face for new code",
        "== many devices: 10 shell calls on each of 8 devices",
        "== vessik_py: the specified face, HdcClient's twelve methods",
    ]
    assert "Completed(output='ls: /missing: No such file or directory\\n', exit_status=1)" in out
    assert "Timeout: Operation timed out" in out and "'still in step\\n'" in out
    ways = re.findall(r"^  (.+?) +[\d.]+ s +[\d.]+x$", out, re.MULTILINE)
    assert ways == [
        "vessik_py, one device after another",
        "vessik_py, 8 threads",
        "vessik_py, a pool of 8 forked processes",
        "vessik, 8 threads",
        "vessik.aio, one asyncio loop",
    ]
    methods = {
        "list_targets",
        "wait_for_device",
        "connect_device",
        "shell",
        "file_send",
        "file_recv",
        "install",
        "hilog",
        "uninstall",
        "fport",
        "fport_remove",
        "rport",
    }
    specified_face = out.split("== vessik_py: ", 1)[1]
    assert methods == set(re.findall(r"^>>> client\.(\w+)\(", specified_face, re.MULTILINE))
    assert out.rstrip().endswith("tour finished: vessik, many devices, and all twelve methods of vessik_py")
