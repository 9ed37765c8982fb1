"""A tour of the wheel: vessik first (devices, exit statuses, a time limit,
streams, many devices from threads and from one asyncio loop), then
vessik_py's twelve methods, against a server.

    python examples/tour.py                  # starts the bundled simulator for the tour
    python examples/tour.py 127.0.0.1:8710   # or uses a server that is running
"""

import asyncio
import multiprocessing
import os
import socket
import sys
import tempfile
import threading
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import hdcsim
import vessik
import vessik.aio
from vessik_py import HdcClient

DEVICES = 8
CALLS = 10  # shell calls per device in the many-devices part
LATENCY = 0.02  # seconds before each shell reply, as a device on a cable adds


def show(call, result):
    print(f">>> {call}")
    print(f"{result!r}\n")


def heading(text):
    print(f"== {text}\n")


def vessik_tour(address):
    heading("vessik: the face for new code")
    with vessik.Client(address, timeout=10) as client:
        serials = client.targets()
        show("client.targets()", serials)
        device = client.device(serials[0])
        show(f"client.device({serials[0]!r})", device)

        show('device.shell("echo hello from the device")', device.shell("echo hello from the device"))
        show('device.run("ls /data/local/tmp")', device.run("ls /data/local/tmp"))
        show('device.run("ls /missing")', device.run("ls /missing"))
        try:
            device.run("ls /missing", check=True)
        except vessik.ShellFailed as failed:
            print(f">>> device.run('ls /missing', check=True)\nShellFailed: {failed}; .output {failed.output!r}\n")

        start = time.monotonic()
        try:
            device.shell("sleep 30", timeout=0.5)
        except vessik.Timeout as error:
            print(
                f'>>> device.shell("sleep 30", timeout=0.5)\nTimeout: {error}, after {time.monotonic() - start:.2f} s\n'
            )
        show('device.shell("echo still in step")', device.shell("echo still in step"))

        print('>>> with device.stream_shell("echo one; sleep 0.3; echo two; sleep 0.3; echo three") as pieces:')
        start = time.monotonic()
        with device.stream_shell("echo one; sleep 0.3; echo two; sleep 0.3; echo three", timeout=10) as pieces:
            for piece in pieces:
                print(f"    {time.monotonic() - start:4.2f} s  {piece!r}")
        print()
        with device.stream_shell("echo first; sleep 30", timeout=60) as pieces:
            first = next(pieces)
        print(f">>> a stream left after its first piece, {first!r}: the device is free at once")
        show('device.shell("echo free")', device.shell("echo free"))
        device.close()


def vessik_py_device(job):
    """One device's calls through vessik_py; in a worker process, its own client."""
    address, serial = job
    client = HdcClient(address)
    client.connect_device(serial)
    for number in range(CALLS):
        assert client.shell(f"echo {number}") == f"{number}\n"


def vessik_device(device):
    for number in range(CALLS):
        assert device.shell(f"echo {number}", timeout=30) == f"{number}\n"


async def vessik_aio_devices(address, serials):
    async with vessik.aio.Client(address, timeout=10) as client:
        devices = [await client.device(serial) for serial in serials]

        async def calls(device):
            for number in range(CALLS):
                assert await device.shell(f"echo {number}", timeout=30) == f"{number}\n"

        await asyncio.gather(*(calls(device) for device in devices))
        for device in devices:
            await device.close()


