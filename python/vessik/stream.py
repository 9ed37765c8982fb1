"""Streams: a call's output piece by piece, as its replies arrive."""

from __future__ import annotations

import time
from collections.abc import Iterator
from types import TracebackType

from . import _core


class Stream(Iterator[str]):
    """Yields the text of each reply as it arrives, holding at most one reply.
    The device's lock is held until the stream ends; leaving the loop early,
    ``close()`` or leaving its ``with`` block cuts the call short."""

    def __init__(self, guard: _core.Guarded, call: str, args: tuple[object, ...], timeout: float | None) -> None:
        self._deadline = None if timeout is None else time.monotonic() + timeout
        self._guard: _core.Guarded | None = None
        self._call: _core.Call | None = None
        guard._acquire(timeout)
        try:
            self._call = guard._call(call, *args)
        except BaseException:
            guard._release()
            raise
        self._guard = guard

    def __iter__(self) -> Stream:
        return self

    def __next__(self) -> str:
        call = self._call
        if call is None:
            raise StopIteration
        left = None if self._deadline is None else max(self._deadline - time.monotonic(), 0.0)
        try:
            piece = call.run(left)
        except BaseException:
            self._end()
            raise
        if piece is None:
            self._end()
            raise StopIteration
        assert isinstance(piece, str)
        return piece

    def close(self) -> None:
        """Cuts the call short if it is still running; the next call on the
        device goes out on a connection of its own."""
        if self._call is not None:
            self._call.stop()
        self._end()

    def _end(self) -> None:
        self._call = None
        guard, self._guard = self._guard, None
        if guard is not None:
            guard._release()

    def __enter__(self) -> Stream:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()
