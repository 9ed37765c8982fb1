"""Every process a job starts ends with it, and no job's process state reaches another job.

Handlers start processes in every way a job may hide one (a plain child, a
new session ignoring signals, a double fork); each notes the pids it
started in a file, and the test asserts they are gone once the job ends,
however it ends. Whatever a case finds alive is killed at the end, so a
failing run leaves nothing behind either.
"""

from __future__ import annotations

import os
import signal
import sys
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from hdcsim import Simulation, running
from hdcsim_client import Channel, wait_until

# Only catches a process that never ends: the worker looks for strays every 50 ms.
GONE_LIMIT = 5.0

HANDLERS = """
import os, signal, subprocess, sys, threading, time

def _note(path, pid):
    with open(path, "a") as notes:
        notes.write(f"{pid}\\n")

def plain(argv, stdin, device):
    _note(argv[1], subprocess.Popen(["sleep", "611"]).pid)
    return "", 0

def own_session(argv, stdin, device):
    code = "import signal, time\\nfor s in (1, 2, 15): signal.signal(s, signal.SIG_IGN)\\ntime.sleep(611)"
    _note(argv[1], subprocess.Popen([sys.executable, "-c", code], start_new_session=True).pid)
    return "", 0

def double_fork(argv, stdin, device):
    first = os.fork()
    if first == 0:
        os.setsid()
        if os.fork() == 0:
            _note(argv[1], os.getpid())
            time.sleep(611)
        os._exit(0)
    os.waitpid(first, 0)
    while not os.path.exists(argv[1]) or not open(argv[1]).read():
        time.sleep(0.01)
    return "", 0

def waits(argv, stdin, device):
    helper = subprocess.Popen(["sleep", "30"])
    _note(argv[1], helper.pid)
    helper.wait()
    return "", 0

def burns(argv, stdin, device):
    helper = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    _note(argv[1], helper.pid)
    helper.wait()
    return "", 0

def parent(argv, stdin, device):
    return f"{os.getppid()}\\n", 0

def taint(argv, stdin, device):
    os.environ["HDCSIM_TAINT"] = "1"
    os.umask(0o777)
    os.chdir("/")
    signal.signal(signal.SIGALRM, signal.SIG_IGN)
    import resource
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    sys.setrecursionlimit(120)
    threading.Thread(target=time.sleep, args=(0,)).start()
    del sys.modules[__name__]
    return "tainted\\n", 0

def deaf(argv, stdin, device):
    signal.signal(signal.SIGALRM, signal.SIG_IGN)
    while True:
        pass
"""

PROBE = """
import os, signal, sys, threading, resource

def probe(argv, stdin, device):
    umask = os.umask(0o022)
    os.umask(umask)
    state = [os.environ.get("HDCSIM_TAINT"), oct(umask), os.getcwd(), str(signal.getsignal(signal.SIGALRM)),
             resource.getrlimit(resource.RLIMIT_NOFILE)[0], sys.getrecursionlimit(), threading.active_count()]
    return f"{state}\\n", 0
"""


