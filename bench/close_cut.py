#!/usr/bin/env python3
"""How long close() from another thread takes to cut a running call short.

    python bench/close_cut.py [--rounds N] [--python PATH]

Against the simulator, one thread runs `shell("sleep 30")` on a Device while
another, once the call waits, calls close(); the figure is the time from the
close to the call raising ConnectionLost (promised within 100 ms), and how
long close() itself took. Prints the median and the worst of the rounds, with
the machine's load; `--out FILE` also writes them, for the documentation.
"""

from __future__ import annotations

import argparse
import os
import random
import statistics
import sys
import threading
import time


def one_round(device_factory) -> tuple[float, float]:
    import vessik

    device = device_factory()
    raised: list[float] = []

    def call() -> None:
        try:
            device.shell("sleep 30", silence=None)
        except vessik.ConnectionLost:
            raised.append(time.monotonic())

    worker = threading.Thread(target=call)
    worker.start()
    # The call is out and waiting; a close at a random point of the call's
    # 50 ms wait slices, not in step with them.
    time.sleep(0.2 + random.uniform(0, 0.05))
    start = time.monotonic()
    device.close()
    closed = time.monotonic()
    worker.join(10)
    if not raised:
        raise SystemExit("the call was not cut short")
    return raised[0] - start, closed - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--out", help="also write the figures to this file")
    options = parser.parse_args()
    import hdcsim
    import vessik

    cuts, closes = [], []
    with hdcsim.running(devices=1) as sim:
        serial = vessik.Client(sim.address).targets()[0]
        for _ in range(options.rounds):
            cut, close = one_round(lambda: vessik.Device(sim.address, serial))
            cuts.append(cut * 1000)
            closes.append(close * 1000)
    load = os.getloadavg()[0]
    text = (
        f"close() from another thread, {options.rounds} rounds, load average {load:.2f}, {os.cpu_count()} CPUs\n"
        f"  call cut short after: median {statistics.median(cuts):.1f} ms, worst {max(cuts):.1f} ms\n"
        f"  close() returned after: median {statistics.median(closes):.2f} ms, worst {max(closes):.2f} ms\n"
        f"  command: python bench/close_cut.py --rounds {options.rounds}\n"
    )
    sys.stdout.write(text)
    if options.out:
        with open(options.out, "w") as out:
            out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
