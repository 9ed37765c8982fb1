"""Figures of the simulator: speed of plain commands, and how it holds up under the abuse table.

    python bench/sim_report.py                 # speed, start time, and every attack of the table
    python bench/sim_report.py --speed-only    # just the medians of plain commands and of the start
    python bench/sim_report.py --attacks grep  # the attacks whose names hold "grep"

Speed: the median time of one `shell echo hi` and one `list targets` on an
open connection, and of starting and stopping a simulator. Attacks: for each
row of tests/sim/attacks_*.py, the slowest answer a bystander got to
`list targets` meanwhile, the slowest `shell echo` plus `hilog` of a device
the attack leaves alone, and the simulator's memory above idle (its own
process, its worker and their jobs: proportional set sizes). The tests assert only freeze guards; the
figures are printed here.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE.parent / "tests" / "sim")]

import hdcsim  # noqa: E402
from hdcsim_client import Channel  # noqa: E402

CALLS = 2000
WARM_UP = 200
START_ROUNDS = 9


def median_call(call, calls: int) -> float:
    for _ in range(WARM_UP):
        call()
    times = []
    for _ in range(calls):
        began = time.perf_counter()
        call()
        times.append(time.perf_counter() - began)
    return statistics.median(times)


def speed(calls: int) -> None:
    with hdcsim.running(devices=2) as sim, Channel(sim.port) as channel:
        echo = median_call(lambda: channel.shell("echo hi"), calls)
        targets = median_call(lambda: channel.ask("list targets"), calls)
    print(f"shell echo hi: median {echo * 1e3:.3f} ms a call ({calls} calls)")
    print(f"list targets:  median {targets * 1e6:.0f} us a call ({calls} calls)")


def start_time(rounds: int) -> None:
    starts, stops = [], []
    for _ in range(rounds):
        began = time.perf_counter()
        with hdcsim.running() as sim:
            started = time.perf_counter()
            sim.stop()
            stops.append(time.perf_counter() - started)
        starts.append(started - began)
    print(
        f"start {statistics.median(starts) * 1e3:.0f} ms, stop {statistics.median(stops) * 1e3:.0f} ms "
        f"(medians of {rounds} rounds)"
    )


def attacks(wanted: str) -> None:
    from abuse import watch_attack
    from test_sim_abuse import ATTACKS

    print(f"{'attack':<52} {'list targets':>13} {'other device':>13} {'memory above idle':>18}")
    for attack in ATTACKS:
        if wanted not in attack.name:
            continue
        with tempfile.TemporaryDirectory() as place:
            try:
                watch = watch_attack(attack, Path(place))
            except BaseException as exc:  # the report goes on; the test table says what failed
                print(f"{attack.name[:52]:<52} failed: {exc!r:.60}")
                continue
        slowest = max(watch.latencies, default=float("nan")) * 1e3
        device = max(watch.device_latencies, default=float("nan")) * 1e3
        print(
            f"{attack.name[:52]:<52} {slowest:>10.1f} ms {device:>10.1f} ms {watch.rss_growth / (1 << 20):>14.1f} MiB"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=CALLS, help="calls per median")
    parser.add_argument("--speed-only", action="store_true", help="no attacks")
    parser.add_argument("--attacks", default="", metavar="TEXT", help="only the attacks whose names hold TEXT")
    args = parser.parse_args()
    speed(args.calls)
    start_time(START_ROUNDS)
    if not args.speed_only:
        attacks(args.attacks)


if __name__ == "__main__":
    main()
