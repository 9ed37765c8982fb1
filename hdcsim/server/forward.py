"""Port forwards: the server's table of forward tasks and the byte pumps behind them.

Both directions are carried on the host's loopback: for "fport tcp:L tcp:R"
the server listens on L and joins each connection to R (which stands for
the device's port); for "rport tcp:R tcp:L" it listens on R and joins to L.
Nodes of other kinds are kept as bookkeeping-only tasks.
"""

from __future__ import annotations

import asyncio
import os
import resource
import socket
from collections.abc import Callable
from dataclasses import dataclass, field

from ..device.services import LOOPBACK, Address

NODE_PREFIXES = ("tcp:", "localfilesystem:", "localreserved:", "localabstract:", "dev:", "jdwp:", "ark:")
PUMP_CHUNK = 65536
FORWARD_OK = "Forwardport result:OK"
JOIN_GRACE = 2.0
# Every listening forward holds a descriptor: with no cap, forwards alone could use
# up the process's descriptors, and new clients would then get no handshake.
MAX_FORWARDS = 128
# No node names more than a socket path holds, several times over: a listing stays small.
NODE_LIMIT = 1024
# Descriptors that joins leave to everything else (clients, jobs, files): a flood of joins
# is turned away at the door rather than leaving the process none to run commands with.
RESERVED_DESCRIPTORS = 256
# Connections a forward takes from the kernel's queue at a time (asyncio's default
# backlog), each a descriptor until its join has looked at the budget.
ACCEPT_BATCH = 100


class ForwardRefused(Exception):
    def __init__(self, reason: str) -> None:
        super().__init__(f"[Fail]Forward port result: {reason}")


def is_node(text: str) -> bool:
    return text.startswith(NODE_PREFIXES)


def tcp_port(node: str) -> int | None:
    """The port of a tcp node, None for other kinds."""
    if not node.startswith("tcp:"):
        return None
    digits = node[len("tcp:") :]
    if not digits.isascii() or not digits.isdigit() or len(digits) > 5 or int(digits) > 65535:
        raise ForwardRefused(f"invalid port in {node}")
    if int(digits) == 0:
        raise ForwardRefused("port 0 cannot be forwarded")
    return int(digits)


def split_nodes(rest: str) -> tuple[str, str]:
    """The two nodes of a forward; names may hold blanks, so cut where a node begins.

    The first word must begin a node and the cut goes before the first later
    word that begins one: a single pass over the words.
    """
    too_long = ForwardRefused(f"a forward node longer than {NODE_LIMIT} characters")
    if len(rest) > 2 * NODE_LIMIT + 1:
        raise too_long
    words = rest.split(" ")
    if is_node(words[0]):
        for cut in range(1, len(words)):
            if is_node(words[cut]):
                nodes = " ".join(words[:cut]), " ".join(words[cut:])
                if max(map(len, nodes)) > NODE_LIMIT:
                    raise too_long
                return nodes
    raise ForwardRefused(f"invalid forward nodes: {rest[:200]}")


@dataclass
class ForwardTask:
    text: str
    reverse: bool
    device_id: str
    listener: asyncio.Server | None = None
    joins: set[asyncio.StreamWriter] = field(default_factory=set)
    handlers: set[asyncio.Task[None]] = field(default_factory=set)

    def listing(self) -> str:
        return f"{self.text}    {'[Reverse]' if self.reverse else '[Forward]'}\n"


