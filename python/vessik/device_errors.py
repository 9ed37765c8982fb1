"""The errors of the device helpers: files, apps and parameters. Each is a
CommandFailed (so an HdcError) that keeps the device's output and the exit
status that decided it; the file errors are OSErrors too, of the class
Python itself raises for the same fault on the host."""

from __future__ import annotations

import errno

from .errors import CommandFailed, HdcError


class DeviceFileError(CommandFailed, OSError):
    """A file helper's command ended with a status other than 0. ``path`` is
    the device path, ``exit_status`` the status, ``output`` what the command
    printed (the device tool's own words)."""

    path: str
    exit_status: int
    code: int | None = None

    def __init__(self, path: str, output: str, exit_status: int, what: str | None = None) -> None:
        super().__init__(output)
        self.path = path
        self.exit_status = exit_status
        reason = what or f"failed on the device with exit status {exit_status}"
        details = output.strip()
        self.args = (f"{path!r}: {reason}" + (f": {details}" if details else ""),)
        self.errno = self.code
        self.strerror = reason
        self.filename = path

    def __str__(self) -> str:
        return str(self.args[0])


class DeviceFileNotFound(DeviceFileError, FileNotFoundError):
    """The path, or a directory on the way to it, is not on the device."""

    code = errno.ENOENT


class DeviceNotADirectory(DeviceFileError, NotADirectoryError):
    """A directory was wanted and the path names something else."""

    code = errno.ENOTDIR


class DeviceIsADirectory(DeviceFileError, IsADirectoryError):
    """A file was wanted and the path names a directory."""

    code = errno.EISDIR


class DeviceFileExists(DeviceFileError, FileExistsError):
    """The path names something that is in the way."""

    code = errno.EEXIST


class UnsafeName(HdcError, ValueError):
    """A name the transfer command cannot carry (it takes its paths unquoted),
    refused before anything is sent, or one ``ls`` cannot show (a newline).
    ``path`` names it."""

    path: str

    def __init__(self, path: str, reason: str, why: str = "the transfer command cannot carry it") -> None:
        super().__init__(f"{path!r} {reason}: {why}")
        self.path = path


class AppFailed(CommandFailed):
    """An app tool (``bm``, ``aa``) ended with a status other than 0."""

    bundle: str
    exit_status: int

    def __init__(self, bundle: str, output: str, exit_status: int, what: str) -> None:
        super().__init__(output)
        self.bundle = bundle
        self.exit_status = exit_status
        details = output.strip()
        self.args = (f"{what} {bundle}: exit status {exit_status}" + (f": {details}" if details else ""),)


class BundleNotInstalled(AppFailed):
    """The bundle is not installed on the device."""


class ParamFailed(CommandFailed):
    """``param get`` or ``param set`` ended with a status other than 0 (an
    unknown parameter, a read-only one, no room)."""

    name: str
    exit_status: int

    def __init__(self, name: str, output: str, exit_status: int) -> None:
        super().__init__(output)
        self.name = name
        self.exit_status = exit_status
        details = output.strip()
        self.args = (f"parameter {name}: exit status {exit_status}" + (f": {details}" if details else ""),)
