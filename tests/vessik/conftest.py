import signal
import socket
import struct
import threading
from collections.abc import Iterator

import pytest

import hdcsim
import vessik


@pytest.fixture
def device(hdcsim_server: hdcsim.Simulation) -> Iterator[vessik.Device]:
    with vessik.Client(hdcsim_server.address) as client, client.device(hdcsim_server.devices[0]) as dev:
        yield dev


@pytest.fixture
def ctrl_c() -> Iterator[None]:
    """SIGINT raises KeyboardInterrupt, as in a terminal. A process started in the
    background by a shell without job control (a CI step, `cmd &` in a script)
    begins with SIGINT ignored, and Python then installs no handler of its own."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def one_shot_server() -> Iterator[callable]:
    """A server on a thread of this process (vessik lets it run while a call
    waits): it accepts one connection and sends the packets given."""
    listener = socket.create_server(("127.0.0.1", 0))
    threads = []

    def start(*payloads: bytes) -> str:
        def serve() -> None:
            conn, _ = listener.accept()
            with conn:
                for payload in payloads:
                    conn.sendall(struct.pack(">I", len(payload)) + payload)
                conn.recv(1)

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        threads.append(thread)
        return "127.0.0.1:%d" % listener.getsockname()[1]

    yield start
    listener.close()


@pytest.fixture
def scripted_server() -> Iterator[callable]:
    """Starts ScriptedServer(answer) servers on this process's threads and
    stops them after the test (see scripted_server.py)."""
    from scripted_server import ScriptedServer

    servers = []

    def start(answer) -> ScriptedServer:
        server = ScriptedServer(answer)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()
