"""fport / rport carrying real bytes over loopback, fport ls and fport rm."""

from __future__ import annotations

import socket
import subprocess
import sys
import threading
from collections.abc import Callable, Iterator

import pytest

from hdcsim import Simulation, SimulatorError, running
from hdcsim_client import DEVICE_2, IO_LIMIT, REPO_ROOT, Channel, free_port, listening_port, recv_exactly, stop

OK = "Forwardport result:OK"


@pytest.fixture
def device_port() -> Iterator[socket.socket]:
    """The listening end a forward leads to; a plain blocking socket in this process."""
    with socket.create_server(("127.0.0.1", 0)) as server:
        server.settimeout(IO_LIMIT)
        yield server


def _joined(port: int, device_port: socket.socket) -> bool:
    """Whether a connection to `port` reaches `device_port` and carries bytes both ways."""
    with socket.create_connection(("127.0.0.1", port), timeout=IO_LIMIT) as near:
        far, _ = device_port.accept()
        with far:
            far.settimeout(IO_LIMIT)
            near.sendall(b"ping")
            far.sendall(b"pong")
            return recv_exactly(far, 4) == b"ping" and recv_exactly(near, 4) == b"pong"


def test_a_device_port_with_a_service_reaches_it_and_one_without_leads_nowhere(
    hdcsim_server: Simulation, device_port: socket.socket
) -> None:
    """fport tcp:P tcp:P: the device's port P is not the host's port P that the forward itself listens on."""
    served, bare = free_port(), free_port()
    hdcsim_server.add_service(hdcsim_server.devices[0], served, f"127.0.0.1:{device_port.getsockname()[1]}")
    with Channel(hdcsim_server.port) as channel:
        assert channel.ask(f"fport tcp:{served} tcp:{served}") == OK
        assert channel.ask(f"fport tcp:{bare} tcp:{bare}") == OK
    assert _joined(served, device_port)
    with socket.create_connection(("127.0.0.1", bare), timeout=IO_LIMIT) as near:
        # Nothing listens on that device port: the connection is taken and closed.
        assert near.recv(1) == b""
    with pytest.raises(ValueError, match="loopback HOST:PORT"):
        hdcsim_server.add_service(hdcsim_server.devices[0], served, "192.0.2.1:80")


def test_services_of_a_scenario(device_port: socket.socket) -> None:
    listen = free_port()
    services = {"A1": {str(listen): f"127.0.0.1:{device_port.getsockname()[1]}"}}
    with running(scenario={"devices": ["A1"], "services": services}) as sim, Channel(sim.port) as channel:
        assert channel.ask(f"fport tcp:{listen} tcp:{listen}") == OK
        assert _joined(listen, device_port)


@pytest.mark.parametrize(
    "services, reason",
    [
        ({"A1": {"80": "10.0.0.1:80"}}, "loopback HOST:PORT"),
        ({"A1": {"http": "127.0.0.1:80"}}, "'http' is not a port"),
        ({"A1": {"80": "127.0.0.1:0"}}, "bad port"),
        ({"A1": []}, "an object of ports"),
    ],
)
def test_bad_services_are_refused_at_start(services: dict[str, object], reason: str) -> None:
    with pytest.raises(SimulatorError, match=reason):
        with running(scenario={"services": services}):
            pass


def _remove(sim: Simulation, task: str) -> str:
    # Removal comes on a fresh unbound connection, as clients do it.
    with Channel(sim.port) as channel:
        return channel.ask(f"fport rm {task}")


def _listing(sim: Simulation) -> list[str]:
    with Channel(sim.port) as channel:
        return channel.ask("fport ls").splitlines()


@pytest.mark.parametrize("word, kind", [("fport", "[Forward]"), ("rport", "[Reverse]")])
def test_forward_carries_bytes_until_removed(sim: Simulation, device_port: socket.socket, word: str, kind: str) -> None:
    listen, target = free_port(), device_port.getsockname()[1]
    task = f"tcp:{listen} tcp:{target}"
    with Channel(sim.port, DEVICE_2) as channel:
        assert channel.ask(f"{word} {task}") == OK
    assert f"{task}    {kind}" in _listing(sim)

    with socket.create_connection(("127.0.0.1", listen), timeout=IO_LIMIT) as near:
        far, _ = device_port.accept()
        with far:
            far.settimeout(IO_LIMIT)
            payload = bytes(range(256)) * 400
            near.sendall(payload)
            assert recv_exactly(far, len(payload)) == payload
            far.sendall(b"pong")
            assert recv_exactly(near, 4) == b"pong"
            near.shutdown(socket.SHUT_WR)
            assert far.recv(1) == b""
            far.sendall(b"after half close")
            assert recv_exactly(near, 16) == b"after half close"

            assert _remove(sim, task) == f"Remove forward ruler success, ruler:{task}"
            assert near.recv(1) == b""
    assert all(not line.startswith(task) for line in _listing(sim))
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", listen), timeout=IO_LIMIT).close()


def test_device_side_closing_ends_the_join(sim: Simulation, device_port: socket.socket) -> None:
    listen = free_port()
    task = f"tcp:{listen} tcp:{device_port.getsockname()[1]}"
    with Channel(sim.port) as channel:
        assert channel.ask(f"fport {task}") == OK
    try:
        with socket.create_connection(("127.0.0.1", listen), timeout=IO_LIMIT) as near:
            far, _ = device_port.accept()
            far.sendall(b"bye")
            far.close()
            assert recv_exactly(near, 3) == b"bye"
            assert near.recv(1) == b""
    finally:
        assert _remove(sim, task).startswith("Remove forward ruler success")


