"""The simulated HDC server: devices, connections, behaviour rules and the command dispatch."""

from __future__ import annotations

import asyncio
import itertools
import os
import sys
import threading
from collections.abc import Awaitable, Callable, Iterable, Mapping
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

from . import apps, hilog, transfer
from .device_state import DeviceState
from .runner import ShellRun
from .shell import Command, ShellDevice
from .shell_commands import SHELL_COMMANDS
from .forward import ForwardTable
from .hilog import DeviceLog
from .hostfs import HostRoots
from .sandbox import Sandbox
from .scenario import PLAIN, Rule, check_device_id
from .wire import (EMPTY_REPLY, MAX_REPLY_TEXT, ProtocolViolation, connect_key, frame,
                   handshake_record, read_packet, text_replies)

DEVICE_TMP = Path("data", "local", "tmp")
# How long shutdown waits for handlers still busy with a file or a package.
SHUTDOWN_GRACE = 5.0
READ_CHUNK = MAX_REPLY_TEXT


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
    bundles: set[str] = field(default_factory=set)
    log: DeviceLog = field(default_factory=DeviceLog)
    online: bool = True
    # Set when the device leaves; work under way watches it from worker threads too.
    # A device that comes back gets a new one.
    left: threading.Event = field(default_factory=threading.Event)
    state: DeviceState = field(default_factory=DeviceState)

    @property
    def properties(self) -> dict[str, str]:
        return {
            "const.product.model": "SimPhone",
            "const.product.brand": "HdcSim",
            "const.product.cpu.abilist": "arm64-v8a",
            "const.ohos.apiversion": "12",
            "const.ohos.fullname": "OpenHarmony-5.0.0.0",
            "ohos.boot.sn": self.id,
        }

    def view(self, commands: Mapping[str, Command], stopping: threading.Event) -> ShellDevice:
        # The bundles are a snapshot: the shell runs in a worker thread while installs may go on.
        return ShellDevice(self.sandbox, self.properties, tuple(sorted(self.bundles)), self.log, self.state,
                                commands, stopping)


