"""Device: one device on a connection of its own."""

from __future__ import annotations

from types import TracebackType

from . import _core
from .apps import DeviceApps
from .files import DeviceFiles
from .limits import DEFAULT_SILENCE


class Device(DeviceFiles, DeviceApps, _core.DeviceBase):
    """A device on a connection of its own, bound to its serial, opened at
    once (under ``timeout`` when given). Safe to share between threads: calls
    on one device wait for each other first come, first served (the wait
    counts against each call's ``timeout``); calls on different devices
    overlap. Every call takes ``timeout`` (the whole call, in seconds; None:
    none) and ``silence`` (the longest the server may send nothing; this
    device's when left out, None for no limit). Calls that return the
    device's output take ``errors``: "strict" (ProtocolError for output that
    is not UTF-8) or "replace" (U+FFFD in its place).

    A stream (``stream_shell``, ``stream_hilog``) holds the device until it
    ends; a call on the device from the thread that holds an open stream
    raises HdcError naming it instead of waiting for itself."""

    def __init__(
        self, address: str, serial: str, *, timeout: float | None = None, silence: float | None = DEFAULT_SILENCE
    ) -> None:
        super().__init__(address, serial, silence)
        self._address = address
        self._serial = serial
        self._open(timeout=timeout)

    @property
    def serial(self) -> str:
        return self._serial

    @property
    def address(self) -> str:
        return self._address

    def close(self) -> None:
        """Closes the device's connection; a call running on it from another
        thread ends with ConnectionLost (within 100 ms), close() returns once it
        has ended, and every later call raises ConnectionLost too."""
        self._close()

    def __enter__(self) -> Device:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<vessik.Device {self._serial} at {self._address}>"
