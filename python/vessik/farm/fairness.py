"""The waiting line: which waiter may take a free device.

Every waiter has a ticket (a number its store hands out in order) and the
devices it would take. A free device goes to the oldest live waiter that
would take it: a waiter passes over a device any older waiter wants, so each
device is served first come, first served, and a waiter for one busy device
holds up nobody who waits for another.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass


@dataclass(frozen=True)
class Waiter:
    id: str
    ticket: int
    wants: frozenset[str]


def may_take(key: str, me: Waiter, line: Iterable[Waiter]) -> bool:
    """Whether `me` may take the free device `key`, given the live waiters."""
    if key not in me.wants:
        return False
    return not any(other.ticket < me.ticket and key in other.wants for other in line if other.id != me.id)
