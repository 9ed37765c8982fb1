"""vessik: a client for an HDC server for code that drives many devices.

Device objects, calls that let other threads run while they wait, a time
limit per call and a limit on the server's silence by default, Ctrl-C, typed
errors, exit statuses, streams and asyncio (``vessik.aio``), over the same
native core as ``vessik_py``.
"""

from .client import Client
from .device import Device
from .errors import CommandFailed, ConnectionLost, DeviceNotFound, HdcError, ProtocolError, ShellFailed, Timeout
from .limits import DEFAULT_SILENCE
from .results import Completed
from .stream import Stream
from . import trace

__all__ = [
    "DEFAULT_SILENCE",
    "Client",
    "CommandFailed",
    "Completed",
    "ConnectionLost",
    "Device",
    "DeviceNotFound",
    "HdcError",
    "ProtocolError",
    "ShellFailed",
    "Stream",
    "Timeout",
]
