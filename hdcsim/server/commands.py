"""The server's commands: one table, one entry per command, each with the function that answers it.

A command carried out on a device (`on_device`) finds the connection's device
first; every other command is the server's own.
"""

from __future__ import annotations

import asyncio
import os
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any

from ..device import apps
from ..jobs.jobs import JobEnd
from . import transfer
from .call import Call, Replies
from .state import Device, DeviceMissing, DropConnection, Server
from .wire import MAX_REPLY_TEXT


# Commands of the server itself


async def _list_targets(server: Server, call: Call) -> None:
    online = server.online()
    await (call.out.text("".join(f"{device_id}\n" for device_id in online)) if online else call.out.empty())


async def _wait(server: Server, call: Call) -> None:
    if not await server.wait_for_device(call.reader):
        raise DropConnection
    await call.out.text(f"target is {server.online()[0]}\n")


async def _fport_ls(server: Server, call: Call) -> None:
    await call.out.text(server.forwards.listing())


async def _fport_rm(server: Server, call: Call) -> None:
    await call.out.text(await server.forwards.remove(call.argument))


# Commands on a device


def _device_request(server: Server, call: Call, op: str, **fields: Any) -> dict[str, Any]:
    device = call.device
    return {
        "op": op,
        "device": device.id,
        "root": str(server.state),
        "sandbox": str(device.sandbox.root),
        "disk_quota": server.disk_quota,
        "path": server.import_path,
        **fields,
    }


async def _job(server: Server, call: Call, request: dict[str, Any], streams: bool = True) -> JobEnd:
    """Run a job for `call`, its output going to the client; a client that left drops the connection."""
    with server.running_on(call.device, call.out.writer):
        end = await server.jobs.run(request, call.out.text if streams else None, call.reader.at_eof)
    if end.abandoned:
        raise DropConnection
    return end


async def _shell(server: Server, call: Call) -> None:
    # In a process of its own, under limits: a command line holds neither the loop nor the server.
    end = await _job(
        server,
        call,
        _device_request(
            server,
            call,
            "shell",
            text=call.argument_text(),
            # Output is read in pieces of a reply's size: one piece, one packet.
            chunk=MAX_REPLY_TEXT,
            programs=server.programs,
            services=server.services_of(call.device.id),
        ),
    )
    if end.failure is not None:
        await call.out.text(f"sh: {end.failure}\n")
    for name in (end.result or {}).get("not_found", ()):
        server.record.problem(f"shell command not found: {name} (in: {call.argument})")
    await call.out.empty()


async def _hilog(server: Server, call: Call) -> None:
    end = await _job(
        server,
        call,
        _device_request(server, call, "hilog", args=call.argument, follow=call.device.id in server.followed_logs),
    )
    if end.failure is not None:
        await call.out.text(f"hilog: {end.failure}\n")
    await call.out.empty()


async def _send(server: Server, call: Call) -> None:
    await _transfer(server, call, "send")


async def _recv(server: Server, call: Call) -> None:
    await _transfer(server, call, "recv")


async def _transfer(server: Server, call: Call, verb: str) -> None:
    device, rule, out = call.device, call.rule, call.out
    loop = asyncio.get_running_loop()
    try:
        copy = await loop.run_in_executor(
            server.file_workers, transfer.open_transfer, device.sandbox, server.host_roots, verb, call.argument
        )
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
        copied, lost, failure = await loop.run_in_executor(
            server.file_workers, copy.run, limit, server.stopping, device.left, rule.duration
        )
    except transfer.CopyInterrupted:
        raise DropConnection from None
    if unplug is not None and copied >= unplug:
        _unplug(server, device, call)
        lost = lost or copied < copy.size
    if lost or failing or failure is not None:
        # No empty reply after the last text: the client stops reading at its marker.
        await out.text(transfer.failed_text(copied, copy.size, None if lost else failure or rule.fail))
        return
    await out.text(transfer.PROGRESS_TEXTS[1])
    await out.text(transfer.finish_text(copied, asyncio.get_running_loop().time() - started))


async def _install(server: Server, call: Call) -> None:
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
            if not await server.pause_while_online(device, rule.duration):
                raise apps.PackageRejected(transfer.LOST)
            if rule.fail is not None:
                raise apps.PackageRejected(rule.fail)
            if rule.unplug_after_bytes is not None and _size(path) >= rule.unplug_after_bytes:
                _unplug(server, device, call)
                raise apps.PackageRejected(transfer.LOST)
        except apps.PackageRejected as exc:
            lines.append(apps.install_line(path, str(exc)))
            continue
        # The package is read in a process of its own: an archive may be built to hurt.
        end = await _job(
            server,
            call,
            _device_request(
                server,
                call,
                "install",
                path=path,
                replace="-r" in options,
                host_roots=server.host_roots.roots,
                private=server.host_roots.private,
            ),
            streams=False,
        )
        lines.append(
            end.result
            if end.failure is None
            else apps.install_line(path, f"error: cannot read install file: {end.failure}")
        )
    # All outcomes go in the last packet: the client stops at the first one naming one.
    await out.text("".join(lines) + apps.APP_DONE)


