"""Behaviour rules, device hot-plug and scenarios, each on a simulator of its own."""

from __future__ import annotations

import json
import re
import socket
import time
from pathlib import Path

import pytest

from hdcsim import Simulation, SimulatorError, running
from hdcsim_client import DEVICE_1, DEVICE_2, INSTALL_MARKERS, TRANSFER_MARKERS, Channel, wait_until

PAUSE = 0.15


def timed_replies(channel: Channel, command: str, markers: tuple[str, ...] = ()) -> list[tuple[str, float]]:
    """Replies up to the empty one (or one with a marker), each with the seconds since the send."""
    started = time.monotonic()
    channel.send(command.encode())
    replies = []
    while True:
        text = channel.read_reply()
        replies.append((text, time.monotonic() - started))
        if text == "" or any(marker in text for marker in markers):
            return replies


@pytest.mark.parametrize(
    "rule, command, packets",
    [
        ({"command": "shell", "packet_size": 4}, "shell echo hello world", ["hell", "o wo", "rld\n", ""]),
        # A packet smaller than a character still carries the whole character: it never splits one.
        ({"command": "shell", "packet_size": 2}, "shell echo ✓é", ["✓", "é", "\n", ""]),
        ({"command": "shell cat", "packet_size": 1}, "shell echo abc", ["abc\n", ""]),
        ({"command": "hilog", "packet_size": 1}, "shell echo abc", ["abc\n", ""]),
        ({"device": DEVICE_2, "packet_size": 1}, "shell echo abc", ["abc\n", ""]),
        ({"command": "shell", "device": DEVICE_1, "packet_size": 2}, "shell echo abc", ["ab", "c\n", ""]),
    ],
)
def test_packet_size_cuts_between_characters(
    hdcsim_server: Simulation, rule: dict[str, object], command: str, packets: list[str]
) -> None:
    hdcsim_server.add_rule(rule)
    with Channel(hdcsim_server.port) as channel:
        assert [text for text, _ in timed_replies(channel, command)] == packets
        channel.assert_in_sync()


@pytest.mark.parametrize(
    "rule, gaps",
    [
        ({"pause": PAUSE}, [0, PAUSE, PAUSE, PAUSE]),
        ({"latency": 2 * PAUSE}, [2 * PAUSE, 0, 0, 0]),
        ({"pause": [0, 2 * PAUSE]}, [0, 0, 2 * PAUSE, 2 * PAUSE]),
        ({"latency": PAUSE, "pause": [PAUSE, 0]}, [PAUSE, PAUSE, 0, 0]),
        # A canned reply is timed like the built-in output.
        (
            {"match": "shell echo abcde", "reply": "abcde\n", "latency": PAUSE, "pause": PAUSE},
            [PAUSE, PAUSE, PAUSE, PAUSE],
        ),
    ],
)
def test_latency_and_pauses(hdcsim_server: Simulation, rule: dict[str, object], gaps: list[float]) -> None:
    hdcsim_server.add_rule(command="shell", packet_size=2, **rule)
    with Channel(hdcsim_server.port) as channel:
        replies = timed_replies(channel, "shell echo abcde")
    assert [text for text, _ in replies] == ["ab", "cd", "e\n", ""]
    times = [at for _, at in replies]
    measured = [later - earlier for earlier, later in zip([0.0, *times], times)]
    # Every pause is where it belongs (a misplaced one leaves a gap a whole pause short), and none
    # is added. A reply this client takes late makes the next gap look shorter: half a pause of
    # slack keeps a busy machine from failing the test without hiding a misplaced pause.
    assert all(seen > wanted - PAUSE / 2 for seen, wanted in zip(measured, gaps)), (measured, gaps)
    assert sum(measured) < sum(gaps) + 1.0, (measured, gaps)


