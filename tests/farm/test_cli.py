"""vessik farm status|lease|release, run as python -m vessik.farm."""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import pytest

import vessik
from vessik.farm import Farm
from vessik.farm.cli import register

LIMIT = 60.0


def farm_command(*args: str, timeout: float = LIMIT) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "vessik.farm", *args], capture_output=True, text=True, timeout=timeout)


def test_status_in_json_names_the_holder(store_url, simulators) -> None:
    [sim] = simulators(1, ["a", "b"])
    with Farm([sim.address], store=store_url) as farm, farm.lease(serial="a") as lease:
        shown = farm_command("status", "--server", sim.address, "--store", store_url, "--json")
    assert shown.returncode == 0, shown.stderr
    rows = {row["serial"]: row for row in json.loads(shown.stdout)}
    assert set(rows) == {"a", "b"}
    assert rows["a"]["holder"]["process"] == os.getpid() and rows["a"]["holder"]["token"] == lease.token
    assert rows["b"]["holder"] is None and rows["b"]["server"] == sim.address


def test_lease_runs_a_command_on_the_device_it_holds_and_then_frees_it(store_url, simulators) -> None:
    [sim] = simulators(1, ["a"])
    command = "import os; print(os.environ['VESSIK_SERVER'], os.environ['VESSIK_SERIAL'])"
    ran = farm_command(
        "lease",
        "--server",
        sim.address,
        "--store",
        store_url,
        "--json",
        "--wait",
        "30",
        "--",
        sys.executable,
        "-c",
        command,
    )
    assert ran.returncode == 0, ran.stderr
    facts, output = ran.stdout.splitlines()
    assert json.loads(facts)["serial"] == "a"
    assert output == f"{sim.address} a"
    with Farm([sim.address], store=store_url) as farm, farm.lease(wait=0) as lease:
        assert lease.token > json.loads(facts)["token"]


def test_a_command_that_fails_gives_its_exit_status(store_url, simulators) -> None:
    [sim] = simulators(1, 1)
    ran = farm_command(
        "lease", "--server", sim.address, "--store", store_url, "--", sys.executable, "-c", "raise SystemExit(7)"
    )
    assert ran.returncode == 7


def test_release_ends_a_lease_held_elsewhere(store_url, simulators) -> None:
    [sim] = simulators(1, ["a"])
    with Farm([sim.address], store=store_url) as farm, farm.lease(ttl=1.5) as lease:
        ended = farm_command("release", lease.key, "--server", sim.address, "--store", store_url, "--json")
        assert ended.returncode == 0, ended.stderr
        assert json.loads(ended.stdout)["holder"]["token"] == lease.token
        deadline = time.monotonic() + LIMIT
        while lease.lost is None:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        with pytest.raises(vessik.LeaseLost):
            lease.device.shell("echo after")


@pytest.mark.parametrize(
    "args, message",
    [
        (["status", "--store", "file:///nonexistent-farm"], "name the servers"),
        (["status", "--server", "127.0.0.1:1", "--store", "ftp://x/"], "no lease store"),
    ],
)
def test_mistakes_are_one_line_and_a_failing_status(args, message, monkeypatch) -> None:
    monkeypatch.delenv("VESSIK_FARM_SERVERS", raising=False)
    ran = farm_command(*args)
    assert ran.returncode != 0
    assert message in ran.stderr


def test_register_adds_farm_to_another_command_line() -> None:
    parser = argparse.ArgumentParser(prog="vessik")
    register(parser.add_subparsers(dest="command"))
    args = parser.parse_args(["farm", "release", "h:1/a", "--server", "h:1", "--json"])
    assert (args.command, args.farm_command, args.device, args.json) == ("farm", "release", "h:1/a", True)
    assert callable(args.func)


def test_the_farm_is_a_group_of_the_vessik_command_line(store_url, simulators) -> None:
    [sim] = simulators(1, ["a"])
    command = "import os; print(os.environ['VESSIK_SERIAL'])"
    ran = subprocess.run(
        [
            sys.executable,
            "-m",
            "vessik",
            "farm",
            "lease",
            "--server",
            sim.address,
            "--store",
            store_url,
            "--wait",
            "30",
            "--",
            sys.executable,
            "-c",
            command,
        ],
        capture_output=True,
        text=True,
        timeout=LIMIT,
    )
    assert (ran.returncode, ran.stdout.splitlines()[-1:]) == (0, ["a"]), ran.stderr
    shown = subprocess.run(
        [sys.executable, "-m", "vessik", "farm", "status", "--server", sim.address, "--store", store_url, "--json"],
        capture_output=True,
        text=True,
        timeout=LIMIT,
    )
    assert shown.returncode == 0, shown.stderr
    assert [row["serial"] for row in json.loads(shown.stdout)] == ["a"]
