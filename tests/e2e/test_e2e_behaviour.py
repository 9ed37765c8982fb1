"""vessik_py against a simulator that behaves like real devices: output in pieces with pauses,
slow and failing work, dropped connections, devices that come and go."""

from __future__ import annotations

import time
from collections.abc import Callable
from pathlib import Path

import pytest

from hdcsim import Simulation
from vessik_py import HdcClient

TMP = "/data/local/tmp"
# Ten times the client's 100 ms follow-up read, so a busy machine cannot
# make a pause look shorter than that read; well below the 5 s reply limit.
LONG_PAUSE = 1.0
SHORT_PAUSE = 0.02
PAST_REPLY_LIMIT = 5.5


@pytest.mark.parametrize(
    "rule",
    [
        {"packet_size": 7, "pause": SHORT_PAUSE},
        {"packet_size": 1000, "pause": SHORT_PAUSE},
        {"packet_size": 5, "latency": LONG_PAUSE},
    ],
    ids=["short-pieces", "line-pieces", "latency"],
)
def test_shell_output_in_pieces_is_collected_whole(sim: Simulation, client: HdcClient, rule: dict[str, object]) -> None:
    # Six lines of 32 bytes: no 7-byte piece but the last ends a line, so every short
    # pause falls where the client reads on under its 5 s limit.
    text = "".join(f"line {number} ✓ of the device output\n" for number in range(6))
    (sim.sandbox() / TMP.lstrip("/") / "out.txt").write_text(text)
    sim.add_rule(command="shell cat", **rule)
    assert client.shell(f"cat {TMP}/out.txt") == text
    assert client.shell("echo after") == "after\n"


def test_pause_inside_a_line_keeps_shell_reading(sim: Simulation, client: HdcClient) -> None:
    # A piece that does not end a line is followed by a 5 s read, so a long pause there loses nothing.
    sim.add_rule(command="shell echo", packet_size=3, pause=[LONG_PAUSE, LONG_PAUSE, 0])
    started = time.monotonic()
    assert client.shell("echo abcdefg") == "abcdefg\n"
    assert time.monotonic() - started >= 2 * LONG_PAUSE


def test_pause_after_a_line_ends_that_shell_call(sim: Simulation, client: HdcClient) -> None:
    # After a line end the client waits 100 ms only: the call returns what came before the pause.
    (sim.sandbox() / TMP.lstrip("/") / "two.txt").write_text("first\nsecond\n")
    sim.add_rule(command="shell cat", packet_size=6, pause=LONG_PAUSE, times=1)
    assert client.shell(f"cat {TMP}/two.txt") == "first\n"


def test_the_call_after_a_cut_short_shell_gets_its_own_reply(sim: Simulation, client: HdcClient) -> None:
    # The rest of the cut-short output arrives later, on a connection the client has closed.
    (sim.sandbox() / TMP.lstrip("/") / "two.txt").write_text("first\nsecond\n")
    sim.add_rule(command="shell cat", packet_size=6, pause=LONG_PAUSE, times=1)
    assert client.shell(f"cat {TMP}/two.txt") == "first\n"
    time.sleep(2 * LONG_PAUSE)
    assert client.shell("echo next") == "next\n"


def test_silence_past_the_reply_limit(sim: Simulation, client: HdcClient) -> None:
    # The one test here that waits a real client limit: hilog returns what it has after 5 s of silence.
    whole = HdcClient(sim.address).hilog("-t MyTag")
    assert len(whole) > 200
    sim.add_rule(command="hilog", packet_size=200, pause=[PAST_REPLY_LIMIT, 0], times=1)
    started = time.monotonic()
    assert client.hilog("-t MyTag") == whole[:200]
    assert time.monotonic() - started >= 5


def test_slow_and_failing_installs(sim: Simulation, client: HdcClient, tmp_path: Path) -> None:
    package = tmp_path / "entry.hap"
    package.write_text("bundleName=com.example.entry\n")
    sim.add_rule(command="install", duration=LONG_PAUSE, times=1)
    sim.add_rule(command="install", fail="error: signature verification failed", times=1)
    started = time.monotonic()
    assert "install bundle successfully" in client.install([str(package)])
    assert time.monotonic() - started >= LONG_PAUSE
    failed = client.install([str(package)], replace=True)
    assert "failed to install bundle. error: signature verification failed." in failed
    assert client.shell("bm dump -a") == "com.example.entry\n"


def test_transfer_failing_midway(sim: Simulation, client: HdcClient, tmp_path: Path) -> None:
    local = tmp_path / "payload.bin"
    local.write_bytes(b"x" * 5000)
    sim.add_rule(command="file send", fail_after=1000, times=1)
    assert client.file_send(str(local), f"{TMP}/payload.bin") == (
        "[Info]Transfer in progress 0%\n[Fail]Transfer failed after 1000 of 5000 bytes: connection to the device lost"
    )
    assert "FileTransfer finish, Size:5000" in client.file_send(str(local), f"{TMP}/payload.bin")


@pytest.mark.parametrize("drop_after", [0, 2, 4, 9])
def test_connection_dropped_inside_a_reply(sim: Simulation, client: HdcClient, drop_after: int) -> None:
    sim.add_rule(command="shell", drop_after=drop_after, times=1)
    with pytest.raises(RuntimeError, match="^I/O error: early eof$"):
        client.shell("echo hello")
    with pytest.raises(RuntimeError, match="^I/O error: "):
        client.list_targets()
    assert HdcClient(sim.address).shell("echo hello") == "hello\n"


def test_devices_come_and_go(sim: Simulation, client: HdcClient, connect: Callable[[str], HdcClient]) -> None:
    first, second = sim.devices
    bound = connect(second)
    assert bound.shell(f"touch {TMP}/mine") == ""
    sim.remove_device(second)
    assert client.list_targets() == [first]
    assert bound.shell("ls") == f"[Fail]Device not found: {second}"
    third = sim.add_device()
    sim.add_device(second)
    assert client.list_targets() == [first, second, third]
    assert bound.shell(f"ls {TMP}") == "mine\n"


# The device comes 3 s after the simulator's start: late enough that a busy machine still
# reaches the wait before it, so the wait is what sees it arrive.
@pytest.mark.hdcsim(devices=[], scenario={"events": [{"after": 3.0, "add": "LATE0000000001"}]})
def test_wait_for_a_device_that_appears_later(sim: Simulation) -> None:
    client = HdcClient(sim.address)
    assert client.list_targets() == []
    assert client.shell("echo hi") == "[Fail]No device connected"
    assert client.wait_for_device() == "LATE0000000001"
    assert client.shell("echo hi") == "hi\n"


def test_install_launch_and_read_the_log(sim: Simulation, client: HdcClient, tmp_path: Path) -> None:
    package = tmp_path / "demo.hap"
    package.write_text("bundleName=com.example.demo\n")
    assert "install bundle successfully" in client.install([str(package)])
    assert client.shell("aa start -a EntryAbility -b com.example.demo && echo launched") == (
        "start ability successfully.\nlaunched\n"
    )
    assert "start ability: com.example.demo/EntryAbility" in client.hilog("-t AbilityManager")