@pytest.mark.parametrize(
    "rule, command, replies",
    [
        (
            {"match": r"shell hidumper -s \w+", "reply": "dumped\n"},
            "shell hidumper -s WindowManagerService",
            ["dumped\n", ""],
        ),
        # The expression must match the whole text: otherwise the built-in shell answers.
        (
            {"match": r"shell hidumper -s \w+", "reply": "dumped\n"},
            "shell hidumper -s a b",
            ["sh: hidumper: not found\n", ""],
        ),
        ({"match": "hilog.*", "reply": "abcdef", "packet_size": 4}, "hilog -x", ["abcd", "ef", ""]),
        ({"command": "shell true", "reply": ""}, "shell true", [""]),
        # With both fields, both must fit.
        ({"command": "shell", "match": ".*tag.*", "reply": "canned\n"}, "hilog -t tag", None),
        ({"command": "shell", "match": ".*tag.*", "reply": "canned\n"}, "shell echo tag", ["canned\n", ""]),
        # Other commands get the reply as their one packet, also commands the simulator does not know.
        ({"match": "install .*", "reply": "[Fail]canned refusal"}, "install /tmp/a.hap", ["[Fail]canned refusal"]),
        ({"command": "list targets", "reply": "FAKE1\nFAKE2\n", "times": 1}, "list targets", ["FAKE1\nFAKE2\n"]),
        ({"match": "frobnicate [0-9]+", "reply": "frobnicated"}, "frobnicate 42", ["frobnicated"]),
        ({"command": "fport ls", "reply": ""}, "fport ls", [""]),
    ],
    ids=[
        "shell",
        "shell-partial",
        "hilog-packets",
        "shell-empty",
        "both-command-misses",
        "both-fit",
        "install",
        "list-targets",
        "unknown-command",
        "empty-packet",
    ],
)
def test_canned_replies(
    hdcsim_server: Simulation, rule: dict[str, object], command: str, replies: list[str] | None
) -> None:
    hdcsim_server.add_rule(rule)
    with Channel(hdcsim_server.port) as channel:
        if replies is None:
            # The built-in answer: whatever it is, it is not the canned one.
            assert "canned" not in "".join(channel.until_empty(command))
        elif replies[-1] == "":
            assert channel.until_empty(command) + [""] == replies
        else:
            assert [channel.ask(command)] == replies
        channel.assert_in_sync()
    assert hdcsim_server.rules == ([] if "times" in rule else [{"command": "", **rule}])


def test_rule_with_a_count_is_used_up_and_the_first_match_wins(hdcsim_server: Simulation) -> None:
    hdcsim_server.set_rules(
        [{"command": "shell echo", "packet_size": 1, "times": 2}, {"command": "shell", "packet_size": 2}]
    )
    with Channel(hdcsim_server.port) as channel:
        assert channel.until_empty("shell echo ab") == ["a", "b", "\n"]
        assert hdcsim_server.rules[0]["times"] == 1
        assert channel.until_empty("shell pwd") == ["/\n"]
        assert channel.until_empty("shell echo ab") == ["a", "b", "\n"]
        assert channel.until_empty("shell echo ab") == ["ab", "\n"]
        hdcsim_server.clear_rules()
        assert channel.until_empty("shell echo ab") == ["ab\n"]


@pytest.mark.parametrize("command", ["shell echo hello", "list targets", "hilog -t MyTag"])
@pytest.mark.parametrize("drop_after", [0, 3, 4, 9])
def test_connection_dropped_after_some_bytes(hdcsim_server: Simulation, command: str, drop_after: int) -> None:
    with Channel(hdcsim_server.port) as channel:
        channel.send(command.encode())
        whole = channel.read_packet()
    hdcsim_server.add_rule(command=command, drop_after=drop_after, times=1)
    with Channel(hdcsim_server.port) as channel:
        channel.send(command.encode())
        received = b""
        while chunk := channel.sock.recv(65536):
            received += chunk
    assert received == (len(whole).to_bytes(4, "big") + whole)[:drop_after]
    with Channel(hdcsim_server.port) as channel:
        channel.assert_in_sync()


