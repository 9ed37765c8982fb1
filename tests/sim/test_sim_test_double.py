"""What a test asks of the simulator about itself: what it was sent, strictness, unplugs mid-copy, versions."""

from __future__ import annotations

import json
import zipfile
from pathlib import Path

import pytest

from hdcsim import Simulation, running
from hdcsim_client import DEVICE_1, DEVICE_2, INSTALL_MARKERS, IO_LIMIT, TRANSFER_MARKERS, Channel, wait_until

PAYLOAD = 1 << 20


def test_received_lists_every_command_text_in_order_and_by_device(hdcsim_server: Simulation) -> None:
    with Channel(hdcsim_server.port) as unbound, Channel(hdcsim_server.port, DEVICE_2) as bound:
        unbound.ask("list targets")
        bound.shell("echo on two")
        unbound.ask("no such command")
    assert hdcsim_server.received() == ["list targets", "shell echo on two", "no such command"]
    assert hdcsim_server.received(DEVICE_2) == ["shell echo on two"]
    assert hdcsim_server.received(DEVICE_1) == []
    hdcsim_server.clear_received()
    assert hdcsim_server.received() == []


@pytest.mark.parametrize("strict", [True, False], ids=["strict", "lenient"])
def test_check_names_what_the_simulator_does_not_know_in_strict_mode(strict: bool) -> None:
    with running(devices=1, strict=strict) as sim:
        with Channel(sim.port) as channel:
            assert channel.ask("frobnicate now") == "[Fail]Unknown command: frobnicate now"
            assert channel.shell("hidumper -s X; echo $?") == "sh: hidumper: not found\n127\n"
            assert channel.shell("echo known") == "known\n"
        if not strict:
            sim.check()
            return
        with pytest.raises(AssertionError) as raised:
            sim.check()
        assert "unknown command: frobnicate now" in str(raised.value)
        assert "shell command not found: hidumper (in: hidumper -s X; echo $?)" in str(raised.value)
        sim.clear_received()
        sim.check()


@pytest.mark.parametrize(
    "names",
    [["x" * (300 << 10)], [f"{number}{'y' * 2048}" for number in range(100)]],
    ids=["one-of-300-KB", "100-of-2-KB"],
)
def test_long_names_not_found_are_answered_and_named_in_strict_mode(names: list[str]) -> None:
    with running(strict=True) as sim:
        with Channel(sim.port) as channel:
            assert channel.shell("; ".join(names)) == "".join(f"sh: {name}: not found\n" for name in names)
            channel.assert_in_sync()
        with pytest.raises(AssertionError) as raised:
            sim.check()
        # Each name as far as a problem's text holds it.
        assert all(f"shell command not found: {name[:900]}" in str(raised.value) for name in names)
        assert (sim.stop(), sim.errors) == (0, "")


def test_a_scenario_can_be_strict() -> None:
    with running(devices=1, scenario={"strict": True}) as sim:
        with Channel(sim.port) as channel:
            channel.ask("bogus")
        with pytest.raises(AssertionError, match="unknown command: bogus"):
            sim.check()


def _payload(tmp_path: Path) -> Path:
    path = tmp_path / "payload.bin"
    path.write_bytes(bytes(range(256)) * (PAYLOAD // 256))
    return path


@pytest.mark.parametrize("unplug, lost", [(PAYLOAD // 4, True), (PAYLOAD, False)], ids=["midway", "at-the-end"])
def test_unplug_after_bytes_of_a_transfer(hdcsim_server: Simulation, tmp_path: Path, unplug: int, lost: bool) -> None:
    hdcsim_server.add_rule(command="file send", unplug_after_bytes=unplug)
    payload = _payload(tmp_path)
    with Channel(hdcsim_server.port) as channel:
        reply = channel.until_marker(f"file send {payload} /data/local/tmp/p", TRANSFER_MARKERS)[-1]
        assert channel.ask("list targets") == f"{DEVICE_2}\n"
    if lost:
        assert reply == f"[Fail]Transfer failed after {unplug} of {PAYLOAD} bytes: connection to the device lost"
    else:
        assert reply.startswith(f"FileTransfer finish, Size:{PAYLOAD}")
    assert (hdcsim_server.sandbox(DEVICE_1) / "data/local/tmp/p").stat().st_size == unplug


@pytest.mark.parametrize("command", ["shell sleep 30", "shell echo started; sleep 30 | cat"])
def test_unplugging_a_device_cuts_the_command_lines_running_on_it(command: str) -> None:
    """Transfers and installs end on their own with their reason (test_sim_behaviour)."""
    with running(devices=2) as sim:
        first = sim.devices[0]
        with Channel(sim.port, first) as channel, Channel(sim.port, sim.devices[1]) as other:
            channel.send(command.encode())
            wait_until(lambda: len(sim.received(first)) == 1, what="the command taken")
            sim.remove_device(first)
            channel.sock.settimeout(IO_LIMIT)
            # Whatever came before, the connection closes; the other device's goes on.
            while channel.sock.recv(1 << 16):
                pass
            assert other.shell("echo still") == "still\n"
        assert (sim.stop(), sim.errors) == (0, "")


def test_unplug_after_bytes_of_an_install(hdcsim_server: Simulation, tmp_path: Path) -> None:
    package = tmp_path / "big.hap"
    package.write_bytes(b"bundleName=com.example.big\n" + bytes(PAYLOAD))
    hdcsim_server.add_rule(command="install", unplug_after_bytes=PAYLOAD // 2)
    with Channel(hdcsim_server.port) as channel:
        reply = channel.until_marker(f"install {package}", INSTALL_MARKERS)[-1]
        assert "connection to the device lost" in reply
        assert channel.ask("list targets") == f"{DEVICE_2}\n"


@pytest.mark.parametrize(
    "app, version",
    [
        ({"bundleName": "com.example.v", "versionName": "2.3.1", "versionCode": 2030100}, ("2.3.1", 2030100)),
        ({"bundleName": "com.example.v"}, ("1.0.0", 1000000)),
        ({"bundleName": "com.example.v", "versionName": 7, "versionCode": "x"}, ("1.0.0", 1000000)),
    ],
    ids=["given", "absent", "not-typed"],
)
def test_bm_dump_gives_the_version_of_module_json(
    hdcsim_server: Simulation, tmp_path: Path, app: dict[str, object], version: tuple[str, int]
) -> None:
    package = tmp_path / "v.hap"
    with zipfile.ZipFile(package, "w") as archive:
        archive.writestr("module.json", json.dumps({"app": app}))
    with Channel(hdcsim_server.port) as channel:
        assert "successfully" in channel.until_marker(f"install {package}", INSTALL_MARKERS)[-1]
        dump = channel.shell("bm dump -n com.example.v")
    info = json.loads(dump.split("\n", 1)[1])
    assert (info["versionName"], info["versionCode"]) == version
