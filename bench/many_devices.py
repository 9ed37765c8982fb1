"""Many devices through vessik: threads and one asyncio loop against the ideal,
and the memory they take beside a pool of forked vessik_py processes.

    python bench/many_devices.py                 # about a minute
    python bench/many_devices.py --calls 20      # shell calls per device (default 10)

Each simulated device answers a shell call after DEVICE_LATENCY, as a device
on a cable adds. The ideal for N devices driven at once is the time one
device alone takes for its calls: "of ideal" is that time over the time
measured (1.00 is perfect overlap). Before each row every device it drives
answers one untimed call, all at once, as the one device did before its own
timing: a simulator forks the processes it runs commands in when a burst
first needs them, a cost a real device does not add. Beside each row, the CPU time this
process and the simulators (with their workers and jobs) took: when the
simulators' share nears the machine's CPUs, they set the pace. Memory: PSS (shared pages split between
the processes that map them) of this process after its threads ran, against
the sum over a fork pool's workers and their parent. Standard library,
hdcsim, vessik and vessik_py only.
"""

import argparse
import asyncio
import contextlib
import multiprocessing
import os
import threading
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import hdcsim
import vessik
import vessik.aio
from vessik_py import HdcClient

DEVICE_LATENCY = 0.05  # seconds before each reply
SCENARIO = {"rules": [{"command": "shell", "latency": DEVICE_LATENCY}]}


def pss_kib(pid="self"):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def tree_cpu_seconds(pid):
    """CPU time of `pid` and every process below it, those it reaped included."""
    parents, times = {}, {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            with contextlib.suppress(OSError):
                with open(f"/proc/{name}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                # After the name: state, ppid, ..., utime, stime, cutime, cstime at 11 to 14.
                parents[int(name)] = int(fields[1])
                times[int(name)] = sum(int(value) for value in fields[11:15])
    total, pending = 0, [pid]
    while pending:
        current = pending.pop()
        total += times.get(current, 0)
        pending.extend(child for child, parent in parents.items() if parent == current)
    return total / os.sysconf("SC_CLK_TCK")


def check(serial, number, output):
    if output != f"{serial} {number}\n":
        raise RuntimeError(f"{serial}: {output!r}")


def drive(device, calls):
    for number in range(calls):
        check(device.serial, number, device.shell(f"echo {device.serial} {number}"))


async def drive_async(device, calls):
    for number in range(calls):
        check(device.serial, number, await device.shell(f"echo {device.serial} {number}"))


def with_threads(devices, calls):
    with ThreadPoolExecutor(len(devices)) as pool:
        list(pool.map(lambda device: drive(device, calls), devices))


async def from_one_loop(targets, calls):
    clients = {address: await vessik.aio.Client(address) for address in {address for address, _ in targets}}
    devices = [await clients[address].device(serial) for address, serial in targets]
    await asyncio.gather(*(drive_async(device, 1) for device in devices))
    threads = threading.active_count()
    started = time.perf_counter()
    await asyncio.gather(*(drive_async(device, calls) for device in devices))
    seconds = time.perf_counter() - started
    assert threading.active_count() == threads, "a call started a thread"
    for device in devices:
        await device.close()
    return seconds


def pool_worker(job):
    address, serial, calls = job
    client = HdcClient(address)
    client.connect_device(serial)
    for number in range(calls):
        check(serial, number, client.shell(f"echo {serial} {number}"))
    return pss_kib()


class Cpu:
    """CPU seconds this process and the simulators took since the last `taken()`."""

    def __init__(self, hosts):
        self.pids = [host.process.pid for host in hosts]
        self.last = self._now()

    def _now(self):
        return time.process_time(), sum(tree_cpu_seconds(pid) for pid in self.pids)

    def taken(self):
        now = self._now()
        taken = [after - before for after, before in zip(now, self.last)]
        self.last = now
        return f"CPU: client {taken[0]:.2f} s, simulators {taken[1]:.2f} s"


def timed(function, *arguments):
    started = time.perf_counter()
    function(*arguments)
    return time.perf_counter() - started


def row(name, seconds, ideal, cpu, memory=""):
    print(f"{name:<52} {seconds:5.2f} s  {ideal / seconds:5.2f} of ideal  {cpu.taken()}  {memory}")


def main(calls):
    with contextlib.ExitStack() as stack:
        hosts = [stack.enter_context(hdcsim.running(devices=16, scenario=SCENARIO)) for _ in range(4)]
        targets = [(host.address, serial) for host in hosts for serial in host.devices]
        clients = {host.address: vessik.Client(host.address) for host in hosts}
        devices = [clients[address].device(serial) for address, serial in targets]
        one = devices[0]
        drive(one, 2)
        cpu = Cpu(hosts)
        ideal = timed(drive, one, calls)
        print(
            f"{calls} shell calls per device, {DEVICE_LATENCY * 1000:.0f} ms device latency; "
            f"one device alone: {ideal:.2f} s (the ideal); {cpu.taken()}; {os.cpu_count()} CPUs"
        )
        eight = devices[:8]
        before = pss_kib()
        with_threads(eight, 1)
        cpu.taken()
        row(
            "8 devices, 8 threads (vessik)",
            timed(with_threads, eight, calls),
            ideal,
            cpu,
            f"PSS {pss_kib()} KiB (+{pss_kib() - before} KiB for the threads)",
        )
        with_threads(devices, 1)
        cpu.taken()
        row("64 devices over 4 simulators, 64 threads", timed(with_threads, devices, calls), ideal, cpu)
        row("64 devices over 4 simulators, one asyncio loop", asyncio.run(from_one_loop(targets, calls)), ideal, cpu)
        context = multiprocessing.get_context("fork")
        jobs = [(address, serial, calls) for address, serial in targets[:8]]
        with ProcessPoolExecutor(8, mp_context=context) as pool:
            cpu.taken()
            started = time.perf_counter()
            worker_pss = list(pool.map(pool_worker, jobs, chunksize=1))
            seconds = time.perf_counter() - started
            # The client's figure leaves out the workers' CPU.
            row(
                "8 devices, a pool of 8 forked processes (vessik_py)",
                seconds,
                ideal,
                cpu,
                f"PSS {pss_kib() + sum(worker_pss)} KiB (parent and workers)",
            )
        for device in devices:
            device.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--calls", type=int, default=10, help="shell calls per device (default 10)")
    main(parser.parse_args().calls)
