"""fport and rport carry bytes between real sockets; fport_remove ends them.

While a vessik_py call runs, this process does nothing else: the echo service is a
subprocess and the socket work below happens only between calls.
"""

from __future__ import annotations

import socket
import threading

import pytest

from hdcsim import Simulation
from vessik_py import HdcClient

IO_LIMIT = 5.0
INVERT = bytes(range(255, -1, -1))
FORWARD_OK = "Forwardport result:OK"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


def read_to_end(conn: socket.socket) -> bytes:
    chunks = []
    while chunk := conn.recv(65536):
        chunks.append(chunk)
    return b"".join(chunks)


def round_trip(port: int, payload: bytes) -> bytes:
    """Send `payload` through the listener at `port`, half-close, and read what comes back.

    Sending runs beside reading so that neither side's buffers can fill and stall the other.
    """
    with socket.create_connection(("127.0.0.1", port), timeout=IO_LIMIT) as conn:

        def send() -> None:
            conn.sendall(payload)
            conn.shutdown(socket.SHUT_WR)

        sender = threading.Thread(target=send)
        sender.start()
        try:
            return read_to_end(conn)
        finally:
            sender.join(IO_LIMIT)


@pytest.mark.parametrize("method", ["fport", "rport"])
def test_forward_carries_bytes_until_removed(client: HdcClient, echo_port: int, method: str) -> None:
    listen = free_port()
    task = f"tcp:{listen} tcp:{echo_port}"
    assert getattr(client, method)(f"tcp:{listen}", f"tcp:{echo_port}") == FORWARD_OK

    payload = bytes(range(256)) * 2048
    assert round_trip(listen, payload) == payload.translate(INVERT)
    # A second connection gets its own join.
    assert round_trip(listen, b"again") == b"again".translate(INVERT)

    live = socket.create_connection(("127.0.0.1", listen), timeout=IO_LIMIT)
    with live:
        live.sendall(b"ping")
        assert live.recv(4) == b"ping".translate(INVERT)

        assert client.fport_remove(task) == f"Remove forward ruler success, ruler:{task}"

        # Removal closes joins that are still open, not just the listener.
        try:
            assert live.recv(1) == b""
        except ConnectionResetError:
            pass
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", listen), timeout=IO_LIMIT).close()


@pytest.mark.parametrize("method", ["fport", "rport"])
def test_refused_forward_is_returned_as_text(client: HdcClient, echo_port: int, method: str) -> None:
    forward = getattr(client, method)
    listen = free_port()
    assert forward(f"tcp:{listen}", f"tcp:{echo_port}") == FORWARD_OK

    duplicate = forward(f"tcp:{listen}", f"tcp:{echo_port}")
    assert duplicate == f"[Fail]Forward port result: task already exists: tcp:{listen} tcp:{echo_port}"
    assert forward("tcp:0", f"tcp:{echo_port}") == "[Fail]Forward port result: port 0 cannot be forwarded"
    with socket.create_server(("127.0.0.1", 0)) as taken:
        busy = taken.getsockname()[1]
        assert forward(f"tcp:{busy}", f"tcp:{echo_port}").startswith(
            f"[Fail]Forward port result: cannot listen on 127.0.0.1:{busy}: "
        )

    # The refusals left the first forward working.
    assert round_trip(listen, b"still") == b"still".translate(INVERT)


def test_forward_nodes_are_sent_in_canonical_form(client: HdcClient, echo_port: int) -> None:
    listen = free_port()
    assert client.fport(f"tcp:+00{listen}", f"tcp:0{echo_port}") == FORWARD_OK
    assert round_trip(listen, b"canon") == b"canon".translate(INVERT)
    task = f"tcp:{listen} tcp:{echo_port}"
    assert client.fport_remove(task) == f"Remove forward ruler success, ruler:{task}"


def test_bookkeeping_only_forward_can_be_removed(client: HdcClient) -> None:
    # Only a TCP to TCP forward gets a listener: this one is a table entry only.
    assert client.fport("tcp:1", "localabstract:e2e socket") == FORWARD_OK
    task = "tcp:1 localabstract:e2e socket"
    assert client.fport_remove(task) == f"Remove forward ruler success, ruler:{task}"


@pytest.mark.parametrize("task", ["tcp:1 tcp:2", "no such task", "", "{removed}"])
def test_removing_an_unknown_task_raises(sim: Simulation, client: HdcClient, echo_port: int, task: str) -> None:
    listen = free_port()
    removed = f"tcp:{listen} tcp:{echo_port}"
    assert client.fport(f"tcp:{listen}", f"tcp:{echo_port}") == FORWARD_OK
    assert client.fport_remove(removed).startswith("Remove forward ruler success")
    task = task.format(removed=removed)

    with pytest.raises(RuntimeError) as raised:
        client.fport_remove(task)
    assert raised.value.args == (f"Protocol error: [Fail]Remove forward ruler failed, ruler is not exist {task}",)
    # Removal runs on its own connection: this client's connection is untouched.
    assert client.shell("echo fine") == "fine\n"
    # And forwards belong to the server: another client sees the same table.
    with pytest.raises(RuntimeError, match=r"^Protocol error: \[Fail\]"):
        HdcClient(sim.address).fport_remove(removed)
