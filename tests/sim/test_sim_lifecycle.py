"""Command line, device count, sandboxes on disk and shutdown."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import pytest

import hdcsim
from hdcsim import running
from hdcsim_client import (
    DEVICE_1,
    REPO_ROOT,
    START_LIMIT,
    Channel,
    environment_with,
    listening_port,
    start_simulator,
    state_directory,
    stop,
)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=lambda signum: signum.name)
def test_default_root_is_temporary_and_removed_on_stop(tmp_path: Path, signum: signal.Signals) -> None:
    process = start_simulator(env=environment_with(TMPDIR=str(tmp_path)))
    port = listening_port(process)
    try:
        # The sandboxes alone: the simulator's own state is out of the host roots (this one among them).
        [root] = tmp_path.iterdir()
        state = state_directory(process.pid, tmp_path)
        assert not state.is_relative_to(tmp_path)
        assert sorted(p.name for p in root.iterdir()) == ["DEV0000000000001", "DEV0000000000002"]
        assert all((device / "data/local/tmp").is_dir() for device in root.iterdir())
        with Channel(port) as channel:
            channel.assert_in_sync()
    finally:
        assert stop(process, signum) == (0, "")
    assert list(tmp_path.iterdir()) == []
    assert not state.exists()


def test_given_root_is_kept_with_one_sandbox_per_device(tmp_path: Path) -> None:
    process = start_simulator("--devices", "3", root=tmp_path / "root")
    port = listening_port(process)
    try:
        with Channel(port) as channel:
            ids = channel.ask("list targets").splitlines()
            assert ids == [f"DEV000000000000{n}" for n in (1, 2, 3)]
            assert channel.shell("touch /data/local/tmp/kept") == ""
    finally:
        assert stop(process) == (0, "")
    assert (tmp_path / "root" / ids[0] / "data/local/tmp/kept").is_file()
    assert all((tmp_path / "root" / device / "data/local/tmp").is_dir() for device in ids)


def test_without_devices(tmp_path: Path) -> None:
    process = start_simulator("--devices", "0", root=tmp_path)
    port = listening_port(process)
    try:
        with Channel(port) as channel:
            channel.send(b"list targets")
            assert channel.read_packet() == b"\x01\x00"
            assert channel.until_empty("shell ls") == ["[Fail]No device connected"]
            assert channel.ask("fport ls") == "[Empty]"
        with Channel(port) as waiting:
            waiting.send(b"wait")
            waiting.sock.settimeout(0.3)
            with pytest.raises(socket.timeout):
                waiting.read_packet()
    finally:
        assert stop(process) == (0, "")


def test_the_simulator_runs_the_copy_its_caller_imported(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    decoy = tmp_path / "hdcsim"
    decoy.mkdir()
    (decoy / "__init__.py").write_text("")
    (decoy / "__main__.py").write_text("raise SystemExit('hdcsim: the folder in the working directory ran')\n")
    (tmp_path / "cwd_handlers.py").write_text("def hello(words, stdin, device):\n    return 'hello\\n', 0\n")
    monkeypatch.chdir(tmp_path)
    scenario = {"devices": [DEVICE_1], "programs": {"hello": {"handler": "cwd_handlers:hello"}}}
    # The working directory still serves handlers, after the simulator's own package.
    with running(scenario=scenario, root=tmp_path / "sandboxes") as sim, Channel(sim.port) as channel:
        assert channel.shell("hello") == "hello\n"


@pytest.mark.parametrize("args", [["--host", "0.0.0.0"], ["--host", "192.168.1.10"], ["--devices", "-1"]])
def test_bad_arguments_are_refused(args: list[str]) -> None:
    result = subprocess.run(
        [sys.executable, "-m", "hdcsim", "--port", "0", *args],
        cwd=REPO_ROOT,
        capture_output=True,
        text=True,
        timeout=START_LIMIT,
    )
    assert result.returncode == 2
    assert result.stdout == ""
    assert "error: argument" in result.stderr


@pytest.mark.parametrize(
    "given, answers",
    [
        (None, ""),
        ('{"op": "devices"}\n', '{"ok": true, "devices": ["DEV0000000000001", "DEV0000000000002"]}\n'),
    ],
)
def test_control_from_a_file_is_answered_and_its_end_stops_the_simulator(
    tmp_path: Path, given: str | None, answers: str
) -> None:
    """Standard input on /dev/null, or on a file of requests."""
    source = Path(os.devnull) if given is None else tmp_path / "control"
    if given is not None:
        source.write_text(given)
    with open(source) as stdin:
        process = subprocess.Popen(
            [sys.executable, "-m", "hdcsim", "--port", "0", "--control"],
            cwd=REPO_ROOT,
            stdin=stdin,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
    try:
        stdout, stderr = process.communicate(timeout=START_LIMIT)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert (process.returncode, stderr) == (0, "")
    assert stdout.partition("\n")[2] == answers


def test_the_simulator_runs_the_copy_of_hdcsim_its_caller_imported(handler_module: Callable[[str], str]) -> None:
    """A source tree's copy serves its own tests, never another copy installed beside it."""
    module = handler_module("""
import hdcsim

def where(argv, stdin, device):
    return hdcsim.__file__ + "\\n", 0
""")
    with running(devices=1) as sim, Channel(sim.port) as channel:
        sim.add_program("where", handler=f"{module}:where")
        assert channel.shell("where") == f"{hdcsim.__file__}\n"
