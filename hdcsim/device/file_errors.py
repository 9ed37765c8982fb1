"""What a failed file operation reads as, in the words of a device tool."""

from __future__ import annotations

import errno

from .hostfs import HostRefused
from .sandbox import PathRefused

NO_SUCH_FILE = "No such file or directory"


class InputIsOutput(OSError):
    """A file to read is the file the command's output goes to: reading it would never end."""


def reason(exc: BaseException) -> str:
    """What a device tool prints for a failed file operation (file transfers print it in lower case)."""
    if isinstance(exc, InputIsOutput):
        return "input file is output file"
    if isinstance(exc, HostRefused):
        return str(exc)
    if isinstance(exc, (PathRefused, FileNotFoundError, NotADirectoryError)):
        return NO_SUCH_FILE
    if isinstance(exc, IsADirectoryError):
        return "Is a directory"
    if isinstance(exc, OSError):
        # A link is never followed: it reads as missing, as refused paths do.
        if exc.errno == errno.ELOOP:
            return NO_SUCH_FILE
        return exc.strerror or str(exc)
    return str(exc)
