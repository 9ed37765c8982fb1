"""A fixed device log and the filters of the hilog command."""

from __future__ import annotations

import threading
from collections.abc import Sequence
from typing import NamedTuple

LINES_PER_REPLY = 8
# A device keeps its newest log, a few MiB of it, as a ring buffer does.
LOG_RING_BYTES = 4 << 20
# What a line costs beyond its tag and message: stamp, ids, level and domain.
LINE_OVERHEAD = 40


class LogLine(NamedTuple):
    stamp: str
    pid: int
    tid: int
    level: str
    domain: str
    tag: str
    message: str

    def render(self) -> str:
        return (f"{self.stamp} {self.pid:>5} {self.tid:>5} {self.level} "
                f"{self.domain}/{self.tag}: {self.message}\n")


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


class DeviceLog(list[LogLine]):
    """A device's own log: the oldest lines go once the lines hold more than LOG_RING_BYTES.

    Launches append from worker threads, so changes take a lock.
    """

    def __init__(self, limit: int = LOG_RING_BYTES) -> None:
        super().__init__()
        self.limit = limit
        self.size = 0
        self._lock = threading.Lock()

    @staticmethod
    def cost(line: LogLine) -> int:
        return len(line.tag) + len(line.message) + LINE_OVERHEAD

    def append(self, line: LogLine) -> None:
        with self._lock:
            super().append(line)
            self.size += self.cost(line)
            if self.size > self.limit:
                self._drop_oldest()

    def _drop_oldest(self) -> None:
        # Down to three quarters at once, so that dropping stays cheap per line.
        start, kept = len(self), 0
        while start > 0 and kept + self.cost(self[start - 1]) <= self.limit * 3 // 4:
            start -= 1
            kept += self.cost(self[start])
        if start == len(self):
            # The newest line alone is larger than that: it stays, alone.
            start -= 1
            kept = self.cost(self[start])
        del self[:start]
        self.size = kept

    def snapshot(self) -> list[LogLine]:
        with self._lock:
            return list(self)


class HilogUsage(Exception):
    pass


def parse_filters(args: str) -> tuple[set[str], set[str]]:
    """Tags (-t) and levels (-L) to keep; empty sets keep everything.

    Options this log has no use for (-x, -z N, ...) are ignored, and so are
    their values.
    """
    tags: set[str] = set()
    levels: set[str] = set()
    words = args.split()
    index = 0
    while index < len(words):
        word = words[index]
        index += 1
        for option, target in (("-t", tags), ("-L", levels)):
            if word == option:
                if index == len(words):
                    raise HilogUsage(f"hilog: option requires an argument -- '{option[1]}'")
                value = words[index]
                index += 1
            elif word.startswith(option):
                value = word[len(option):]
            else:
                continue
            target.update(part for part in value.split(",") if part)
            break
    return tags, levels


def hilog_text(args: str, device_lines: Sequence[LogLine] = ()) -> list[str]:
    """Log text for one hilog command, one string per reply packet.

    `device_lines` are what the device logged while the simulator ran (app
    launches); they follow the fixed log.
    """
    try:
        tags, levels = parse_filters(args)
    except HilogUsage as exc:
        return [f"{exc}\n"]
    kept = [line.render() for line in (*DEVICE_LOG, *device_lines)
            if (not tags or line.tag in tags) and (not levels or line.level in levels)]
    return ["".join(kept[i:i + LINES_PER_REPLY]) for i in range(0, len(kept), LINES_PER_REPLY)]
