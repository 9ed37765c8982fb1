"""The simulated HDC server: devices, connections and the command dispatch."""

from __future__ import annotations

import asyncio
import itertools
import os
import sys
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field
from pathlib import Path

from . import apps, hilog, shell, transfer
from .forward import ForwardTable
from .sandbox import Sandbox
from .wire import EMPTY_REPLY, ProtocolViolation, connect_key, frame, handshake_record, read_packet, text_replies

DEVICE_TMP = Path("data", "local", "tmp")
DISCARD_CHUNK = 4096
# How long shutdown waits for handlers still busy with a file or a package.
SHUTDOWN_GRACE = 5.0


def device_ids(count: int) -> list[str]:
    return [f"DEV{number:013d}" for number in range(1, count + 1)]


@dataclass
class Device:
    id: str
    sandbox: Sandbox
    bundles: set[str] = field(default_factory=set)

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

    def view(self) -> shell.DeviceView:
        # A snapshot: the shell runs in a worker thread while installs may go on.
        return shell.DeviceView(self.sandbox, self.properties, tuple(sorted(self.bundles)))


class DeviceMissing(Exception):
    pass


class Simulator:
    def __init__(self, root: Path, device_count: int) -> None:
        self.devices: dict[str, Device] = {}
        for device_id in device_ids(device_count):
            sandbox_root = Path(root, device_id)
            (sandbox_root / DEVICE_TMP).mkdir(parents=True, exist_ok=True)
            self.devices[device_id] = Device(device_id, Sandbox(sandbox_root))
        self.forwards = ForwardTable()
        self._channel_ids = itertools.count(1)
        self._connections: dict[asyncio.StreamWriter, asyncio.Task[None]] = {}
        self._handlers: dict[str, Callable[[Device, str], Awaitable[list[bytes]]]] = {
            "shell": self._shell,
            "hilog": self._hilog,
            "send": self._send,
            "recv": self._recv,
            "install": self._install,
            "uninstall": self._uninstall,
            "fport": self._fport,
            "rport": self._rport,
        }

    async def close(self) -> None:
        """Close every connection and forward, and let their handlers run out.

        Handlers are not cancelled: asyncio reports every cancelled connection
        handler as an error, and closing the socket ends them anyway.
        """
        handlers = list(self._connections.values())
        for writer in self._connections:
            writer.close()
        await self.forwards.close()
        if handlers:
            await asyncio.wait(handlers, timeout=SHUTDOWN_GRACE)

    def device_for(self, key: str) -> Device:
        """The device a connection works on; `key` is what its handshake named, if anything."""
        if not key:
            # An unbound connection works on the first device.
            if not self.devices:
                raise DeviceMissing("[Fail]No device connected")
            return next(iter(self.devices.values()))
        device = self.devices.get(key)
        if device is None:
            raise DeviceMissing(f"[Fail]Device not found: {key}")
        return device

    async def serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        handler = asyncio.current_task()
        assert handler is not None
        self._connections[writer] = handler
        try:
            await self._converse(reader, writer)
        except (ProtocolViolation, ConnectionError):
            pass
        except Exception as exc:  # one line, and the server carries on with other clients
            print(f"hdcsim: connection dropped: {exc!r}", file=sys.stderr, flush=True)
        finally:
            self._connections.pop(writer, None)
            writer.close()

    async def _converse(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        writer.write(frame(handshake_record(next(self._channel_ids))))
        await writer.drain()
        answer = await read_packet(reader)
        if answer is None:
            return
        key = connect_key(answer)
        while (payload := await read_packet(reader)) is not None:
            command = payload.decode("utf-8", errors="replace")
            if command == "wait" and not self.devices:
                # Devices never come and go here: hold the call until the client gives up.
                while await reader.read(DISCARD_CHUNK):
                    pass
                return
            replies = await self.answer(key, command)
            # One write per command: asyncio complains about every write after the
            # peer has gone, and a client may leave in the middle of any reply.
            writer.write(b"".join(frame(reply) for reply in replies))
            await writer.drain()

    async def answer(self, key: str, command: str) -> list[bytes]:
        """Reply payloads for one command packet."""
        if command == "list targets":
            return text_replies("".join(f"{device_id}\n" for device_id in self.devices)) or [EMPTY_REPLY]
        if command == "wait":
            return text_replies(f"target is {next(iter(self.devices))}\n")
        if command == "fport ls":
            return text_replies(self.forwards.listing())
        if command.startswith("fport rm "):
            return text_replies(await self.forwards.remove(command[len("fport rm "):]))

        routed = route(command)
        if routed is None:
            return text_replies(f"[Fail]Unknown command: {command}")
        kind, argument = routed
        try:
            device = self.device_for(key)
        except DeviceMissing as exc:
            # Shell and hilog output ends only at an empty reply.
            return text_replies(str(exc)) + ([EMPTY_REPLY] if kind in ("shell", "hilog") else [])
        return await self._handlers[kind](device, argument)

    async def _shell(self, device: Device, cmdline: str) -> list[bytes]:
        output = await asyncio.to_thread(shell.run_shell, device.view(), cmdline)
        return text_replies(output) + [EMPTY_REPLY]

    async def _hilog(self, device: Device, args: str) -> list[bytes]:
        return [reply for text in hilog.hilog_text(args) for reply in text_replies(text)] + [EMPTY_REPLY]

    async def _send(self, device: Device, rest: str) -> list[bytes]:
        return await self._transfer(device, "send", rest)

    async def _recv(self, device: Device, rest: str) -> list[bytes]:
        return await self._transfer(device, "recv", rest)

    async def _transfer(self, device: Device, verb: str, rest: str) -> list[bytes]:
        texts = await asyncio.to_thread(transfer.file_transfer, device.sandbox, verb, rest)
        # No empty reply after the last text: the client stops reading at its marker.
        return [reply for text in texts for reply in text_replies(text)]

    async def _install(self, device: Device, rest: str) -> list[bytes]:
        options, packages = apps.parse_install(rest, os.path.isfile)
        if not packages:
            return text_replies("[Fail]No package given\n")
        progress, lines = [], []
        for number, path in enumerate(packages, 1):
            # Progress texts stay free of paths: a path holding "fail" would end the client's read.
            progress.append(f"[Info]Installing package {number} of {len(packages)}\n")
            try:
                bundle = await asyncio.to_thread(apps.bundle_name, path)
                if bundle in device.bundles and "-r" not in options:
                    raise apps.PackageRejected(f"error: bundle {bundle} already installed, use -r to replace")
            except apps.PackageRejected as exc:
                lines.append(apps.install_line(path, str(exc)))
                continue
            device.bundles.add(bundle)
            lines.append(apps.install_line(path, None))
        # All outcomes go in the last packet: the client stops at the first one naming one.
        final = "".join(lines) + apps.APP_DONE
        return [reply for text in (*progress, final) for reply in text_replies(text)]

    async def _uninstall(self, device: Device, rest: str) -> list[bytes]:
        _, bundle = apps.parse_uninstall(rest)
        if not bundle:
            return text_replies(apps.uninstall_text("error: no bundle name given"))
        if bundle not in device.bundles:
            return text_replies(apps.uninstall_text(f"error: bundle {bundle} is not installed"))
        device.bundles.discard(bundle)
        return text_replies(apps.uninstall_text(None))

    async def _fport(self, device: Device, rest: str) -> list[bytes]:
        return text_replies(await self.forwards.add(device.id, False, rest))

    async def _rport(self, device: Device, rest: str) -> list[bytes]:
        return text_replies(await self.forwards.add(device.id, True, rest))


# Device commands: the text that introduces each, and the handler kind it selects.
COMMAND_PREFIXES = (
    ("shell ", "shell"),
    ("hilog ", "hilog"),
    ("file send ", "send"),
    ("file recv ", "recv"),
    ("install ", "install"),
    ("uninstall ", "uninstall"),
    ("fport ", "fport"),
    ("rport ", "rport"),
)
BARE_COMMANDS = ("shell", "hilog", "install", "uninstall")


def route(command: str) -> tuple[str, str] | None:
    """The handler kind of a device command and the text it works on."""
    if command in BARE_COMMANDS:
        return command, ""
    for prefix, kind in COMMAND_PREFIXES:
        if command.startswith(prefix):
            return kind, command[len(prefix):]
    return None
