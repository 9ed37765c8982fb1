#!/usr/bin/env python3
"""One device's round trip through each face: vessik against vessik_py.

    python bench/face_round_trip.py [--python PATH] [--rounds N] [--calls N]

Both faces send the same command on one connection to the fast fake server,
`list_targets` (vessik_py's HdcClient.list_targets, vessik's
Client.targets()), client and server pinned to one CPU as in run.py's
rtt-1cpu, so the client's own cost per call shows. Each round runs one child
process per face, alternating which goes first, after one untimed warm-up
pass. Prints, per face, the median over the rounds of the wall time and of
the client's CPU time (time.process_time) per call, then vessik/vessik_py:
the ratio of the medians and the median of each round's own ratio (the
faces of one round ran side by side, so a load that comes and goes cancels
out of the latter). The machine is shared: read the ratios, not the times.
"""

import argparse
import os
import statistics
import sys

from run import FakeServer, build_dir, compile_programs, measure, placement, say, vessik_missing

HERE = os.path.dirname(os.path.abspath(__file__))
FACES = ("vessik_py", "vessik")


def face_command(python, face):
    return [python, os.path.join(HERE, "vessik_client.py"), "--face", face]


def one_round(python, addr, sizes, cpus, first):
    """{face: result} of one round; `first` picks the face that goes first."""
    order = FACES if first == 0 else FACES[::-1]
    results = {}
    for face in order:
        res, err = measure(face_command(python, face), addr, "rtt-1cpu", sizes, cpus, timeout=600)
        if res is None:
            raise SystemExit(f"{face}: {err}")
        results[face] = res
    return results


def per_call(result, key):
    return result[key] * 1e6 / result["n"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--python", default=sys.executable, help="an interpreter that imports vessik and vessik_py")
    ap.add_argument("--rounds", type=int, default=7, help="timed rounds (default 7)")
    ap.add_argument("--calls", type=int, default=20000, help="round trips per face and round (default 20000)")
    opts = ap.parse_args()
    if os.sep in opts.python:
        # The children run in bench/.
        opts.python = os.path.abspath(opts.python)
    if opts.rounds <= 0 or opts.calls <= 0:
        ap.error("--rounds and --calls must be positive")
    missing = vessik_missing(opts.python)
    if missing:
        raise SystemExit(f"{opts.python} does not import vessik_py: {missing}")
    exes = compile_programs(build_dir())
    server_cpus, client_cpus = placement()
    sizes = {"rtt": opts.calls, "rtt_warmup": 1000}
    server = FakeServer(exes["fast_server"], 0, server_cpus)
    rounds = []
    try:
        one_round(opts.python, server.addr, {"rtt": 1000, "rtt_warmup": 100}, client_cpus["rtt-1cpu"], 0)
        for i in range(opts.rounds):
            say(f"round {i + 1}/{opts.rounds}")
            rounds.append(one_round(opts.python, server.addr, sizes, client_cpus["rtt-1cpu"], i % 2))
    finally:
        server.stop()
    print(
        f"{opts.calls} round trips per face and round, {opts.rounds} rounds, one CPU; "
        f"load average {os.getloadavg()[0]:.2f}"
    )
    for key, label in (("seconds", "wall"), ("cpu_seconds", "CPU")):
        medians = {face: statistics.median(per_call(r[face], key) for r in rounds) for face in FACES}
        paired = statistics.median(per_call(r["vessik"], key) / per_call(r["vessik_py"], key) for r in rounds)
        print(
            f"{label:4}  vessik_py {medians['vessik_py']:.2f} us/call  vessik {medians['vessik']:.2f} us/call  "
            f"vessik/vessik_py {medians['vessik'] / medians['vessik_py']:.3f} (median of rounds' ratios {paired:.3f})"
        )


if __name__ == "__main__":
    sys.exit(main())
