"""The waiting line: which waiter takes which free device.

Every waiter has a ticket (a number its store hands out in order) and the
devices it would take. The free devices are handed out oldest waiter first,
each the first free one it wants that no older waiter was given: a device
goes to the oldest waiter that wants it, and a waiter for one busy device
holds up nobody who waits for another. Every waiter works the same hand-out
out from what it sees and reaches only for its own device; two that saw
differently race in the store, which grants one.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass


@dataclass(frozen=True)
class Waiter:
    id: str
    ticket: int
    wants: frozenset[str]


def hand_out(line: Iterable[Waiter], free: Iterable[str]) -> dict[str, str]:
    """waiter id -> the free device it is to take, for the waiters that get one."""
    left = sorted(set(free))
    given: dict[str, str] = {}
    for waiter in sorted(line, key=lambda waiter: waiter.ticket):
        if not left:
            break
        choice = next((key for key in left if key in waiter.wants), None)
        if choice is not None:
            given[waiter.id] = choice
            left.remove(choice)
    return given
