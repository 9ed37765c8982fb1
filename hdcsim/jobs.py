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
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any

from .worker import END, FAILED, MESSAGE_LIMIT, MORE, OUTPUT, OUTPUT_PART, REQUEST, REQUEST_END, JobLimits, receive_child

# How often a job's waiter looks whether its client is still there.
CLIENT_CHECK = 0.1
# Children forked ahead so that this many wait for a job: a burst beyond them waits for forks.
IDLE_CHILDREN = 4
# A child back from its job waits for the next one, up to this many waiting: a fork costs
# several times a short command line, so a burst's children serve the bursts that follow.
KEPT_CHILDREN = 32
# Waiting children beyond IDLE_CHILDREN end once they waited this long, freeing their memory.
IDLE_LINGER = 2.0
# Jobs that run at once for one device (and for the jobs of no device, such as rule
# patterns); more wait for one of theirs to end. Each child holds a few MiB of its own,
# so this keeps many command lines at once within the memory bound per device, and
# one device's crowd of command lines never makes another device's wait.
RUNNING_JOBS = 64


@dataclass
class JobEnd:
    """How a job ended: its result, or why it failed."""

    result: Any = None
    failure: str | None = None
    # The client left before the job ended: nobody is there to tell.
    abandoned: bool = False
    # The child took memory it may not give back: it takes no other job.
    retire: bool = False


def request_messages(request: dict[str, Any]) -> list[bytes]:
    data = json.dumps(request).encode()
    chunks = [data[i:i + MESSAGE_LIMIT] for i in range(0, len(data), MESSAGE_LIMIT)] or [b""]
    return [REQUEST + chunk for chunk in chunks[:-1]] + [REQUEST_END + chunks[-1]]


