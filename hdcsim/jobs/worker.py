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

Every process a job starts ends with it, whatever it does with sessions
and signals. A job's child leads a process group of its own and is a child
subreaper: what its job starts and leaves behind comes back to it, and it
kills all of it after each job. A child that dies (a limit, its client
gone, the stop) leaves its descendants to the worker, itself a subreaper,
which kills every process it did not fork. The worker, in turn, is the
child of a small keeper (a subreaper too) that starts a new worker when one
dies, and at the stop, or when the simulator itself dies (a parent-death
signal), kills everything under it before it ends. Every process of the
simulator has a parent-death signal, so a SIGKILL of the simulator leaves
nothing of its own; what may then be left is only what a handler started
and whose own parents were killed at once, before the keeper adopted them.
"""

from __future__ import annotations

import ctypes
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
OUTPUT, OUTPUT_PART, END, END_PART, FAILED, REQUEST, REQUEST_END = b"O", b"o", b"E", b"e", b"F", b"Q", b"q"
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
_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36
# Rounds of killing a job's leftovers: each round kills what the last one's deaths handed back.
KILL_ROUNDS = 100
# What the keeper sends the server with each new worker's control socket.
NEW_WORKER = b"W"
# A worker that died this soon after its start is replaced only after this long: no fork storm.
RESTART_PAUSE = 0.2
# How long the keeper, at the end, gives the worker to end on its own, and then waits for
# leftovers: until none came for QUIET seconds. After the simulator's death a leftover reaches
# the keeper only once every parent between them has died, which on a busy machine can take
# far longer than one scheduling slice.
WORKER_GRACE = 1.5
QUIET = 0.5


def _prctl(option: int, value: int) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(option, ctypes.c_ulong(value), 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl")


def adopt_orphans(death_signal: int) -> None:
    """This process becomes a subreaper, and gets `death_signal` when its parent dies."""
    _prctl(_PR_SET_CHILD_SUBREAPER, 1)
    _prctl(_PR_SET_PDEATHSIG, death_signal)


def children_of_self() -> list[int]:
    """Pids of this process's children, of every thread."""
    found: list[int] = []
    try:
        tasks = os.listdir("/proc/self/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/self/task/{task}/children") as listing:
                found.extend(int(pid) for pid in listing.read().split())
        except OSError:
            pass
    return found


