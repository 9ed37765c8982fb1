"""vessik.farm's leases, per store: how many a second, how soon a waiter gets a
device someone released, and the order 32 waiting workers are served in for 8
devices. Not a test: it writes its figures to a file, with the machine, its
load and the command.

    python bench/farm_leases.py                        # both stores, about a minute
    python bench/farm_leases.py --stores file --seconds 10
    python bench/farm_leases.py --out docs/figures/farm.txt

Redis: a redis-server of its own on a loopback port (Debian's redis-server),
unless --redis URL names one. Workers are processes (this script, run as
`worker`), as CI jobs and xdist workers are.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from contextlib import ExitStack, contextmanager
from pathlib import Path
from typing import Any, Iterator

import hdcsim
from vessik.farm import Farm, open_store
from vessik.farm.holder import Holder

HOLD = 0.05  # how long a worker of the waiting-order run holds its device


@contextmanager
def redis_server() -> Iterator[str]:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    binary = shutil.which("redis-server")
    if binary is None:
        raise SystemExit("redis-server is not installed (apt-get install redis-server)")
    with tempfile.TemporaryDirectory() as directory:
        process = subprocess.Popen(
            [
                binary,
                "--port",
                str(port),
                "--bind",
                "127.0.0.1",
                "--save",
                "",
                "--appendonly",
                "no",
                "--dir",
                directory,
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        try:
            deadline = time.monotonic() + 30
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            yield f"redis://127.0.0.1:{port}/0?grace=0"
        finally:
            process.terminate()
            process.wait()


def store_rate(url: str, seconds: float) -> float:
    """The store alone: acquire and release of one key, a second."""
    store = open_store(url)
    holder = Holder.here()
    count, start = 0, time.monotonic()
    while time.monotonic() - start < seconds:
        token = store.acquire("bench/one", holder, 30)
        assert token is not None
        store.release("bench/one", token)
        count += 1
    store.close()
    return count / (time.monotonic() - start)


def lease_rate(url: str, server: str, seconds: float) -> float:
    """Whole leases (the device list, the store, the device's connection), a second."""
    count, start = 0, time.monotonic()
    with Farm([server], store=url) as farm:
        while time.monotonic() - start < seconds:
            with farm.lease(wait=10):
                count += 1
    return count / (time.monotonic() - start)


def spawn(*args: str) -> subprocess.Popen[str]:
    return subprocess.Popen([sys.executable, __file__, "worker", *args], stdout=subprocess.PIPE, text=True)


def handover(url: str, server: str, rounds: int) -> list[float]:
    """Seconds from one holder's release to the waiting process holding the device."""
    gaps = []
    with Farm([server], store=url) as farm:
        lease = farm.lease(wait=30).acquire()
        waiter = subprocess.Popen(
            [sys.executable, __file__, "worker", "handover", url, server, str(rounds)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for round_ in range(rounds):
            # The waiter is in line by now; a random extra makes the release fall
            # anywhere in the waiter's polling period.
            time.sleep(0.3 + random.uniform(0, 0.1))
            released = time.time()
            lease.release()
            gaps.append(float(waiter.stdout.readline()) - released)
            lease = farm.lease(wait=30).acquire()  # once the waiter has let go
            if round_ < rounds - 1:
                waiter.stdin.write("again\n")
                waiter.stdin.flush()
        lease.release()
        waiter.stdin.close()
        waiter.wait()
    return gaps


def waiting_order(url: str, servers: list[str], workers: int, seconds: float) -> dict[str, Any]:
    """`workers` processes lease any of the devices in turn for `seconds`."""
    start_at = time.time() + 3.0  # every worker imported and ready by then
    stop_at = start_at + seconds
    procs = [spawn("order", url, ",".join(servers), str(start_at), str(stop_at)) for _ in range(workers)]
    records = []
    for index, proc in enumerate(procs):
        for line in proc.stdout:
            entry = json.loads(line)
            entry["worker"] = index
            records.append(entry)
        proc.wait()
    waits = [entry["granted"] - entry["asked"] for entry in records]
    per_worker = [sum(1 for entry in records if entry["worker"] == index) for index in range(workers)]
    # Served in order: of every two leases asked for when a device was busy, the
    # one asked for first was granted first.
    queued = sorted(
        (entry for entry in records if entry["granted"] - entry["asked"] > HOLD), key=lambda entry: entry["asked"]
    )
    pairs = inversions = 0
    for i, first in enumerate(queued):
        for later in queued[i + 1 : i + 40]:
            if later["asked"] - first["asked"] < 0.01:
                continue  # asked for at once: either order is fair
            pairs += 1
            inversions += later["granted"] < first["granted"]
    jain = sum(per_worker) ** 2 / (len(per_worker) * sum(n * n for n in per_worker))
    waits.sort()
    return {
        "leases": len(records),
        "wait_median": statistics.median(waits),
        "wait_p99": waits[int(len(waits) * 0.99)],
        "wait_max": waits[-1],
        "per_worker_min": min(per_worker),
        "per_worker_max": max(per_worker),
        "jain": jain,
        "pairs": pairs,
        "in_order": 1 - inversions / pairs if pairs else 1.0,
    }


def worker(args: list[str]) -> None:
    what = args[0]
    if what == "handover":
        url, server, rounds = args[1], args[2], int(args[3])
        with Farm([server], store=url) as farm:
            for round_ in range(rounds):
                with farm.lease(wait=30):
                    print(time.time(), flush=True)
                if round_ < rounds - 1:
                    sys.stdin.readline()
        return
    url, servers, start_at, stop_at = args[1], args[2].split(","), float(args[3]), float(args[4])
    with Farm(servers, store=url) as farm:
        farm.devices()
        time.sleep(max(0.0, start_at - time.time()))
        while time.time() < stop_at:
            asked = time.time()
            with farm.lease(wait=60) as lease:
                granted = time.time()
                time.sleep(HOLD)
            print(json.dumps({"asked": asked, "granted": granted, "device": lease.key}), flush=True)


def machine() -> str:
    model = "?"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    usable = len(os.sched_getaffinity(0))
    return (
        f"{platform.node()} {platform.system()} {platform.release()}, {usable} of {os.cpu_count()} CPUs "
        f"({model}), "
        f"Python {platform.python_version()}"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stores", nargs="+", choices=["file", "redis"], default=["file", "redis"])
    parser.add_argument("--redis", metavar="URL", help="an existing Redis (default: one of its own)")
    parser.add_argument("--seconds", type=float, default=5.0, help="length of each rate and order run")
    parser.add_argument("--workers", type=int, default=32)
    parser.add_argument("--devices", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=30, help="handovers timed")
    parser.add_argument("--out", default="docs/figures/farm.txt")
    options = parser.parse_args()
    lines = [
        f"# bench/farm_leases.py: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
        f"# command: {' '.join([Path(sys.executable).name, *sys.argv])}",
        f"# machine: {machine()}",
        f"# load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}",
    ]
    with ExitStack() as stack:
        # The devices of the waiting-order run over two simulators, as hosts.
        half = options.devices // 2
        sims = [
            stack.enter_context(hdcsim.running(devices=[f"A{i}" for i in range(half)])),
            stack.enter_context(hdcsim.running(devices=[f"B{i}" for i in range(options.devices - half)])),
        ]
        single = stack.enter_context(hdcsim.running(devices=1))
        for name in options.stores:
            if name == "file":
                url = Path(stack.enter_context(tempfile.TemporaryDirectory())).as_uri()
            else:
                url = options.redis or stack.enter_context(redis_server())
            print(f"== {name}", file=sys.stderr)
            stores = store_rate(url, options.seconds)
            leases = lease_rate(url, single.address, options.seconds)
            gaps = sorted(handover(url, single.address, options.rounds))
            order = waiting_order(url, [sim.address for sim in sims], options.workers, options.seconds)
            lines += [
                f"{name} store: {stores:8.0f} acquire+release a second (the store alone)",
                f"{name} store: {leases:8.0f} whole leases a second (device list, store, device connection)",
                f"{name} store: release to the next holder (another process, waiting): median "
                f"{statistics.median(gaps) * 1000:.1f} ms, max {gaps[-1] * 1000:.1f} ms over {len(gaps)}",
                f"{name} store: {options.workers} workers for {options.devices} devices over "
                f"{options.seconds:.0f} s, each holding {HOLD * 1000:.0f} ms: {order['leases']} leases, "
                f"per worker {order['per_worker_min']} to {order['per_worker_max']} (Jain {order['jain']:.3f}), "
                f"wait median {order['wait_median'] * 1000:.0f} ms p99 {order['wait_p99'] * 1000:.0f} ms "
                f"max {order['wait_max'] * 1000:.0f} ms, served in the order asked for "
                f"{order['in_order'] * 100:.1f}% of {order['pairs']} pairs",
            ]
    lines.append(f"# load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    text = "\n".join(lines) + "\n"
    Path(options.out).parent.mkdir(parents=True, exist_ok=True)
    Path(options.out).write_text(text)
    print(text, end="")


if __name__ == "__main__":
    if sys.argv[1:2] == ["worker"]:
        worker(sys.argv[2:])
    else:
        main()