@pytest.mark.parametrize("silenced, probe", [("shell", "shell echo lost"), ("", "list targets")])
def test_a_server_that_stops_answering(hdcsim_server: Simulation, silenced: str, probe: str) -> None:
    hdcsim_server.stop_answering(silenced)
    with Channel(hdcsim_server.port) as channel:
        channel.send(probe.encode())
        channel.sock.settimeout(0.3)
        with pytest.raises(socket.timeout):
            channel.read_packet()
    hdcsim_server.clear_rules()
    with Channel(hdcsim_server.port) as channel:
        channel.assert_in_sync()


@pytest.fixture
def package(tmp_path: Path) -> Path:
    path = tmp_path / "entry.hap"
    path.write_text("bundleName=com.example.entry\n")
    return path


def test_slow_and_failing_installs(hdcsim_server: Simulation, package: Path) -> None:
    hdcsim_server.add_rule(command="install", duration=2 * PAUSE, times=1)
    hdcsim_server.add_rule(command="install", fail="error: signature verification failed", times=1)
    with Channel(hdcsim_server.port) as channel:
        (progress, _), (done, took) = timed_replies(channel, f"install {package}", INSTALL_MARKERS)
        assert progress == "[Info]Installing package 1 of 1\n"
        assert "install bundle successfully" in done and took >= 2 * PAUSE
        replies = channel.until_marker(f"install -r {package}", INSTALL_MARKERS)
        assert replies[-1] == (
            f"[Info]App install path:{package} msg:error: failed to install bundle. "
            "error: signature verification failed.\nAppMod finish\n"
        )
        channel.assert_in_sync()


@pytest.mark.parametrize(
    "rule, copied, reason",
    [
        ({"fail_after": 1000}, 1000, "connection to the device lost"),
        ({"fail_after": 0, "fail": "device storage full"}, 0, "device storage full"),
        ({"fail": "device storage full"}, 0, "device storage full"),
    ],
)
def test_transfer_failing_midway(
    hdcsim_server: Simulation, tmp_path: Path, rule: dict[str, object], copied: int, reason: str
) -> None:
    source = tmp_path / "payload.bin"
    source.write_bytes(bytes(range(256)) * 40)
    hdcsim_server.add_rule(command="file send", **rule)
    with Channel(hdcsim_server.port) as channel:
        replies = channel.until_marker(f"file send {source} /data/local/tmp/payload.bin", TRANSFER_MARKERS)
        assert replies == [
            "[Info]Transfer in progress 0%\n",
            f"[Fail]Transfer failed after {copied} of 10240 bytes: {reason}",
        ]
        channel.assert_in_sync()
    assert (hdcsim_server.sandbox() / "data/local/tmp/payload.bin").read_bytes() == source.read_bytes()[:copied]


def test_slow_transfer(hdcsim_server: Simulation, tmp_path: Path) -> None:
    source = tmp_path / "payload.bin"
    source.write_bytes(b"slow")
    hdcsim_server.add_rule(command="file recv", duration=2 * PAUSE)
    (hdcsim_server.sandbox() / "data/local/tmp/payload.bin").write_bytes(b"slow")
    with Channel(hdcsim_server.port) as channel:
        replies = timed_replies(channel, f"file recv /data/local/tmp/payload.bin {tmp_path}/back.bin", TRANSFER_MARKERS)
    assert [text for text, _ in replies][:2] == ["[Info]Transfer in progress 0%\n", "[Info]Transfer in progress 100%\n"]
    assert replies[-1][0].startswith("FileTransfer finish, Size:4,") and replies[-1][1] >= 2 * PAUSE
    assert (tmp_path / "back.bin").read_bytes() == b"slow"


