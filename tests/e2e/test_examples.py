"""The examples run as a user runs them, each starting its own simulators."""

from __future__ import annotations

import os
import re
import socket
import subprocess
import sys
from pathlib import Path

import hdcsim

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


def test_the_readme_first_example_runs_as_written(tmp_path: Path) -> None:
    """The README's first example, against `python -m hdcsim` on its default port, in a directory
    holding the two files it names."""
    readme = (EXAMPLES.parent / "README.md").read_text(encoding="utf-8")
    example = readme.split("```python\n", 1)[1].split("```", 1)[0]
    (tmp_path / "app.log").write_text("started\n")
    (tmp_path / "entry.hap").write_text("bundleName=com.example.entry\n")
    # Its own port, not the default: parallel test runs must not meet. The example itself is unchanged.
    port = _free_port()
    assert '"127.0.0.1:8710"' in example
    # The hdcsim these tests import, wherever it is: the tree's or the installed one.
    env = {**os.environ, "PYTHONPATH": str(Path(hdcsim.__file__).resolve().parents[1])}
    simulator = subprocess.Popen([sys.executable, "-m", "hdcsim", "--port", str(port)], cwd=tmp_path, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert simulator.stdout is not None and simulator.stdout.readline().startswith("hdcsim listening on")
        result = subprocess.run([sys.executable, "-c", example.replace("8710", str(port))], cwd=tmp_path,
                                capture_output=True, text=True, timeout=60)
    finally:
        simulator.terminate()
        _, errors = simulator.communicate(timeout=30)
    assert (result.returncode, result.stderr, errors) == (0, "", "")
    assert "install bundle successfully" in result.stdout


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
