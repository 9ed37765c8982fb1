"""The simulated HDC server: devices, connections, behaviour rules and the command dispatch."""

from __future__ import annotations

import asyncio
import itertools
import os
import sys
import threading
from collections.abc import Awaitable, Callable, Iterable, Iterator, Mapping
from contextlib import contextmanager
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from ..device import apps

from . import transfer
from ..device.state import DeviceStore
from ..device.disk_quota import DEFAULT_DISK_QUOTA, DiskQuota
from ..jobs.jobs import CONTROL, JobEnd, Jobs, TextFrom
from ..jobs.worker import JobLimits
from .forward import Address, ForwardTable, service_address
from ..device.hilog import scripted_line
from ..device.hostfs import HostRoots
from ..device.sandbox import Sandbox
from .record import Record
from .scenario import PLAIN, Rule, check_device_id
from .wire import (EMPTY_REPLY, MAX_REPLY_TEXT, ProtocolViolation, connect_key, frame,
                   handshake_record, read_packet, text_replies)

DEVICE_TMP = Path("data", "local", "tmp")
# How long shutdown waits for handlers still busy with a file or a package.
SHUTDOWN_GRACE = 5.0
BATCH_PACKETS = 64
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


class Replies:
    """The reply packets of one command, written as the rule for it says, with back-pressure."""

    def __init__(self, writer: asyncio.StreamWriter, rule: Rule,
                 pause: Callable[[float], Awaitable[None]]) -> None:
        self.writer = writer
        self.rule = rule
        self.pause = pause
        self.packets = 0
        self.sent = 0

    async def text(self, data: str | bytes) -> None:
        payloads = text_replies(data, self.rule.packet_size or MAX_REPLY_TEXT)
        if self.rule.drop_after is not None or self.rule.latency or self.rule.pause:
            for payload in payloads:
                await self.packet(payload)
            return
        for start in range(0, len(payloads), BATCH_PACKETS):
            # Many small packets go in batches, and the loop serves others between them.
            batch = payloads[start:start + BATCH_PACKETS]
            data = b"".join(map(frame, batch))
            self.writer.write(data)
            self.sent += len(data)
            self.packets += len(batch)
            await self.writer.drain()
            if start:
                await asyncio.sleep(0)

    async def empty(self) -> None:
        await self.packet(EMPTY_REPLY)

    async def packet(self, payload: bytes) -> None:
        wait = self.rule.latency if self.packets == 0 else self.rule.pause_after(self.packets - 1)
        await self.pause(wait)
        data = frame(payload)
        limit = self.rule.drop_after
        if limit is not None and self.sent + len(data) > limit:
            self.writer.write(data[:limit - self.sent])
            await self.writer.drain()
            raise DropConnection
        self.writer.write(data)
        self.sent += len(data)
        self.packets += 1
        await self.writer.drain()