def kill_quietly(pid: int) -> bool:
    """SIGKILL to `pid`; False when there is no such process to kill."""
    try:
        os.kill(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        return False
    return True


def kill_group_quietly(group: int) -> None:
    try:
        os.killpg(group, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def end_descendants(keep: frozenset[int] = frozenset()) -> bool:
    """Kill and reap every child of this subreaper but `keep`, and what their deaths hand back.

    True when none is left; a process that forks faster than it is killed may outlast the rounds.
    """
    for _ in range(KILL_ROUNDS):
        strays = [pid for pid in children_of_self() if pid not in keep]
        if not strays:
            return True
        for pid in [pid for pid in strays if kill_quietly(pid)]:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
    return False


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
        return {
            "SIGALRM": f"over its limit of {self.seconds:g} s",
            "SIGXCPU": f"over its limit of {self.cpu_seconds:g} s of CPU time",
            "MemoryError": f"out of memory (its limit is {self.memory >> 20} MiB)",
            "RecursionError": "nested too deep",
            "SIGKILL": "killed",
        }.get(reason, f"killed by {reason}" if reason.startswith("SIG") else reason)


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
            self._end_strays()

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
        worker = os.getpid()
        pid = os.fork()
        if pid == 0:
            self._child(worker, server_end, child_end)
        try:
            # In both processes: whichever runs first, the group is there before anyone kills it.
            os.setpgid(pid, pid)
        except OSError:
            pass
        try:
            socket.send_fds(self.control, [_PID.pack(pid)], [server_end.fileno()])
        except OSError:
            pass
        finally:
            server_end.close()
        self.children[pid] = _Child(child_end)
        self.by_fd[child_end.fileno()] = pid
        self.poller.register(child_end, _PEER_GONE)

    def _child(self, worker: int, server_end: socket.socket, sock: socket.socket) -> None:
        code = 1
        try:
            os.setpgid(0, 0)
            # What the job starts and leaves comes back to it; it dies with the worker.
            adopt_orphans(signal.SIGKILL)
            if os.getppid() != worker:
                os._exit(1)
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
        kill_group_quietly(pid)
        kill_quietly(pid)

    def _reap(self) -> None:
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            child = self.children.pop(pid, None)
            if child is None:
                continue
            # Whatever of its job is still in its group ends with it.
            kill_group_quietly(pid)
            failure = _describe(status, child)
            if failure:
                _send_quietly(child.sock, FAILED + failure.encode())
            if not child.abandoned:
                self.poller.unregister(child.sock)
            del self.by_fd[child.sock.fileno()]
            child.sock.close()

    def _end_strays(self) -> None:
        """Kill every process the worker did not fork: what a dead child's job left, handed to the worker."""
        for pid in children_of_self():
            if pid not in self.children:
                kill_quietly(pid)

    def _kill_all(self) -> None:
        for pid in self.children:
            kill_group_quietly(pid)
            kill_quietly(pid)
        deadline = time.monotonic() + 1.0
        while self.children and time.monotonic() < deadline:
            self._reap()
            time.sleep(0.01)
        end_descendants()


class _Stop(Exception):
    pass


def _stop(signum: int, frame: object) -> None:
    raise _Stop


class _Keeper:
    """The worker's parent: it starts a new worker when one dies, and ends everything under it at the end."""

    def __init__(self, server: socket.socket, run_jobs: Callable[[socket.socket], None]) -> None:
        self.server = server
        self.run_jobs = run_jobs
        self.worker: int | None = None

    def serve(self) -> None:
        poller = select.poll()
        poller.register(self.server, _PEER_GONE)
        simulator = os.getppid()
        try:
            while True:
                if self.worker is None:
                    self.worker = self._start_worker()
                    if self.worker is None:
                        break
                    started = time.monotonic()
                if poller.poll(TICK * 1000):
                    break
                self._reap()
                for pid in children_of_self():
                    if pid != self.worker:
                        kill_quietly(pid)
                if self.worker is None and time.monotonic() - started < RESTART_PAUSE:
                    time.sleep(RESTART_PAUSE)
        except _Stop:
            pass
        # An orderly stop: the simulator waits for the keeper. Its death: the keeper has a new parent.
        self._end(orderly=os.getppid() == simulator)

    def _reap(self) -> None:
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            if pid == self.worker:
                self.worker = None

    def _start_worker(self) -> int | None:
        server_end, worker_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        keeper = os.getpid()
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                server_end.close()
                self.server.close()
                adopt_orphans(signal.SIGKILL)
                if os.getppid() != keeper:
                    os._exit(1)
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
                _Worker(worker_end, self.run_jobs).serve()
            except BaseException:  # the worker's end is the keeper's to notice
                code = 1
            finally:
                os._exit(code)
        worker_end.close()
        try:
            socket.send_fds(self.server, [NEW_WORKER], [server_end.fileno()])
        except OSError:
            kill_quietly(pid)
            return None
        finally:
            server_end.close()
        return pid

    def _end(self, orderly: bool) -> None:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        # The server closed the worker's control (or died, which closes it too): the worker kills
        # its children, waits for them and ends on its own, which leaves nothing behind.
        deadline = time.monotonic() + WORKER_GRACE
        while self.worker is not None and time.monotonic() < deadline:
            self._reap()
            time.sleep(0.005)
        # After the simulator's death (not its orderly stop), whatever is left comes here as
        # its parents die, some of them only after the worker: killed until none came for a while.
        quiet_since = time.monotonic()
        deadline = quiet_since + (0 if orderly else WORKER_GRACE)
        while time.monotonic() < deadline and time.monotonic() - quiet_since < QUIET:
            if children_of_self():
                end_descendants()
                quiet_since = time.monotonic()
            time.sleep(0.005)
        end_descendants()


def start_worker(run_jobs: Callable[[socket.socket], None]) -> tuple[int, socket.socket]:
    """Fork the keeper, which forks the worker; the keeper's pid and the server's end of its socket.

    The keeper sends the server each worker's control socket (NEW_WORKER and a
    descriptor) as it starts one. Call before any thread starts: the keeper is
    a copy of this process.
    """
    server_end, keeper_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    simulator = os.getpid()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            server_end.close()
            # Interrupts go to the simulator, which stops the keeper by closing its socket;
            # SIGTERM is what the keeper gets when the simulator dies.
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, _stop)
            adopt_orphans(signal.SIGTERM)
            if os.getppid() != simulator:
                raise _Stop
            _Keeper(keeper_end, run_jobs).serve()
        except BaseException:  # the keeper's end is the simulator's to notice
            code = 1
        finally:
            os._exit(code)
    keeper_end.close()
    return pid, server_end


def receive_worker(keeper: socket.socket) -> socket.socket | None:
    """The control socket of a worker the keeper started; None when the keeper has gone."""
    data, fds, _, _ = socket.recv_fds(keeper, len(NEW_WORKER), 1)
    if data != NEW_WORKER or len(fds) != 1:
        for fd in fds:
            os.close(fd)
        return None
    return socket.socket(fileno=fds[0])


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
