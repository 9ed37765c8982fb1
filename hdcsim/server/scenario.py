"""Scenarios: the devices, the behaviour rules and the timed device events of a run.

A scenario is a JSON object (a file, or a dict through the Python API);
rules can also be added and removed while the simulator runs. The format
is described in the README beside this file.
"""

from __future__ import annotations

import json
import math
import re
from dataclasses import dataclass, field, fields
from pathlib import Path
from typing import Any

from ..device.disk_quota import DEFAULT_DISK_QUOTA
from ..device.services import service_address
from ..device.hilog import scripted_line
from .wire import MAX_REPLY_TEXT
from ..errors import ScenarioError
from ..jobs.pattern import compile_pattern
from ..jobs.worker import JobLimits

DEVICE_ID = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,31}")


def device_ids(count: int) -> list[str]:
    return [f"DEV{number:013d}" for number in range(1, count + 1)]


def check_device_id(value: Any) -> str:
    # Ids name sandbox directories, so they are kept to plain file-name characters.
    if not isinstance(value, str) or not DEVICE_ID.fullmatch(value):
        raise ScenarioError(f"bad device id {value!r}: 1 to 32 of A-Z a-z 0-9 . _ -, not starting with . _ -")
    return value


def _seconds(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value < 0:
        raise ScenarioError(f"{name} must be a number of seconds >= 0, not {value!r}")
    return float(value)


def _count(name: str, value: Any, low: int, high: int | None = None) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < low or (high is not None and value > high):
        bound = f" and <= {high}" if high is not None else ""
        raise ScenarioError(f"{name} must be an integer >= {low}{bound}, not {value!r}")
    return value


@dataclass
class Rule:
    """How the simulator answers the commands whose text starts with `command` (and fits `match`)."""

    command: str = ""
    match: str | None = None
    reply: str | None = None
    device: str | None = None
    times: int | None = None
    latency: float = 0.0
    packet_size: int | None = None
    pause: float | list[float] = 0.0
    duration: float = 0.0
    fail: str | None = None
    fail_after: int | None = None
    drop_after: int | None = None
    unplug_after_bytes: int | None = None
    silent: bool = False
    _pattern: re.Pattern[str] | None = field(default=None, init=False, repr=False, compare=False)

    @classmethod
    def from_dict(cls, data: Any) -> Rule:
        if not isinstance(data, dict):
            raise ScenarioError(f"a rule is an object, not {data!r}")
        known = {f.name for f in fields(cls) if f.init}
        unknown = sorted(set(data) - known)
        if unknown:
            raise ScenarioError(f"unknown rule field {unknown[0]!r}; known: {', '.join(sorted(known))}")
        rule = cls(**data)
        rule._check()
        return rule

    def _check(self) -> None:
        if not isinstance(self.command, str):
            raise ScenarioError(f"command must be a text, not {self.command!r}")
        if self.match is not None:
            self._pattern = compile_pattern(self.match)
        if self.reply is not None and not isinstance(self.reply, str):
            raise ScenarioError(f"reply must be a text, not {self.reply!r}")
        if self.device is not None:
            check_device_id(self.device)
        if self.times is not None:
            _count("times", self.times, 1)
        self.latency = _seconds("latency", self.latency)
        self.duration = _seconds("duration", self.duration)
        if isinstance(self.pause, list):
            if not self.pause:
                raise ScenarioError("pause as a list needs at least one value")
            self.pause = [_seconds("pause", value) for value in self.pause]
        else:
            self.pause = _seconds("pause", self.pause)
        if self.packet_size is not None:
            _count("packet_size", self.packet_size, 1, MAX_REPLY_TEXT)
        if self.fail is not None and not isinstance(self.fail, str):
            raise ScenarioError(f"fail must be a text, not {self.fail!r}")
        for name in ("fail_after", "drop_after", "unplug_after_bytes"):
            if getattr(self, name) is not None:
                _count(name, getattr(self, name), 0)
        if not isinstance(self.silent, bool):
            raise ScenarioError(f"silent must be true or false, not {self.silent!r}")

    def to_dict(self) -> dict[str, Any]:
        """The fields that differ from a plain rule, as the scenario format writes them."""
        return {
            f.name: getattr(self, f.name)
            for f in fields(self)
            if f.init and (f.name == "command" or getattr(self, f.name) != f.default)
        }

    def applies(self, command: str, device_id: str | None) -> bool:
        """Whether the rule may match: its command and device fit (its pattern is a job's to try)."""
        return command.startswith(self.command) and self.device in (None, device_id)

    def pause_after(self, index: int) -> float:
        """Pause after the reply packet `index` (0-based) of a command; a list's last value repeats."""
        if isinstance(self.pause, list):
            return self.pause[min(index, len(self.pause) - 1)]
        return self.pause


PLAIN = Rule()


@dataclass
class Event:
    """A device that appears (`add`) or leaves (`remove`) `after` seconds from the start."""

    after: float
    add: str | None = None
    remove: str | None = None

    @classmethod
    def from_dict(cls, data: Any) -> Event:
        if not isinstance(data, dict) or set(data) - {"after", "add", "remove"} or "after" not in data:
            raise ScenarioError(f'an event is {{"after": SECONDS, "add" or "remove": ID}}, not {data!r}')
        if ("add" in data) == ("remove" in data):
            raise ScenarioError(f"an event either adds or removes one device: {data!r}")
        event = cls(_seconds("after", data["after"]), data.get("add"), data.get("remove"))
        check_device_id(event.add if event.add is not None else event.remove)
        return event


LIMIT_FIELDS = {"seconds": "seconds", "cpu_seconds": "cpu_seconds", "memory_mib": "memory", "file_mib": "file_size"}


def job_limits(data: Any) -> JobLimits:
    """A scenario's `limits`: what one command line (or other job) may take."""
    if not isinstance(data, dict) or set(data) - set(LIMIT_FIELDS):
        raise ScenarioError(f"limits is an object with any of {', '.join(sorted(LIMIT_FIELDS))}, not {data!r}")
    values: dict[str, Any] = {}
    for name, value in data.items():
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < value < 1e9:
            raise ScenarioError(f"limits: {name} must be a number above 0, not {value!r}")
        values[LIMIT_FIELDS[name]] = int(value) << 20 if name.endswith("_mib") else float(value)
    return JobLimits(**values)


def _services(data: Any) -> dict[str, dict[int, str]]:
    if not isinstance(data, dict):
        raise ScenarioError("services is an object: device ids, each with its ports and their addresses")
    services: dict[str, dict[int, str]] = {}
    for device_id, ports in data.items():
        check_device_id(device_id)
        if not isinstance(ports, dict):
            raise ScenarioError(f'services of {device_id}: an object of ports and "HOST:PORT" addresses')
        services[device_id] = {}
        for port, address in ports.items():
            if not (isinstance(port, str) and port.isascii() and port.isdigit() and 0 < int(port[:6]) <= 65535):
                raise ScenarioError(f"services of {device_id}: {port!r} is not a port")
            try:
                service_address(address)
            except ValueError as exc:
                raise ScenarioError(f"services of {device_id}: {exc}") from None
            services[device_id][int(port)] = address
    return services


def _log(data: Any) -> dict[str, list[Any]]:
    if not isinstance(data, dict):
        raise ScenarioError("log is an object: device ids and the lines of each")
    for device, lines in data.items():
        check_device_id(device)
        if not isinstance(lines, list):
            raise ScenarioError(f"log of {device} is a list of lines")
        for entry in lines:
            try:
                scripted_line(entry)
            except ValueError as exc:
                raise ScenarioError(f"log of {device}: {exc}") from None
    return data


@dataclass
class Scenario:
    devices: list[str] | None = None
    rules: list[Rule] = field(default_factory=list)
    events: list[Event] = field(default_factory=list)
    # Program entries as given: checked, and their handlers imported, in the simulator's process.
    programs: dict[str, Any] = field(default_factory=dict)
    job_limits: JobLimits = field(default_factory=JobLimits)
    # Device ports with a service behind them: device id -> port -> "HOST:PORT".
    services: dict[str, dict[int, str]] = field(default_factory=dict)
    strict: bool = False
    # Bytes each device's files may hold.
    disk_quota: int = DEFAULT_DISK_QUOTA
    # Lines each device's log holds from the start, beside the fixed ones: device id -> lines.
    log: dict[str, list[Any]] = field(default_factory=dict)
    # Devices whose hilog follows new lines until the client leaves.
    follow_log: list[str] = field(default_factory=list)

    @classmethod
    def from_dict(cls, data: Any) -> Scenario:
        if not isinstance(data, dict):
            raise ScenarioError("a scenario is a JSON object")
        known = {
            "devices",
            "rules",
            "events",
            "programs",
            "limits",
            "services",
            "strict",
            "disk_quota",
            "log",
            "follow_log",
        }
        unknown = sorted(set(data) - known)
        if unknown:
            raise ScenarioError(f"unknown scenario field {unknown[0]!r}; known: {', '.join(sorted(known))}")
        scenario = cls()
        devices = data.get("devices")
        if isinstance(devices, int) and not isinstance(devices, bool):
            scenario.devices = device_ids(_count("devices", devices, 0, 10_000))
        elif isinstance(devices, list):
            scenario.devices = [check_device_id(device) for device in devices]
            if len(set(scenario.devices)) != len(scenario.devices):
                raise ScenarioError("device ids must differ")
        elif devices is not None:
            raise ScenarioError(f"devices is a count or a list of ids, not {devices!r}")
        for name, kind in (("rules", Rule), ("events", Event)):
            items = data.get(name, [])
            if not isinstance(items, list):
                raise ScenarioError(f"{name} is a list")
            setattr(scenario, name, [kind.from_dict(item) for item in items])
        programs = data.get("programs", {})
        if not isinstance(programs, dict):
            raise ScenarioError("programs is an object: program names and what each does")
        scenario.programs = programs
        if "limits" in data:
            scenario.job_limits = job_limits(data["limits"])
        scenario.services = _services(data.get("services", {}))
        scenario.disk_quota = _count("disk_quota", data.get("disk_quota", DEFAULT_DISK_QUOTA), 0)
        scenario.log = _log(data.get("log", {}))
        scenario.follow_log = data.get("follow_log", [])
        if not isinstance(scenario.follow_log, list):
            raise ScenarioError("follow_log is a list of device ids")
        scenario.follow_log = [check_device_id(device) for device in scenario.follow_log]
        scenario.strict = data.get("strict", False)
        if not isinstance(scenario.strict, bool):
            raise ScenarioError(f"strict must be true or false, not {scenario.strict!r}")
        return scenario

    @classmethod
    def load(cls, path: Path) -> Scenario:
        try:
            data = json.loads(Path(path).read_text(encoding="utf-8"))
        except (OSError, ValueError) as exc:
            raise ScenarioError(f"cannot read scenario {path}: {exc}") from None
        return cls.from_dict(data)