class DeviceMissing(Exception):
    pass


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
        for payload in text_replies(data, self.rule.packet_size or MAX_REPLY_TEXT):
            await self.packet(payload)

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

    def __init__(self, root: Path, devices: Iterable[str], rules: Iterable[Rule] = (),
                 host_roots: HostRoots | None = None, limits: Limits | None = None) -> None:
        self.root = Path(root)
        self._device_change = asyncio.Event()
        self.devices: dict[str, Device] = {}
        for device_id in devices:
            self.add_device(device_id)
        self.rules: list[Rule] = list(rules)
        self.host_roots = host_roots or HostRoots([os.getcwd()])
        self.limits = limits or Limits()
        self.ports: set[int] = set()
        self.forwards = ForwardTable(lambda: self.ports)
        # Worker threads copying files watch this, so a stop does not wait for a long copy.
        self.stopping = threading.Event()
        self._closing = asyncio.Event()
        self._channel_ids = itertools.count(1)
        self._connections: dict[asyncio.StreamWriter, asyncio.Task[None]] = {}
        # Shell commands added by the scenario or at run time, by name; they hide built-ins of that name.
        self.programs: dict[str, Command] = {}
        # A connection runs one command line at a time, so one worker each is enough: a long
        # "sleep" never keeps another connection's command line waiting for a thread.
        self._shell_workers = ThreadPoolExecutor(self.limits.max_connections, "hdcsim-shell")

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
            device = self.devices[device_id] = Device(device_id, Sandbox(sandbox_root))
        if not device.online:
            device.online, device.left = True, threading.Event()
        self._device_change.set()
        self._device_change = asyncio.Event()
        return device_id

    def remove_device(self, device_id: str) -> None:
        device = self.devices.get(device_id)
        if device is None or not device.online:
            raise KeyError(f"no device {device_id} online")
        device.online = False
        device.left.set()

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

    def rule_for(self, command: str, key: str) -> Rule:
        """The first rule that matches; a rule with a count is used up by the commands it matches."""
        device_id = key or next(iter(self.online()), None)
        for index, rule in enumerate(self.rules):
            if rule.matches(command, device_id):
                if rule.times is not None:
                    rule.times -= 1
                    if rule.times == 0:
                        del self.rules[index]
                return rule
        return PLAIN

    # Connections

    async def close(self) -> None:
        """Close every connection and forward, and let their handlers run out.

        Handlers are not cancelled: asyncio reports every cancelled connection
        handler as an error, and closing the socket ends them anyway.
        """
        self.stopping.set()
        self._closing.set()
        handlers = list(self._connections.values())
        for writer in self._connections:
            writer.close()
        await self.forwards.close()
        if handlers:
            await asyncio.wait(handlers, timeout=SHUTDOWN_GRACE)
        self._shell_workers.shutdown(wait=False, cancel_futures=True)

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
        while (payload := await asyncio.wait_for(read_packet(reader), self.limits.idle_timeout)) is not None:
            command = payload.decode("utf-8", errors="replace")
            rule = self.rule_for(command, key)
            if rule.silent:
                continue
            await self.answer(Call(key, command, rule, Replies(writer, rule, self.pause), reader))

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
            await self._canned(call, found is not None and found[0].streams)
            return
        if found is None:
            await call.out.text(f"[Fail]Unknown command: {call.text[:200]}")
            return
        command, call.argument = found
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

    async def _shell(self, call: Call) -> None:
        # The command line runs in a worker thread a slice at a time: no command line
        # holds the loop, and none runs ahead of a client that does not read its output.
        run = ShellRun(call.device.view({**SHELL_COMMANDS, **self.programs}, self.stopping), call.argument)
        loop = asyncio.get_running_loop()
        try:
            while (data := await loop.run_in_executor(self._shell_workers, run.pull, READ_CHUNK)) is not None:
                if data:
                    await call.out.text(data)
        finally:
            run.close()
        await call.out.empty()

    async def _hilog(self, call: Call) -> None:
        # In a worker thread: a client's -e expression may take long on a large log.
        for text in await asyncio.to_thread(hilog.hilog_text, call.argument, call.device.log.snapshot()):
            await call.out.text(text)
        await call.out.empty()

    async def _send(self, call: Call) -> None:
        await self._transfer(call, "send")

    async def _recv(self, call: Call) -> None:
        await self._transfer(call, "recv")

    async def _transfer(self, call: Call, verb: str) -> None:
        device, rule, out = call.device, call.rule, call.out
        try:
            copy = await asyncio.to_thread(transfer.open_transfer, device.sandbox, self.host_roots, verb,
                                           call.argument)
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
        try:
            copied, lost = await asyncio.to_thread(copy.run, limit, self.stopping, device.left, rule.duration)
        except transfer.CopyInterrupted:
            raise DropConnection from None
        if lost or failing:
            # No empty reply after the last text: the client stops reading at its marker.
            await out.text(transfer.failed_text(copied, copy.size, None if lost else rule.fail))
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
                bundle = await asyncio.to_thread(apps.bundle_name, path, self.host_roots)
                if bundle in device.bundles and "-r" not in options:
                    raise apps.PackageRejected(f"error: bundle {bundle} already installed, use -r to replace")
            except apps.PackageRejected as exc:
                lines.append(apps.install_line(path, str(exc)))
                continue
            device.bundles.add(bundle)
            lines.append(apps.install_line(path, None))
        # All outcomes go in the last packet: the client stops at the first one naming one.
        await out.text("".join(lines) + apps.APP_DONE)

    async def _uninstall(self, call: Call) -> None:
        device = call.device
        _, bundle = apps.parse_uninstall(call.argument)
        if not bundle:
            await call.out.text(apps.uninstall_text("error: no bundle name given"))
        elif bundle not in device.bundles:
            await call.out.text(apps.uninstall_text(f"error: bundle {bundle[:200]} is not installed"))
        else:
            device.bundles.discard(bundle)
            await call.out.text(apps.uninstall_text(None))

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
    argument: str = ""
    # The connection's device, for the commands carried out on one.
    bound: Device | None = None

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


def find_command(text: str) -> tuple[ServerCommand | DeviceCommand, str] | None:
    """The table entry for a command text, and the argument it carries."""
    for command in SERVER_COMMANDS:
        if text == command.name and command.bare:
            return command, ""
        if command.takes_argument and text.startswith(command.name + " "):
            return command, text[len(command.name) + 1:]
    return None