def _unplug(server: Server, device: Device, call: Call) -> None:
    if device.online:
        server.remove_device(device.id, keep=call.out.writer)


async def _uninstall(server: Server, call: Call) -> None:
    _, bundle = apps.parse_uninstall(call.argument)
    if not bundle:
        await call.out.text(apps.uninstall_text("error: no bundle name given"))
        return
    with call.device.store.change() as state:
        installed = bundle in state.bundles
        if installed:
            state.remove_bundle(bundle)
    await call.out.text(apps.uninstall_text(None if installed else f"error: bundle {bundle[:200]} is not installed"))


async def _fport(server: Server, call: Call) -> None:
    await call.out.text(await server.forwards.add(call.device.id, False, call.argument))


async def _rport(server: Server, call: Call) -> None:
    await call.out.text(await server.forwards.add(call.device.id, True, call.argument))


Handler = Callable[[Server, Call], Awaitable[None]]


@dataclass(frozen=True)
class ServerCommand:
    """One command: its name, the function that answers it, whether it takes an argument after a
    blank and whether it may come without one (bare), and whether it works on the connection's device."""

    name: str
    run: Handler
    takes_argument: bool = False
    bare: bool = True
    on_device: bool = False
    # Output that ends only at an empty reply, also when it is a failure.
    streams: bool = False


def _device(name: str, run: Handler, bare: bool = False, streams: bool = False) -> ServerCommand:
    return ServerCommand(name, run, takes_argument=True, bare=bare, on_device=True, streams=streams)


# Every command by its name: its name alone (when bare) or its name, a blank and an argument.
# A name is one word or two.
SERVER_COMMANDS: dict[str, ServerCommand] = {
    command.name: command
    for command in (
        ServerCommand("list targets", _list_targets),
        ServerCommand("wait", _wait),
        ServerCommand("fport ls", _fport_ls),
        ServerCommand("fport rm", _fport_rm, takes_argument=True, bare=False),
        _device("shell", _shell, bare=True, streams=True),
        _device("hilog", _hilog, bare=True, streams=True),
        _device("file send", _send),
        _device("file recv", _recv),
        _device("install", _install, bare=True),
        _device("uninstall", _uninstall, bare=True),
        _device("fport", _fport),
        _device("rport", _rport),
    )
}
# The longest name: a text is looked up by its first words, this many at most.
_NAME_WORDS = max(len(name.split(" ")) for name in SERVER_COMMANDS)


def find_command(text: str) -> tuple[ServerCommand, int] | None:
    """The table entry for a command text, and where in the text the argument it carries begins.

    The longer name goes first: "fport ls" before "fport".
    """
    bare = SERVER_COMMANDS.get(text)
    if bare is not None and bare.bare:
        return bare, len(text)
    words = text.split(" ", _NAME_WORDS)
    for count in range(min(_NAME_WORDS, len(words)), 0, -1):
        command = SERVER_COMMANDS.get(" ".join(words[:count]))
        if command is None:
            continue
        if text == command.name and command.bare:
            return command, len(text)
        if command.takes_argument and text.startswith(command.name + " "):
            return command, len(command.name) + 1
    return None


def streams(text: str) -> bool:
    """Whether the command's output ends only at an empty reply."""
    found = find_command(text)
    return found is not None and found[0].streams


async def dispatch(server: Server, call: Call, command: ServerCommand) -> None:
    """Answer `call` with its command's function; a command on a device finds the device first."""
    if not command.on_device:
        await command.run(server, call)
        return
    try:
        call.bound = server.device_for(call.key)
    except DeviceMissing as exc:
        await _fail(command, call.out, str(exc))
        return
    try:
        await command.run(server, call)
    except (ConnectionError, TimeoutError):
        raise
    except OSError as exc:
        # Whatever the file system says, the client gets a reply and keeps its connection.
        await _fail(command, call.out, f"[Fail]{command.name}: {exc.strerror or exc}")


async def _fail(command: ServerCommand, out: Replies, text: str) -> None:
    await out.text(text)
    if command.streams:
        await out.empty()


def _size(path: str) -> int:
    """The size of a host file, 0 when it cannot be seen (installing it fails on its own)."""
    try:
        return os.stat(path).st_size
    except (OSError, ValueError):
        return 0
