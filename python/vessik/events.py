"""Device events, made from the server's device list.

The protocol has no event command, so a watch asks for the device list
(``targets()``) every ``interval`` seconds and reports what changed between
two lists: first every device present when it starts (PRESENT), then each
device that appears (ADDED) or leaves (REMOVED). A device that leaves and
comes back between two lists is in both, so that watch reports nothing for
it; one that comes and goes between two lists is in neither, and is not
reported either. A failed list ends the watch with its error.
"""

from __future__ import annotations

import asyncio
import threading
import time
from collections.abc import AsyncIterator, Awaitable, Iterator
from dataclasses import dataclass
from enum import StrEnum
from types import TracebackType
from typing import Protocol, cast

from .errors import Timeout

# How often wait_for_device(serial) asks for the device list.
WAIT_INTERVAL = 0.2


class EventKind(StrEnum):
    PRESENT = "present"
    ADDED = "added"
    REMOVED = "removed"


@dataclass(frozen=True)
class DeviceEvent:
    serial: str
    kind: EventKind


def changes(before: list[str] | None, after: list[str]) -> list[DeviceEvent]:
    """The events between two device lists: with no list before, every device
    is PRESENT; else the ones gone are REMOVED (in the old list's order), then
    the new ones ADDED (in the new list's order)."""
    now = list(dict.fromkeys(after))
    if before is None:
        return [DeviceEvent(serial, EventKind.PRESENT) for serial in now]
    then = list(dict.fromkeys(before))
    return [DeviceEvent(serial, EventKind.REMOVED) for serial in then if serial not in now] + [
        DeviceEvent(serial, EventKind.ADDED) for serial in now if serial not in then
    ]


def _checked_interval(interval: float) -> float:
    if not interval > 0:
        raise ValueError(f"the interval must be above 0 s, not {interval!r}")
    return float(interval)


class _Lister(Protocol):
    def targets(self, *, timeout: float | None = None) -> list[str]: ...


class _AsyncLister(Protocol):
    def targets(self, *, timeout: float | None = None) -> Awaitable[list[str]]: ...


class Watch(Iterator[DeviceEvent]):
    """Yields DeviceEvents until closed: ``close()`` (from any thread too),
    leaving its ``with`` block, or a failed device list (raised)."""

    def __init__(self, client: _Lister, interval: float = 0.5) -> None:
        self._client = client
        self._interval = _checked_interval(interval)
        self._closed = threading.Event()
        self._known: list[str] | None = None
        self._pending: list[DeviceEvent] = []

    @property
    def interval(self) -> float:
        return self._interval

    def __iter__(self) -> Watch:
        return self

    def __next__(self) -> DeviceEvent:
        while not self._pending:
            if self._known is not None and self._closed.wait(self._interval):
                raise StopIteration
            if self._closed.is_set():
                raise StopIteration
            try:
                listed = self._client.targets()
            except BaseException:
                self.close()
                raise
            self._pending = changes(self._known, listed)
            self._known = listed
        return self._pending.pop(0)

    def close(self) -> None:
        self._closed.set()

    def __enter__(self) -> Watch:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()


class AsyncWatch(AsyncIterator[DeviceEvent]):
    """The same for vessik.aio: an async iterator and async context manager;
    ``aclose()`` ends it."""

    def __init__(self, client: _AsyncLister, interval: float = 0.5) -> None:
        self._client = client
        self._interval = _checked_interval(interval)
        self._closed = False
        self._wake: asyncio.Event | None = None
        self._known: list[str] | None = None
        self._pending: list[DeviceEvent] = []

    @property
    def interval(self) -> float:
        return self._interval

    def __aiter__(self) -> AsyncWatch:
        return self

    async def _pause(self) -> None:
        if self._wake is None:
            self._wake = asyncio.Event()
        try:
            await asyncio.wait_for(self._wake.wait(), self._interval)
        except TimeoutError:
            pass

    async def __anext__(self) -> DeviceEvent:
        while not self._pending:
            if self._known is not None:
                await self._pause()
            if self._closed:
                raise StopAsyncIteration
            try:
                listed = await self._client.targets()
            except BaseException:
                self._closed = True
                raise
            self._pending = changes(self._known, listed)
            self._known = listed
        return self._pending.pop(0)

    async def aclose(self) -> None:
        self._closed = True
        if self._wake is not None:
            self._wake.set()

    async def __aenter__(self) -> AsyncWatch:
        return self

    async def __aexit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        await self.aclose()


def _gone(serial: str, timeout: float) -> Timeout:
    return Timeout(f"device {serial} was not online within {timeout} s")


class ClientEvents:
    """Event helpers of vessik.Client, made of its ``targets``."""

    def watch(self, *, interval: float = 0.5) -> Watch:
        """DeviceEvents: the devices present, then each one added or removed,
        from the device list asked for every `interval` seconds."""
        return Watch(cast(_Lister, self), interval)

    def _wait_for_serial(self, serial: str, timeout: float | None) -> float | None:
        """Waits until `serial` is in the device list; returns what is left of `timeout`."""
        lister = cast(_Lister, self)
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise _gone(serial, cast(float, timeout))
            if serial in lister.targets(timeout=left):
                return None if deadline is None else max(deadline - time.monotonic(), 0.0)
            time.sleep(WAIT_INTERVAL if left is None else max(min(WAIT_INTERVAL, left), 0.0))


class AsyncClientEvents:
    """The same for vessik.aio.Client."""

    def watch(self, *, interval: float = 0.5) -> AsyncWatch:
        return AsyncWatch(cast(_AsyncLister, self), interval)

    async def _wait_for_serial(self, serial: str, timeout: float | None) -> float | None:
        lister = cast(_AsyncLister, self)
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        while True:
            left = None if deadline is None else deadline - loop.time()
            if left is not None and left <= 0:
                raise _gone(serial, cast(float, timeout))
            if serial in await lister.targets(timeout=left):
                return None if deadline is None else max(deadline - loop.time(), 0.0)
            await asyncio.sleep(WAIT_INTERVAL if left is None else max(min(WAIT_INTERVAL, left), 0.0))
