"""The simulator and the forward target run as subprocesses: vessik_py keeps the
interpreter lock while it waits, so nothing the client talks to may live in this process."""

from __future__ import annotations

import signal
import subprocess
import sys
from collections.abc import Callable, Iterator

import pytest

from e2e_support import ECHO_SERVICE, first_line, stop
from hdcsim import Simulation
from vessik_py import HdcClient


@pytest.fixture
def sim(hdcsim_server: Simulation) -> Iterator[Simulation]:
    """A fresh simulator with two devices per test, so no test sees another's files, bundles or forwards."""
    yield hdcsim_server
    # Anything on stderr means a connection handler died: the client upset the server.
    assert hdcsim_server.errors == ""


@pytest.fixture
def client(sim: Simulation) -> HdcClient:
    """A client on a connection bound to no device, which the server serves from the first device."""
    return HdcClient(sim.address)


@pytest.fixture
def connect(sim: Simulation) -> Callable[[str], HdcClient]:
    """A new client bound to `device_id`."""

    def bound(device_id: str) -> HdcClient:
        bound_client = HdcClient(sim.address)
        bound_client.connect_device(device_id)
        return bound_client

    return bound


@pytest.fixture
def echo_port() -> Iterator[int]:
    """Port of a service that sends back every byte it gets, inverted; the far end of forwards."""
    process = subprocess.Popen(
        [sys.executable, str(ECHO_SERVICE)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    line = first_line(process)
    if not line.strip().isdigit():
        code, stdout, stderr = stop(process)
        pytest.fail(f"echo service did not start: {line!r} {stdout!r} {stderr!r} (exit {code})")
    yield int(line)
    code, _, stderr = stop(process)
    assert (code, stderr) == (-signal.SIGTERM, "")
