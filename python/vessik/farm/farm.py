"""Farm: the devices of several HDC servers, leased one holder at a time."""

from __future__ import annotations

import threading
import time
import uuid
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

from ..client import Client
from ..errors import Timeout
from .fairness import hand_out
from .holder import Holder
from .labels import LabelSource, Where, labels_of, load_labels, matches
from .lease import Lease
from .store import Store, open_store

# How often a waiter looks again, and how long a server's device list is trusted.
POLL = 0.05
LIST_LIFE = 1.0


@dataclass(frozen=True)
class Place:
    """A device of the farm: its server, serial and labels."""

    server: str
    serial: str
    labels: dict[str, Any] = field(default_factory=dict, compare=False)

    @property
    def key(self) -> str:
        return f"{self.server}/{self.serial}"


@dataclass(frozen=True)
class DeviceStatus:
    server: str
    serial: str
    online: bool
    labels: dict[str, Any]
    holder: Holder | None

    def to_json(self) -> dict[str, Any]:
        return {
            "server": self.server,
            "serial": self.serial,
            "online": self.online,
            "labels": self.labels,
            "holder": None if self.holder is None else self.holder.to_json(),
        }


class Farm:
    """The devices of `servers` (HDC server addresses), leased through the
    store named by `store` (``file://PATH`` or ``redis://HOST:PORT/DB``;
    default: a file store under the user's cache directory). `labels`: per
    device, a mapping or the path of a JSON or TOML file."""

    def __init__(self, servers: Sequence[str], *, store: str | None = None, labels: LabelSource = None) -> None:
        if isinstance(servers, str):
            servers = [servers]
        if not servers:
            raise ValueError("a farm needs at least one server")
        self.servers = list(servers)
        self._store: Store = open_store(store)
        self.store_url = self._store.url
        self._labels = load_labels(labels)
        self._lists: dict[str, tuple[float, list[str] | None]] = {}
        self._lists_lock = threading.Lock()

    # The devices

    def _serials(self, server: str, fresh: bool = False) -> list[str] | None:
        """The server's device list (None when it cannot be reached), at most LIST_LIFE old."""
        with self._lists_lock:
            known = self._lists.get(server)
        if known is not None and not fresh and time.monotonic() - known[0] < LIST_LIFE:
            return known[1]
        try:
            with Client(server, timeout=5.0) as client:
                serials: list[str] | None = client.targets(timeout=5.0)
        except Exception:
            serials = None
        with self._lists_lock:
            self._lists[server] = (time.monotonic(), serials)
        return serials

    def devices(self, *, fresh: bool = False) -> list[Place]:
        """The devices online now, server by server."""
        return [
            Place(server, serial, labels_of(self._labels, server, serial))
            for server in self.servers
            for serial in (self._serials(server, fresh) or [])
        ]

    def _matching(self, serial: str | None, where: Where) -> list[Place]:
        return [
            place
            for place in self.devices()
            if (serial is None or place.serial == serial or place.key == serial) and matches(place.labels, where)
        ]

    # Leases

    def lease(
        self, *, serial: str | None = None, where: Where = None, wait: float | None = None, ttl: float = 30.0
    ) -> Lease:
        """A lease on one device that matches (`serial`: a serial or
        "SERVER/SERIAL"; `where`: labels), taken when its ``with`` block is
        entered. `wait`: how long to wait for one to be free (None: as long as
        it takes); vessik.Timeout when it passes. `ttl`: seconds the lease
        outlives its holder's last renewal."""
        return Lease(self, serial, where, wait, ttl)

    def _take(self, serial: str | None, where: Where, wait: float | None, ttl: float) -> tuple[Place, int, float]:
        """(the device, its token, when the store was asked for it): waits in line until one is free."""
        deadline = None if wait is None else time.monotonic() + wait
        waiter_id = uuid.uuid4().hex
        try:
            while True:
                places = {place.key: place for place in self._matching(serial, where)}
                me = self._store.join_line(waiter_id, places)
                line = self._store.line()
                if all(other.id != waiter_id for other in line):
                    line.append(me)
                held = self._store.held(places)
                mine = hand_out(line, [key for key in places if key not in held]).get(waiter_id)
                if mine is not None:
                    place = places[mine]
                    started = time.monotonic()
                    token = self._store.acquire(place.key, Holder.here(), ttl)
                    if token is not None:
                        # The device list may be a second old: the device must still be there.
                        if place.serial in (self._serials(place.server, fresh=True) or ()):
                            return place, token, started
                        self._store.release(place.key, token)
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise Timeout(self._why_none(serial, where, places, wait))
                time.sleep(POLL if left is None else min(POLL, left))
        finally:
            self._store.leave_line(waiter_id)

    def _why_none(self, serial: str | None, where: Where, places: dict[str, Place], wait: float | None) -> str:
        wanted = " and ".join(
            filter(None, [f"serial {serial}" if serial else "", f"labels {where!r}" if where else ""])
        )
        matching = f" matching {wanted}" if wanted else ""
        if not places:
            return f"no device{matching} is online in the farm ({len(self.devices())} online)"
        return f"no device{matching} was free within {wait} s ({len(places)} held)"

    # What is held, by whom

    def status(self) -> list[DeviceStatus]:
        """Every device the farm knows of (online, or named in its labels), with its holder."""
        rows = []
        seen: set[str] = set()
        for place in self.devices(fresh=True):
            seen.add(place.key)
            rows.append(DeviceStatus(place.server, place.serial, True, place.labels, self._store.holder(place.key)))
        # Devices named "SERVER/SERIAL" in the labels that are not online now.
        for name in self._labels:
            server, _, serial = name.rpartition("/")
            if server in self.servers and name not in seen:
                rows.append(
                    DeviceStatus(
                        server, serial, False, labels_of(self._labels, server, serial), self._store.holder(name)
                    )
                )
        return rows

    def release(self, key: str) -> Holder | None:
        """Ends the lease on device `key` ("SERVER/SERIAL") whoever holds it; its
        holder's device raises LeaseLost after its next renewal. The holder it had."""
        return self._store.revoke(key)

    def close(self) -> None:
        self._store.close()

    def __enter__(self) -> Farm:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<vessik.farm.Farm {len(self.servers)} servers, store {self.store_url}>"
