import json
import signal
import socket
import subprocess
import sys
from pathlib import Path
from typing import NamedTuple

import pytest

import vessik_py
from fake_server import handshake_answer

FAKE_SERVER = Path(__file__).with_name("fake_server.py")


class Connection(NamedTuple):
    packets: list  # payloads the client sent, in order
    eof: bool  # the client closed the connection


@pytest.fixture
def fake_server(tmp_path):
    """Starts fake_server.py with one script per expected connection.

    Returns (address, received); received() waits for the server to finish its
    scripts and returns one Connection per accepted connection. received(stop=True)
    ends the server at once and returns what it has seen so far.
    """
    processes = []

    def start(*scripts):
        index = len(processes)
        script_file = tmp_path / f"script{index}.txt"
        record_file = tmp_path / f"record{index}.json"
        script_file.write_text(repr(list(scripts)), encoding="utf-8")
        process = subprocess.Popen(
            [sys.executable, str(FAKE_SERVER), str(script_file), str(record_file)],
            stdout=subprocess.PIPE,
            text=True,
        )
        processes.append(process)
        port = int(process.stdout.readline())

        def received(stop=False):
            if stop:
                process.send_signal(signal.SIGTERM)
            process.wait(timeout=30)
            records = json.loads(record_file.read_text(encoding="utf-8"))
            return [Connection([bytes.fromhex(p) for p in r["packets"]], r["eof"]) for r in records]

        return f"127.0.0.1:{port}", received

    yield start
    for process in processes:
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdout.close()


@pytest.fixture
def idle_client(fake_server):
    """A client on a server that only answers the handshake; after the test the
    server must have received nothing but the handshake answer."""
    address, received = fake_server([("handshake",), ("wait_eof",)])
    yield vessik_py.HdcClient(address)
    (connection,) = received(stop=True)
    assert connection.packets == [handshake_answer()], "an argument error reached the server"


@pytest.fixture
def unused_address():
    """An address on which nothing listens: the port stays bound, without a
    listener, for the whole test, so no other process (a parallel test's
    server) can take it, and a connection to it is refused."""
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        yield f"127.0.0.1:{holder.getsockname()[1]}"
