"""A device's log (fixed lines, and lines a test adds) and the filters of the hilog command."""

from __future__ import annotations

import re
import shlex
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import NamedTuple

LINES_PER_REPLY = 8
COUNT_CAP = 1 << 62


class LogLine(NamedTuple):
    stamp: str
    pid: int
    tid: int
    level: str
    domain: str
    tag: str
    message: str

    def render(self) -> str:
        return f"{self.stamp} {self.pid:>5} {self.tid:>5} {self.level} {self.domain}/{self.tag}: {self.message}\n"


DEVICE_LOG = (
    LogLine("06-01 10:15:30.101", 1021, 1021, "I", "C01300", "AbilityManager", "service started"),
    LogLine("06-01 10:15:30.118", 1021, 1043, "D", "C01300", "AbilityManager", "connect ability: com.example.sim"),
    LogLine("06-01 10:15:30.250", 2310, 2310, "I", "A00100", "SimTag", "simulator booted"),
    LogLine("06-01 10:15:30.251", 2310, 2312, "D", "A00100", "SimTag", "sandbox mounted at /data"),
    LogLine("06-01 10:15:30.402", 1750, 1750, "I", "C01120", "BundleMgr", "bundle scan complete"),
    LogLine("06-01 10:15:30.500", 3001, 3001, "I", "A0FF00", "MyTag", "hello from MyTag"),
    LogLine("06-01 10:15:30.512", 3001, 3004, "W", "A0FF00", "MyTag", "slow frame: 32 ms"),
    LogLine("06-01 10:15:30.640", 1021, 1043, "I", "C01300", "AbilityManager", "foreground: com.example.sim"),
    LogLine("06-01 10:15:30.702", 980, 980, "I", "C02500", "WifiService", "state: connected"),
    LogLine("06-01 10:15:30.815", 2310, 2312, "E", "A00100", "SimTag", "simulated error for filters"),
    LogLine("06-01 10:15:30.900", 3001, 3001, "D", "A0FF00", "MyTag", "click at (120, 480)"),
    LogLine("06-01 10:15:31.004", 1750, 1761, "W", "C01120", "BundleMgr", "no signature on test bundle"),
    LogLine("06-01 10:15:31.120", 640, 640, "I", "C01F00", "PowerMgr", "screen on"),
    LogLine("06-01 10:15:31.233", 1021, 1021, "I", "C01300", "AbilityManager", "ability state: ACTIVE"),
    LogLine("06-01 10:15:31.340", 2310, 2310, "I", "A00100", "SimTag", "heartbeat 1"),
    LogLine("06-01 10:15:31.455", 3001, 3004, "F", "A0FF00", "MyTag", "fatal path exercised"),
    LogLine("06-01 10:15:31.560", 980, 991, "D", "C02500", "WifiService", "rssi -52"),
    LogLine("06-01 10:15:31.671", 640, 655, "I", "C01F00", "PowerMgr", "battery 87%"),
    LogLine("06-01 10:15:31.780", 2310, 2310, "I", "A00100", "SimTag", "heartbeat 2"),
    LogLine("06-01 10:15:31.899", 1021, 1043, "I", "C01300", "AbilityManager", "background: com.example.sim"),
)


# What a line a test adds is logged as, unless it says otherwise.
SCRIPTED_PID = 4000
SCRIPTED_DOMAIN = "A0FF01"
LOG_LEVELS = "DIWEF"
_TAG = re.compile(r"[A-Za-z0-9_.:-]{1,64}")
MESSAGE_LIMIT = 4096


def scripted_line(entry: object, tag: str = "HdcSim", level: str = "I") -> LogLine:
    """A line a test adds: a message (with `tag` and `level`), or an object with "message" and
    optionally "tag" and "level"; stamped now. ValueError for anything else."""
    if isinstance(entry, dict):
        if not set(entry) <= {"message", "tag", "level"} or "message" not in entry:
            raise ValueError(f"a log line is a text, or an object with message, tag and level, not {entry!r:.200}")
        tag, level = entry.get("tag", tag), entry.get("level", level)
        entry = entry["message"]
    if not isinstance(entry, str) or "\n" in entry or len(entry) > MESSAGE_LIMIT:
        raise ValueError(f"a log message is one line of at most {MESSAGE_LIMIT} characters, not {entry!r:.200}")
    if not isinstance(tag, str) or not _TAG.fullmatch(tag):
        raise ValueError(f"a log tag is 1 to 64 of A-Z a-z 0-9 _ . : -, not {tag!r:.200}")
    if level not in tuple(LOG_LEVELS):
        raise ValueError(f"a log level is one of {', '.join(LOG_LEVELS)}, not {level!r:.200}")
    now = time.time()
    stamp = time.strftime("%m-%d %H:%M:%S", time.localtime(now)) + f".{int(now * 1000) % 1000:03d}"
    return LogLine(stamp, SCRIPTED_PID, SCRIPTED_PID, level, SCRIPTED_DOMAIN, tag, entry)


class HilogUsage(Exception):
    pass


USAGE = "usage: hilog [-x] [-a N] [-z N] [-t TYPE] [-T TAG] [-L LEVEL] [-D DOMAIN] [-P PID] [-e REGEX]"
LOG_TYPES = {"app": "A", "core": "C", "init": None, "kmsg": None, "only_prerelease": None}


