"""Device: one device on a connection of its own."""

from __future__ import annotations

import os
from types import TracebackType

from . import _core
from ._replies import (
    INSTALL_FAILURE,
    TRANSFER_FAILURE,
    Completed,
    ExitStatus,
    StrPath,
    checked,
    checked_forward,
    paths,
)
from .apps import DeviceApps
from .files import DeviceFiles
from .stream import Stream


class Device(DeviceFiles, DeviceApps, _core.DeviceBase):
    """A device on a connection of its own, bound to its serial. Safe to share
    between threads: calls on one device wait for each other in order, calls
    on different devices overlap. Every call takes ``timeout`` (seconds) for
    the whole call; ``None`` keeps the per-step limits of ``vessik_py``."""

    # shell(command, *, timeout=None) -> str is the native base's: the cheapest
    # round trip runs no Python code between the call and its result.

    def __init__(self, address: str, serial: str, *, timeout: float | None = None) -> None:
        super().__init__(address, serial)
        self._address = address
        self._serial = serial
        self._run(timeout, "open")

    @property
    def serial(self) -> str:
        return self._serial

    @property
    def address(self) -> str:
        return self._address

    def run(self, command: str, *, timeout: float | None = None, check: bool = False) -> Completed:
        """The command line's output and exit status; ``check=True`` raises
        ShellFailed for a status other than 0."""
        status = ExitStatus(command)
        return status.completed(self.shell(status.command, timeout=timeout), check)

    def hilog(self, args: str | None = None, *, timeout: float | None = None) -> str:
        return str(self._run(timeout, "hilog", args, False))

    def stream_shell(self, command: str, *, timeout: float | None = None) -> Stream:
        return Stream(self, "shell", (command, True), timeout)

    def stream_hilog(self, args: str | None = None, *, timeout: float | None = None) -> Stream:
        return Stream(self, "hilog", (args, True), timeout)

    def push(
        self,
        local: StrPath,
        remote: str,
        *,
        compress: bool = False,
        hold_timestamp: bool = False,
        sync_mode: bool = False,
        mode_sync: bool = False,
        timeout: float | None = None,
    ) -> str:
        reply = self._run(
            timeout, "push", os.fspath(local), remote, compress, hold_timestamp, sync_mode, mode_sync
        )
        return checked(str(reply), TRANSFER_FAILURE)

    def pull(
        self,
        remote: str,
        local: StrPath,
        *,
        compress: bool = False,
        hold_timestamp: bool = False,
        sync_mode: bool = False,
        mode_sync: bool = False,
        timeout: float | None = None,
    ) -> str:
        reply = self._run(
            timeout, "pull", remote, os.fspath(local), compress, hold_timestamp, sync_mode, mode_sync
        )
        return checked(str(reply), TRANSFER_FAILURE)

    def install(
        self, *packages: StrPath, replace: bool = False, shared: bool = False, timeout: float | None = None
    ) -> str:
        reply = self._run(timeout, "install", paths(packages), replace, shared)
        return checked(str(reply), INSTALL_FAILURE)

    def uninstall(
        self, bundle: str, *, keep_data: bool = False, shared: bool = False, timeout: float | None = None
    ) -> str:
        return checked(str(self._run(timeout, "uninstall", bundle, keep_data, shared)), INSTALL_FAILURE)

    def forward(self, local: str, remote: str, *, timeout: float | None = None) -> str:
        return checked_forward(str(self._run(timeout, "forward", local, remote)))

    def reverse(self, remote: str, local: str, *, timeout: float | None = None) -> str:
        return checked_forward(str(self._run(timeout, "reverse", remote, local)))

    def remove_forward(self, task: str, *, timeout: float | None = None) -> str:
        return str(self._run(timeout, "remove_forward", task))

    def close(self) -> None:
        """Closes the device's connection (after a call running on it ends)."""
        self._close()

    def __enter__(self) -> Device:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<vessik.Device {self._serial} at {self._address}>"
