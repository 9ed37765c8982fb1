"""The raw client's three measurements, taken through vessik_py.

    python vessik_client.py ADDR rtt N [--warmup W] [--face vessik]
    python vessik_client.py ADDR stream BYTES [--prefault X]
    python vessik_client.py ADDR connect N [--warmup W] [--face vessik]

--face vessik takes the round trips and constructions through the vessik
package instead (Client(addr).targets()).

Prints one JSON line of the same form as raw_client. Runs in a process of its
own: the module keeps the interpreter lock while it waits on the socket, so a
server in this process would never get to answer.
"""

import argparse
import json
import sys
import time

from vessik_py import HdcClient

EXPECTED_TARGETS = ["DEV0000000000001"]


def status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name == field:
                return int(rest.split()[0]) * 1024
    return -1


def reset_peak_rss():
    # Writing 5 resets the peak RSS, so the later peak belongs to the measured call.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def prefault(nbytes):
    # Touch and free: memory that went back to a VM's host shortly before faults
    # in slower, and the raw client warms its memory the same way.
    if nbytes > 0:
        block = b"\x01" * nbytes
        del block


def report(scenario, **fields):
    fields = {k: round(v, 6) if isinstance(v, float) else v for k, v in fields.items()}
    print(json.dumps({"client": "vessik", "scenario": scenario, **fields}), flush=True)


def make_client(addr, face="vessik_py"):
    if face == "vessik":
        import vessik

        return vessik.Client(addr)
    return HdcClient(addr)


def run_rtt(addr, n, warmup, face):
    client = make_client(addr, face)
    list_targets = client.targets if face == "vessik" else client.list_targets
    for _ in range(warmup):
        if list_targets() != EXPECTED_TARGETS:
            raise SystemExit("unexpected list_targets result")
    cpu0, t0 = time.process_time(), time.perf_counter()
    for _ in range(n):
        if list_targets() != EXPECTED_TARGETS:
            raise SystemExit("unexpected list_targets result")
    secs, cpu = time.perf_counter() - t0, time.process_time() - cpu0
    report("rtt", n=n, seconds=secs, us_per_op=secs * 1e6 / n, cpu_seconds=cpu)


def run_connect(addr, n, warmup, face):
    for _ in range(warmup):
        make_client(addr, face)
    cpu0, t0 = time.process_time(), time.perf_counter()
    for _ in range(n):
        # The instance is dropped at once: construction plus close is what counts.
        make_client(addr, face)
    secs, cpu = time.perf_counter() - t0, time.process_time() - cpu0
    report("connect", n=n, seconds=secs, us_per_op=secs * 1e6 / n, cpu_seconds=cpu)


def run_stream(addr, expected, prefault_x):
    client = HdcClient(addr)
    prefault(int(expected * prefault_x))
    reset_peak_rss()
    rss0 = status_bytes("VmRSS")
    cpu0, t0 = time.process_time(), time.perf_counter()
    text = client.hilog(None)
    secs, cpu = time.perf_counter() - t0, time.process_time() - cpu0
    peak = status_bytes("VmHWM")
    size = len(text)
    if size != expected:
        raise SystemExit(f"hilog gave {size} characters, expected {expected}")
    if not text.isascii():
        raise SystemExit("hilog text is not the server's ASCII log")
    report(
        "stream",
        bytes=size,
        seconds=secs,
        mb_per_s=size / secs / 1e6,
        cpu_seconds=cpu,
        rss_growth_x=(peak - rss0) / size,
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("addr")
    ap.add_argument("scenario", choices=("rtt", "stream", "connect"))
    ap.add_argument("count", type=int, help="calls, bytes or connections")
    ap.add_argument("--warmup", type=int, default=0)
    ap.add_argument("--prefault", type=float, default=0.0)
    ap.add_argument("--face", choices=("vessik_py", "vessik"), default="vessik_py")
    opts = ap.parse_args()
    if opts.count <= 0:
        ap.error("count must be positive")
    if opts.scenario == "rtt":
        run_rtt(opts.addr, opts.count, opts.warmup, opts.face)
    elif opts.scenario == "connect":
        run_connect(opts.addr, opts.count, opts.warmup, opts.face)
    else:
        run_stream(opts.addr, opts.count, opts.prefault)


if __name__ == "__main__":
    sys.exit(main())
