"""vessik: a client for an HDC server for code that drives many devices.

Device objects, calls that let other threads run while they wait, a time
limit per call, Ctrl-C, typed errors, exit statuses, streams and asyncio
(``vessik.aio``), over the same native core as ``vessik_py``.
"""

from ._replies import Completed
from .client import Client
from .device import Device
from .errors import CommandFailed, ConnectionLost, HdcError, ProtocolError, ShellFailed, Timeout
from .lease_lost import LeaseLost
from .stream import Stream

__all__ = [
    "Client",
    "CommandFailed",
    "Completed",
    "ConnectionLost",
    "Device",
    "HdcError",
    "LeaseLost",
    "ProtocolError",
    "ShellFailed",
    "Stream",
    "Timeout",
]