class Jobs:
    """The children of the worker, as the server uses them: a few wait idle, more are forked on demand."""

    def __init__(self, worker_pid: int, control: socket.socket, limits: JobLimits) -> None:
        self.worker_pid = worker_pid
        self.control = control
        self.limits = limits
        self._busy: set[socket.socket] = set()
        # Children waiting for a job and since when, the newest last.
        self._idle: collections.deque[tuple[socket.socket, float]] = collections.deque()
        self._trim_timer: asyncio.TimerHandle | None = None
        self._announced_one = asyncio.Event()
        # Children asked of the worker and not announced yet, and jobs waiting for a child.
        self._asked = 0
        self._waiting = 0
        self._worker_gone = False
        self._running: dict[str | None, asyncio.Semaphore] = {}
        control.setblocking(False)
        asyncio.get_running_loop().add_reader(control.fileno(), self._announced)
        self._ask(IDLE_CHILDREN)

    def _ask(self, count: int) -> None:
        try:
            self.control.send(MORE * count)
        except OSError:
            return
        self._asked += count

    def _announced(self) -> None:
        try:
            child = receive_child(self.control)
        except BlockingIOError:
            return
        except OSError:
            child = None
        if child is None:
            self._worker_gone = True
            asyncio.get_running_loop().remove_reader(self.control.fileno())
        else:
            self._asked -= 1
            child[1].setblocking(False)
            self._idle.append((child[1], asyncio.get_running_loop().time()))
        self._announced_one.set()

    async def _child(self) -> socket.socket | None:
        self._waiting += 1
        try:
            if self._waiting > len(self._idle) + self._asked:
                # One fork for each job that would wait: a burst is served by forks at once.
                self._ask(self._waiting - len(self._idle) - self._asked)
            while not self._idle:
                if self._worker_gone:
                    return None
                self._announced_one.clear()
                await self._announced_one.wait()
        finally:
            self._waiting -= 1
        sock, _ = self._idle.pop()
        if len(self._idle) + self._asked < IDLE_CHILDREN:
            # Forked ahead, on the worker's time: the next job need not wait for a fork.
            self._ask(1)
        return sock

    def _release(self, sock: socket.socket, reuse: bool) -> None:
        self._busy.discard(sock)
        if reuse and len(self._idle) < KEPT_CHILDREN and not self._worker_gone:
            self._idle.append((sock, asyncio.get_running_loop().time()))
            if self._trim_timer is None:
                self._trim()
        else:
            # Closed, its child ends: killed by the worker, or on its own between jobs.
            sock.close()

    def _trim(self) -> None:
        """End the children beyond IDLE_CHILDREN that waited IDLE_LINGER, the oldest first."""
        loop = asyncio.get_running_loop()
        self._trim_timer = None
        while len(self._idle) > IDLE_CHILDREN and loop.time() - self._idle[0][1] >= IDLE_LINGER:
            self._idle.popleft()[0].close()
        if len(self._idle) > IDLE_CHILDREN:
            self._trim_timer = loop.call_at(self._idle[0][1] + IDLE_LINGER, self._trim)

    async def run(self, request: dict[str, Any], output: Callable[[bytes], Awaitable[None]] | None = None,
                  client_gone: Callable[[], bool] = lambda: False, limits: JobLimits | None = None) -> JobEnd:
        """Run `request` in a child of the worker; `output` takes what it prints, as it comes."""
        limits = limits or self.limits
        device = request.get("device")
        async with self._running.setdefault(device, asyncio.Semaphore(RUNNING_JOBS)):
            if client_gone():
                return JobEnd(abandoned=True)
            return await self._run_in_child(request, output, client_gone, limits)

    async def _run_in_child(self, request: dict[str, Any], output: Callable[[bytes], Awaitable[None]] | None,
                            client_gone: Callable[[], bool], limits: JobLimits) -> JobEnd:
        sock = await self._child()
        if sock is None:
            return JobEnd(failure="no process to run it: the simulator's worker has ended")
        self._busy.add(sock)
        end = JobEnd(failure="the simulator is stopping")
        try:
            loop = asyncio.get_running_loop()
            for message in request_messages({**request, "limits": limits.values()}):
                await loop.sock_sendall(sock, message)
            end = await self._follow(sock, output, client_gone, limits)
        except OSError as exc:
            end = JobEnd(failure=f"lost its process: {exc.strerror or exc}")
        finally:
            self._release(sock, end.failure is None and not end.abandoned and not end.retire)
        return end

    async def _follow(self, sock: socket.socket, output: Callable[[bytes], Awaitable[None]] | None,
                      client_gone: Callable[[], bool], limits: JobLimits) -> JobEnd:
        loop = asyncio.get_running_loop()
        parts: list[bytes] = []
        while True:
            try:
                # Most answers are there at once: the watch for a client that leaves is for long jobs.
                message = sock.recv(MESSAGE_LIMIT + 1)
            except BlockingIOError:
                receive = asyncio.ensure_future(loop.sock_recv(sock, MESSAGE_LIMIT + 1))
                while not receive.done():
                    await asyncio.wait({receive}, timeout=CLIENT_CHECK)
                    if not receive.done() and client_gone():
                        receive.cancel()
                        await asyncio.gather(receive, return_exceptions=True)
                        return JobEnd(abandoned=True)
                message = receive.result()
            kind, data = message[:1], message[1:]
            if kind == OUTPUT_PART:
                parts.append(data)
            elif kind == OUTPUT:
                if output is not None:
                    await output(b"".join([*parts, data]) if parts else data)
                parts = []
            elif kind == END:
                end = json.loads(data)
                return JobEnd(end["result"], retire=end["retire"])
            elif kind == FAILED:
                return JobEnd(failure=limits.failure(data.decode(errors="replace")))
            else:
                return JobEnd(failure="its process ended without a word")

    def end_all(self) -> None:
        """End every job under way: its waiter returns, and the worker kills its child."""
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
        if not self._worker_gone:
            asyncio.get_running_loop().remove_reader(self.control.fileno())
        # The worker kills its children and ends as soon as it sees this; nobody need wait for it.
        self.control.close()
        try:
            os.waitpid(self.worker_pid, os.WNOHANG)
        except ChildProcessError:
            pass
