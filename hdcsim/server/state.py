"""The simulated HDC server's state: its devices, rules, services, record, jobs and connections.

Its commands are in commands.py, a connection's conversation in connections.py."""

from __future__ import annotations

import asyncio
import itertools
import os
import threading
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from ..device.disk_quota import DEFAULT_DISK_QUOTA, DiskQuota
from ..device.hilog import scripted_line
from ..device.hostfs import HostRoots
from ..device.sandbox import Sandbox
from ..device.state import DeviceStore
from ..jobs.jobs import CONTROL, Jobs
from ..jobs.worker import JobLimits
from ..device.services import Address, service_address
from .forward import ForwardTable
from .record import Record
from .scenario import PLAIN, Rule, check_device_id
from .transfer import LOST_CHECK

DEVICE_TMP = Path("data", "local", "tmp")
# How long shutdown waits for handlers still busy with a file or a package.
SHUTDOWN_GRACE = 5.0
# Trying a rule's pattern on a command should take no time: seconds mean a pattern that backtracks.
MATCH_LIMITS = JobLimits(seconds=2.0, cpu_seconds=2.0)


@dataclass
class Limits:
    """What one client may hold of the server."""

    handshake_timeout: float = 10.0
    idle_timeout: float = 600.0
    max_connections: int = 128


@dataclass
class Device:
    id: str
    sandbox: Sandbox
    store: DeviceStore
    online: bool = True
    # Set when the device leaves; work under way watches it from worker threads too.
    # A device that comes back gets a new one.
    left: threading.Event = field(default_factory=threading.Event)


class DeviceMissing(Exception):
    pass


class RuleFailed(Exception):
    """The rules could not be tried on a command: the text is its reply."""


class DropConnection(Exception):
    """A rule cut the reply short: the connection ends here."""


