"""A tiny raw-socket HDC client and a launcher for the simulator subprocess."""

from __future__ import annotations

import os
import selectors
import signal
import socket
import struct
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
START_LIMIT = 10.0
# How long a test waits on the simulator before calling it stuck: a guard against a
# freeze, far above what its slowest command (a tree thousands deep) takes on a busy machine.
IO_LIMIT = 30.0
DEVICE_1 = "DEV0000000000001"
DEVICE_2 = "DEV0000000000002"
EMPTY = ""


def start_simulator(
    *args: str, env: dict[str, str] | None = None, root: Path | None = None, cwd: Path = REPO_ROOT
) -> subprocess.Popen[str]:
    """The command line itself, for the tests of its options and signals; others use hdcsim.running."""
    command = [sys.executable, "-m", "hdcsim", "--port", "0", *args]
    if root is not None:
        command += ["--root", str(root)]
    return subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def listening_port(process: subprocess.Popen[str]) -> int:
    assert process.stdout is not None
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        ready = selector.select(START_LIMIT)
    line = process.stdout.readline() if ready else ""
    if not line.startswith("hdcsim listening on "):
        process.kill()
        _, stderr = process.communicate()
        raise RuntimeError(f"simulator did not start: {line!r} {stderr!r}")
    return int(line.rsplit(":", 1)[1])


def stop(process: subprocess.Popen[str], signum: signal.Signals = signal.SIGTERM) -> tuple[int, str]:
    """Stop by `signum`; the exit code and everything printed to stderr."""
    if process.poll() is None:
        process.send_signal(signum)
    try:
        _, stderr = process.communicate(timeout=START_LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        _, stderr = process.communicate()
    return process.returncode, stderr


def recv_exactly(sock: socket.socket, size: int) -> bytes:
    # MSG_WAITALL is no help here: a socket with a timeout is non-blocking underneath.
    chunks, missing = [], size
    while missing:
        chunk = sock.recv(missing)
        if not chunk:
            raise EOFError(f"connection closed after {size - missing} of {size} bytes")
        chunks.append(chunk)
        missing -= len(chunk)
    return b"".join(chunks)


class Channel:
    """One client connection: handshake answered with `key`, then raw command packets."""

    def __init__(self, port: int, key: bytes | str = b"", extension: bytes | None = None) -> None:
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=IO_LIMIT)
        self.record = self.read_packet()
        key_bytes = key.encode() if isinstance(key, str) else key
        answer = self.record[:12] + key_bytes[:32].ljust(32, b"\x00")
        self.send(answer + (extension or b""))

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> Channel:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def send(self, payload: bytes) -> None:
        self.sock.sendall(struct.pack(">I", len(payload)) + payload)

    def read_packet(self) -> bytes:
        (size,) = struct.unpack(">I", recv_exactly(self.sock, 4))
        return recv_exactly(self.sock, size)

    def read_reply(self) -> str:
        payload = self.read_packet()
        assert payload[:2] == b"\x01\x00", payload[:16]
        return payload[2:].decode("utf-8")

    def ask(self, command: str) -> str:
        """A command answered by exactly one reply."""
        self.send(command.encode())
        return self.read_reply()

    def until_empty(self, command: str) -> list[str]:
        """Replies up to (not including) the empty reply that ends shell and hilog output."""
        self.send(command.encode())
        replies = []
        while (reply := self.read_reply()) != EMPTY:
            replies.append(reply)
        return replies

    def until_marker(self, command: str, markers: tuple[str, ...]) -> list[str]:
        """Replies up to and including the first one holding a marker, as a client collects them."""
        self.send(command.encode())
        replies = [self.read_reply()]
        while not any(marker in replies[-1] for marker in markers):
            replies.append(self.read_reply())
        return replies

    def shell(self, cmdline: str) -> str:
        return "".join(self.until_empty(f"shell {cmdline}"))

    def assert_in_sync(self) -> None:
        """Nothing of an earlier command is left on the connection."""
        assert self.ask("list targets") == f"{DEVICE_1}\n{DEVICE_2}\n"


TRANSFER_MARKERS = ("FileTransfer finish", "Transfer finish", "[Fail]", "fail")
INSTALL_MARKERS = ("Success", "success", "Fail", "fail")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def environment_with(**values: str) -> dict[str, str]:
    return {**os.environ, **values}


def state_directory(pid: int, temporary: Path) -> Path:
    """The state directory of the simulator `pid` whose temporary directory is `temporary`: named after
    its pid where the simulator puts it, or the only one in `temporary`."""
    bases = [
        Path("/var/tmp"),
        Path.home() / ".cache",
        Path(os.environ.get("XDG_RUNTIME_DIR") or "/nonexistent"),
        Path("/dev/shm"),
        temporary,
    ]
    started = _start_time(pid)
    # A simulator killed outright leaves its directory behind: one named after an earlier process of
    # the same pid was made before this one started.
    found = [path for base in bases for path in base.glob(f"hdcsim-state-{pid}-*") if path.stat().st_mtime >= started]
    found += [path for path in temporary.glob("hdcsim-state-*") if path not in found]
    assert len(found) == 1, found
    return found[0]


def _start_time(pid: int) -> float:
    """When process `pid` started, in seconds since the epoch, a second early (the clock's ticks are coarse)."""
    ticks = int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19])
    boot = next(
        int(line.split()[1]) for line in Path("/proc/stat").read_text().splitlines() if line.startswith("btime")
    )
    return boot + ticks / os.sysconf("SC_CLK_TCK") - 1.0


def wait_until(condition: Callable[[], bool], limit: float = IO_LIMIT, what: str = "a condition") -> None:
    """Return once `condition()` holds; fail when it does not within `limit` seconds."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not come within {limit} s")
        time.sleep(0.005)
