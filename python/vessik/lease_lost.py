"""LeaseLost: the error a leased device raises once its lease has ended."""

from __future__ import annotations

from .errors import HdcError


class LeaseLost(HdcError):
    """The lease on the device ended (released, not renewed in time, refused by
    its store, or the device left its server): the device is no longer yours."""