class Server:
    """The simulated HDC server inside the simulator's process (`Simulation` is its handle from outside)."""

    def __init__(
        self,
        root: Path,
        state: Path,
        jobs: Jobs,
        devices: Iterable[str],
        rules: Iterable[Rule] = (),
        host_roots: HostRoots | None = None,
        limits: Limits | None = None,
        strict: bool = False,
        disk_quota: int = DEFAULT_DISK_QUOTA,
    ) -> None:
        self.root = Path(root)
        # Bytes each device's files may hold.
        self.disk_quota = disk_quota
        self.state = state
        self.jobs = jobs
        self._device_change = asyncio.Event()
        # The calls running on each device now, by device id.
        self._on_device: dict[str, set[asyncio.StreamWriter]] = {}
        self.devices: dict[str, Device] = {}
        for device_id in devices:
            self.add_device(device_id)
        self.rules: list[Rule] = list(rules)
        self.host_roots = host_roots or HostRoots([os.getcwd()])
        self.limits = limits or Limits()
        self.ports: set[int] = set()
        self.record = Record()
        # A strict simulator's test fails on what the record's problems hold (Simulation.check).
        self.strict = strict
        # Device ports with a service behind them: device id -> port -> the address it reaches.
        self.services: dict[str, dict[int, Address]] = {}
        self.forwards = ForwardTable(lambda: self.ports, self.services_of)
        # Worker threads copying files watch this, so a stop does not wait for a long copy.
        self.stopping = threading.Event()
        self._closing = asyncio.Event()
        self._channel_ids = itertools.count(1)
        self._connections: dict[asyncio.StreamWriter, asyncio.Task[None]] = {}
        # Shell commands added by the scenario or at run time, as their entries (checked), by name;
        # they hide built-ins of that name.
        self.programs: dict[str, Any] = {}
        # Devices whose hilog follows new lines until the client leaves, as a device's does.
        self.followed_logs: set[str] = set()
        # Where handlers' modules are found beyond the simulator's own path: what the callers' had.
        self.import_path: list[str] = []
        # A connection copies one file at a time, so one thread each is enough: a slow
        # transfer never keeps another connection's waiting for a thread.
        self.file_workers = ThreadPoolExecutor(self.limits.max_connections, "hdcsim-files")

    # Devices

    def online(self) -> list[str]:
        return [device.id for device in self.devices.values() if device.online]

    def add_device(self, device_id: str | None = None) -> str:
        """Bring a device online; a device that was there before comes back with its files and bundles."""
        if device_id is None:
            numbers = (f"DEV{number:013d}" for number in itertools.count(1))
            device_id = next(name for name in numbers if name not in self.devices)
        check_device_id(device_id)
        device = self.devices.get(device_id)
        if device is None:
            sandbox_root = self.root / device_id
            (sandbox_root / DEVICE_TMP).mkdir(parents=True, exist_ok=True)
            store = DeviceStore(str(self.state), device_id)
            store.create()
            quota = DiskQuota(store.directory, str(sandbox_root), self.disk_quota)
            device = self.devices[device_id] = Device(device_id, Sandbox(sandbox_root, quota=quota), store)
        if not device.online:
            device.online, device.left = True, threading.Event()
        self._device_change.set()
        self._device_change = asyncio.Event()
        return device_id

    def remove_device(self, device_id: str, keep: asyncio.StreamWriter | None = None) -> None:
        """Take a device offline. Its command lines and logs end as when its cable is pulled: their
        connections close (but `keep`'s). Its transfers and installs end at once on their own,
        with the reason "connection to the device lost"."""
        device = self.devices.get(device_id)
        if device is None or not device.online:
            raise KeyError(f"no device {device_id} online")
        device.online = False
        device.left.set()
        for writer in list(self._on_device.get(device_id, ())):
            if writer is not keep:
                writer.transport.abort()

    @contextmanager
    def running_on(self, device: Device, writer: asyncio.StreamWriter) -> Iterator[None]:
        """While the connection of `writer` runs a job on `device`: unplugging the device cuts it."""
        writers = self._on_device.setdefault(device.id, set())
        writers.add(writer)
        try:
            yield
        finally:
            writers.discard(writer)
            if not writers:
                del self._on_device[device.id]

    def log(self, device_id: str, lines: list[Any], tag: str = "HdcSim", level: str = "I") -> None:
        """Append lines to a device's log (a device that left keeps them for when it comes back)."""
        device = self.devices.get(device_id)
        if device is None:
            raise KeyError(f"no device {device_id}")
        if not isinstance(lines, list):
            raise ValueError("lines is a list")
        for entry in [scripted_line(entry, tag, level) for entry in lines]:
            device.store.append_log(entry)

    def follow_log(self, device_id: str, follow: bool = True) -> None:
        check_device_id(device_id)
        if not isinstance(follow, bool):
            raise ValueError(f"follow is true or false, not {follow!r}")
        (self.followed_logs.add if follow else self.followed_logs.discard)(device_id)

    def services_of(self, device_id: str) -> dict[int, Address]:
        return self.services.get(device_id, {})

    def add_service(self, device_id: str, port: int, address: str) -> None:
        """From now on a connection to the device's `port` reaches `address` (HOST:PORT on loopback).

        The device need not be there yet: a device that comes later has it too.
        """
        check_device_id(device_id)
        if isinstance(port, bool) or not isinstance(port, int) or not 0 < port <= 65535:
            raise ValueError(f"a device port is 1 to 65535, not {port!r}")
        self.services.setdefault(device_id, {})[port] = service_address(address)

    def device_for(self, key: str) -> Device:
        """The device a connection works on; `key` is what its handshake named, if anything."""
        if not key:
            # An unbound connection works on the first device there is.
            online = self.online()
            if not online:
                raise DeviceMissing("[Fail]No device connected")
            return self.devices[online[0]]
        device = self.devices.get(key)
        if device is None or not device.online:
            raise DeviceMissing(f"[Fail]Device not found: {key}")
        return device

    # Rules

    async def rule_for(self, command: str, key: str) -> Rule:
        """The first rule that matches; a rule with a count is used up by the commands it matches.

        Patterns are a user's regular expressions: they are tried in a job, never here.
        """
        device_id = key or next(iter(self.online()), None)
        candidates = [rule for rule in self.rules if rule.applies(command, device_id)]
        chosen = next(iter(candidates), None)
        if any(rule.match is not None for rule in candidates):
            # Counted as a job of the command's device: one device's flood of commands never
            # holds the places of another's. A key naming no device is no device of its own.
            device = device_id if device_id in self.devices else None
            end = await self.jobs.run(
                {"op": "match", "device": device, "text": command, "patterns": [rule.match for rule in candidates]},
                limits=MATCH_LIMITS,
            )
            if end.failure is not None:
                raise RuleFailed(f"[Fail]hdcsim: the rule patterns failed on this command: {end.failure}")
            chosen = None if end.result is None else candidates[end.result]
        if chosen is None:
            return PLAIN
        if chosen.times is not None:
            chosen.times -= 1
            if chosen.times == 0:
                # Rules may have changed while the patterns were tried: the rule goes by identity.
                self.rules = [rule for rule in self.rules if rule is not chosen]
        return chosen

    async def check_programs(self, entries: dict[str, Any]) -> str | None:
        """Why these programs cannot run (a handler that does not import), or None; tried in a job."""
        end = await self.jobs.run({"op": "programs", "programs": entries, "path": self.import_path}, place=CONTROL)
        return end.failure if end.failure is not None else end.result

    # Connections

    async def close(self) -> None:
        """Close every connection and forward, and let their handlers run out.

        Handlers are not cancelled: asyncio reports every cancelled connection
        handler as an error, and aborting the socket ends them anyway. Aborted,
        not closed: a close waits for output a client may never read.
        """
        self.stopping.set()
        self._closing.set()
        handlers = list(self._connections.values())
        self.jobs.end_all()
        for writer in self._connections:
            writer.transport.abort()
        await self.forwards.close()
        if handlers:
            await asyncio.wait(handlers, timeout=SHUTDOWN_GRACE)
        self.file_workers.shutdown(wait=False, cancel_futures=True)
        self.jobs.close()

    async def pause(self, seconds: float) -> None:
        """Sleep for a rule; a stop ends the sleep and the connection, so it never waits on a rule."""
        if seconds <= 0:
            return
        try:
            await asyncio.wait_for(self._closing.wait(), seconds)
        except TimeoutError:
            return
        raise DropConnection

    def open_connection(self, writer: asyncio.StreamWriter) -> bool:
        """Count a new connection in, with the task serving it; False when the server has all it takes."""
        if len(self._connections) >= self.limits.max_connections:
            return False
        handler = asyncio.current_task()
        assert handler is not None
        self._connections[writer] = handler
        return True

    def close_connection(self, writer: asyncio.StreamWriter) -> None:
        self._connections.pop(writer, None)

    def next_channel_id(self) -> int:
        return next(self._channel_ids)

    async def pause_while_online(self, device: Device, seconds: float) -> bool:
        """Sleep for a rule, unless the device leaves first: then False at once."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + seconds
        while not device.left.is_set():
            remaining = deadline - loop.time()
            if remaining <= 0:
                return True
            await self.pause(min(remaining, LOST_CHECK))
        return False

    async def wait_for_device(self, reader: asyncio.StreamReader) -> bool:
        """Hold a "wait" until a device is online; False when the client left first."""
        while not self.online():
            changed = asyncio.ensure_future(self._device_change.wait())
            closed = asyncio.ensure_future(reader.read(1))
            done, _ = await asyncio.wait({changed, closed}, return_when=asyncio.FIRST_COMPLETED)
            changed.cancel()
            if closed in done:
                # A client waiting sends nothing more; anything it does send ends the wait.
                return False
            closed.cancel()
            # The reader takes one waiter at a time: the cancelled read must be
            # gone before the next command is read.
            await asyncio.gather(closed, return_exceptions=True)
        return True
