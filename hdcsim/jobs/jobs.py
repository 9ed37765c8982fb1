"""The server's side of jobs: hand one to the worker, relay its output, and learn how it ended.

Nothing here waits on a job without also serving everyone else: output is
read from the job's socket by the event loop, and the job blocks while its
output is not taken.
"""

from __future__ import annotations

import asyncio
import collections
import json
import os
import socket
import time
from collections.abc import Awaitable, Callable, Iterator
from dataclasses import dataclass
from typing import Any

from .places import Places
from .worker import (
    END,
    END_PART,
    FAILED,
    HOG_SECONDS,
    MESSAGE_LIMIT,
    MORE,
    OUTPUT,
    OUTPUT_PART,
    REQUEST,
    REQUEST_END,
    ChildLost,
    JobLimits,
    receive_child,
    receive_worker,
)

# How often a job's waiter looks whether its client is still there.
CLIENT_CHECK = 0.1
# Children forked ahead so that this many wait for a job: a burst beyond them waits for forks.
IDLE_CHILDREN = 4
# A child back from its job waits for the next one, up to this many waiting: a fork costs
# several times a short command line, so a burst's children serve the bursts that follow.
KEPT_CHILDREN = 32
# Waiting children beyond IDLE_CHILDREN end once they waited this long, freeing their memory.
IDLE_LINGER = 2.0
# Jobs of one device that start at the server's priority at once, each until it has used
# HOG_SECONDS of CPU; the device's further jobs start at the lower one. A crowd of command
# lines on one device then never holds the CPU that the server and other devices' short
# commands need, however many arrive at once.
FRESH_JOBS = 2
STOPPING = "the simulator is stopping"
# The job places of the control channel: no client's crowd of jobs makes a control wait.
# Not a device id (those have no blank), so no device shares them.
CONTROL = "control channel"
WORKER_GONE = "no process to run it: the simulator's worker has ended"
# The jobs that ran when a worker died; the keeper starts another for the commands that follow.
WORKER_DIED = "its process ended with the simulator's worker; the next command runs in a new one"
# How long a stop waits for the keeper to have ended every process of every job.
KEEPER_STOP = 3.0
# A job's wall-clock limit is also kept from here, this much after the child's own alarm,
# for a job that has made its alarm harmless.
ALARM_GRACE = 0.5
# A job this befalls fails; the next one gets a child again once a descriptor is free.
CHILD_LOST = "no process to run it: the simulator has no file descriptor free"


@dataclass
class JobEnd:
    """How a job ended: its result, or why it failed."""

    result: Any = None
    failure: str | None = None
    # The client left before the job ended: nobody is there to tell.
    abandoned: bool = False
    # The child took memory it may not give back: it takes no other job.
    retire: bool = False


@dataclass(frozen=True)
class TextFrom:
    """A request's text: `text` from `start` on, sent without a copy of that part cut first."""

    text: str
    start: int = 0


# Characters encoded at a time: at most four bytes each, so one step never passes a message.
_TEXT_STEP = MESSAGE_LIMIT // 4


def request_messages(request: dict[str, Any]) -> Iterator[bytes]:
    """A request as messages: its fields as JSON, a newline, then its `text` as it is.

    A command line of half a megabyte is not escaped into JSON: that would double the
    server's work for it (a JSON text holds no raw newline, so the first one ends it).
    The text is encoded a step at a time as the messages go, so the server never holds
    it encoded whole beside the text itself.
    """
    fields = {name: value for name, value in request.items() if name != "text"}
    text = request.get("text", "")
    view = text if isinstance(text, TextFrom) else TextFrom(text)
    pending = bytearray(json.dumps(fields).encode())
    pending += b"\n"
    for start in range(view.start, len(view.text), _TEXT_STEP):
        pending += view.text[start : start + _TEXT_STEP].encode(errors="surrogatepass")
        while len(pending) > MESSAGE_LIMIT:
            yield REQUEST + pending[:MESSAGE_LIMIT]
            del pending[:MESSAGE_LIMIT]
    yield REQUEST_END + pending


