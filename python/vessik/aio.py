"""vessik for asyncio: the same Client and Device with coroutine methods,
driven by the running event loop itself (socket readiness through the loop,
no thread per call). Cancelling a task cuts its call short; asyncio.timeout()
works, and so does each method's own ``timeout``."""

from __future__ import annotations

import asyncio
import os
from collections.abc import AsyncIterator, Generator
from types import TracebackType
from typing import Any

from . import _core
from ._loop import Driver
from ._replies import (
    INSTALL_FAILURE,
    TRANSFER_FAILURE,
    Completed,
    ExitStatus,
    StrPath,
    checked,
    checked_forward,
    paths,
)
from .apps import AsyncDeviceApps
from .client import DEFAULT_ADDRESS
from .errors import ConnectionLost, Timeout
from .events import AsyncClientEvents
from .files import AsyncDeviceFiles


class _Guard:
    """One connection and the lock that puts its calls in order."""

    def __init__(self, connection: _core.Connection, what: str) -> None:
        self.connection: _core.Connection | None = connection
        self.what = what
        self.lock = asyncio.Lock()

    def open_connection(self) -> _core.Connection:
        if self.connection is None:
            raise ConnectionLost(f"the {self.what} is closed")
        return self.connection

    async def run(self, timeout: float | None, call: str, *args: object) -> object:
        loop = asyncio.get_running_loop()
        start = loop.time()
        try:
            await asyncio.wait_for(self.lock.acquire(), timeout)
        except TimeoutError:
            raise Timeout("Operation timed out") from None
        try:
            left = None if timeout is None else max(timeout - (loop.time() - start), 0.0)
            return await Driver(getattr(self.open_connection(), call)(*args), left).result()
        finally:
            self.lock.release()

    async def close(self) -> None:
        async with self.lock:
            if self.connection is not None:
                self.connection.close()
                self.connection = None


class Stream(AsyncIterator[str]):
    """An async iterator over the text of each reply as it arrives, holding at
    most one reply; leaving the loop early or ``aclose()`` cuts the call short."""

    def __init__(self, guard: _Guard, call: str, args: tuple[object, ...], timeout: float | None) -> None:
        self._guard = guard
        self._call = call
        self._args = args
        self._timeout = timeout
        self._driver: Driver | None = None
        self._holding = False
        self._ended = False

    def __aiter__(self) -> Stream:
        return self

    async def __anext__(self) -> str:
        if self._ended:
            raise StopAsyncIteration
        if self._driver is None:
            await self._guard.lock.acquire()
            self._holding = True
            try:
                self._driver = Driver(getattr(self._guard.open_connection(), self._call)(*self._args), self._timeout)
            except BaseException:
                self._end()
                raise
        try:
            piece = await self._driver.advance()
        except BaseException:
            self._end()
            raise
        if piece is None:
            self._end()
            raise StopAsyncIteration
        assert isinstance(piece, str)
        return piece

    async def aclose(self) -> None:
        if self._driver is not None and not self._ended:
            self._driver.call.stop()
        self._end()

    def _end(self) -> None:
        self._ended = True
        if self._holding:
            self._holding = False
            self._guard.lock.release()

    async def __aenter__(self) -> Stream:
        return self

    async def __aexit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        await self.aclose()


