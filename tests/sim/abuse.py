"""A table of abuse cases, each run against a simulator of its own while another client watches it.

An attack is a function of an AttackContext. The runner starts a fresh
simulator (with the attack's scenario), runs the attack in a thread and,
meanwhile, has another connection ask "list targets" again and again: every
answer must come within FREEZE_LIMIT, a guard against a frozen simulator
(the latency itself is a figure that bench/sim_report.py prints). It samples the simulator's resident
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
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from hdcsim import Simulation, running
from hdcsim.sandbox import remove_host_tree
from hdcsim_client import Channel

# Ten times the 100 ms the simulator is meant to answer within during an attack:
# a busy machine can slow an answer, only a freeze exceeds this.
FREEZE_LIMIT = 1.0
RSS_GROWTH_LIMIT = 64 << 20
ATTACK_LIMIT = 60.0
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


@dataclass
class Attack:
    name: str
    run: Callable[[AttackContext], None]
    scenario: dict[str, Any] | None = None


@dataclass
class Watch:
    """What the watching client saw while an attack ran."""

    latencies: list[float] = field(default_factory=list)
    rss_growth: int = 0
    failure: BaseException | None = None


def resident_bytes(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"no VmRSS for process {pid}")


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


def _watch(sim: Simulation, attack_over: threading.Event, watch: Watch) -> None:
    """Ask "list targets" until the attack is over; record each answer's latency and the memory peak."""
    try:
        baseline = resident_bytes(sim.process.pid)
        with Channel(sim.port) as channel:
            while True:
                last = attack_over.is_set()
                started = time.monotonic()
                channel.send(b"list targets")
                channel.read_reply()
                watch.latencies.append(time.monotonic() - started)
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


def run_attack(attack: Attack, place: Path) -> Watch:
    """Run one attack under watch; assert the three promises and a clean stop. What was seen."""
    with attack_context(attack, place) as ctx:
        before = tree_snapshot(ctx.outside)
        outcome: list[BaseException] = []
        attack_over = threading.Event()
        watch = Watch()
        watcher = threading.Thread(target=_watch, args=(ctx.sim, attack_over, watch), daemon=True)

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
        assert watch.latencies, "the watching client got no answer"
        slowest = max(watch.latencies)
        assert slowest < FREEZE_LIMIT, f"list targets took {slowest * 1000:.0f} ms during {attack.name}"
        assert watch.rss_growth < RSS_GROWTH_LIMIT, f"memory grew by {watch.rss_growth >> 20} MiB"
        assert tree_snapshot(ctx.outside) == before, "the attack changed a file outside the roots"
        assert (ctx.sim.stop(), ctx.sim.errors) == (0, "")
        return watch
