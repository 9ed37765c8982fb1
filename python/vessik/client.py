"""Client: the server, its device list and the way to each device."""

from __future__ import annotations

import time
from types import TracebackType

from . import _core
from ._guard import Guard
from .device import Device

DEFAULT_ADDRESS = "127.0.0.1:8710"


class Client:
    """A connection to the server: opens and handshakes like ``vessik_py.HdcClient``
    (under ``timeout`` when given). Safe to share between threads."""

    def __init__(self, address: str = DEFAULT_ADDRESS, *, timeout: float | None = None) -> None:
        self._address = address
        self._guard = Guard(_core.Connection(address, None), "client")
        self._guard.run(timeout, "open")

    @property
    def address(self) -> str:
        return self._address

    def targets(self, *, timeout: float | None = None) -> list[str]:
        """The serials of the devices online."""
        guard = self._guard
        if timeout is None:
            # Spelled out: a round trip's cost is mostly the layers above the core.
            with guard.lock:
                targets = guard.connection.targets().run(None)
        else:
            targets = guard.run(timeout, "targets")
        assert isinstance(targets, list)
        return targets

    def device(self, serial: str, *, timeout: float | None = None) -> Device:
        """A device object on a connection of its own, bound to `serial`."""
        self._guard.check_open()
        return Device(self._address, serial, timeout=timeout)

    def wait_for_device(self, *, timeout: float | None = None) -> Device:
        """The first device online, once there is one."""
        start = time.monotonic()
        serial = str(self._guard.run(timeout, "wait"))
        left = None if timeout is None else max(timeout - (time.monotonic() - start), 0.0)
        return Device(self._address, serial, timeout=left)

    def close(self) -> None:
        self._guard.close()

    def __enter__(self) -> Client:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<vessik.Client {self._address}>"