def _alive(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def _noted(notes: Path) -> list[int]:
    return [int(pid) for pid in notes.read_text().split()] if notes.exists() else []


@pytest.fixture
def notes(tmp_path: Path) -> Iterator[Path]:
    """The file handlers note their pids in; whatever of them lives at the end is killed."""
    path = tmp_path / "pids"
    yield path
    for pid in _noted(path):
        if _alive(pid):
            os.kill(pid, signal.SIGKILL)


@pytest.fixture
def handler_sim(handler_module: Callable[[str], str]) -> Iterator[tuple[Simulation, str]]:
    module = handler_module(HANDLERS)
    with running(scenario={"limits": {"seconds": 2}}) as sim:
        for name in ("plain", "own_session", "double_fork", "waits", "burns", "parent", "taint", "deaf"):
            sim.add_program(name, handler=f"{module}:{name}")
        yield sim, module


def _all_gone(notes: Path) -> bool:
    return bool(_noted(notes)) and not any(map(_alive, _noted(notes)))


@pytest.mark.parametrize(
    "handler, answer",
    [
        ("plain", ""),
        ("own_session", ""),
        ("double_fork", ""),
        # Its limit ends it while it waits for its helper.
        ("waits", "sh: over its limit of 2 s\n"),
    ],
)
def test_what_a_job_started_ends_with_the_job(
    handler_sim: tuple[Simulation, str], notes: Path, handler: str, answer: str
) -> None:
    sim, _ = handler_sim
    with Channel(sim.port) as channel:
        assert channel.shell(f"{handler} {notes}") == answer
    wait_until(lambda: _all_gone(notes), GONE_LIMIT, f"the end of what {handler} started")
    assert (sim.stop(), sim.errors) == (0, "")


def test_a_client_leaving_ends_what_its_job_started(handler_sim: tuple[Simulation, str], notes: Path) -> None:
    sim, _ = handler_sim
    with Channel(sim.port) as channel:
        channel.send(f"shell burns {notes}".encode())
        wait_until(lambda: bool(_noted(notes)), GONE_LIMIT, "the helper's start")
    wait_until(lambda: _all_gone(notes), GONE_LIMIT, "the end of the burning helper")


@pytest.mark.parametrize("handler", ["plain", "own_session", "double_fork", "burns"])
def test_nothing_of_a_running_job_outlives_the_stop(
    handler_sim: tuple[Simulation, str], notes: Path, handler: str
) -> None:
    sim, _ = handler_sim
    channel = Channel(sim.port)
    try:
        # Not waited for: the job may still run when the stop comes.
        channel.send(f"shell {handler} {notes}".encode())
        wait_until(lambda: bool(_noted(notes)), GONE_LIMIT, f"what {handler} starts")
        assert sim.stop() == 0
    finally:
        channel.close()
    assert not any(map(_alive, _noted(notes)))


@pytest.mark.parametrize("handler", ["plain", "own_session", "double_fork"])
def test_nothing_of_a_job_outlives_a_killed_simulator(
    handler_sim: tuple[Simulation, str], notes: Path, handler: str
) -> None:
    """SIGKILL of the simulator itself, while the job that started them still runs."""
    sim, _ = handler_sim
    with Channel(sim.port) as channel:
        channel.send(f"shell {handler} {notes}; sleep 100".encode())
        wait_until(lambda: bool(_noted(notes)), GONE_LIMIT, f"what {handler} starts")
        sim.process.kill()
        sim.process.wait()
    wait_until(lambda: _all_gone(notes), GONE_LIMIT, f"the end of what {handler} started")


def test_no_state_of_one_devices_handler_reaches_another_devices_job(handler_module: Callable[[str], str]) -> None:
    tainting, probing = handler_module(HANDLERS), handler_module(PROBE)
    with running(devices=2, scenario={"limits": {"seconds": 2}}) as sim:
        sim.add_program("taint", handler=f"{tainting}:taint")
        sim.add_program("probe", handler=f"{probing}:probe")
        sim.add_program("deaf", handler=f"{tainting}:deaf")
        first, second = sim.devices
        with Channel(sim.port, first) as one, Channel(sim.port, second) as other:
            before = other.shell("probe")
            assert one.shell("taint") == "tainted\n"
            assert [other.shell("probe") for _ in range(3)] == [before] * 3
            # A job that makes its own alarm harmless still ends at its wall-clock limit.
            assert one.shell("deaf") == "sh: over its limit of 2 s\n"
            assert other.shell("echo after") == "after\n"
        assert (sim.stop(), sim.errors) == (0, "")


def test_a_killed_worker_is_replaced_and_later_commands_run(handler_sim: tuple[Simulation, str]) -> None:
    sim, _ = handler_sim
    with Channel(sim.port) as channel:
        # A job's process is a child of the worker.
        worker = int(channel.shell("parent"))
        assert worker != sim.process.pid
        os.kill(worker, signal.SIGKILL)
        # Once it is gone its children are too (killed as it died); commands handed to them
        # meanwhile fail with the reason, and a new worker's children serve the rest.
        wait_until(lambda: not _alive(worker), GONE_LIMIT, "the worker's end")
        wait_until(lambda: channel.shell("echo hi") == "hi\n", GONE_LIMIT * 2, "a command run by a new worker")
        parents = [channel.shell("parent") for _ in range(3)]
        assert all(parent.strip().isdigit() and parent != f"{worker}\n" for parent in parents), parents
        assert [channel.shell(f"echo {number}") for number in range(20)] == [f"{number}\n" for number in range(20)]
    assert (sim.stop(), sim.errors) == (0, "")


if sys.platform != "linux":  # the subreapers and parent-death signals are Linux's
    pytestmark = pytest.mark.skip("Linux only")