@dataclass
class Filters:
    """What one hilog command keeps of the log; empty sets keep everything."""

    types: set[str] = field(default_factory=set)
    tags: set[str] = field(default_factory=set)
    levels: set[str] = field(default_factory=set)
    domains: set[int] = field(default_factory=set)
    pids: set[int] = field(default_factory=set)
    pattern: re.Pattern[str] | None = None
    head: int | None = None
    tail: int | None = None
    # -x: the dump ends, even where the log is followed.
    exit: bool = False

    def keeps(self, line: LogLine) -> bool:
        return (
            (not self.types or any(LOG_TYPES.get(kind) == line.domain[:1] for kind in self.types))
            and (not self.tags or line.tag in self.tags)
            and (not self.levels or line.level in self.levels)
            and (not self.domains or _domain_key(line.domain) in self.domains)
            and (not self.pids or line.pid in self.pids)
            and (self.pattern is None or self.pattern.search(line.message) is not None)
        )

    def cut(self, lines: list[LogLine]) -> list[LogLine]:
        if self.head is not None:
            lines = lines[: self.head]
        if self.tail is not None:
            lines = lines[len(lines) - min(self.tail, len(lines)) :]
        return lines


def _values(value: str) -> list[str]:
    return [part for part in value.split(",") if part]


def _number(option: str, value: str) -> int:
    if not value.isascii() or not value.isdigit():
        raise HilogUsage(f"hilog: invalid number for -{option}: {value[:200]}")
    # Larger numbers mean "all" (-a, -z) or no process (-P); int() of thousands of digits is refused.
    return COUNT_CAP if len(value) > 18 else int(value)


def _domain_key(text: str) -> int:
    """A domain as a number: "A00100", "0x00100" and "00100" name the same one."""
    digits = text[1:] if text[:1].upper() in ("A", "C") and len(text) == 6 else text
    digits = digits[2:] if digits.lower().startswith("0x") else digits
    try:
        return int(digits, 16)
    except ValueError:
        raise HilogUsage(f"hilog: invalid domain: {text}") from None


def _add_type_or_tag(filters: Filters, value: str) -> None:
    # -t names a log type; any other word is taken as a tag, as this simulator always did.
    for part in _values(value):
        (filters.types if part in LOG_TYPES else filters.tags).add(part)


def _pattern(value: str) -> re.Pattern[str]:
    try:
        return re.compile(value)
    except re.error as exc:
        raise HilogUsage(f"hilog: invalid regular expression {value[:200]!r}: {exc}") from None
    except RecursionError:
        raise HilogUsage("hilog: invalid regular expression: nested too deep") from None


def _exit(filters: Filters, value: str) -> None:
    """The dump ends once the log is read, also on a device that follows its log."""
    filters.exit = True


# Each option: its letter, its long name, whether it takes a value, and what it does.
OPTIONS: tuple[tuple[str, str, bool, Callable[[Filters, str], None]], ...] = (
    ("x", "exit", False, _exit),
    ("a", "head", True, lambda f, v: setattr(f, "head", _number("a", v))),
    ("z", "tail", True, lambda f, v: setattr(f, "tail", _number("z", v))),
    ("t", "type", True, _add_type_or_tag),
    ("T", "tag", True, lambda f, v: f.tags.update(_values(v))),
    ("L", "level", True, lambda f, v: f.levels.update(part.upper() for part in _values(v))),
    ("D", "domain", True, lambda f, v: f.domains.update(_domain_key(part) for part in _values(v))),
    ("P", "pid", True, lambda f, v: f.pids.update(_number("P", part) for part in _values(v))),
    ("e", "regex", True, lambda f, v: setattr(f, "pattern", _pattern(v))),
)


def _option(word: str) -> tuple[tuple[str, str, bool, Callable[[Filters, str], None]], str | None]:
    """The option a word names, and the value attached to it (-tTAG, --tag=TAG), if any."""
    for option in OPTIONS:
        letter, name = option[0], option[1]
        if word == f"-{letter}" or word == f"--{name}":
            return option, None
        if option[2] and word.startswith(f"--{name}="):
            return option, word[len(name) + 3 :]
        if option[2] and word.startswith(f"-{letter}"):
            return option, word[2:]
    shown = word[2:] if word.startswith("--") else word[1:2] if word.startswith("-") else word
    raise HilogUsage(f"hilog: unsupported option -- '{shown}'\n{USAGE}")


def parse_filters(args: str) -> Filters:
    """The filters of a hilog command line; options the simulator does not model are refused."""
    try:
        words = shlex.split(args)
    except ValueError as exc:
        raise HilogUsage(f"hilog: {exc}") from None
    filters = Filters()
    index = 0
    while index < len(words):
        (letter, _, takes_value, apply), value = _option(words[index])
        index += 1
        if takes_value and value is None:
            if index == len(words):
                raise HilogUsage(f"hilog: option requires an argument -- '{letter}'")
            value = words[index]
            index += 1
        apply(filters, value or "")
    return filters


def hilog_text(args: str, device_lines: Sequence[LogLine] = ()) -> list[str]:
    """Log text for one hilog command, one string per reply packet.

    `device_lines` are what the device logged while the simulator ran (app
    launches, lines a test added); they follow the fixed log.
    """
    try:
        filters = parse_filters(args)
    except HilogUsage as exc:
        return [f"{exc}\n"]
    return packets(filters.cut([line for line in (*DEVICE_LOG, *device_lines) if filters.keeps(line)]))


def packets(lines: Sequence[LogLine]) -> list[str]:
    kept = [line.render() for line in lines]
    return ["".join(kept[i : i + LINES_PER_REPLY]) for i in range(0, len(kept), LINES_PER_REPLY)]
