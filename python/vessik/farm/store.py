"""Store: where leases live, behind one small interface, named by a URL.

A store grants a device's lease to one holder at a time with a fencing token
that only grows, renews and releases it only for that token, and keeps the
waiting line. `open_store` picks the class by the URL's scheme: another store
is one more class in STORES.
"""

from __future__ import annotations

import os
from abc import ABC, abstractmethod
from collections.abc import Callable, Iterable
from pathlib import Path
from urllib.parse import urlsplit

from ..errors import HdcError
from .fairness import Waiter
from .holder import Holder


class StoreError(HdcError):
    """The store could not be reached or refused the request."""


class Store(ABC):
    url: str

    @abstractmethod
    def acquire(self, key: str, holder: Holder, ttl: float) -> int | None:
        """The new lease's token, or None when the device is held (or the store grants nothing yet)."""

    @abstractmethod
    def renew(self, key: str, token: int, ttl: float) -> bool:
        """Extends the lease `token` for `ttl` seconds; False when it is not the current one."""

    @abstractmethod
    def release(self, key: str, token: int) -> bool:
        """Ends the lease `token`; False (and nothing changed) when it is not the current one."""

    @abstractmethod
    def revoke(self, key: str) -> Holder | None:
        """Ends whatever lease holds `key`, whoever holds it: the holder's next
        renewal is refused. The holder it had, or None when it was free."""

    @abstractmethod
    def holder(self, key: str) -> Holder | None:
        """Who holds `key` now, or None."""

    def held(self, keys: Iterable[str]) -> set[str]:
        """Which of `keys` are held now."""
        return {key for key in keys if self.holder(key) is not None}

    @abstractmethod
    def join_line(self, waiter_id: str, wants: Iterable[str]) -> Waiter:
        """Puts a waiter at the end of the line (or refreshes one already in it,
        keeping its ticket): it stays in the line while its process lives and
        refreshes it."""

    @abstractmethod
    def line(self) -> list[Waiter]:
        """The live waiters, oldest first."""

    @abstractmethod
    def leave_line(self, waiter_id: str) -> None: ...

    def close(self) -> None:
        """Lets go of what the store object holds open (not of leases)."""


def default_store_url() -> str:
    """file:// of a directory under the user's cache directory."""
    cache = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return (Path(cache) / "vessik" / "farm").as_uri()


def _file_store(url: str) -> Store:
    from .file_store import FileStore

    return FileStore(url)


def _redis_store(url: str) -> Store:
    from .redis_store import RedisStore

    return RedisStore(url)


STORES: dict[str, Callable[[str], Store]] = {"file": _file_store, "redis": _redis_store}


def open_store(url: str | None) -> Store:
    url = url or default_store_url()
    scheme = urlsplit(url).scheme
    if scheme not in STORES:
        raise ValueError(
            f"no lease store for {url!r}: the URL must start with "
            + " or ".join(f"{name}://" for name in sorted(STORES))
        )
    return STORES[scheme](url)
