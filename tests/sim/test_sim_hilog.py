"""hilog's filters and options, on the fixed log of the first device; lines a test logs, and a followed log."""

from __future__ import annotations

import time
from collections.abc import Callable

import pytest

from hdcsim import Simulation, running
from hdcsim.device.hilog import DEVICE_LOG, USAGE, LogLine
from hdcsim_client import Channel


def _log(sim: Simulation, args: str) -> str:
    with Channel(sim.port) as channel:
        text = "".join(channel.until_empty(f"hilog {args}".rstrip()))
        channel.assert_in_sync()
    return text


def _rendered(lines: list[LogLine] | tuple[LogLine, ...]) -> str:
    return "".join(line.render() for line in lines)


@pytest.mark.parametrize(
    "args, keep",
    [
        ("-T MyTag", lambda line: line.tag == "MyTag"),
        ("--tag=MyTag,PowerMgr", lambda line: line.tag in ("MyTag", "PowerMgr")),
        ("-t app", lambda line: line.domain.startswith("A")),
        ("-t core -L W", lambda line: line.domain.startswith("C") and line.level == "W"),
        ("-t kmsg", lambda line: False),
        ("-D A00100", lambda line: line.domain == "A00100"),
        ("-D 0x1300 -x", lambda line: line.domain == "C01300"),
        ("-P 3001", lambda line: line.pid == 3001),
        ("--pid 980,640", lambda line: line.pid in (980, 640)),
        ("-e ^heartbeat", lambda line: line.message.startswith("heartbeat")),
        ("-e 'ability state: [A-Z]+'", lambda line: "ability state: ACTIVE" in line.message),
        ("-T SimTag -L I -e beat", lambda line: line.tag == "SimTag" and line.level == "I" and "beat" in line.message),
        ("-P 2310 -D A00100 -L E", lambda line: line.pid == 2310 and line.level == "E"),
    ],
    ids=lambda value: value if isinstance(value, str) else "",
)
def test_filters_keep_the_lines_they_name(sim: Simulation, args: str, keep: Callable[[LogLine], bool]) -> None:
    expected = [line for line in DEVICE_LOG if keep(line)]
    assert _log(sim, args) == _rendered(expected)


@pytest.mark.parametrize(
    "args, expected",
    [
        ("-a 3", DEVICE_LOG[:3]),
        ("-z 2", DEVICE_LOG[-2:]),
        ("-T SimTag -z 1", [line for line in DEVICE_LOG if line.tag == "SimTag"][-1:]),
        ("-a 0", ()),
    ],
)
def test_head_and_tail(sim: Simulation, args: str, expected: tuple[LogLine, ...]) -> None:
    assert _log(sim, args) == _rendered(expected)


@pytest.mark.parametrize(
    "args, message",
    [
        ("-v color", "hilog: unsupported option -- 'v'\n" + USAGE + "\n"),
        ("-r", "hilog: unsupported option -- 'r'\n" + USAGE + "\n"),
        ("--format time", "hilog: unsupported option -- 'format'\n" + USAGE + "\n"),
        ("MyTag", "hilog: unsupported option -- 'MyTag'\n" + USAGE + "\n"),
        ("-e", "hilog: option requires an argument -- 'e'\n"),
        ("-e '('", "hilog: invalid regular expression '(': missing ), unterminated subpattern at position 0\n"),
        ("-P me", "hilog: invalid number for -P: me\n"),
        ("-D nowhere", "hilog: invalid domain: nowhere\n"),
    ],
)
def test_what_is_not_modelled_is_refused_not_ignored(sim: Simulation, args: str, message: str) -> None:
    assert _log(sim, args) == message


def _log_lines(replies: list[str]) -> list[tuple[str, str, str]]:
    """(level, tag, message) of each line of hilog's replies."""
    found = []
    for line in "".join(replies).splitlines():
        head, _, message = line.partition(": ")
        found.append((head.split()[4], head.rsplit("/", 1)[1], message))
    return found


def test_lines_a_test_logs_follow_the_devices_log_with_their_tag_and_level() -> None:
    with running(devices=2) as sim:
        first, second = sim.devices
        sim.log(first, "plain", {"message": "warned", "tag": "Other", "level": "W"}, tag="Mine")
        with Channel(sim.port, first) as channel, Channel(sim.port, second) as other:
            assert _log_lines(channel.until_empty("hilog -T Mine,Other")) == [
                ("I", "Mine", "plain"),
                ("W", "Other", "warned"),
            ]
            assert other.until_empty("hilog -T Mine") == []
        for bad in ({"message": "x", "level": "Q"}, "two\nlines", {"text": "x"}):
            with pytest.raises(ValueError):
                sim.log(first, bad)
        assert (sim.stop(), sim.errors) == (0, "")


@pytest.mark.parametrize("how", ["control", "scenario"])
def test_a_followed_log_gives_new_lines_until_the_client_leaves(how: str) -> None:
    scenario = {"devices": ["PHONE"], "log": {"PHONE": [{"message": "booted", "tag": "Boot"}]}}
    if how == "scenario":
        scenario["follow_log"] = ["PHONE"]
    with running(scenario=scenario) as sim:
        if how == "control":
            sim.follow_log("PHONE")
        with Channel(sim.port, "PHONE") as channel:
            # -x ends the dump even so.
            assert _log_lines(channel.until_empty("hilog -x -T Boot")) == [("I", "Boot", "booted")]
            channel.send(b"hilog -T Boot,Later")
            assert _log_lines([channel.read_reply()]) == [("I", "Boot", "booted")]
            sim.log("PHONE", "one", "two", tag="Later", level="E")
            seen: list[str] = []
            while len(_log_lines(seen)) < 2:
                seen.append(channel.read_reply())
            assert _log_lines(seen) == [("E", "Later", "one"), ("E", "Later", "two")]
        # The client gone, its job ends: a command after it runs at once.
        with Channel(sim.port, "PHONE") as channel:
            assert channel.shell("echo after") == "after\n"
        sim.follow_log("PHONE", False)
        with Channel(sim.port, "PHONE") as channel:
            assert _log_lines(channel.until_empty("hilog -T Later")) == [("E", "Later", "one"), ("E", "Later", "two")]
        assert (sim.stop(), sim.errors) == (0, "")


def test_a_followed_log_that_had_no_lines_of_its_own_gives_the_first_one_logged() -> None:
    # The device's log file is made by the first line a test logs: that line is new, not old.
    with running(devices=["PHONE"]) as sim:
        sim.follow_log("PHONE")
        with Channel(sim.port, "PHONE") as channel:
            channel.send(b"hilog -T Later")
            time.sleep(0.3)  # the follow has looked at the log once and found no file
            sim.log("PHONE", "first", tag="Later")
            sim.log("PHONE", "second", tag="Later")
            seen: list[str] = []
            while len(_log_lines(seen)) < 2:
                seen.append(channel.read_reply())
            assert _log_lines(seen) == [("I", "Later", "first"), ("I", "Later", "second")]
        assert (sim.stop(), sim.errors) == (0, "")
