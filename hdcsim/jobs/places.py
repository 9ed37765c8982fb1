"""Job places: how many jobs run at once, for each device and for the whole simulator.

Each job holds a child process of a few MiB, so the whole simulator runs at
most CHILD_CAP jobs at once, and one device (or the jobs of no device, or
the control channel: each a place of its own) at most RUNNING_JOBS. Beyond
the cap, RESERVE more places are kept for places that have no job running:
a crowd on some devices never makes another device's first command wait.
Jobs that find no place wait for one, first come first served within a
place, the place with the fewest jobs running first; the time they wait
does not count against their limits, which start when the job does.
"""

from __future__ import annotations

import asyncio
import collections

# Jobs that run at once for one place; more wait for one of theirs to end.
RUNNING_JOBS = 64
# Jobs that run at once in the whole simulator.
CHILD_CAP = 64
# Places beyond CHILD_CAP for a place that has no job running.
RESERVE = 16


def fits(running: int, total: int, per_place: int = RUNNING_JOBS, cap: int = CHILD_CAP, reserve: int = RESERVE) -> bool:
    """Whether one more job of a place with `running` jobs may start while `total` run in all."""
    if running >= per_place:
        return False
    return total < cap or (running == 0 and total < cap + reserve)


class Places:
    def __init__(self) -> None:
        self.running: collections.Counter[str | None] = collections.Counter()
        self.total = 0
        self._queues: dict[str | None, collections.deque[asyncio.Future[bool]]] = {}
        self._stopped = False

    async def enter(self, place: str | None) -> bool:
        """Wait for a place; False when the simulator stops first."""
        if self._stopped:
            return False
        if not self._queues.get(place) and fits(self.running[place], self.total):
            self._take(place)
            return True
        waiter: asyncio.Future[bool] = asyncio.get_running_loop().create_future()
        self._queues.setdefault(place, collections.deque()).append(waiter)
        try:
            return await waiter
        except asyncio.CancelledError:
            if waiter.done() and not waiter.cancelled() and waiter.result():
                # Given a place just as it was given up: the next one takes it.
                self.leave(place)
            raise

    def leave(self, place: str | None) -> None:
        self.running[place] -= 1
        if not self.running[place]:
            del self.running[place]
        self.total -= 1
        self._admit()

    def stop(self) -> None:
        """Every job waiting for a place is told the simulator stops; none starts any more."""
        self._stopped = True
        for queue in self._queues.values():
            for waiter in queue:
                if not waiter.done():
                    waiter.set_result(False)
        self._queues.clear()

    def _take(self, place: str | None) -> None:
        self.running[place] += 1
        self.total += 1

    def _admit(self) -> None:
        admitted = True
        while admitted:
            admitted = False
            for place in sorted(self._queues, key=self.running.__getitem__):
                queue = self._queues[place]
                while queue and queue[0].done():
                    queue.popleft()
                if queue and fits(self.running[place], self.total):
                    self._take(place)
                    queue.popleft().set_result(True)
                    admitted = True
                if not queue:
                    del self._queues[place]