async def _pump(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        while data := await reader.read(PUMP_CHUNK):
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()
    except (ConnectionError, OSError):
        writer.close()


class ForwardTable:
    """All forwards of the server; shared by every connection, like the real one."""

    def __init__(
        self,
        own_ports: Callable[[], set[int]] = set,
        services: Callable[[str], dict[int, Address]] = lambda device_id: {},
    ) -> None:
        self.tasks: dict[str, ForwardTask] = {}
        # Joins of every forward that hold their descriptors (two each).
        self._joins = 0
        # A device's ports that lead somewhere of their own (its services): device id -> port -> address.
        self._services = services
        # The simulator's listening ports: a forward onto one of them would feed itself.
        self._own_ports = own_ports

    def busy_ports(self) -> set[int]:
        """Ports that no forward may lead to: the server's own and every forward listener's."""
        ports = set(self._own_ports())
        for task in self.tasks.values():
            if task.listener is not None:
                ports.update(sock.getsockname()[1] for sock in task.listener.sockets)
        return ports

    async def add(self, device_id: str, reverse: bool, rest: str) -> str:
        try:
            listen_node, target_node = split_nodes(rest)
            text = f"{listen_node} {target_node}"
            if text in self.tasks:
                raise ForwardRefused(f"task already exists: {text}")
            if len(self.tasks) >= MAX_FORWARDS:
                raise ForwardRefused(f"too many forwards (at most {MAX_FORWARDS})")
            task = ForwardTask(text, reverse, device_id)
            listen_port, target_port = tcp_port(listen_node), tcp_port(target_node)
            if listen_port is not None and target_port is not None:
                task.listener = await self._listen(
                    task, listen_port, self._target(device_id, reverse, listen_port, target_port)
                )
        except ForwardRefused as exc:
            return str(exc)
        self.tasks[text] = task
        return FORWARD_OK

    def _target(self, device_id: str, reverse: bool, listen_port: int, target_port: int) -> Address | None:
        """Where a forward's joins lead; None when nothing listens there (a device port of no service).

        A device port with a service leads to the service's address; any other
        device port is the host's port of the same number, unless that is the
        forward's own, which no service on the device stands behind.
        """
        service = None if reverse else self._services(device_id).get(target_port)
        if service is not None:
            # Whatever loopback host it names: a forward fed by itself is refused as plain loops are.
            if service[1] == listen_port or service[1] in self.busy_ports():
                raise ForwardRefused(f"the service behind tcp:{target_port} is at a port of the simulator itself")
            return service
        if target_port == listen_port:
            return None
        if target_port in self.busy_ports():
            raise ForwardRefused(f"tcp:{target_port} is a port of the simulator itself")
        return LOOPBACK, target_port

    async def _listen(self, task: ForwardTask, listen_port: int, target: Address | None) -> asyncio.Server:
        async def join(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
            await self._join(task, reader, writer, target)

        try:
            # The socket is made here: asyncio's own listen skips a socket it cannot create
            # and returns a server that listens nowhere.
            listening = socket.create_server((LOOPBACK, listen_port))
        except OSError as exc:
            reason = os.strerror(exc.errno) if exc.errno else str(exc)
            raise ForwardRefused(f"cannot listen on {LOOPBACK}:{listen_port}: {reason}") from None
        return await asyncio.start_server(join, sock=listening, backlog=ACCEPT_BATCH)

    def _join_budget(self) -> int:
        # Read each time: the limit can change while the simulator runs.
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft == resource.RLIM_INFINITY:
            return 1 << 30
        return max(0, (soft - RESERVED_DESCRIPTORS - ACCEPT_BATCH) // 2)

    async def _join(
        self, task: ForwardTask, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, target: Address | None
    ) -> None:
        if self._joins >= self._join_budget():
            writer.close()
            return
        handler = asyncio.current_task()
        assert handler is not None
        self._joins += 1
        task.handlers.add(handler)
        task.joins.add(writer)
        try:
            if target is None:
                return
            try:
                far_reader, far_writer = await asyncio.open_connection(*target)
            except OSError:
                return
            task.joins.add(far_writer)
            try:
                await asyncio.gather(_pump(reader, far_writer), _pump(far_reader, writer))
            finally:
                task.joins.discard(far_writer)
                far_writer.close()
        finally:
            self._joins -= 1
            task.joins.discard(writer)
            task.handlers.discard(handler)
            writer.close()

    async def remove(self, text: str) -> str:
        task = self.tasks.pop(text, None)
        if task is None:
            return f"[Fail]Remove forward ruler failed, ruler is not exist {text}"
        await self._close(task)
        return f"Remove forward ruler success, ruler:{text}"

    def listing(self) -> str:
        return "".join(task.listing() for task in self.tasks.values()) or "[Empty]"

    async def close(self) -> None:
        tasks, self.tasks = list(self.tasks.values()), {}
        for task in tasks:
            await self._close(task)

    @staticmethod
    async def _close(task: ForwardTask) -> None:
        if task.listener is not None:
            task.listener.close()
        for writer in list(task.joins):
            writer.close()
        if task.listener is not None:
            await task.listener.wait_closed()
        # Closed sockets end the pumps; cancelling them instead would be logged by asyncio.
        if task.handlers:
            await asyncio.wait(list(task.handlers), timeout=JOIN_GRACE)
