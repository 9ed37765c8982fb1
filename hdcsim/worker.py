"""The worker: a process of its own that forks the children jobs run in, and watches them.

Whatever a client or a user's code can make heavy (a command line, a
handler, a pattern, a package) runs as a job in a child process, never in
the process that serves connections. The worker is forked from the
simulator before its event loop and threads start, so forking it again is
safe; it only forks, watches and reaps.

A fork takes longer than a short command line, so children are forked
ahead and kept: each waits on a socket pair of its own (SOCK_SEQPACKET: every
message arrives whole, so a child killed half way never leaves half a
message). The worker hands the server one end of each child's pair; the
server sends each request straight to a waiting child. For each job the
child sets limits the kernel enforces from there on: CPU time, address
space, file size, and a wall-clock alarm. A child whose job ended cleanly
waits for the next one; any other end is the end of the child. When a child
dies, the worker sends why on the child's end of the pair; when the server
closes its end (its client left, or the simulator stops), the worker kills
the child.
"""

from __future__ import annotations

import gc
import os
import resource
import select
import signal
import socket
import struct
import time
from collections.abc import Callable
from dataclasses import dataclass

# One message: a kind byte and at most this much payload.
MESSAGE_LIMIT = 64 << 10
OUTPUT, OUTPUT_PART, END, FAILED, REQUEST, REQUEST_END = b"O", b"o", b"E", b"F", b"Q", b"q"
_PID = struct.Struct("<i")
# What the server sends the worker for each child it wants forked.
MORE = b"+"
# A job that has used this much CPU (user and system: receiving a big request counts) yields
# the CPU to the process that serves connections and to short jobs: a machine full of long
# jobs still answers "list targets" at once. A job the server gives no such budget yields
# from its start.
HOG_SECONDS = 0.05
JOB_NICENESS = 10
# How often the worker reaps when nothing else happens.
TICK = 0.05
_PEER_GONE = select.POLLRDHUP | select.POLLHUP


@dataclass(frozen=True)
class JobLimits:
    """What one job may take: wall-clock and CPU seconds, address space and file size (bytes)."""

    seconds: float = 300.0
    cpu_seconds: float = 60.0
    memory: int = 128 << 20
    file_size: int = 1 << 30

    def values(self) -> tuple[float, float, int, int]:
        return self.seconds, self.cpu_seconds, self.memory, self.file_size

    def failure(self, reason: str) -> str:
        """A child's end in words: the signal that killed it, or the exception it ended with."""
        return {"SIGALRM": f"over its limit of {self.seconds:g} s",
                "SIGXCPU": f"over its limit of {self.cpu_seconds:g} s of CPU time",
                "MemoryError": f"out of memory (its limit is {self.memory >> 20} MiB)",
                "RecursionError": "nested too deep", "SIGKILL": "killed"}.get(
            reason, f"killed by {reason}" if reason.startswith("SIG") else reason)


@dataclass
class _Child:
    # The child's end of its pair: the worker's copy, to watch and to report on.
    sock: socket.socket
    # Killed because nobody waits for it any more: nothing to report.
    abandoned: bool = False


def _virtual_size() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def _soft_limit(kind: int, value: int) -> None:
    # Only the soft limit: a child that takes one job after another sets it anew each time.
    resource.setrlimit(kind, (value, resource.getrlimit(kind)[1]))


class ChildLimits:
    """In a job's child: the limits the kernel enforces for each job, measured from the child's start."""

    def __init__(self) -> None:
        self.base_size = _virtual_size()
        # Niceness is never given back without privileges: a child that took it takes no other job.
        self.niced = False

    def _yield_cpu(self, signum: int, frame: object) -> None:
        if not self.niced:
            os.nice(JOB_NICENESS)
            self.niced = True

    def set(self, limits: JobLimits, cpu_budget: float) -> None:
        """Limits for the next job; past `cpu_budget` seconds of CPU it runs at the lower priority."""
        used = resource.getrusage(resource.RUSAGE_SELF)
        _soft_limit(resource.RLIMIT_CPU, int(used.ru_utime + used.ru_stime + limits.cpu_seconds + 0.999))
        # Above what the child held when it started: the limit is what a job may add.
        _soft_limit(resource.RLIMIT_AS, self.base_size + limits.memory)
        _soft_limit(resource.RLIMIT_FSIZE, limits.file_size)
        signal.setitimer(signal.ITIMER_REAL, limits.seconds)
        if cpu_budget > 0:
            signal.setitimer(signal.ITIMER_PROF, cpu_budget)
        else:
            self._yield_cpu(signal.SIGPROF, None)

    @staticmethod
    def clear() -> None:
        """After a clean end: no alarms while the child waits; the next job sets the rest anew."""
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.setitimer(signal.ITIMER_PROF, 0)

    def prepare(self) -> None:
        # A write past the file size limit fails with EFBIG, as a full disk would; the alarm kills.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.signal(signal.SIGPROF, self._yield_cpu)