def many_devices(address):
    client = vessik.Client(address, timeout=10)
    serials = client.targets()[:DEVICES]
    devices = [client.device(serial) for serial in serials]
    jobs = [(address, serial) for serial in serials]

    def vessik_py_in_turn():
        for job in jobs:
            vessik_py_device(job)

    def vessik_py_threads():
        with ThreadPoolExecutor(len(jobs)) as pool:
            list(pool.map(vessik_py_device, jobs))

    def vessik_py_processes():
        with ProcessPoolExecutor(len(jobs), mp_context=multiprocessing.get_context("fork")) as pool:
            list(pool.map(vessik_py_device, jobs))

    def vessik_threads():
        with ThreadPoolExecutor(len(devices)) as pool:
            list(pool.map(vessik_device, devices))

    ways = [
        ("vessik_py, one device after another", vessik_py_in_turn),
        (f"vessik_py, {len(jobs)} threads", vessik_py_threads),
        (f"vessik_py, a pool of {len(jobs)} forked processes", vessik_py_processes),
        (f"vessik, {len(devices)} threads", vessik_threads),
        ("vessik.aio, one asyncio loop", lambda: asyncio.run(vessik_aio_devices(address, serials))),
    ]
    heading(f"many devices: {CALLS} shell calls on each of {len(serials)} devices")
    print("vessik_py keeps the interpreter lock while it waits, so its threads take turns;")
    print("vessik lets go of it, so threads, or one asyncio loop, overlap the waits.\n")
    first = None
    for label, way in ways:
        start = time.perf_counter()
        way()
        seconds = time.perf_counter() - start
        first = first or seconds
        print(f"  {label:48} {seconds:5.2f} s  {first / seconds:4.1f}x")
    print()
    for device in devices:
        device.close()
    client.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_echo_server():
    """A service on the 'device' side of a forward: echoes what it gets, upper-cased."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        while True:
            conn, _ = listener.accept()
            with conn:
                data = conn.recv(4096)
                conn.sendall(data.upper())

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def through_forward(port, text):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(text.encode())
        return s.recv(4096).decode()


def vessik_py_tour(address):
    heading("vessik_py: the specified face, HdcClient's twelve methods")
    client = HdcClient(address)
    devices = client.list_targets()
    show("client.list_targets()", devices)
    show("client.wait_for_device()", client.wait_for_device())
    show(f"client.connect_device({devices[0]!r})", client.connect_device(devices[0]))
    show('client.shell("param get const.product.model")', client.shell("param get const.product.model"))

    with tempfile.TemporaryDirectory() as work:
        local = os.path.join(work, "hello.txt")
        with open(local, "w") as f:
            f.write("hello, device\n")
        show(
            'client.file_send(local, "/data/local/tmp/hello.txt")', client.file_send(local, "/data/local/tmp/hello.txt")
        )
        back = os.path.join(work, "back.txt")
        show(
            'client.file_recv("/data/local/tmp/hello.txt", back, hold_timestamp=True)',
            client.file_recv("/data/local/tmp/hello.txt", back, hold_timestamp=True),
        )
        hap = os.path.join(work, "demo.hap")
        with open(hap, "w") as f:
            f.write("bundleName=com.example.demo\n")
        show("client.install([hap])", client.install([hap]))
        client.shell("aa start -a EntryAbility -b com.example.demo")
        show('client.hilog("-t AbilityManager")', client.hilog("-t AbilityManager"))
        show('client.uninstall("com.example.demo")', client.uninstall("com.example.demo"))

    device_port = start_echo_server()
    host_port = free_port()
    show(
        f'client.fport("tcp:{host_port}", "tcp:{device_port}")', client.fport(f"tcp:{host_port}", f"tcp:{device_port}")
    )
    print(f"through the forward: {through_forward(host_port, 'ping')!r}\n")
    show(
        f'client.fport_remove("tcp:{host_port} tcp:{device_port}")',
        client.fport_remove(f"tcp:{host_port} tcp:{device_port}"),
    )
    reverse_port = free_port()
    show(
        f'client.rport("tcp:{reverse_port}", "tcp:{device_port}")',
        client.rport(f"tcp:{reverse_port}", f"tcp:{device_port}"),
    )
    client.fport_remove(f"tcp:{reverse_port} tcp:{device_port}")
    try:
        client.fport("tcp:99999", "tcp:1")
    except RuntimeError as e:
        print(f">>> client.fport('tcp:99999', 'tcp:1')\nRuntimeError: {e}\n")
    print("tour finished: vessik, many devices, and all twelve methods of vessik_py")


def main(address):
    vessik_tour(address)
    many_devices(address)
    vessik_py_tour(address)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        scenario = {"devices": DEVICES, "rules": [{"command": "shell", "latency": LATENCY}]}
        with hdcsim.running(scenario=scenario) as sim:
            print(f"simulator running at {sim.address} with {DEVICES} devices, sandboxes in {sim.root}\n")
            main(sim.address)