def test_bookkeeping_only_forward(sim: Simulation) -> None:
    listen = free_port()
    task = f"tcp:{listen} localabstract:sim socket"
    with Channel(sim.port) as channel:
        assert channel.ask(f"fport {task}") == OK
        assert channel.ask(f"fport {task}") == f"[Fail]Forward port result: task already exists: {task}"
    assert f"{task}    [Forward]" in _listing(sim)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", listen), timeout=IO_LIMIT).close()
    assert _remove(sim, task) == f"Remove forward ruler success, ruler:{task}"


@pytest.mark.parametrize(
    "nodes, reason",
    [
        ("tcp:{busy} tcp:{free}", "cannot listen on 127.0.0.1:{busy}: Address already in use"),
        ("tcp:0 tcp:{free}", "port 0 cannot be forwarded"),
        ("tcp:{free} tcp:0", "port 0 cannot be forwarded"),
        ("tcp:99999 tcp:{free}", "invalid port in tcp:99999"),
        ("tcp:x tcp:{free}", "invalid port in tcp:x"),
        ("foo bar", "invalid forward nodes: foo bar"),
        ("tcp:{free}", "invalid forward nodes: tcp:{free}"),
    ],
)
def test_refused_forwards(sim: Simulation, device_port: socket.socket, nodes: str, reason: str) -> None:
    ports = {"busy": device_port.getsockname()[1], "free": free_port()}
    before = _listing(sim)
    with Channel(sim.port) as channel:
        assert channel.ask(f"fport {nodes.format(**ports)}") == f"[Fail]Forward port result: {reason.format(**ports)}"
    assert _listing(sim) == before


def test_removing_an_unknown_task_fails(sim: Simulation) -> None:
    assert _remove(sim, "tcp:1 tcp:2") == "[Fail]Remove forward ruler failed, ruler is not exist tcp:1 tcp:2"


def test_a_listen_that_fails_is_refused_and_a_removal_lets_clients_in_again(device_port: socket.socket) -> None:
    # Few descriptors: listening forwards use them up well before the cap.
    command = f"ulimit -n 48 && exec {sys.executable} -m hdcsim --port 0"
    process = subprocess.Popen(
        ["sh", "-c", command], cwd=REPO_ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    port = listening_port(process)
    target = device_port.getsockname()[1]
    try:
        with Channel(port) as channel:
            replies = [channel.ask(f"fport tcp:{free_port()} tcp:{target}") for _ in range(60)]
            refused = [reply for reply in replies if reply != OK]
            assert refused and all(
                reply.startswith("[Fail]Forward port result: cannot listen on ")
                and reply.endswith(": Too many open files")
                for reply in refused
            )
            # Only the forwards that listen are listed.
            listed = channel.ask("fport ls").splitlines()
            assert len(listed) == replies.index(refused[0]) == len(replies) - len(refused)
            # Two descriptors back: one for the newcomer, one for the accept that finds nobody else waiting.
            for line in listed[:2]:
                assert channel.ask(f"fport rm {line.split('    ')[0]}").startswith("Remove forward ruler success")
        with Channel(port) as newcomer:
            assert newcomer.ask("list targets") == "DEV0000000000001\nDEV0000000000002\n"
    finally:
        assert stop(process) == (0, "")


FETCH = """
def fetch(words, stdin, device):
    try:
        with device.connect(int(words[1])) as sock:
            sock.sendall(b"ping")
            return sock.recv(4).decode() + "\\n", 0
    except (OSError, ValueError) as exc:
        return type(exc).__name__ + "\\n", 1
"""


def _answer_once(listener: socket.socket) -> threading.Thread:
    """Answers "pong" to the next connection's "ping", in a thread."""

    def answer() -> None:
        far, _ = listener.accept()
        with far:
            far.settimeout(IO_LIMIT)
            if recv_exactly(far, 4) == b"ping":
                far.sendall(b"pong")

    thread = threading.Thread(target=answer, daemon=True)
    thread.start()
    return thread


def test_a_program_on_the_device_reaches_its_services_and_other_ports(
    handler_module: Callable[[str], str], device_port: socket.socket
) -> None:
    """DeviceView.connect: a port with a service reaches it (from the scenario or added later),
    any other the host's port of that number."""
    served, later, closed = free_port(), free_port(), free_port()
    service = f"127.0.0.1:{device_port.getsockname()[1]}"
    scenario = {
        "devices": ["A1"],
        "services": {"A1": {str(served): service}},
        "programs": {"fetch": {"handler": f"{handler_module(FETCH)}:fetch"}},
    }
    with running(scenario=scenario) as sim, Channel(sim.port) as channel:
        sim.add_service("A1", later, service)
        for port in (served, later, device_port.getsockname()[1]):
            answering = _answer_once(device_port)
            assert channel.shell(f"fetch {port}") == "pong\n", port
            answering.join(IO_LIMIT)
        assert channel.shell(f"fetch {closed}; fetch 0; fetch 65536") == (
            "ConnectionRefusedError\nValueError\nValueError\n"
        )
        assert (sim.stop(), sim.errors) == (0, "")