class Jobs:
    """The children of the worker, as the server uses them: a few wait idle, more are forked on demand."""

    def __init__(self, keeper_pid: int, keeper: socket.socket, limits: JobLimits) -> None:
        self.keeper_pid = keeper_pid
        self.keeper = keeper
        # The control socket of the worker there is now; None until the keeper sends one.
        self.control: socket.socket | None = None
        # How many workers have died: a job that ran under one that died says so.
        self.generation = 0
        self.limits = limits
        self._busy: set[socket.socket] = set()
        # Children waiting for a job and since when, the newest last.
        self._idle: collections.deque[tuple[socket.socket, float]] = collections.deque()
        self._trim_timer: asyncio.TimerHandle | None = None
        # Children asked of the worker and not announced yet.
        self._asked = 0
        # Jobs waiting for a child, by device, in the order they came; a failure is a text.
        self._waiters: dict[str | None, collections.deque[asyncio.Future[socket.socket | str]]] = {}
        # Jobs of each device that hold a child.
        self._under_way: collections.Counter[str | None] = collections.Counter()
        self._worker_gone = False
        self.places = Places()
        keeper.setblocking(False)
        asyncio.get_running_loop().add_reader(keeper.fileno(), self._new_worker)

    def _new_worker(self) -> None:
        try:
            control = receive_worker(self.keeper)
        except BlockingIOError:
            return
        except OSError:
            control = None
        if control is None:
            # The keeper has gone: no worker comes any more.
            self._worker_gone = True
            asyncio.get_running_loop().remove_reader(self.keeper.fileno())
            self._lose_worker()
            for waiters in self._waiters.values():
                for waiter in waiters:
                    if not waiter.done():
                        waiter.set_result(WORKER_GONE)
            self._waiters.clear()
            return
        self._lose_worker()
        control.setblocking(False)
        self.control = control
        asyncio.get_running_loop().add_reader(control.fileno(), self._announced)
        self._ask(max(IDLE_CHILDREN, sum(len(waiters) for waiters in self._waiters.values())))

    def _lose_worker(self) -> None:
        """Forget the worker there was: its idle children died with it."""
        if self.control is None:
            return
        asyncio.get_running_loop().remove_reader(self.control.fileno())
        self.control.close()
        self.control = None
        self.generation += 1
        self._asked = 0
        while self._idle:
            self._idle.popleft()[0].close()

    def _ask(self, count: int) -> None:
        if self.control is None or count <= 0:
            return
        try:
            self.control.send(MORE * count)
        except OSError:
            return
        self._asked += count

    def _announced(self) -> None:
        assert self.control is not None
        try:
            child = receive_child(self.control)
        except BlockingIOError:
            return
        except ChildLost:
            self._asked -= 1
            # Not asked again: while descriptors stay short, every fork would be lost the same way.
            self._give(CHILD_LOST)
            return
        except OSError:
            child = None
        if child is None:
            # The worker died (the kernel's out-of-memory killer, say): the keeper sends a new one.
            self._lose_worker()
            return
        self._asked -= 1
        child[1].setblocking(False)
        if not self._give(child[1]):
            self._keep(child[1])

    def _give(self, sock: socket.socket | str) -> bool:
        """Hand a free child (or why there is none) to a waiting job; False when none waits.

        The first waiting job of the device with the fewest jobs under way takes it: a
        device whose crowd waits for forks never makes another device's job wait behind it.
        """
        for device in sorted(self._waiters, key=self._under_way.__getitem__):
            waiters = self._waiters[device]
            while waiters and waiters[0].done():
                waiters.popleft()
            if not waiters:
                del self._waiters[device]
                continue
            waiters.popleft().set_result(sock)
            if not waiters:
                del self._waiters[device]
            return True
        return False

    async def _child(self, device: str | None) -> socket.socket | str:
        """A child for a job of `device`, or why there is none."""
        if self._idle:
            sock: socket.socket | str = self._idle.pop()[0]
        elif self._worker_gone:
            return WORKER_GONE
        else:
            waiter: asyncio.Future[socket.socket | str] = asyncio.get_running_loop().create_future()
            self._waiters.setdefault(device, collections.deque()).append(waiter)
            waiting = sum(len(waiters) for waiters in self._waiters.values())
            if waiting > self._asked:
                # One fork for each job that would wait: a burst is served by forks at once.
                self._ask(waiting - self._asked)
            try:
                sock = await waiter
            except asyncio.CancelledError:
                handed = waiter.result() if waiter.done() and not waiter.cancelled() else None
                if isinstance(handed, socket.socket):
                    # Handed over just as the job was given up: the next one takes it.
                    self._release(handed, True)
                raise
            if isinstance(sock, str):
                return sock
        if len(self._idle) + self._asked < IDLE_CHILDREN and not self._worker_gone:
            # Forked ahead, on the worker's time: the next job need not wait for a fork.
            self._ask(1)
        return sock

    def _release(self, sock: socket.socket, reuse: bool) -> None:
        self._busy.discard(sock)
        if reuse and not self._worker_gone:
            if not self._give(sock):
                self._keep(sock)
            return
        # Closed, its child ends: killed by the worker, or on its own between jobs.
        sock.close()

    def _keep(self, sock: socket.socket) -> None:
        """A free child nobody waits for: it waits for a job, if fewer than KEPT_CHILDREN do."""
        if len(self._idle) >= KEPT_CHILDREN:
            sock.close()
            return
        self._idle.append((sock, asyncio.get_running_loop().time()))
        if self._trim_timer is None:
            self._trim()

    def _trim(self) -> None:
        """End the children beyond IDLE_CHILDREN that waited IDLE_LINGER, the oldest first."""
        loop = asyncio.get_running_loop()
        self._trim_timer = None
        while len(self._idle) > IDLE_CHILDREN and loop.time() - self._idle[0][1] >= IDLE_LINGER:
            self._idle.popleft()[0].close()
        if len(self._idle) > IDLE_CHILDREN:
            self._trim_timer = loop.call_at(self._idle[0][1] + IDLE_LINGER, self._trim)

    async def run(
        self,
        request: dict[str, Any],
        output: Callable[[bytes], Awaitable[None]] | None = None,
        client_gone: Callable[[], bool] = lambda: False,
        limits: JobLimits | None = None,
        place: str | None = None,
    ) -> JobEnd:
        """Run `request` in a child of the worker; `output` takes what it prints, as it comes.

        Its job places are its device's, or those `place` names (CONTROL: the control channel's own).
        """
        limits = limits or self.limits
        device = place if place is not None else request.get("device")
        if not await self.places.enter(device):
            return JobEnd(failure=STOPPING)
        try:
            if client_gone():
                return JobEnd(abandoned=True)
            return await self._run_in_child(device, request, output, client_gone, limits)
        finally:
            self.places.leave(device)

    async def _run_in_child(
        self,
        device: str | None,
        request: dict[str, Any],
        output: Callable[[bytes], Awaitable[None]] | None,
        client_gone: Callable[[], bool],
        limits: JobLimits,
    ) -> JobEnd:
        sock = await self._child(device)
        if isinstance(sock, str):
            return JobEnd(failure=sock)
        generation = self.generation
        self._busy.add(sock)
        cpu_budget = HOG_SECONDS if self._under_way[device] < FRESH_JOBS else 0.0
        self._under_way[device] += 1
        end = JobEnd(failure=STOPPING)
        try:
            loop = asyncio.get_running_loop()
            for message in request_messages({**request, "limits": limits.values(), "cpu_budget": cpu_budget}):
                await loop.sock_sendall(sock, message)
            end = await self._follow(sock, output, client_gone, limits)
        except OSError as exc:
            end = JobEnd(failure=f"lost its process: {exc.strerror or exc}")
        finally:
            self._under_way[device] -= 1
            if not self._under_way[device]:
                del self._under_way[device]
            died = generation != self.generation
            if died and end.failure is not None:
                end = JobEnd(failure=WORKER_DIED)
            self._release(sock, end.failure is None and not end.abandoned and not end.retire and not died)
        return end

    async def _follow(
        self,
        sock: socket.socket,
        output: Callable[[bytes], Awaitable[None]] | None,
        client_gone: Callable[[], bool],
        limits: JobLimits,
    ) -> JobEnd:
        loop = asyncio.get_running_loop()
        parts: list[bytes] = []
        deadline = loop.time() + limits.seconds + ALARM_GRACE
        while True:
            try:
                # Most answers are there at once: the watch for a client that leaves is for long jobs.
                message = sock.recv(MESSAGE_LIMIT + 1)
            except BlockingIOError:
                receive = asyncio.ensure_future(loop.sock_recv(sock, MESSAGE_LIMIT + 1))
                while not receive.done():
                    await asyncio.wait({receive}, timeout=CLIENT_CHECK)
                    if receive.done():
                        break
                    gone, late = client_gone(), loop.time() > deadline
                    if gone or late:
                        receive.cancel()
                        await asyncio.gather(receive, return_exceptions=True)
                        # Its socket closed, the worker kills the child and all of its job.
                        return JobEnd(abandoned=True) if gone else JobEnd(failure=limits.failure("SIGALRM"))
                message = receive.result()
            kind, data = message[:1], message[1:]
            if kind == OUTPUT_PART:
                parts.append(data)
            elif kind == OUTPUT:
                if output is not None:
                    await output(b"".join([*parts, data]) if parts else data)
                parts = []
            elif kind == END_PART:
                parts.append(data)
            elif kind == END:
                end = json.loads(b"".join([*parts, data]) if parts else data)
                return JobEnd(end["result"], retire=end["retire"])
            elif kind == FAILED:
                return JobEnd(failure=limits.failure(data.decode(errors="replace")))
            else:
                return JobEnd(failure="its process ended without a word")

    def end_all(self) -> None:
        """End every job under way and every one waiting: its waiter returns, and the worker kills its child."""
        self.places.stop()
        for waiters in self._waiters.values():
            for waiter in waiters:
                if not waiter.done():
                    waiter.set_result(STOPPING)
        self._waiters.clear()
        for sock in self._busy:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self) -> None:
        """End every job and the worker: closing their sockets is what tells the worker.

        The simulator exits without waiting for the worker; what is left of it is reaped then.
        """
        self.end_all()
        if self._trim_timer is not None:
            self._trim_timer.cancel()
        for sock in [*self._busy, *(sock for sock, _ in self._idle)]:
            sock.close()
        self._lose_worker()
        if not self._worker_gone:
            asyncio.get_running_loop().remove_reader(self.keeper.fileno())
        # The worker kills its children as soon as it sees its control closed, and the keeper
        # kills whatever is left: the stop waits for that, so nothing of a job outlives it.
        self.keeper.close()
        deadline = time.monotonic() + KEEPER_STOP
        while True:
            try:
                pid, _ = os.waitpid(self.keeper_pid, os.WNOHANG)
            except ChildProcessError:
                return
            if pid or time.monotonic() > deadline:
                return
            time.sleep(0.002)
