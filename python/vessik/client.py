"""Client: the server, its device list and the way to each device."""

from __future__ import annotations

from types import TracebackType

from . import _core
from .device import Device
from .errors import DeviceNotFound
from .events import ClientEvents
from .limits import DEFAULT_SILENCE

DEFAULT_ADDRESS = "127.0.0.1:8710"


class Client(ClientEvents, _core.ClientBase):
    """A connection to the server, opened and handshaken at once (under
    ``timeout`` when given). Safe to share between threads: calls wait for
    each other first come, first served. Every call takes ``timeout`` (the
    whole call, in seconds) and ``silence`` (the longest the server may send
    nothing; this client's ``silence`` when left out, None for no limit)."""

    def __init__(
        self, address: str = DEFAULT_ADDRESS, *, timeout: float | None = None, silence: float | None = DEFAULT_SILENCE
    ) -> None:
        super().__init__(address, None, silence)
        self._address = address
        self._silence = silence
        self._open(timeout=timeout)

    @property
    def address(self) -> str:
        return self._address

    def device(self, serial: str, *, timeout: float | None = None) -> Device:
        """A device object on a connection of its own, bound to `serial`;
        DeviceNotFound when the server's device list does not hold it."""
        if serial not in self.targets(timeout=timeout):
            raise DeviceNotFound(f"Device not found: {serial}")
        return Device(self._address, serial, timeout=timeout, silence=self._silence)

    def wait_for_device(self, serial: str | None = None, *, timeout: float | None = None) -> Device:
        """The first device online, once there is one; with `serial`, that
        device (the wait and the device's opening each under ``timeout``)."""
        if serial is not None:
            return self.device(serial, timeout=self._wait_for_serial(serial, timeout))
        serial = self._wait(timeout=timeout)
        return Device(self._address, serial, timeout=timeout, silence=self._silence)

    def close(self) -> None:
        """Closes the connection; a call running on it from another thread ends with ConnectionLost
        (within 100 ms), and close() returns once it has ended."""
        self._close()

    def __enter__(self) -> Client:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<vessik.Client {self._address}>"
