"""The pytest plugin: many xdist workers over several simulators, each test on a device of its own."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

WORKER_TESTS = Path(__file__).with_name("farm_worker_tests.py")
SESSION_TESTS = Path(__file__).with_name("farm_session_tests.py")


def run_workers(
    tmp_path: Path, servers: list[str], store: str, log: Path, workers: int = 8, tests: Path = WORKER_TESTS
) -> subprocess.Popen[str]:
    """Starts `pytest -n workers` over `tests` against the farm."""
    directory = tmp_path / "run"
    directory.mkdir()
    shutil.copy(tests, directory / "test_farm_workers.py")
    return subprocess.Popen(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            "-n",
            str(workers),
            "--hdc-farm",
            ",".join(servers),
            "--hdc-farm-store",
            store,
            "--hdc-farm-wait",
            "120",
            "test_farm_workers.py",
        ],
        cwd=directory,
        env={**os.environ, "FARM_LOG": str(log)},
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )


def overlaps(log: Path) -> list[tuple[dict, dict]]:
    """Pairs of tests that held the same device at the same time."""
    held: dict[str, list[dict]] = {}
    for line in log.read_text().splitlines():
        entry = json.loads(line)
        held.setdefault(entry["device"], []).append(entry)
    found = []
    for entries in held.values():
        entries.sort(key=lambda entry: entry["start"])
        found += [(a, b) for a, b in zip(entries, entries[1:]) if b["start"] < a["end"]]
    return found


def test_eight_workers_over_four_simulators_with_six_devices(store_url, simulators, tmp_path: Path) -> None:
    sims = simulators(2, 2) + simulators(2, 1)
    log = tmp_path / "held.jsonl"
    run = run_workers(tmp_path, [sim.address for sim in sims], store_url, log)
    output = run.communicate(timeout=240)[0]
    assert run.returncode == 0, output
    assert "24 passed" in output
    entries = [json.loads(line) for line in log.read_text().splitlines()]
    assert len(entries) == 24
    assert len({entry["device"] for entry in entries}) > 1
    assert overlaps(log) == []


def test_unmarked_tests_share_their_workers_session_lease(store_url, simulators, tmp_path: Path) -> None:
    sims = simulators(1, 1) + simulators(1, 2)
    log = tmp_path / "used.jsonl"
    run = run_workers(tmp_path, [sim.address for sim in sims], store_url, log, workers=2, tests=SESSION_TESTS)
    output = run.communicate(timeout=240)[0]
    assert run.returncode == 0, output
    used: dict[str, set[str]] = {}
    spans: dict[str, tuple[float, float]] = {}
    for line in log.read_text().splitlines():
        entry = json.loads(line)
        used.setdefault(entry["worker"], set()).add(entry["device"])
        start, end = spans.get(entry["worker"], (entry["start"], entry["end"]))
        spans[entry["worker"]] = (min(start, entry["start"]), max(end, entry["end"]))
    assert all(len(devices) == 1 for devices in used.values())  # one device a worker
    # Two workers may use one device only one after the other: xdist can end a
    # worker's session (and its lease) before another worker's first test.
    for first in used:
        for second in used:
            if first < second and used[first] == used[second]:
                assert spans[first][1] <= spans[second][0] or spans[second][1] <= spans[first][0]
