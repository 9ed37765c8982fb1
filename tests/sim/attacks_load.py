"""Abuse by load: joins beyond the simulator's descriptors, paced transfers at once, long command lines at once."""

from __future__ import annotations

import resource
import selectors
import socket
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager

from abuse import FREE_THREADED, Attack, AttackContext, resident_bytes
from hdcsim_client import TRANSFER_MARKERS, free_port

DESCRIPTORS = 1024
JOINS = 700
# A join that cannot be served may wait in the kernel's queue: connects are not awaited longer.
CONNECT_WAIT = 5.0
# A forward serves again once the flood has gone; a freeze guard, not a figure.
RECOVERY_LIMIT = 20.0
PACED = 8
PACED_SECONDS = 3.0
PACED_SIZE = 4 << 20
LONG_LINES = 16
LONG_LINE = 496_000
CROWD_LINES = 64
CROWD_LINE = 500_000
# What the simulator may still hold once a crowd of long lines has gone (it holds each line
# once while its job runs, the record keeps only their starts): the crowd's 32 MB of lines
# do not stay. Children that served the crowd end on their own within seconds.
CROWD_KEPT = 24 << 20
CROWD_GONE_LIMIT = 30.0
# A free-threaded CPython's allocator (mimalloc) keeps the pages it freed for reuse and gives
# them back only as it runs again: there a crowd's memory stays, bounded by twice the crowd's
# 32 MB of lines, and a second crowd reuses it.
CROWD_KEPT_FREE_THREADED = 64 << 20


@contextmanager
def _echo_server() -> Iterator[int]:
    """A service on loopback that sends back what it gets, on every connection; its port."""
    listener = socket.create_server(("127.0.0.1", 0), backlog=1024)
    listener.setblocking(False)
    done = threading.Event()

    def serve() -> None:
        with selectors.DefaultSelector() as selector:
            selector.register(listener, selectors.EVENT_READ)
            while not done.is_set():
                for key, _ in selector.select(0.05):
                    if key.fileobj is listener:
                        try:
                            peer, _ = listener.accept()
                        except BlockingIOError:
                            continue
                        peer.setblocking(False)
                        selector.register(peer, selectors.EVENT_READ)
                        continue
                    peer = key.fileobj
                    assert isinstance(peer, socket.socket)
                    try:
                        data = peer.recv(65536)
                        if data:
                            peer.sendall(data)
                            continue
                    except OSError:
                        pass
                    selector.unregister(peer)
                    peer.close()
            for key in list(selector.get_map().values()):
                key.fileobj.close()  # type: ignore[union-attr]

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield listener.getsockname()[1]
    finally:
        done.set()
        thread.join(CONNECT_WAIT)


def _echoes(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2.0) as sock:
            sock.sendall(b"ping")
            return sock.recv(4) == b"ping"
    except OSError:
        return False