def test_devices_come_and_go(hdcsim_server: Simulation) -> None:
    sim = hdcsim_server
    with Channel(sim.port, DEVICE_2) as bound, Channel(sim.port) as unbound:
        assert bound.shell("touch /data/local/tmp/kept") == ""
        sim.remove_device(DEVICE_2)
        assert sim.devices == [DEVICE_1]
        assert unbound.ask("list targets") == f"{DEVICE_1}\n"
        assert bound.until_empty("shell ls") == [f"[Fail]Device not found: {DEVICE_2}"]
        assert bound.ask("uninstall com.example.app") == f"[Fail]Device not found: {DEVICE_2}"

        sim.remove_device(DEVICE_1)
        assert unbound.until_empty("shell ls") == ["[Fail]No device connected"]
        unbound.send(b"list targets")
        assert unbound.read_packet() == b"\x01\x00"
        unbound.send(b"wait")
        unbound.sock.settimeout(0.3)
        with pytest.raises(socket.timeout):
            unbound.read_packet()
        unbound.sock.settimeout(5)

        assert sim.add_device(DEVICE_2) == DEVICE_2
        assert unbound.read_reply() == f"target is {DEVICE_2}\n"
        # A device that comes back has kept its files.
        assert bound.shell("ls /data/local/tmp") == "kept\n"
        assert sim.add_device() == "DEV0000000000003"
        assert unbound.ask("list targets") == f"{DEVICE_2}\nDEV0000000000003\n"

    with pytest.raises(ValueError, match="no device DEV0000000000001 online"):
        sim.remove_device(DEVICE_1)
    with pytest.raises(ValueError, match="bad device id"):
        sim.add_device("../escape")


def test_scenario_file_with_devices_rules_and_events(tmp_path: Path) -> None:
    scenario = tmp_path / "scenario.json"
    scenario.write_text(
        json.dumps(
            {
                "devices": ["PHONE1"],
                "rules": [{"command": "shell", "packet_size": 3}],
                "events": [{"after": 0.3, "add": "TABLET2"}, {"after": 0.6, "remove": "PHONE1"}],
            }
        )
    )
    with running(scenario=scenario) as sim, Channel(sim.port) as channel:
        assert channel.ask("list targets") == "PHONE1\n"
        assert channel.until_empty("shell echo hello") == ["hel", "lo\n"]
        # Every state the events pass through, in order, until the last one.
        seen = ["PHONE1\n"]

        def events_done() -> bool:
            if (targets := channel.ask("list targets")) != seen[-1]:
                seen.append(targets)
            return targets == "TABLET2\n"

        wait_until(events_done, what="the device events")
        assert seen == ["PHONE1\n", "PHONE1\nTABLET2\n", "TABLET2\n"]
        assert sim.devices == ["TABLET2"]
    assert sim.returncode == 0 and sim.errors == ""


@pytest.mark.parametrize(
    "scenario, message",
    [
        ({"rules": [{"pause": -1}]}, "pause must be a number of seconds >= 0"),
        ({"rules": [{"packet_size": 0}]}, "packet_size must be an integer >= 1"),
        ({"rules": [{"typo": 1}]}, "unknown rule field 'typo'"),
        ({"devices": ["a/b"]}, "bad device id"),
        ({"events": [{"after": 1, "add": "X", "remove": "Y"}]}, "either adds or removes"),
        ({"extra": 1}, "unknown scenario field 'extra'"),
        ({"rules": [{"match": "shell ("}]}, "match 'shell \\(' is not a valid regular expression"),
        ({"rules": [{"reply": 3}]}, "reply must be a text"),
    ],
)
def test_bad_scenarios_are_refused_with_the_reason(scenario: dict[str, object], message: str) -> None:
    with pytest.raises(SimulatorError, match=message):
        with running(scenario=scenario):
            pass


def test_bad_rules_at_run_time_are_refused(hdcsim_server: Simulation) -> None:
    with pytest.raises(ValueError, match="latency must be"):
        hdcsim_server.add_rule(latency="soon")
    with pytest.raises(ValueError, match="not a valid regular expression"):
        hdcsim_server.add_rule(match="[a-", reply="x")
    with pytest.raises(ValueError, match="unknown rule field '_pattern'"):
        hdcsim_server.add_rule(_pattern="x")
    assert hdcsim_server.rules == []


@pytest.mark.hdcsim(devices=["ONLY1"], scenario={"rules": [{"command": "shell", "packet_size": 1}]})
def test_marker_sets_up_the_fixture(hdcsim_server: Simulation) -> None:
    assert hdcsim_server.devices == ["ONLY1"]
    with Channel(hdcsim_server.port) as channel:
        assert channel.until_empty("shell echo ok") == ["o", "k", "\n"]


