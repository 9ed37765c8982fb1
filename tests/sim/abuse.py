"""A table of abuse cases, each run against a simulator of its own while another client watches it.

An attack is a function of an AttackContext. The runner starts a fresh
simulator (with the attack's scenario), runs the attack in a thread and,
meanwhile, has other connections ask "list targets", and "shell echo" and
"hilog" of the device attacks leave alone (the last one), again and again:
every answer must come within FREEZE_LIMIT, a guard against a frozen
simulator (the latencies themselves are figures that bench/sim_report.py
prints). It samples the simulator's resident
memory, which must not grow by more than RSS_GROWTH_LIMIT, and afterwards
checks that the `outside` directory is byte for byte as it was and that the
simulator stops cleanly with nothing on stderr.

The simulator runs in a directory of the test's own, with its temporary
directory there too, so that its host roots (its working directory and the
temporary directory) are known and `outside` lies beyond all of them.
Attack rows live in tests/sim/attacks_*.py, as lists named ATTACKS.
"""

from __future__ import annotations

import os
import stat
import sysconfig
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from hdcsim import Simulation, running
from hdcsim.device.sandbox import remove_host_tree
from hdcsim_client import Channel

# A free-threaded CPython's allocator (mimalloc) holds memory differently; a few rows say how.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# Ten times the 100 ms the simulator is meant to answer within during an attack:
# a busy machine can slow an answer, only a freeze exceeds this.
FREEZE_LIMIT = 1.0
# The bound the simulator keeps to during any attack, its jobs included (the README says it).
RSS_GROWTH_LIMIT = 256 << 20
# A stop takes a fraction of a second whatever clients do; this only catches one that hangs.
STOP_FREEZE_LIMIT = 5.0
# Only catches an attack that never ends. The heaviest rows take about ten
# seconds on a quiet machine, and their jobs yield the CPU to everything else,
# so a busy one slows them most.
ATTACK_LIMIT = 180.0
PROBE_INTERVAL = 0.01


@dataclass
class AttackContext:
    sim: Simulation
    port: int
    root: Path
    # The simulator's working directory: inside its host roots, for files an attack hands it.
    host: Path
    # Outside every root: an attack may aim at it (links, paths), but it must stay untouched.
    outside: Path
    # Set when the attack should wind down early (the runner gives up on it).
    stop: threading.Event = field(default_factory=threading.Event)
    # Connections an attack leaves open until the simulator has stopped.
    keep: list[Channel] = field(default_factory=list)

    def channel(self) -> Channel:
        """A connection whose reads wait as long as the attack may run.

        Jobs yield the CPU, so a busy machine slows their answers most: a
        shorter bound of its own would fail a slow attack, not a frozen one.
        The runner's guard catches one that never ends.
        """
        channel = Channel(self.port)
        channel.sock.settimeout(ATTACK_LIMIT)
        return channel


@dataclass
class Attack:
    name: str
    run: Callable[[AttackContext], None]
    scenario: dict[str, Any] | None = None


@dataclass
class Watch:
    """What the watching client saw while an attack ran."""

    latencies: list[float] = field(default_factory=list)
    # The time "shell echo" and "hilog" on a device not attacked took together, each round.
    device_latencies: list[float] = field(default_factory=list)
    rss_growth: int = 0
    failure: BaseException | None = None
    outside_kept: bool = False
    # The simulator's exit status and what it printed on stderr, and how long its stop took.
    stopped: tuple[int | None, str] = (None, "")
    stop_seconds: float = 0.0


def _process_memory(pid: int) -> int:
    """A process's share of resident memory: pages shared with its parent count once in all."""
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1]) * 1024
    except OSError:
        pass
    # Gone meanwhile: it holds nothing.
    return 0


def _children(pid: int) -> list[int]:
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        # Gone meanwhile: no children any more.
        return []
    for task in tasks:
        try:
            found.extend(int(child) for child in Path(f"/proc/{pid}/task/{task}/children").read_text().split())
        except OSError:
            pass
    return found


def resident_bytes(pid: int) -> int:
    """Resident memory of a process and every process under it (its worker and their jobs)."""
    total, pending = 0, [pid]
    while pending:
        current = pending.pop()
        total += _process_memory(current)
        pending.extend(_children(current))
    return total


def tree_snapshot(top: Path) -> dict[str, tuple[int, bytes]]:
    """Every entry under `top` with its mode and its bytes (a link's target); links are not followed."""
    snapshot: dict[str, tuple[int, bytes]] = {}
    for directory, names, files in os.walk(top):
        for name in [*names, *files]:
            path = Path(directory, name)
            st = path.lstat()
            if stat.S_ISLNK(st.st_mode):
                content = os.readlink(path).encode()
            elif stat.S_ISREG(st.st_mode):
                content = path.read_bytes()
            else:
                content = b""
            snapshot[str(path.relative_to(top))] = (st.st_mode, content)
    return snapshot


def plant_outside(outside: Path) -> None:
    (outside / "secret.txt").write_text("host secret\n")
    (outside / "nested").mkdir()
    (outside / "nested" / "data.bin").write_bytes(bytes(range(256)))


