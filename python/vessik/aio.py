"""vessik for asyncio: the same Client and Device with coroutine methods,
driven by the running event loop itself (socket readiness through the loop,
no thread per call). Cancelling a task cuts its call short; asyncio.timeout()
works, and so does each method's own ``timeout``. Streams are async
iterators and async context managers: leaving ``async for`` early by any road
frees the device at once."""

from __future__ import annotations

from collections.abc import Generator
from types import TracebackType
from typing import Any

from . import _core
from .apps import AsyncDeviceApps
from .client import DEFAULT_ADDRESS
from .errors import DeviceNotFound
from .events import AsyncClientEvents
from .files import AsyncDeviceFiles
from .limits import DEFAULT_SILENCE

Stream = _core.AioStream


class Device(AsyncDeviceFiles, AsyncDeviceApps, _core.AioDeviceBase):
    """A device on a connection of its own; ``await client.device(serial)`` makes one."""

    def __init__(self, address: str, serial: str, *, silence: float | None = DEFAULT_SILENCE) -> None:
        super().__init__(address, serial, silence)
        self._address = address
        self._serial = serial

    @property
    def serial(self) -> str:
        return self._serial

    @property
    def address(self) -> str:
        return self._address

    async def close(self) -> None:
        """Closes the device's connection; a call waiting or running on it ends at once with ConnectionLost."""
        self._close()

    async def __aenter__(self) -> Device:
        return self

    async def __aexit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        await self.close()

    def __repr__(self) -> str:
        return f"<vessik.aio.Device {self._serial} at {self._address}>"


class Client(AsyncClientEvents, _core.AioClientBase):
    """The server, opened by ``await Client(address)`` or ``async with Client(address)``."""

    def __init__(
        self, address: str = DEFAULT_ADDRESS, *, timeout: float | None = None, silence: float | None = DEFAULT_SILENCE
    ) -> None:
        super().__init__(address, None, silence)
        self._address = address
        self._timeout = timeout
        self._silence = silence

    @property
    def address(self) -> str:
        return self._address

    async def open(self) -> Client:
        """Opens and handshakes (under the constructor's ``timeout``); returns the client."""
        await self._open(timeout=self._timeout)
        return self

    def __await__(self) -> Generator[Any, None, Client]:
        return self.open().__await__()

    async def device(self, serial: str, *, timeout: float | None = None) -> Device:
        """A device object on a connection of its own; DeviceNotFound when the
        server's device list does not hold `serial`."""
        if serial not in await self.targets(timeout=timeout):
            raise DeviceNotFound(f"Device not found: {serial}")
        device = Device(self._address, serial, silence=self._silence)
        await device._open(timeout=timeout)
        return device

    async def wait_for_device(self, serial: str | None = None, *, timeout: float | None = None) -> Device:
        """The first device online, once there is one; with `serial`, that
        device (the wait and the device's opening each under ``timeout``)."""
        if serial is not None:
            return await self.device(serial, timeout=await self._wait_for_serial(serial, timeout))
        serial = await self._wait(timeout=timeout)
        device = Device(self._address, serial, silence=self._silence)
        await device._open(timeout=timeout)
        return device

    async def close(self) -> None:
        self._close()

    async def __aenter__(self) -> Client:
        return await self.open()

    async def __aexit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        await self.close()

    def __repr__(self) -> str:
        return f"<vessik.aio.Client {self._address}>"


__all__ = ["Client", "Device", "Stream"]
