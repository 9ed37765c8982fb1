"""Driving many devices at once: a process pool, one client per device in each process.

A call keeps the interpreter lock while it waits for the device, so threads of
one process make their calls one after another and gain nothing. Processes
have a lock each: with one process per device the waits overlap.

    python examples/many_devices.py               # 2 simulated hosts with 4 devices each
    python examples/many_devices.py --calls 400   # more calls, for a steadier figure

Prints the time of the same shell calls made one after another, from threads,
and from pools of forked and of spawned processes.
"""

import argparse
import contextlib
import multiprocessing
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import hdcsim
from vessik_py import HdcClient

HOSTS = 2
DEVICES_PER_HOST = 4
DEVICE_LATENCY = 0.02  # seconds before each reply, as a device on a cable adds


def drive_device(job):
    """Runs in a worker: its own client, bound to its device, makes the device's calls."""
    address, device, calls = job
    client = HdcClient(address)
    client.connect_device(device)
    for number in range(calls):
        expected = f"{device} {number}\n"
        output = client.shell(f"echo {device} {number}")
        if output != expected:
            raise RuntimeError(f"{device}: {output!r} instead of {expected!r}")
    return calls


def in_sequence(jobs):
    return sum(map(drive_device, jobs))


def with_threads(jobs):
    with ThreadPoolExecutor(len(jobs)) as pool:
        return sum(pool.map(drive_device, jobs))


def with_processes(start_method):
    def run(jobs):
        context = multiprocessing.get_context(start_method)
        with ProcessPoolExecutor(len(jobs), mp_context=context) as pool:
            return sum(pool.map(drive_device, jobs))

    return run


WAYS = [
    ("one after another", in_sequence),
    (f"{HOSTS * DEVICES_PER_HOST} threads", with_threads),
    (f"{HOSTS * DEVICES_PER_HOST} forked processes", with_processes("fork")),
    (f"{HOSTS * DEVICES_PER_HOST} spawned processes", with_processes("spawn")),
]


def main(calls):
    scenario = {"rules": [{"command": "shell", "latency": DEVICE_LATENCY}]}
    with contextlib.ExitStack() as stack:
        hosts = [stack.enter_context(hdcsim.running(devices=DEVICES_PER_HOST, scenario=scenario)) for _ in range(HOSTS)]
        devices = [(host.address, device) for host in hosts for device in host.devices]
        per_device, extra = divmod(calls, len(devices))
        jobs = [(address, device, per_device + (index < extra)) for index, (address, device) in enumerate(devices)]
        print(
            f"{calls} shell calls on {len(devices)} devices of {HOSTS} simulated hosts, "
            f"{DEVICE_LATENCY * 1000:.0f} ms device latency"
        )
        first = None
        for name, way in WAYS:
            started = time.perf_counter()
            made = way(jobs)
            seconds = time.perf_counter() - started
            assert made == calls, (name, made)
            first = first or seconds
            print(f"{name:>22}: {seconds:6.2f} s  {first / seconds:4.1f}x")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--calls", type=int, default=80, help="shell calls in all (default 80)")
    main(parser.parse_args().calls)