@pytest.mark.parametrize("hdcsim_server", [{"devices": 0}, {"devices": 3}], indirect=True, ids=["none", "three"])
def test_fixture_takes_indirect_parameters(hdcsim_server: Simulation, request: pytest.FixtureRequest) -> None:
    assert len(hdcsim_server.devices) == request.node.callspec.params["hdcsim_server"]["devices"]


def test_app_launch_needs_the_bundle_and_writes_the_device_log(hdcsim_server: Simulation, package: Path) -> None:
    launch = "aa start -a EntryAbility -b com.example.entry"
    with Channel(hdcsim_server.port) as channel, Channel(hdcsim_server.port, DEVICE_2) as other:
        assert channel.shell(f"{launch}; echo $?") == (
            "error: failed to start ability.\nerror: bundle com.example.entry is not installed.\n1\n"
        )
        assert "install bundle successfully" in channel.until_marker(f"install {package}", INSTALL_MARKERS)[-1]
        assert channel.shell(f"{launch} && echo $?") == "start ability successfully.\n0\n"
        assert channel.shell("aa start -b com.example.entry") == (
            "aa: usage: aa start -a ABILITY -b BUNDLE | force-stop [-b] BUNDLE\n"
        )
        log = "".join(channel.until_empty("hilog -t AbilityManager")).splitlines()
        assert log[-1].endswith(" I C01300/AbilityManager: start ability: com.example.entry/EntryAbility")
        assert "EntryAbility" not in "".join(other.until_empty("hilog"))


@pytest.mark.parametrize("verb", ["send", "recv"])
def test_a_device_leaving_mid_transfer_fails_it_and_the_partial_file_stays(
    hdcsim_server: Simulation, tmp_path: Path, verb: str
) -> None:
    payload = bytes(range(256)) * 400
    host, device = tmp_path / "payload.bin", hdcsim_server.sandbox() / "data/local/tmp/payload.bin"
    source, target = (host, device) if verb == "send" else (device, host)
    source.write_bytes(payload)
    command = (
        f"file send {host} /data/local/tmp/payload.bin"
        if verb == "send"
        else f"file recv /data/local/tmp/payload.bin {host}"
    )
    hdcsim_server.add_rule(command="file", duration=30.0)
    with Channel(hdcsim_server.port) as channel:
        channel.send(command.encode())
        assert channel.read_reply() == "[Info]Transfer in progress 0%\n"
        wait_until(lambda: target.exists() and target.stat().st_size > 0, what="the first bytes")
        hdcsim_server.remove_device(DEVICE_1)
        started = time.monotonic()
        reply = channel.read_reply()
        # The unplug ends the copy at once, long before its 30 s would.
        assert time.monotonic() - started < 10.0
    ((copied, size),) = [(int(n), int(m)) for n, m in re.findall(r"after (\d+) of (\d+) bytes", reply)]
    assert reply == f"[Fail]Transfer failed after {copied} of {size} bytes: connection to the device lost"
    assert 0 < copied < size == len(payload)
    assert target.read_bytes() == payload[:copied]


def test_a_device_leaving_mid_install_fails_the_packages_not_yet_installed(
    hdcsim_server: Simulation, package: Path, tmp_path: Path
) -> None:
    second = tmp_path / "second.hap"
    second.write_text("bundleName=com.example.second\n")
    hdcsim_server.add_rule(command="install", duration=5.0)
    lost = "error: failed to install bundle. connection to the device lost.\n"
    with Channel(hdcsim_server.port) as channel:
        channel.send(f"install {package} {second}".encode())
        assert channel.read_reply() == "[Info]Installing package 1 of 2\n"
        hdcsim_server.remove_device(DEVICE_1)
        assert channel.read_reply() == "[Info]Installing package 2 of 2\n"
        assert channel.read_reply() == (
            f"[Info]App install path:{package} msg:{lost}[Info]App install path:{second} msg:{lost}AppMod finish\n"
        )
    hdcsim_server.add_device(DEVICE_1)
    with Channel(hdcsim_server.port) as channel:
        assert channel.shell("bm dump -a") == ""
