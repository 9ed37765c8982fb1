"""vessik: a client for an HDC server for code that drives many devices.

Device objects, calls that let other threads run while they wait, a time
limit per call and a limit on the server's silence by default, Ctrl-C, typed
errors, exit statuses, streams and asyncio (``vessik.aio``), over the same
native core as ``vessik_py``.
"""

from .apps import AppInfo
from .client import Client
from .device import Device
from .device_errors import (
    AppFailed,
    BundleNotInstalled,
    DeviceFileError,
    DeviceFileExists,
    DeviceFileNotFound,
    DeviceIsADirectory,
    DeviceNotADirectory,
    ParamFailed,
    UnsafeName,
)
from .device_paths import FileKind, FileStat
from .errors import CommandFailed, ConnectionLost, DeviceNotFound, HdcError, ProtocolError, ShellFailed, Timeout
from .events import DeviceEvent, EventKind, Watch
from .files import TreeTransfer
from .lease_lost import LeaseLost
from .limits import DEFAULT_SILENCE
from .results import Completed
from .stream import Stream
from . import trace

__all__ = [
    "DEFAULT_SILENCE",
    "AppFailed",
    "AppInfo",
    "BundleNotInstalled",
    "Client",
    "CommandFailed",
    "Completed",
    "ConnectionLost",
    "Device",
    "DeviceEvent",
    "DeviceFileError",
    "DeviceFileExists",
    "DeviceFileNotFound",
    "DeviceIsADirectory",
    "DeviceNotADirectory",
    "DeviceNotFound",
    "EventKind",
    "FileKind",
    "FileStat",
    "HdcError",
    "LeaseLost",
    "ParamFailed",
    "ProtocolError",
    "ShellFailed",
    "Stream",
    "Timeout",
    "TreeTransfer",
    "UnsafeName",
    "Watch",
    "trace",
]
