"""Drives a call from the running asyncio loop: the loop watches the socket
the call waits on (add_reader/add_writer) and resumes the call when it is
ready or the wait's limit passes. No thread is started; a call is cut short
when its task is cancelled or its time limit passes."""

from __future__ import annotations

import asyncio
import select

from . import _core
from .errors import Timeout


class _Ending:
    """Marks the end of a call's pieces."""


ENDED = _Ending()


def _wake(future: asyncio.Future[bool], ready: bool) -> None:
    if not future.done():
        future.set_result(ready)


async def _wait(loop: asyncio.AbstractEventLoop, fd: int, events: int, limit: float | None) -> bool:
    """True when `fd` is ready for `events`, False when `limit` passed first."""
    future: asyncio.Future[bool] = loop.create_future()
    writing = bool(events & select.POLLOUT)
    if writing:
        loop.add_writer(fd, _wake, future, True)
    else:
        loop.add_reader(fd, _wake, future, True)
    timer = None if limit is None else loop.call_later(limit, _wake, future, False)
    try:
        return await future
    finally:
        # Before the call resumes: the call may close the descriptor.
        if writing:
            loop.remove_writer(fd)
        else:
            loop.remove_reader(fd)
        if timer is not None:
            timer.cancel()


class Driver:
    """One call, driven by the running loop up to its end or its next piece."""

    def __init__(self, call: _core.Call, timeout: float | None) -> None:
        self.call = call
        self.loop = asyncio.get_running_loop()
        self.deadline = None if timeout is None else self.loop.time() + timeout

    async def advance(self) -> object:
        """The call's next piece (a stream's text), or its result once it has ended."""
        call = self.call
        try:
            while (wanted := call.want()) is not None:
                fd, events, seconds = wanted
                if fd < 0:
                    piece = call.take_chunk()
                    call.resume(True)
                    if piece is not None:
                        return piece
                    continue
                ready = await _wait(self.loop, fd, events, self._limit(seconds))
                if self.deadline is not None and self.loop.time() >= self.deadline:
                    raise Timeout("Operation timed out")
                call.resume(ready)
            return call.result()
        except BaseException:
            # Cancelled, timed out or failed: the call is cut short (when it
            # is still running) and its connection closed.
            call.stop()
            raise

    async def result(self) -> object:
        return await self.advance()

    def _limit(self, seconds: float | None) -> float | None:
        if self.deadline is None:
            return seconds
        left = max(self.deadline - self.loop.time(), 0.0)
        return left if seconds is None else min(seconds, left)