def _watch(sim: Simulation, bystander: str, attack_over: threading.Event, watch: Watch) -> None:
    """Ask "list targets", and "shell echo" and "hilog" of another device than the attacked one, until
    the attack is over; record the slowest answer of each round and the memory peak."""
    try:
        baseline = resident_bytes(sim.process.pid)
        with Channel(sim.port) as channel, Channel(sim.port, bystander) as device:
            while True:
                last = attack_over.is_set()
                started = time.monotonic()
                channel.send(b"list targets")
                channel.read_reply()
                targets = time.monotonic() - started
                if bystander:
                    echoed = device.shell("echo bystander")
                    assert echoed == "bystander\n", f"shell echo answered {echoed[:200]!r}"
                    assert device.until_empty("hilog -t SimTag"), "hilog answered nothing"
                watch.latencies.append(targets)
                watch.device_latencies.append(time.monotonic() - started - targets)
                growth = resident_bytes(sim.process.pid) - baseline
                watch.rss_growth = max(watch.rss_growth, growth)
                if last:
                    return
                attack_over.wait(PROBE_INTERVAL)
    except BaseException as exc:
        watch.failure = exc


@contextmanager
def attack_context(attack: Attack, place: Path) -> Iterator[AttackContext]:
    """A simulator for `attack` whose host roots all lie under place/roots, and a planted outside."""
    roots = place / "roots"
    host, temporary, outside = roots / "cwd", roots / "tmp", place / "outside"
    for directory in (host, temporary, outside):
        directory.mkdir(parents=True)
    plant_outside(outside)
    previous = os.getcwd()
    os.chdir(host)
    try:
        with _temporary_directory(temporary), running(scenario=attack.scenario, root=roots / "sandboxes") as sim:
            yield AttackContext(sim, sim.port, sim.root, host, outside)
    finally:
        os.chdir(previous)
        # An attack cut off half way may leave a tree deeper than pytest's
        # own clean-up of old temporary directories can walk.
        remove_host_tree(roots)


@contextmanager
def _temporary_directory(path: Path) -> Iterator[None]:
    # The child reads TMPDIR when it starts: its temporary host root becomes `path`.
    previous = os.environ.get("TMPDIR")
    os.environ["TMPDIR"] = str(path)
    try:
        yield
    finally:
        if previous is None:
            del os.environ["TMPDIR"]
        else:
            os.environ["TMPDIR"] = previous


def watch_attack(attack: Attack, place: Path) -> Watch:
    """Run one attack under watch; what the bystander saw, and how the simulator stopped."""
    with attack_context(attack, place) as ctx:
        before = tree_snapshot(ctx.outside)
        outcome: list[BaseException] = []
        attack_over = threading.Event()
        watch = Watch()
        # Asked before the attack starts: it may use the control channel itself.
        devices = ctx.sim.devices
        bystander = devices[-1] if len(devices) > 1 else ""
        watcher = threading.Thread(target=_watch, args=(ctx.sim, bystander, attack_over, watch), daemon=True)

        def attack_thread() -> None:
            try:
                attack.run(ctx)
            except BaseException as exc:
                outcome.append(exc)
            finally:
                attack_over.set()

        attacker = threading.Thread(target=attack_thread, daemon=True)
        watcher.start()
        attacker.start()
        attacker.join(ATTACK_LIMIT)
        ctx.stop.set()
        assert not attacker.is_alive(), f"{attack.name} still running after {ATTACK_LIMIT} s"
        watcher.join(ATTACK_LIMIT)
        if outcome:
            raise outcome[0]
        if watch.failure is not None:
            raise AssertionError(f"the watching client failed: {watch.failure!r}") from watch.failure
        watch.outside_kept = tree_snapshot(ctx.outside) == before
        stopping = time.monotonic()
        watch.stopped = (ctx.sim.stop(), ctx.sim.errors)
        watch.stop_seconds = time.monotonic() - stopping
        for channel in ctx.keep:
            channel.close()
        return watch


def run_attack(attack: Attack, place: Path) -> Watch:
    """Run one attack under watch; assert the three promises and a clean stop. What was seen."""
    watch = watch_attack(attack, place)
    assert watch.latencies, "the watching client got no answer"
    slowest = max(watch.latencies)
    assert slowest < FREEZE_LIMIT, f"list targets took {slowest * 1000:.0f} ms during {attack.name}"
    device_slowest = max(watch.device_latencies, default=0.0)
    assert device_slowest < 2 * FREEZE_LIMIT, (
        f"another device's shell echo and hilog took {device_slowest * 1000:.0f} ms during {attack.name}"
    )
    assert watch.rss_growth < RSS_GROWTH_LIMIT, f"memory grew by {watch.rss_growth >> 20} MiB"
    assert watch.outside_kept, "the attack changed a file outside the roots"
    assert watch.stopped == (0, "")
    assert watch.stop_seconds < STOP_FREEZE_LIMIT, f"the stop took {watch.stop_seconds:.1f} s"
    return watch
