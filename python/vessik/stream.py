"""Streams: a call's output piece by piece, as its replies arrive."""

from __future__ import annotations

from . import _core

Stream = _core.Stream

__all__ = ["Stream"]
