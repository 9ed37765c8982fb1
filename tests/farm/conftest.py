"""The farm's real parts: hdcsim processes play the hosts, redis-server the shared store."""

from __future__ import annotations

import contextlib
import ctypes
import signal
import shutil
import socket
import subprocess
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

import hdcsim

START_LIMIT = 30.0
PR_SET_PDEATHSIG = 1


def _end_with_parent() -> None:
    """In the child before exec: the kernel stops it if the test process dies."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class RedisServer:
    """A redis-server on a loopback port, without persistence: a restart loses its data."""

    def __init__(self, directory: Path) -> None:
        binary = shutil.which("redis-server")
        if binary is None:
            pytest.fail("redis-server is not installed (scripts/test-all.sh installs it)")
        self.binary = binary
        self.directory = directory
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.process: subprocess.Popen[bytes] | None = None
        self.start()

    @property
    def url(self) -> str:
        return f"redis://127.0.0.1:{self.port}/0"

    def start(self) -> None:
        self.process = subprocess.Popen(
            [
                self.binary,
                "--port",
                str(self.port),
                "--bind",
                "127.0.0.1",
                "--save",
                "",
                "--appendonly",
                "no",
                "--dir",
                str(self.directory),
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            preexec_fn=_end_with_parent,
        )
        deadline = time.monotonic() + START_LIMIT
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1.0) as connection:
                    connection.sendall(b"PING\r\n")
                    if connection.recv(16).startswith(b"+PONG"):
                        return
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                pytest.fail(f"redis-server did not start on port {self.port}")
            time.sleep(0.02)

    def stop(self) -> None:
        if self.process is None:
            return
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None


@pytest.fixture
def redis_server(tmp_path: Path) -> Iterator[RedisServer]:
    server = RedisServer(tmp_path)
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(params=["file", "redis"])
def store_url(request: pytest.FixtureRequest, tmp_path: Path) -> str:
    """Each store in turn: a fresh file store, a fresh Redis (which grants at once)."""
    if request.param == "file":
        return (tmp_path / "leases").as_uri()
    server: RedisServer = request.getfixturevalue("redis_server")
    return server.url + "?grace=0"


@pytest.fixture
def simulators() -> Iterator[Callable[..., list[hdcsim.Simulation]]]:
    """start(count, devices_each) -> that many simulators, stopped afterwards whatever happens."""
    with contextlib.ExitStack() as stack:

        def start(count: int, devices: int | list[str] = 1) -> list[hdcsim.Simulation]:
            return [stack.enter_context(hdcsim.running(devices=devices)) for _ in range(count)]

        yield start
