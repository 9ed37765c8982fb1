"""The lock that puts one object's calls in order, under a call's time limit."""

from __future__ import annotations

import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, NoReturn

from . import _core
from .errors import ConnectionLost, Timeout


class Closed:
    """Stands for the connection of a closed object: every call on it raises."""

    def __init__(self, what: str) -> None:
        self.what = what

    def __getattr__(self, name: str) -> Any:
        return self.refuse

    def refuse(self, *args: object) -> NoReturn:
        raise ConnectionLost(f"the {self.what} is closed")

    def close(self) -> None:
        pass


class Guard:
    """One connection and the lock around it. Threads waiting for the lock do
    not hold the interpreter lock; a time limit counts the wait for the lock."""

    def __init__(self, connection: _core.Connection, what: str) -> None:
        self.connection: _core.Connection | Closed = connection
        self.what = what
        self.lock = threading.Lock()

    @contextmanager
    def held(self, timeout: float | None) -> Iterator[tuple[_core.Connection | Closed, float | None]]:
        """The connection and what is left of `timeout` once the lock is held."""
        if timeout is None:
            self.lock.acquire()
        else:
            start = time.monotonic()
            if not self.lock.acquire(timeout=max(timeout, 0.0)):
                raise Timeout("Operation timed out")
            timeout = max(timeout - (time.monotonic() - start), 0.0)
        try:
            yield self.connection, timeout
        finally:
            self.lock.release()

    def run(self, timeout: float | None, call: str, *args: object) -> object:
        """Runs ``connection.<call>(*args)`` to its end under `timeout`."""
        if timeout is None:
            # The common case, kept short: it is part of every round trip.
            with self.lock:
                return getattr(self.connection, call)(*args).run(None)
        with self.held(timeout) as (connection, left):
            return getattr(connection, call)(*args).run(left)

    def check_open(self) -> None:
        if isinstance(self.connection, Closed):
            self.connection.refuse()

    def close(self) -> None:
        with self.lock:
            self.connection.close()
            self.connection = Closed(self.what)