class Server:
    """The simulated HDC server inside the simulator's process (`Simulation` is its handle from outside)."""

    def __init__(self, root: Path, state: Path, jobs: Jobs, devices: Iterable[str], rules: Iterable[Rule] = (),
                 host_roots: HostRoots | None = None, limits: Limits | None = None, strict: bool = False,
                 disk_quota: int = DEFAULT_DISK_QUOTA) -> None:
        self.root = Path(root)
        # Bytes each device's files may hold.
        self.disk_quota = disk_quota
        self.state = state
        self.jobs = jobs
        self._device_change = asyncio.Event()
        # The calls running on each device now, by device id.
        self._on_device: dict[str, dict[int, Call]] = {}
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
        self.forwards = ForwardTable(lambda: self.ports, self._services)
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
        self._file_workers = ThreadPoolExecutor(self.limits.max_connections, "hdcsim-files")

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

    def remove_device(self, device_id: str, keep: Call | None = None) -> None:
        """Take a device offline. Its command lines and logs end as when its cable is pulled: their
        connections close (but `keep`'s). Its transfers and installs end at once on their own,
        with the reason "connection to the device lost"."""
        device = self.devices.get(device_id)
        if device is None or not device.online:
            raise KeyError(f"no device {device_id} online")
        device.online = False
        device.left.set()
        for call in list(self._on_device.get(device_id, {}).values()):
            if call is not keep:
                call.out.writer.transport.abort()

    @contextmanager
    def running_on(self, device: Device, call: Call) -> Iterator[None]:
        """While `call` runs a job on `device`: unplugging the device cuts its connection."""
        calls = self._on_device.setdefault(device.id, {})
        calls[id(call)] = call
        try:
            yield
        finally:
            calls.pop(id(call), None)
            if not calls:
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

    def _services(self, device_id: str) -> dict[int, Address]:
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
            end = await self.jobs.run({"op": "match", "device": device, "text": command,
                                       "patterns": [rule.match for rule in candidates]}, limits=MATCH_LIMITS)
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
        self._file_workers.shutdown(wait=False, cancel_futures=True)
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

    async def serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        if len(self._connections) >= self.limits.max_connections:
            writer.close()
            return
        handler = asyncio.current_task()
        assert handler is not None
        self._connections[writer] = handler
        try:
            await self._converse(reader, writer)
        except (ProtocolViolation, ConnectionError, TimeoutError, DropConnection):
            pass
        except Exception as exc:  # one line, and the server carries on with other clients
            print(f"hdcsim: connection dropped: {exc!r}", file=sys.stderr, flush=True)
        finally:
            self._connections.pop(writer, None)
            writer.close()

    async def _converse(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        writer.write(frame(handshake_record(next(self._channel_ids))))
        await writer.drain()
        answer = await asyncio.wait_for(read_packet(reader), self.limits.handshake_timeout)
        if answer is None:
            return
        key = connect_key(answer)
        while (command := await self._next_command(reader)) is not None:
            self.record.add(key, command)
            try:
                rule = await self.rule_for(command, key)
            except RuleFailed as exc:
                await self._canned(Call(key, command, Rule(reply=str(exc)), Replies(writer, PLAIN, self.pause),
                                        reader), _streams(command))
                continue
            if rule.silent:
                continue
            await self.answer(Call(key, command, rule, Replies(writer, rule, self.pause), reader))

    async def _next_command(self, reader: asyncio.StreamReader) -> str | None:
        """The next command text, or None when the client closed. Only the text is held from here
        on, not the packet it came in too: a long command line is held once."""
        payload = await asyncio.wait_for(read_packet(reader), self.limits.idle_timeout)
        return None if payload is None else payload.decode("utf-8", errors="replace")

    async def _pause_while_online(self, device: Device, seconds: float) -> bool:
        """Sleep for a rule, unless the device leaves first: then False at once."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + seconds
        while not device.left.is_set():
            remaining = deadline - loop.time()
            if remaining <= 0:
                return True
            await self.pause(min(remaining, transfer.LOST_CHECK))
        return False

    async def _wait_for_device(self, reader: asyncio.StreamReader) -> bool:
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

    async def answer(self, call: Call) -> None:
        """Write the replies to one command packet: a rule's canned reply, or the command's own."""
        found = find_command(call.text)
        if call.rule.reply is not None:
            await self._canned(call, _streams(call.text))
            return
        if found is None:
            self.record.problem(f"unknown command: {call.text}")
            await call.out.text(f"[Fail]Unknown command: {call.text[:200]}")
            return
        command, call.argument_at = found
        await command.run(self, call)

    @staticmethod
    async def _canned(call: Call, streams: bool) -> None:
        assert call.rule.reply is not None
        if call.rule.reply or not streams:
            await (call.out.text(call.rule.reply) if call.rule.reply else call.out.empty())
        if streams:
            # Output of shell and hilog ends only at an empty reply.
            await call.out.empty()

    # Commands of the server itself

    async def _list_targets(self, call: Call) -> None:
        online = self.online()
        await (call.out.text("".join(f"{device_id}\n" for device_id in online)) if online else call.out.empty())

    async def _wait(self, call: Call) -> None:
        if not await self._wait_for_device(call.reader):
            raise DropConnection
        await call.out.text(f"target is {self.online()[0]}\n")

    async def _fport_ls(self, call: Call) -> None:
        await call.out.text(self.forwards.listing())

    async def _fport_rm(self, call: Call) -> None:
        await call.out.text(await self.forwards.remove(call.argument))

    # Commands on a device

    def _device_request(self, call: Call, op: str, **fields: Any) -> dict[str, Any]:
        device = call.device
        return {"op": op, "device": device.id, "root": str(self.state), "sandbox": str(device.sandbox.root),
                "disk_quota": self.disk_quota, "path": self.import_path, **fields}

    async def _job(self, call: Call, request: dict[str, Any], streams: bool = True) -> JobEnd:
        """Run a job for `call`, its output going to the client; a client that left drops the connection."""
        with self.running_on(call.device, call):
            end = await self.jobs.run(request, call.out.text if streams else None, call.reader.at_eof)
        if end.abandoned:
            raise DropConnection
        return end

    async def _shell(self, call: Call) -> None:
        # In a process of its own, under limits: a command line holds neither the loop nor the server.
        end = await self._job(call, self._device_request(call, "shell", text=call.argument_text(),
                                                         programs=self.programs,
                                                         services=self._services(call.device.id)))
        if end.failure is not None:
            await call.out.text(f"sh: {end.failure}\n")
        for name in (end.result or {}).get("not_found", ()):
            self.record.problem(f"shell command not found: {name} (in: {call.argument})")
        await call.out.empty()

    async def _hilog(self, call: Call) -> None:
        end = await self._job(call, self._device_request(call, "hilog", args=call.argument,
                                                         follow=call.device.id in self.followed_logs))
        if end.failure is not None:
            await call.out.text(f"hilog: {end.failure}\n")
        await call.out.empty()

    async def _send(self, call: Call) -> None:
        await self._transfer(call, "send")

    async def _recv(self, call: Call) -> None:
        await self._transfer(call, "recv")

    async def _transfer(self, call: Call, verb: str) -> None:
        device, rule, out = call.device, call.rule, call.out
        loop = asyncio.get_running_loop()
        try:
            copy = await loop.run_in_executor(self._file_workers, transfer.open_transfer, device.sandbox,
                                              self.host_roots, verb, call.argument)
        except transfer.TransferFailed as exc:
            await out.text(str(exc))
            return
        try:
            started = asyncio.get_running_loop().time()
            await out.text(transfer.PROGRESS_TEXTS[0])
        except BaseException:
            copy.close()
            raise
        failing = rule.fail is not None or rule.fail_after is not None
        limit = (rule.fail_after or 0) if failing else None
        unplug = rule.unplug_after_bytes
        if unplug is not None and (limit is None or unplug < limit):
            limit, failing = unplug, False
        try:
            copied, lost, failure = await loop.run_in_executor(self._file_workers, copy.run, limit, self.stopping,
                                                               device.left, rule.duration)
        except transfer.CopyInterrupted:
            raise DropConnection from None
        if unplug is not None and copied >= unplug:
            self._unplug(device, call)
            lost = lost or copied < copy.size
        if lost or failing or failure is not None:
            # No empty reply after the last text: the client stops reading at its marker.
            await out.text(transfer.failed_text(copied, copy.size, None if lost else failure or rule.fail))
            return
        await out.text(transfer.PROGRESS_TEXTS[1])
        await out.text(transfer.finish_text(copied, asyncio.get_running_loop().time() - started))

    async def _install(self, call: Call) -> None:
        device, rule, out = call.device, call.rule, call.out
        options, packages = apps.parse_install(call.argument)
        if not packages:
            await out.text("[Fail]No package given\n")
            return
        lines = []
        for number, path in enumerate(packages, 1):
            # Progress texts stay free of paths: a path holding "fail" would end the client's read.
            await out.text(f"[Info]Installing package {number} of {len(packages)}\n")
            try:
                if not await self._pause_while_online(device, rule.duration):
                    raise apps.PackageRejected(transfer.LOST)
                if rule.fail is not None:
                    raise apps.PackageRejected(rule.fail)
                if rule.unplug_after_bytes is not None and _size(path) >= rule.unplug_after_bytes:
                    self._unplug(device, call)
                    raise apps.PackageRejected(transfer.LOST)
            except apps.PackageRejected as exc:
                lines.append(apps.install_line(path, str(exc)))
                continue
            # The package is read in a process of its own: an archive may be built to hurt.
            end = await self._job(call, self._device_request(call, "install", path=path, replace="-r" in options,
                                                             host_roots=self.host_roots.roots,
                                                             private=self.host_roots.private), streams=False)
            lines.append(end.result if end.failure is None
                         else apps.install_line(path, f"error: cannot read install file: {end.failure}"))
        # All outcomes go in the last packet: the client stops at the first one naming one.
        await out.text("".join(lines) + apps.APP_DONE)

    def _unplug(self, device: Device, call: Call) -> None:
        if device.online:
            self.remove_device(device.id, keep=call)

    async def _uninstall(self, call: Call) -> None:
        _, bundle = apps.parse_uninstall(call.argument)
        if not bundle:
            await call.out.text(apps.uninstall_text("error: no bundle name given"))
            return
        with call.device.store.change() as state:
            installed = bundle in state.bundles
            if installed:
                state.remove_bundle(bundle)
        await call.out.text(apps.uninstall_text(None if installed
                                                else f"error: bundle {bundle[:200]} is not installed"))

    async def _fport(self, call: Call) -> None:
        await call.out.text(await self.forwards.add(call.device.id, False, call.argument))

    async def _rport(self, call: Call) -> None:
        await call.out.text(await self.forwards.add(call.device.id, True, call.argument))


@dataclass
class Call:
    """One command packet on its way to the handler of its command."""

    key: str
    text: str
    rule: Rule
    out: Replies
    reader: asyncio.StreamReader
    # Where the argument begins in `text`: cut off only when a handler asks for it, so that
    # a long command line is not held twice while its job runs.
    argument_at: int = -1
    # The connection's device, for the commands carried out on one.
    bound: Device | None = None

    @property
    def argument(self) -> str:
        return self.text[self.argument_at:] if self.argument_at >= 0 else ""

    def argument_text(self) -> TextFrom:
        """The argument for a job's request, as a view of the text rather than a copy of it."""
        return TextFrom(self.text, self.argument_at if self.argument_at >= 0 else len(self.text))

    @property
    def device(self) -> Device:
        assert self.bound is not None, "a server command has no device"
        return self.bound


Handler = Callable[["Server", Call], Awaitable[None]]


@dataclass(frozen=True)
class ServerCommand:
    """A command the server answers itself, with or without devices."""

    name: str
    handler: Handler
    takes_argument: bool = False
    bare: bool = True
    streams: bool = False

    async def run(self, sim: Server, call: Call) -> None:
        await self.handler(sim, call)


@dataclass(frozen=True)
class DeviceCommand:
    """A command carried out on the connection's device."""

    name: str
    handler: Handler
    takes_argument: bool = True
    bare: bool = False
    # Output that ends only at an empty reply, also when it is a failure.
    streams: bool = False

    async def run(self, sim: Server, call: Call) -> None:
        try:
            device = sim.device_for(call.key)
        except DeviceMissing as exc:
            await self._fail(call.out, str(exc))
            return
        call.bound = device
        try:
            await self.handler(sim, call)
        except (ConnectionError, TimeoutError):
            raise
        except OSError as exc:
            # Whatever the file system says, the client gets a reply and keeps its connection.
            await self._fail(call.out, f"[Fail]{self.name}: {exc.strerror or exc}")

    async def _fail(self, out: Replies, text: str) -> None:
        await out.text(text)
        if self.streams:
            await out.empty()


# Every command: its name alone (when bare) or its name, a blank and an argument.
# The first entry that fits is used, so "fport ls" comes before "fport".
SERVER_COMMANDS: tuple[ServerCommand | DeviceCommand, ...] = (
    ServerCommand("list targets", Server._list_targets),
    ServerCommand("wait", Server._wait),
    ServerCommand("fport ls", Server._fport_ls),
    ServerCommand("fport rm", Server._fport_rm, takes_argument=True, bare=False),
    DeviceCommand("shell", Server._shell, bare=True, streams=True),
    DeviceCommand("hilog", Server._hilog, bare=True, streams=True),
    DeviceCommand("file send", Server._send),
    DeviceCommand("file recv", Server._recv),
    DeviceCommand("install", Server._install, bare=True),
    DeviceCommand("uninstall", Server._uninstall, bare=True),
    DeviceCommand("fport", Server._fport),
    DeviceCommand("rport", Server._rport),
)


def _size(path: str) -> int:
    """The size of a host file, 0 when it cannot be seen (installing it fails on its own)."""
    try:
        return os.stat(path).st_size
    except (OSError, ValueError):
        return 0


def _streams(text: str) -> bool:
    """Whether the command's output ends only at an empty reply."""
    found = find_command(text)
    return found is not None and found[0].streams


def find_command(text: str) -> tuple[ServerCommand | DeviceCommand, int] | None:
    """The table entry for a command text, and where in the text the argument it carries begins."""
    for command in SERVER_COMMANDS:
        if text == command.name and command.bare:
            return command, len(text)
        if command.takes_argument and text.startswith(command.name + " "):
            return command, len(command.name) + 1
    return None
