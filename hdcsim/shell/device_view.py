"""What a program's handler gets of its device: `hdcsim.DeviceView`."""

from __future__ import annotations

import os
import socket
from collections.abc import Mapping

from ..device.state import DeviceStore
from ..device.services import LOOPBACK
from ..device.sandbox import FILE_READ_FLAGS, FILE_WRITE_FLAGS, PathRefused, Sandbox
from .command import read_chunks


# A connection to a port on loopback is made or refused at once; this bounds a stuck one.
CONNECT_TIMEOUT = 30.0


class DeviceView:
    """The device a handler runs on, as its shell sees it now.

    serial: the device's id.
    properties: every parameter, as `param get` lists them (set ones included).
    bundles: the bundles installed, sorted.
    read_file(path) -> bytes, write_file(path, data): a file of the device by its
        device path ("/data/local/tmp/x"); relative paths start at the command
        line's directory. Links are never followed and paths never leave the
        device; a missing file raises FileNotFoundError, a write beyond the
        device's disk quota OSError(ENOSPC) (what fits is written).
    connect(port, timeout=30.0) -> socket.socket: a TCP connection to the
        device's `port`, as a program on the device opens one: a port with a
        service reaches the service's address, any other port the host's
        port of the same number (as forwards do). OSError when nothing
        listens there.
    """

    def __init__(
        self, sandbox: Sandbox, store: DeviceStore, services: Mapping[int, tuple[str, int]] | None = None
    ) -> None:
        self._sandbox = sandbox
        self._store = store
        self._services = dict(services or {})

    @property
    def serial(self) -> str:
        return self._store.device_id

    @property
    def properties(self) -> dict[str, str]:
        return self._store.properties()

    @property
    def bundles(self) -> list[str]:
        return list(self._store.read().bundles)

    def _open(self, path: str, flags: int) -> int:
        try:
            return self._sandbox.open_file(path, flags)
        except PathRefused:
            raise FileNotFoundError(f"no device file {path}") from None

    def read_file(self, path: str) -> bytes:
        fd = self._open(path, FILE_READ_FLAGS)
        try:
            return b"".join(read_chunks(fd))
        finally:
            os.close(fd)

    def write_file(self, path: str, data: bytes) -> None:
        fd = self._open(path, FILE_WRITE_FLAGS)
        try:
            self._sandbox.write(fd, bytes(data))
        finally:
            os.close(fd)

    def connect(self, port: int, timeout: float | None = CONNECT_TIMEOUT) -> socket.socket:
        if isinstance(port, bool) or not isinstance(port, int) or not 0 < port <= 65535:
            raise ValueError(f"a device port is 1 to 65535, not {port!r}")
        return socket.create_connection(self._services.get(port, (LOOPBACK, port)), timeout)

    def __repr__(self) -> str:
        return f"<hdcsim.DeviceView {self.serial}>"
