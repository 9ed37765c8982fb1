"""A tour of vessik_py: every method of HdcClient, against a server.

    python examples/tour.py                  # starts the bundled simulator for the tour
    python examples/tour.py 127.0.0.1:8710   # or uses a server that is running
"""
import os
import socket
import sys
import tempfile
import threading

import hdcsim
from vessik_py import HdcClient


def show(call, result):
    print(f">>> {call}")
    print(f"{result!r}\n")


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


def main(address):
    client = HdcClient(address)
    print(f"connected to {address}\n")

    devices = client.list_targets()
    show("client.list_targets()", devices)
    show("client.wait_for_device()", client.wait_for_device())
    show(f"client.connect_device({devices[0]!r})", client.connect_device(devices[0]))

    show('client.shell("echo hello from the device")', client.shell("echo hello from the device"))
    show('client.shell("param get const.product.model")', client.shell("param get const.product.model"))

    with tempfile.TemporaryDirectory() as work:
        local = os.path.join(work, "hello.txt")
        with open(local, "w") as f:
            f.write("hello, device\n")
        show(f'client.file_send({local!r}, "/data/local/tmp/hello.txt")',
             client.file_send(local, "/data/local/tmp/hello.txt"))
        show('client.shell("cat /data/local/tmp/hello.txt")', client.shell("cat /data/local/tmp/hello.txt"))
        back = os.path.join(work, "back.txt")
        show(f'client.file_recv("/data/local/tmp/hello.txt", {back!r}, hold_timestamp=True)',
             client.file_recv("/data/local/tmp/hello.txt", back, hold_timestamp=True))
        with open(back) as f:
            print(f"pulled back: {f.read()!r}\n")

        hap = os.path.join(work, "demo.hap")
        with open(hap, "w") as f:
            f.write("bundleName=com.example.demo\n")
        show(f"client.install([{hap!r}])", client.install([hap]))
        show('client.shell("bm dump -a")', client.shell("bm dump -a"))
        launch = "aa start -a EntryAbility -b com.example.demo && echo status $?"
        show(f"client.shell({launch!r})", client.shell(launch))
        show('client.hilog("-t AbilityManager")', client.hilog("-t AbilityManager"))
        show('client.uninstall("com.example.demo")', client.uninstall("com.example.demo"))

    show('client.hilog("-t MyTag")', client.hilog("-t MyTag"))

    device_port = start_echo_server()
    host_port = free_port()
    show(f'client.fport("tcp:{host_port}", "tcp:{device_port}")',
         client.fport(f"tcp:{host_port}", f"tcp:{device_port}"))
    print(f"through the forward: {through_forward(host_port, 'ping')!r}\n")
    show(f'client.fport_remove("tcp:{host_port} tcp:{device_port}")',
         client.fport_remove(f"tcp:{host_port} tcp:{device_port}"))

    reverse_port = free_port()
    show(f'client.rport("tcp:{reverse_port}", "tcp:{device_port}")',
         client.rport(f"tcp:{reverse_port}", f"tcp:{device_port}"))
    show(f'client.fport_remove("tcp:{reverse_port} tcp:{device_port}")',
         client.fport_remove(f"tcp:{reverse_port} tcp:{device_port}"))

    try:
        client.fport("tcp:99999", "tcp:1")
    except RuntimeError as e:
        print(f">>> client.fport('tcp:99999', 'tcp:1')\nRuntimeError: {e}\n")
    print("tour finished: all twelve methods called")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with hdcsim.running(devices=2) as sim:
            print(f"simulator running at {sim.address}, sandboxes in {sim.root}")
            main(sim.address)
