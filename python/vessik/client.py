"""Client: the server, its device list and the way to each device."""

from __future__ import annotations

import time
from types import TracebackType

from . import _core
from .device import Device
from .events import ClientEvents

DEFAULT_ADDRESS = "127.0.0.1:8710"


class Client(ClientEvents, _core.ClientBase):
    """A connection to the server: opens and handshakes like ``vessik_py.HdcClient``
    (under ``timeout`` when given). Safe to share between threads."""

    # targets(*, timeout=None) -> list[str] is the native base's: the cheapest
    # round trip runs no Python code between the call and its result.

    def __init__(self, address: str = DEFAULT_ADDRESS, *, timeout: float | None = None) -> None:
        super().__init__(address, None)
        self._address = address
        self._run(timeout, "open")

    @property
    def address(self) -> str:
        return self._address

    def device(self, serial: str, *, timeout: float | None = None) -> Device:
        """A device object on a connection of its own, bound to `serial`."""
        self._check_open()
        return Device(self._address, serial, timeout=timeout)

    def wait_for_device(self, serial: str | None = None, *, timeout: float | None = None) -> Device:
        """The first device online, once there is one; with `serial`, that device."""
        if serial is not None:
            return self.device(serial, timeout=self._wait_for_serial(serial, timeout))
        start = time.monotonic()
        serial = str(self._run(timeout, "wait"))
        left = None if timeout is None else max(timeout - (time.monotonic() - start), 0.0)
        return Device(self._address, serial, timeout=left)

    def close(self) -> None:
        self._close()

    def __enter__(self) -> Client:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<vessik.Client {self._address}>"
