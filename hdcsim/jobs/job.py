"""One job, in the child process the worker forked for it: read the request, do it, send output and end.

A request is a JSON object naming its `op`:

- "shell": a command line on a device (`text`, the device, the programs);
- "hilog": the device log through a hilog command's filters (`args`);
- "install": one package read and added to the device's bundles (`path`, `replace`);
- "match": the first of a list of rule patterns that fits a command text (`text`).

Its `text`, which may be large, follows the JSON of the other fields as it is
(see jobs.request_messages).

Output goes as OUTPUT messages as it is made, blocking when the server is
not reading; the last message is END with the status and a result, and
whether the child retires (it took memory it may not give back).
"""

from __future__ import annotations

import json
import os
import re
import resource
import socket
import sys
import threading
import time
from pathlib import Path
from typing import Any

from ..device import apps

from ..device import hilog
from ..device.state import DeviceStore
from ..device.disk_quota import DiskQuota
from ..device.hostfs import HostRoots
from ..shell.programs import programs, user_code_ran
from ..shell.runner import ShellRun
from ..device.sandbox import Sandbox
from ..shell.command import ShellDevice
from ..shell.commands import SHELL_COMMANDS
from ..errors import ScenarioError
from .pattern import compile_pattern
from .worker import END, END_PART, MESSAGE_LIMIT, OUTPUT, OUTPUT_PART, REQUEST, REQUEST_END, ChildLimits, JobLimits


# Commands not found that one command line reports, at most, and the characters kept of each name:
# a job's end stays small whatever names a command line holds.
NOT_FOUND_KEPT = 100
NOT_FOUND_NAME = 1000
# How often a followed log looks for new lines.
FOLLOW_POLL = 0.05
# A child whose resident memory ever grew by more than this takes no other job.
RETIRE_GROWTH = 32 << 20


