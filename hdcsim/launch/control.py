"""The control channel: JSON requests on the simulator's standard input, one JSON answer each on its output."""

from __future__ import annotations

import asyncio
import json
import select
import sys
import threading
from collections.abc import AsyncIterator, Awaitable, Callable
from dataclasses import dataclass
from typing import Any

from ..errors import ScenarioError
from ..server.scenario import Rule
from ..server.state import Server
from ..shell.programs import program


def _pollable(fd: int) -> bool:
    if not hasattr(select, "epoll"):
        return True
    with select.epoll() as poller:
        try:
            poller.register(fd, select.EPOLLIN)
        except PermissionError:
            return False
    return True


class Control:
    """Run-time control through the pipes of the process that started the simulator."""

    def __init__(self, server: Server, stop: asyncio.Event) -> None:
        self.server = server
        self.stop = stop

    async def handle(self, request: dict[str, Any]) -> dict[str, Any]:
        op = request.get("op")
        entry = CONTROL_OPS.get(op) if isinstance(op, str) else None
        if entry is None:
            raise ValueError(f"unknown control op {op!r}")
        return await entry.run(self, request)

    async def _devices(self, request: dict[str, Any]) -> dict[str, Any]:
        return {"devices": self.server.online()}

    async def _add_device(self, request: dict[str, Any]) -> dict[str, Any]:
        return {"id": self.server.add_device(request.get("id"))}

    async def _remove_device(self, request: dict[str, Any]) -> dict[str, Any]:
        self.server.remove_device(request["id"])
        return {}

    async def _received(self, request: dict[str, Any]) -> dict[str, Any]:
        return {"received": self.server.record.texts(request.get("device"))}

    async def _clear_received(self, request: dict[str, Any]) -> dict[str, Any]:
        self.server.record.clear()
        return {}

    async def _problems(self, request: dict[str, Any]) -> dict[str, Any]:
        return {"strict": self.server.strict, "problems": list(self.server.record.problems)}

    async def _add_service(self, request: dict[str, Any]) -> dict[str, Any]:
        self.server.add_service(request["device"], request["port"], request["address"])
        return {}

    async def _add_rule(self, request: dict[str, Any]) -> dict[str, Any]:
        self.server.rules.append(Rule.from_dict(request["rule"]))
        return {}

    async def _add_program(self, request: dict[str, Any]) -> dict[str, Any]:
        sim = self.server
        program(request["name"], request["program"])
        sim.import_path.extend(entry for entry in request.get("path", []) if entry not in sim.import_path)
        failure = await sim.check_programs({request["name"]: request["program"]})
        if failure is not None:
            raise ScenarioError(failure)
        sim.programs[request["name"]] = request["program"]
        return {}

    async def _log(self, request: dict[str, Any]) -> dict[str, Any]:
        self.server.log(request["device"], request["lines"], request.get("tag", "HdcSim"), request.get("level", "I"))
        return {}

    async def _follow_log(self, request: dict[str, Any]) -> dict[str, Any]:
        self.server.follow_log(request["device"], request.get("follow", True))
        return {}

    async def _set_rules(self, request: dict[str, Any]) -> dict[str, Any]:
        self.server.rules = [Rule.from_dict(rule) for rule in request["rules"]]
        return {}

    async def _rules(self, request: dict[str, Any]) -> dict[str, Any]:
        return {"rules": [rule.to_dict() for rule in self.server.rules]}

    async def _stop(self, request: dict[str, Any]) -> dict[str, Any]:
        self.stop.set()
        return {}

    async def _lines(self) -> AsyncIterator[bytes]:
        loop = asyncio.get_running_loop()
        if not _pollable(sys.stdin.fileno()):
            # A file or /dev/null, which the event loop cannot watch: a thread of its own reads
            # it (a daemon, so that no read holds the stop), and it ends where the file does.
            lines: asyncio.Queue[bytes] = asyncio.Queue()

            def read() -> None:
                for line in iter(sys.stdin.buffer.readline, b""):
                    loop.call_soon_threadsafe(lines.put_nowait, line)
                loop.call_soon_threadsafe(lines.put_nowait, b"")

            threading.Thread(target=read, name="hdcsim-control", daemon=True).start()
            while line := await lines.get():
                yield line
            return
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while line := await reader.readline():
            yield line

    async def run(self) -> None:
        async for line in self._lines():
            try:
                request = json.loads(line)
                if not isinstance(request, dict):
                    raise ValueError(f"a control request is a JSON object, not {line[:200]!r}")
                reply = {"ok": True, **(await self.handle(request))}
            except (ValueError, KeyError, TypeError, AttributeError, ScenarioError) as exc:
                reply = {"ok": False, "error": str(exc).strip("'\"")}
            print(json.dumps(reply), flush=True)
        # The process that started the simulator has gone or let go of it.
        self.stop.set()


Operation = Callable[[Control, dict[str, Any]], Awaitable[dict[str, Any]]]


@dataclass(frozen=True)
class ControlOp:
    """One control operation: its name and the function that carries it out."""

    name: str
    run: Operation


# Every control operation by its name: one entry each, as the server's and the shell's commands are.
CONTROL_OPS: dict[str, ControlOp] = {
    op.name: op
    for op in (
        ControlOp("devices", Control._devices),
        ControlOp("add_device", Control._add_device),
        ControlOp("remove_device", Control._remove_device),
        ControlOp("received", Control._received),
        ControlOp("clear_received", Control._clear_received),
        ControlOp("problems", Control._problems),
        ControlOp("add_service", Control._add_service),
        ControlOp("add_rule", Control._add_rule),
        ControlOp("add_program", Control._add_program),
        ControlOp("log", Control._log),
        ControlOp("follow_log", Control._follow_log),
        ControlOp("set_rules", Control._set_rules),
        ControlOp("rules", Control._rules),
        ControlOp("stop", Control._stop),
    )
}