def _describe(status: int, child: _Child) -> str | None:
    """The failure a child's end means, or None for a child that ended as it should."""
    if child.abandoned:
        return None
    if os.WIFSIGNALED(status):
        # The server words it: it knows the job's limits.
        return signal.Signals(os.WTERMSIG(status)).name
    code = os.WEXITSTATUS(status)
    return None if code == 0 else f"its process ended with status {code}"


def _send_quietly(sock: socket.socket, data: bytes) -> None:
    try:
        sock.send(data, socket.MSG_DONTWAIT)
    except OSError:
        pass


class _Worker:
    def __init__(self, control: socket.socket, run_jobs: Callable[[socket.socket], None]) -> None:
        self.control = control
        self.run_jobs = run_jobs
        self.children: dict[int, _Child] = {}
        self.by_fd: dict[int, int] = {}
        self.poller = select.poll()
        self.poller.register(control, select.POLLIN)

    def serve(self) -> None:
        # Objects the worker has are never collected in a child: a collection would write to
        # every one of them, and a child would copy every page the worker shares with it.
        gc.freeze()
        while True:
            for fd, _ in self.poller.poll(TICK * 1000):
                if fd == self.control.fileno():
                    if not self._asked():
                        self._kill_all()
                        return
                elif fd in self.by_fd:
                    self._abandoned(fd)
            self._reap()

    def _asked(self) -> bool:
        """Fork as many children as the server asks for; False when it has gone."""
        try:
            data = self.control.recv(64)
        except OSError:
            return False
        for _ in range(data.count(MORE)):
            self._fork_child()
        return bool(data)

    def _fork_child(self) -> None:
        server_end, child_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        pid = os.fork()
        if pid == 0:
            self._child(server_end, child_end)
        try:
            socket.send_fds(self.control, [_PID.pack(pid)], [server_end.fileno()])
        except OSError:
            pass
        finally:
            server_end.close()
        self.children[pid] = _Child(child_end)
        self.by_fd[child_end.fileno()] = pid
        self.poller.register(child_end, _PEER_GONE)

    def _child(self, server_end: socket.socket, sock: socket.socket) -> None:
        code = 1
        try:
            server_end.close()
            self.control.close()
            for child in self.children.values():
                child.sock.close()
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            self.run_jobs(sock)
            code = 0
        except (MemoryError, RecursionError) as exc:
            _send_quietly(sock, FAILED + type(exc).__name__.encode())
        except BaseException as exc:  # a job never returns into the worker's loop
            _send_quietly(sock, FAILED + f"{type(exc).__name__}: {exc}"[:MESSAGE_LIMIT].encode(errors="replace"))
        finally:
            os._exit(code)

    def _abandoned(self, fd: int) -> None:
        # The server closed its end: nobody waits for this child any more.
        pid = self.by_fd[fd]
        child = self.children[pid]
        child.abandoned = True
        # Once is enough: a closed peer stays readable until the child is reaped.
        self.poller.unregister(child.sock)
        self._signal(pid)

    @staticmethod
    def _signal(pid: int) -> None:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def _reap(self) -> None:
        while self.children:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            child = self.children.pop(pid, None)
            if child is None:
                continue
            failure = _describe(status, child)
            if failure:
                _send_quietly(child.sock, FAILED + failure.encode())
            if not child.abandoned:
                self.poller.unregister(child.sock)
            del self.by_fd[child.sock.fileno()]
            child.sock.close()

    def _kill_all(self) -> None:
        for pid in self.children:
            self._signal(pid)
        deadline = time.monotonic() + 1.0
        while self.children and time.monotonic() < deadline:
            self._reap()
            time.sleep(0.01)


def start_worker(run_jobs: Callable[[socket.socket], None]) -> tuple[int, socket.socket]:
    """Fork the worker; its pid and the server's end of its control socket.

    Call before any thread starts: the worker is a copy of this process.
    """
    server_end, worker_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            server_end.close()
            # Interrupts go to the simulator, which stops the worker by closing the control socket.
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            _Worker(worker_end, run_jobs).serve()
        except BaseException:  # the worker's end is the simulator's to notice
            code = 1
        finally:
            os._exit(code)
    worker_end.close()
    return pid, server_end


class ChildLost(Exception):
    """The worker forked a child, but its end of the pair did not arrive: the server had no descriptor free.

    The kernel closed that end, so the child finds nobody there and ends on its own.
    """


def receive_child(control: socket.socket) -> tuple[int, socket.socket] | None:
    """A child the worker announces: its pid and the server's end of its pair; None when the worker has gone."""
    data, fds, _, _ = socket.recv_fds(control, _PID.size, 1)
    if not data or len(fds) != 1:
        for fd in fds:
            os.close(fd)
        if data:
            raise ChildLost
        return None
    return _PID.unpack(data)[0], socket.socket(fileno=fds[0])