def _until(check: Callable[[], bool], limit: float) -> bool:
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def joins_beyond_the_descriptors(ctx: AttackContext) -> None:
    """700 joins into one forward of a simulator allowed 1,024 descriptors: it backs off quietly, then serves."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.prlimit(ctx.sim.process.pid, resource.RLIMIT_NOFILE, (DESCRIPTORS, hard))
    with _echo_server() as service, ctx.channel() as channel:
        forward = free_port()
        assert channel.ask(f"fport tcp:{forward} tcp:{service}") == "Forwardport result:OK"
        joins = []
        try:
            for _ in range(JOINS):
                join = socket.socket()
                join.setblocking(False)
                joins.append(join)
                join.connect_ex(("127.0.0.1", forward))
            time.sleep(CONNECT_WAIT / 5)
            for join in joins:
                try:
                    join.send(b"x")
                except OSError:
                    pass
            time.sleep(CONNECT_WAIT / 5)
        finally:
            for join in joins:
                join.close()
        assert _until(lambda: _echoes(forward), RECOVERY_LIMIT), "the forward did not serve again"
        assert channel.ask(f"fport rm tcp:{forward} tcp:{service}").startswith("Remove forward ruler success")


def paced_transfers_at_once(ctx: AttackContext) -> None:
    """8 transfers of 3 s each at once: each finishes, and other commands go on meanwhile."""
    source = ctx.host / "paced.bin"
    source.write_bytes(b"t" * PACED_SIZE)
    replies: list[str] = []

    def push(number: int) -> None:
        with ctx.channel() as channel:
            command = f"file send {source} /data/local/tmp/paced{number}"
            replies.append(channel.until_marker(command, TRANSFER_MARKERS)[-1])

    threads = [threading.Thread(target=push, args=(number,)) for number in range(PACED)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10 * PACED_SECONDS)
    assert len(replies) == PACED and all(reply.startswith("FileTransfer finish, Size:4194304") for reply in replies), (
        replies
    )


def long_lines_at_once(ctx: AttackContext) -> None:
    """16 connections each send a 496 KB command line at once: half of 248,000 words (too many for
    one command), half of 31 words of 16,000 characters. Each is answered."""
    many = "echo " + "w " * (LONG_LINE // 2 - len("echo ")) + "; echo $?"
    fewer = "echo " + ("w" * 15_999 + " ") * (LONG_LINE // 16_000) + "| wc -c"
    outputs: list[str] = []

    def send(cmdline: str) -> None:
        with ctx.channel() as channel:
            outputs.append(channel.shell(cmdline))

    threads = [threading.Thread(target=send, args=(many if number % 2 else fewer,)) for number in range(LONG_LINES)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert sorted(set(outputs)) == [f"{LONG_LINE}\n", "sh: echo: Argument list too long\n126\n"], [
        output[:100] for output in outputs
    ]
    assert len(outputs) == LONG_LINES


def _long_line_crowd(ctx: AttackContext) -> None:
    """64 connections each send one 500 KB command line at once; each is answered."""
    cmdline = "echo " + "w" * (CROWD_LINE - len("echo  | wc -c")) + " | wc -c"
    outputs: list[str] = []
    start = threading.Barrier(CROWD_LINES)

    def send() -> None:
        with ctx.channel() as channel:
            start.wait()
            outputs.append(channel.shell(cmdline))

    threads = [threading.Thread(target=send) for _ in range(CROWD_LINES)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert outputs == [f"{CROWD_LINE - len('echo  | wc -c') + 1}\n"] * CROWD_LINES, [output[:100] for output in outputs]


def long_line_crowd_leaves_nothing(ctx: AttackContext) -> None:
    """64 connections each send one 500 KB command line at once, twice: each is answered, once
    the first crowd has gone the simulator gives their memory back (on a free-threaded CPython:
    keeps it bounded), and the second crowd leaves no more than the first."""
    pid = ctx.sim.process.pid
    baseline = resident_bytes(pid)

    def kept() -> int:
        return resident_bytes(pid) - baseline

    _long_line_crowd(ctx)
    limit = CROWD_KEPT_FREE_THREADED if FREE_THREADED else CROWD_KEPT
    assert _until(lambda: kept() < limit, CROWD_GONE_LIMIT), (
        f"{kept() >> 20} MiB more than before the crowd, {CROWD_GONE_LIMIT:.0f} s after it left"
    )
    first = kept()
    _long_line_crowd(ctx)
    assert _until(lambda: kept() < first + CROWD_KEPT, CROWD_GONE_LIMIT), (
        f"a second crowd left {(kept() - first) >> 20} MiB more than the first, {CROWD_GONE_LIMIT:.0f} s after it left"
    )


ATTACKS = [
    Attack("load: 700 joins into a forward, 1,024 descriptors", joins_beyond_the_descriptors),
    Attack(
        "load: 8 paced transfers at once",
        paced_transfers_at_once,
        {"rules": [{"command": "file send", "duration": PACED_SECONDS}]},
    ),
    Attack("load: 16 command lines of 496 KB at once", long_lines_at_once),
    Attack("load: 64 command lines of 500 KB at once, memory given back", long_line_crowd_leaves_nothing),
]
