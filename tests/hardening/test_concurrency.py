"""Many Python threads on one instance and on several, against the simulator:
no crash, no deadlock, and only the documented outcomes.

Every call keeps the interpreter lock until it returns, so calls never overlap
and "Already borrowed" cannot happen, with one documented exception: while a
conversion TypeError is being rewritten the lock is released and the instance
is still claimed (test_conversion_error_window_refuses_other_callers).

A free-threaded CPython has no such lock: calls of several threads on one
instance overlap, and whichever finds it claimed is refused with "Already
borrowed", at once. There a thread tries a refused call again, so that what
each call finally answers is still checked as above.
"""

import collections
import gc
import os
import queue
import re
import sys
import sysconfig
import threading
import time
from pathlib import Path

import pytest

from vessik_py import HdcClient

DEVICE_1 = "DEV0000000000001"
DEVICE_2 = "DEV0000000000002"
JOIN_LIMIT = 120.0  # seconds for all threads of a test together
TRANSFER_FIGURES = re.compile(r"time:\d+ms rate:[\d.]+ kB/s")
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


@pytest.fixture(autouse=True)
def frequent_thread_switches():
    """Ask the interpreter to switch threads as often as it can, so that the
    threads really do interleave between (and try to within) calls."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def outcome(action):
    try:
        result = action()
    except Exception as caught:
        return (type(caught).__name__, caught.args)
    if isinstance(result, str):
        result = TRANSFER_FIGURES.sub("time:Tms rate:R kB/s", result)
    return ok(result)


def ok(value):
    # Outcomes are counted, so they must be hashable: a list result is kept as a tuple.
    return ("ok", tuple(value) if isinstance(value, list) else value)


def error(message):
    return ("RuntimeError", (message,))


def run_threads(workers):
    """Runs each callable on a thread of its own; fails on a thread that is still
    running at the deadline or that raised."""
    failures = []

    def guarded(work):
        try:
            work()
        except BaseException as caught:  # reported below with the test's failure
            failures.append(repr(caught))

    threads = [threading.Thread(target=guarded, args=(work,), daemon=True) for work in workers]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + JOIN_LIMIT
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    assert [t.name for t in threads if t.is_alive()] == [], "deadlocked threads"
    assert failures == []


@pytest.fixture(scope="module")
def files(hdcsim, tmp_path_factory):
    host = tmp_path_factory.mktemp("host")
    (hdcsim.root / DEVICE_1 / "data" / "local" / "tmp" / "f.txt").write_bytes(b"device file\n")
    package = host / "app.hap"
    package.write_text("bundleName=com.threads\n")
    return host, package


@pytest.fixture(scope="module")
def operations(hdcsim, files):
    """(name, call(client, tag), expected outcome) for a thread numbered tag.
    The results that only the simulator knows are read once, serially."""
    host, package = files
    reference = HdcClient(hdcsim.address)
    log = reference.hilog("-t MyTag")
    assert log and all("/MyTag: " in line for line in log.splitlines())
    received = outcome(lambda: reference.file_recv("/data/local/tmp/f.txt", str(host / "reference.txt")))  # noqa: F821 - called before the del below
    assert received[1].endswith("FileTransfer finish, Size:12, File count = 1, time:Tms rate:R kB/s")
    installed = reference.install([str(package)], replace=True)
    assert "install bundle successfully" in installed
    del reference

    def forward(tag):
        return f"localabstract:c{tag}", f"localabstract:d{tag}"

    def task(tag):
        return " ".join(forward(tag))

    return [
        ("list_targets", lambda c, t: c.list_targets(), lambda t: ok([DEVICE_1, DEVICE_2])),
        ("wait_for_device", lambda c, t: c.wait_for_device(), lambda t: ok(DEVICE_1)),
        ("shell", lambda c, t: c.shell(f"echo -n t{t}"), lambda t: ok(f"t{t}")),
        ("hilog", lambda c, t: c.hilog("-t MyTag"), lambda t: ok(log)),
        ("fport", lambda c, t: c.fport(*forward(t)), lambda t: ok("Forwardport result:OK")),
        (
            "fport_remove",
            lambda c, t: c.fport_remove(task(t)),
            lambda t: ok("Remove forward ruler success, ruler:" + task(t)),
        ),
        (
            "fport_remove again",
            lambda c, t: c.fport_remove(task(t)),
            lambda t: error("Protocol error: [Fail]Remove forward ruler failed, ruler is not exist " + task(t)),
        ),
        (
            "rport refused",
            lambda c, t: c.rport("tcp:x", "tcp:1"),
            lambda t: error("Protocol error: Invalid TCP port: x"),
        ),
        (
            "uninstall",
            lambda c, t: c.uninstall(f"com.none{t}"),
            lambda t: ok(
                f"[Info]App uninstall path: msg:error: failed to uninstall bundle. error: bundle com.none{t} "
                "is not installed.\nAppMod finish\n"
            ),
        ),
        ("file_recv", lambda c, t: c.file_recv("/data/local/tmp/f.txt", str(host / f"got{t}.txt")), lambda t: received),
        ("install", lambda c, t: c.install([str(package)], replace=True), lambda t: ok(installed)),
        ("connect_device", lambda c, t: c.connect_device(DEVICE_1), lambda t: ok(None)),
    ]


def exercise(operations, clients_for, tags, rounds):
    """Each tag's thread runs every operation `rounds` times on the client that
    clients_for(tag, round) names; returns {(operation, tag): Counter of outcomes}."""
    seen = collections.defaultdict(collections.Counter)

    def worker(tag):
        def work():
            for round_ in range(rounds):
                client = clients_for(tag, round_)
                for name, call, _ in operations:
                    answer = outcome(lambda: call(client, tag))
                    while FREE_THREADED and answer == error("Already borrowed"):
                        time.sleep(0)
                        answer = outcome(lambda: call(client, tag))
                    seen[name, tag][answer] += 1

        return work

    run_threads([worker(tag) for tag in tags])
    return seen


THREADS = 8
ROUNDS = 40


@pytest.mark.parametrize("instances", [1, 3])
def test_threads_share_instances(hdcsim, operations, instances):
    clients = [HdcClient(hdcsim.address) for _ in range(instances)]
    seen = exercise(operations, lambda tag, round_: clients[(tag + round_) % instances], range(THREADS), ROUNDS)
    expected = {
        (name, tag): collections.Counter({expect(tag): ROUNDS})
        for name, _, expect in operations
        for tag in range(THREADS)
    }
    assert dict(seen) == expected
    # The instances are free and still work.
    assert [c.shell("echo -n after") for c in clients] == ["after"] * instances


def test_conversion_error_window_refuses_other_callers(hdcsim):
    """The only moment a call lets other threads run is while a conversion
    TypeError is rewritten; a call on that instance from another thread is then
    refused, and a call on another instance is not."""
    shared, other = HdcClient(hdcsim.address), HdcClient(hdcsim.address)
    wrong, on_shared, on_other = [], [], []  # list.append is atomic; a Counter update is not
    finished = []
    calls_each = 400

    def convert_badly():
        # Runs for as long as the three callers below are busy.
        while len(finished) < 3:
            wrong.append(outcome(lambda: shared.shell(5)))
            wrong.append(outcome(lambda: shared.file_send("a", "b", compress=1)))

    def call(client, seen):
        def work():
            for _ in range(calls_each):
                seen.append(outcome(client.list_targets))
            finished.append(True)

        return work

    run_threads([convert_badly, call(shared, on_shared), call(shared, on_shared), call(other, on_other)])
    wrong, on_shared, on_other = map(collections.Counter, (wrong, on_shared, on_other))
    targets = ok([DEVICE_1, DEVICE_2])
    conversions = {
        ("TypeError", ("argument 'command': 'int' object cannot be converted to 'str'",)),
        ("TypeError", ("argument 'compress': 'int' object cannot be converted to 'bool'",)),
    }
    if FREE_THREADED:
        # The bad calls themselves may find the instance claimed by another thread.
        assert set(wrong) <= conversions | {error("Already borrowed")}
    else:
        assert set(wrong) == conversions
    assert set(on_shared) <= {targets, error("Already borrowed")}
    assert on_shared.total() == 2 * calls_each
    assert on_other == {targets: calls_each}
    print(
        f"\nconversion errors: {wrong.total()}, calls on the same instance refused meanwhile:"
        f" {on_shared[error('Already borrowed')]} of {on_shared.total()}"
    )
    assert shared.list_targets() == [DEVICE_1, DEVICE_2]  # released after every refusal


def status_field(name):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1])
    raise LookupError(name)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_instances_created_and_dropped_across_threads(hdcsim, unused_address):
    """Instances made on some threads are used and dropped on others, among
    failing constructions and host names that each need a lookup thread."""
    HdcClient(f"localhost:{hdcsim.port}").list_targets()  # warm the resolver
    # Garbage of earlier tests in this worker (pipes, sockets) must not be
    # collected half way through the count.
    gc.collect()
    fds, threads = open_fds(), status_field("Threads")
    handed_over = queue.Queue()
    seen = []
    per_thread = 25

    def make(tag):
        def work():
            for i in range(per_thread):
                host = "localhost" if (tag + i) % 2 else "127.0.0.1"
                client = HdcClient(f"{host}:{hdcsim.port}")
                seen.append(outcome(lambda: client.shell(f"echo -n {tag}-{i}")) == ok(f"{tag}-{i}"))  # noqa: F821 - called before the del below
                seen.append(outcome(lambda: HdcClient(unused_address)))
                if i % 2:
                    handed_over.put(client)
                del client
            handed_over.put(None)

        return work

    def use_and_drop():
        finished = 0
        while finished < 4:
            client = handed_over.get(timeout=JOIN_LIMIT)
            if client is None:
                finished += 1
                continue
            seen.append(outcome(client.wait_for_device) == ok(DEVICE_1))
            del client

    run_threads([make(tag) for tag in range(4)] + [use_and_drop])
    made, handed = 4 * per_thread, 4 * (per_thread // 2)
    assert collections.Counter(seen) == {
        True: made + handed,
        error("I/O error: Connection refused (os error 111)"): made,
    }
    assert open_fds() == fds
    # A joined Python thread may still be ending in the kernel for a moment.
    deadline = time.monotonic() + 5.0
    while status_field("Threads") != threads and time.monotonic() < deadline:
        time.sleep(0.01)
    assert status_field("Threads") == threads
