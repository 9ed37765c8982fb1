"""Lease: one device held for one holder until released, renewed in the background.

The HDC server knows nothing of leases, so the fencing is the client's: the
lease's guard thread renews it every third of its time to live, and the
moment the lease can no longer be shown to be current (the store refused
the token, no renewal got through in time, the device left its server), it
makes the device refuse every further call with LeaseLost (`_lose`) before
anyone else can be granted the device.
"""

from __future__ import annotations

import asyncio
import threading
import time
from types import TracebackType
from typing import TYPE_CHECKING, Any

from .. import aio
from ..client import Client
from ..device import Device
from ..lease_lost import LeaseLost

if TYPE_CHECKING:
    from .farm import Farm, Place

# A lease is given up this long (at most) before its store could let it expire.
MARGIN = 1.0


def guard_times(ttl: float) -> tuple[float, float]:
    """(renewal period, how long before its expiry a lease that was not renewed is given up)."""
    return ttl / 3, min(MARGIN, ttl / 10)


class Lease:
    """A device of the farm held for you: ``with farm.lease() as lease:
    lease.device.shell(...)``; ``async with`` gives a ``vessik.aio.Device``.
    The lease is taken on entry (waiting as `wait` allows) and released on exit."""

    def __init__(self, farm: Farm, serial: str | None, where: Any, wait: float | None, ttl: float) -> None:
        if ttl <= 0:
            raise ValueError("ttl must be positive")
        self._farm = farm
        self._want = (serial, where, wait)
        self.ttl = ttl
        self.server = ""
        self.serial = ""
        self.key = ""
        self.token = 0
        self.labels: dict[str, Any] = {}
        self.device: Any = None
        self.lost: LeaseLost | None = None
        self._stop = threading.Event()
        self._guard: threading.Thread | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._ended = threading.Lock()
        self._done = False

    # Taking and giving back

    def acquire(self) -> Lease:
        """Takes the lease (what entering the ``with`` block does)."""
        if self.token:
            raise RuntimeError("this lease was taken already")
        serial, where, wait = self._want
        place, token, started = self._farm._take(serial, where, wait, self.ttl)
        self._held(place, token)
        try:
            self.device = Device(place.server, place.serial, timeout=10.0)
        except BaseException:
            self._give_back()
            raise
        self._start_guard(started)
        return self

    def _held(self, place: Place, token: int) -> None:
        self.server, self.serial, self.key, self.labels = place.server, place.serial, place.key, place.labels
        self.token = token

    def _start_guard(self, started: float) -> None:
        self._guard = threading.Thread(target=self._keep, args=(started,), daemon=True, name=f"vessik-lease {self.key}")
        self._guard.start()

    def release(self) -> None:
        """Ends the lease: the device refuses further calls, is closed once a
        call running on it has ended, and goes back to the pool."""
        self._stop.set()
        if self._guard is not None and self._guard is not threading.current_thread():
            self._guard.join()
        self._end(LeaseLost(f"the lease on {self.key} was released"))

    def _end(self, error: LeaseLost) -> None:
        with self._ended:
            if self._done:
                return
            self._done = True
        if self.device is not None:
            self._lose_device(error)
        self._give_back()

    def _give_back(self) -> None:
        try:
            self._farm._store.release(self.key, self.token)
        except Exception:
            pass  # an unreachable store lets the lease expire by itself

    def _lose_device(self, error: LeaseLost) -> None:
        device = self.device
        lose = getattr(device, "_lose", None)
        if self._loop is None:
            device._lose(error)
            device.close()  # waits for a call still running, so the next holder never overlaps it
            return
        if lose is not None:
            lose(error)
        # The asyncio device is closed on its own loop, unless that loop is this thread's.
        if self._loop.is_closed():
            return
        try:
            running = asyncio.get_running_loop()
        except RuntimeError:
            running = None
        if running is self._loop:
            self._loop.create_task(device.close())
        else:
            asyncio.run_coroutine_threadsafe(device.close(), self._loop).result(30)

    # The guard

    def _keep(self, started: float) -> None:
        period, margin = guard_times(self.ttl)
        valid_until = started + self.ttl - margin
        next_renewal = started + period
        failure = "no renewal was tried"
        presence: Client | None = None
        try:
            while not self._stop.wait(max(0.0, min(next_renewal, valid_until) - time.monotonic())):
                now = time.monotonic()
                if now >= valid_until:
                    self._lost(f"the lease on {self.key} could not be renewed in time: {failure}")
                    return
                sent = time.monotonic()
                try:
                    current = self._farm._store.renew(self.key, self.token, self.ttl)
                except Exception as error:
                    failure = str(error)
                    next_renewal = now + min(period, 0.5)
                    continue
                if not current:
                    self._lost(f"the lease on {self.key} was ended elsewhere: the store refused its token {self.token}")
                    return
                valid_until = sent + self.ttl - margin
                next_renewal = sent + period
                gone, presence = self._device_gone(presence)
                if gone:
                    self._lost(f"device {self.serial} left server {self.server}")
                    return
        finally:
            if presence is not None:
                presence.close()

    def _device_gone(self, client: Client | None) -> tuple[bool, Client | None]:
        try:
            if client is None:
                client = Client(self.server, timeout=self.ttl / 3)
            return self.serial not in client.targets(timeout=self.ttl / 3), client
        except Exception:
            # A server that cannot answer is not proof that the device left.
            if client is not None:
                client.close()
            return False, None

    def _lost(self, why: str) -> None:
        self.lost = LeaseLost(why)
        self._end(self.lost)

    # Context managers

    def __enter__(self) -> Lease:
        return self.acquire()

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.release()

    async def __aenter__(self) -> Lease:
        serial, where, wait = self._want
        place, token, started = await asyncio.to_thread(self._farm._take, serial, where, wait, self.ttl)
        self._held(place, token)
        self._loop = asyncio.get_running_loop()
        try:
            client = await aio.Client(place.server, timeout=10.0)
            try:
                self.device = await client.device(place.serial, timeout=10.0)
            finally:
                await client.close()
        except BaseException:
            self._give_back()
            raise
        self._start_guard(started)
        return self

    async def __aexit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self._stop.set()
        if self._guard is not None:
            await asyncio.to_thread(self._guard.join)
        with self._ended:
            done, self._done = self._done, True
        if done:
            return
        lose = getattr(self.device, "_lose", None)
        if lose is not None:
            lose(LeaseLost(f"the lease on {self.key} was released"))
        await self.device.close()
        self._give_back()

    def __repr__(self) -> str:
        state = "lost" if self.lost else ("held" if self.token else "not taken")
        return f"<vessik.farm.Lease {self.key or '?'} token {self.token} {state}>"