class _Outbox:
    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock

    def output(self, data: bytes) -> None:
        """One reply's worth of output: in messages, all but the last marked as parts."""
        last = max(0, (len(data) - 1) // MESSAGE_LIMIT * MESSAGE_LIMIT)
        for start in range(0, last, MESSAGE_LIMIT):
            self.sock.sendall(OUTPUT_PART + data[start : start + MESSAGE_LIMIT])
        self.sock.sendall(OUTPUT + data[last:])

    def end(self, data: bytes) -> None:
        """The job's end, framed as output is: no end is too long for one message."""
        last = max(0, (len(data) - 1) // MESSAGE_LIMIT * MESSAGE_LIMIT)
        for start in range(0, last, MESSAGE_LIMIT):
            self.sock.sendall(END_PART + data[start : start + MESSAGE_LIMIT])
        self.sock.sendall(END + data[last:])


def _request(sock: socket.socket) -> dict[str, Any] | None:
    """The next request; None when the server closed the pair between jobs."""
    # Gathered in one buffer and decoded from a view of it: a long command line is not copied
    # once per message, nor again between the fields and the text.
    whole = bytearray()
    while True:
        message = sock.recv(MESSAGE_LIMIT + 1)
        if not message:
            if whole:
                raise EOFError("the server left before the request was whole")
            return None
        kind = message[:1]
        if kind not in (REQUEST, REQUEST_END):
            raise ValueError(f"not a request message: {kind!r}")
        whole += memoryview(message)[1:]
        if kind == REQUEST_END:
            cut = whole.index(b"\n")
            request: dict[str, Any] = json.loads(whole[:cut])
            with memoryview(whole) as view:
                request["text"] = str(view[cut + 1 :], "utf-8", "surrogatepass")
            return request


def _quiet_standard_streams() -> None:
    # The simulator's standard output is its control channel: nothing a job does may write there.
    null = os.open(os.devnull, os.O_RDWR)
    os.dup2(null, 0)
    os.dup2(null, 1)
    os.close(null)


def _shell(request: dict[str, Any], out: _Outbox) -> Any:
    commands = {**SHELL_COMMANDS, **programs(request.get("programs", {}))}
    store = DeviceStore(request["root"], request["device"])
    quota = DiskQuota(store.directory, request["sandbox"], request["disk_quota"])
    services = {int(port): (host, number) for port, (host, number) in request.get("services", {}).items()}
    device = ShellDevice(
        Sandbox(Path(request["sandbox"]), quota=quota), store, commands, threading.Event(), services=services
    )
    run = ShellRun(device, request["text"])
    while (data := run.pull(request["chunk"])) is not None:
        if data:
            out.output(data)
    return {"not_found": [name[:NOT_FOUND_NAME] for name in device.not_found[:NOT_FOUND_KEPT]]}


def _hilog(request: dict[str, Any], out: _Outbox) -> Any:
    store = DeviceStore(request["root"], request["device"])
    if not request.get("follow"):
        for text in hilog.hilog_text(request["args"], store.log_lines()):
            out.output(text.encode())
        return None
    try:
        filters = hilog.parse_filters(request["args"])
    except hilog.HilogUsage as exc:
        out.output(f"{exc}\n".encode())
        return None
    lines, mark = store.log_from(None)
    found = filters.cut([line for line in (*hilog.DEVICE_LOG, *lines) if filters.keeps(line)])
    while True:
        for text in hilog.packets(found):
            out.output(text.encode())
        if filters.exit:
            return None
        # As a device's hilog: new lines as they come, until the client leaves (which ends the job).
        time.sleep(FOLLOW_POLL)
        lines, mark = store.log_from(mark)
        found = [line for line in lines if filters.keeps(line)]


def _install(request: dict[str, Any], out: _Outbox) -> Any:
    path = request["path"]
    try:
        bundle = apps.bundle_name(path, HostRoots(request["host_roots"], request["private"]))
        with DeviceStore(request["root"], request["device"]).change() as state:
            if bundle.name in state.bundles and not request["replace"]:
                raise apps.PackageRejected(f"error: bundle {bundle.name} already installed, use -r to replace")
            state.add_bundle(bundle.name, bundle.version_name, bundle.version_code)
    except apps.PackageRejected as exc:
        return apps.install_line(path, str(exc))
    return apps.install_line(path, None)


def _match(request: dict[str, Any], out: _Outbox) -> Any:
    text = request["text"]
    found = next(
        (
            index
            for index, pattern in enumerate(request["patterns"])
            if pattern is None or compile_pattern(pattern).fullmatch(text) is not None
        ),
        None,
    )
    return found


def _check_programs(request: dict[str, Any], out: _Outbox) -> Any:
    """Why the programs cannot be run (their handlers imported), or None."""
    try:
        programs(request["programs"], check_import=True)
    except ScenarioError as exc:
        return str(exc)
    return None


OPS = {"shell": _shell, "hilog": _hilog, "install": _install, "match": _match, "programs": _check_programs}


def _peak_resident() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10


def run_jobs(sock: socket.socket) -> None:
    """A child's whole life: requests, one after another, each with its output and its end."""
    _quiet_standard_streams()
    limits = ChildLimits()
    limits.prepare()
    out = _Outbox(sock)
    start = _peak_resident()
    modules = len(sys.modules)
    while (request := _request(sock)) is not None:
        sys.path.extend(entry for entry in request.get("path", ()) if entry not in sys.path)
        limits.set(JobLimits(*request["limits"]), request["cpu_budget"])
        result = OPS[request["op"]](request, out)
        limits.clear()
        # Patterns of one job are no use to the next, and would hold its memory.
        re.purge()
        # A job that ran a user's code may have changed anything about this process: the
        # next job, perhaps another device's, starts in a fresh one. So does one that
        # imported a module or left a thread behind.
        retire = (
            user_code_ran()
            or _peak_resident() - start > RETIRE_GROWTH
            or limits.niced
            or len(sys.modules) > modules
            or threading.active_count() > 1
        )
        out.end(json.dumps({"result": result, "retire": retire}).encode())
        if retire:
            return