class Device(AsyncDeviceFiles, AsyncDeviceApps):
    """A device on a connection of its own; ``await client.device(serial)`` makes one."""

    def __init__(self, address: str, serial: str) -> None:
        self._address = address
        self._serial = serial
        self._guard = _Guard(_core.Connection(address, serial), "device")

    @property
    def serial(self) -> str:
        return self._serial

    @property
    def address(self) -> str:
        return self._address

    async def _open(self, timeout: float | None) -> Device:
        await self._guard.run(timeout, "open")
        return self

    async def shell(self, command: str, *, timeout: float | None = None) -> str:
        return str(await self._guard.run(timeout, "shell", command, False))

    async def run(self, command: str, *, timeout: float | None = None, check: bool = False) -> Completed:
        status = ExitStatus(command)
        return status.completed(await self.shell(status.command, timeout=timeout), check)

    async def hilog(self, args: str | None = None, *, timeout: float | None = None) -> str:
        return str(await self._guard.run(timeout, "hilog", args, False))

    def stream_shell(self, command: str, *, timeout: float | None = None) -> Stream:
        return Stream(self._guard, "shell", (command, True), timeout)

    def stream_hilog(self, args: str | None = None, *, timeout: float | None = None) -> Stream:
        return Stream(self._guard, "hilog", (args, True), timeout)

    async def push(
        self,
        local: StrPath,
        remote: str,
        *,
        compress: bool = False,
        hold_timestamp: bool = False,
        sync_mode: bool = False,
        mode_sync: bool = False,
        timeout: float | None = None,
    ) -> str:
        reply = await self._guard.run(
            timeout, "push", os.fspath(local), remote, compress, hold_timestamp, sync_mode, mode_sync
        )
        return checked(str(reply), TRANSFER_FAILURE)

    async def pull(
        self,
        remote: str,
        local: StrPath,
        *,
        compress: bool = False,
        hold_timestamp: bool = False,
        sync_mode: bool = False,
        mode_sync: bool = False,
        timeout: float | None = None,
    ) -> str:
        reply = await self._guard.run(
            timeout, "pull", remote, os.fspath(local), compress, hold_timestamp, sync_mode, mode_sync
        )
        return checked(str(reply), TRANSFER_FAILURE)

    async def install(
        self, *packages: StrPath, replace: bool = False, shared: bool = False, timeout: float | None = None
    ) -> str:
        reply = await self._guard.run(timeout, "install", paths(packages), replace, shared)
        return checked(str(reply), INSTALL_FAILURE)

    async def uninstall(
        self, bundle: str, *, keep_data: bool = False, shared: bool = False, timeout: float | None = None
    ) -> str:
        reply = await self._guard.run(timeout, "uninstall", bundle, keep_data, shared)
        return checked(str(reply), INSTALL_FAILURE)

    async def forward(self, local: str, remote: str, *, timeout: float | None = None) -> str:
        return checked_forward(str(await self._guard.run(timeout, "forward", local, remote)))

    async def reverse(self, remote: str, local: str, *, timeout: float | None = None) -> str:
        return checked_forward(str(await self._guard.run(timeout, "reverse", remote, local)))

    async def remove_forward(self, task: str, *, timeout: float | None = None) -> str:
        return str(await self._guard.run(timeout, "remove_forward", task))

    async def close(self) -> None:
        await self._guard.close()

    async def __aenter__(self) -> Device:
        return self

    async def __aexit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        await self.close()

    def __repr__(self) -> str:
        return f"<vessik.aio.Device {self._serial} at {self._address}>"


class Client(AsyncClientEvents):
    """The server, opened by ``await Client(address)`` or ``async with Client(address)``."""

    def __init__(self, address: str = DEFAULT_ADDRESS, *, timeout: float | None = None) -> None:
        self._address = address
        self._timeout = timeout
        self._guard = _Guard(_core.Connection(address, None), "client")

    @property
    def address(self) -> str:
        return self._address

    async def open(self) -> Client:
        """Opens and handshakes (under the constructor's ``timeout``); returns the client."""
        await self._guard.run(self._timeout, "open")
        return self

    def __await__(self) -> Generator[Any, None, Client]:
        return self.open().__await__()

    async def targets(self, *, timeout: float | None = None) -> list[str]:
        targets = await self._guard.run(timeout, "targets")
        assert isinstance(targets, list)
        return targets

    async def device(self, serial: str, *, timeout: float | None = None) -> Device:
        self._guard.open_connection()
        return await Device(self._address, serial)._open(timeout)

    async def wait_for_device(self, serial: str | None = None, *, timeout: float | None = None) -> Device:
        if serial is not None:
            return await self.device(serial, timeout=await self._wait_for_serial(serial, timeout))
        loop = asyncio.get_running_loop()
        start = loop.time()
        serial = str(await self._guard.run(timeout, "wait"))
        left = None if timeout is None else max(timeout - (loop.time() - start), 0.0)
        return await Device(self._address, serial)._open(left)

    async def close(self) -> None:
        await self._guard.close()

    async def __aenter__(self) -> Client:
        return await self.open()

    async def __aexit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        await self.close()

    def __repr__(self) -> str:
        return f"<vessik.aio.Client {self._address}>"


__all__ = ["Client", "Device", "Stream"]
