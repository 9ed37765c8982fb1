"""Host files that clients name in transfers and installs, confined to the host roots.

Any local process can connect to the simulator, so it must not become a way
to read or write every file its user can. Host paths are relative to the
directory the simulator started in, and each open is checked afterwards
against the roots through the descriptor itself, so a link swapped in
between a check and the open changes nothing.
"""

from __future__ import annotations

import os
import tempfile
from collections.abc import Iterable

from .sandbox import FILE_READ_FLAGS, FILE_WRITE_FLAGS, checked_regular, close_quietly

OUTSIDE_ROOTS = "outside the allowed host directories"
# Also a file with a second hard link: that one may lead anywhere.
NOT_REGULAR = "not a regular file"
NUL_IN_PATH = "path holds a NUL byte"


class HostRefused(Exception):
    """A host path that the simulator will not touch; the text is the reason."""


def default_roots() -> list[str]:
    return [os.getcwd(), tempfile.gettempdir()]


def _without_nul(path: str) -> str:
    # No file name holds a NUL byte; the system calls would refuse it with ValueError.
    if "\x00" in path:
        raise HostRefused(NUL_IN_PATH)
    return path


def _fd_path(fd: int, fallback: str) -> str:
    try:
        return os.readlink(f"/proc/self/fd/{fd}")
    except OSError:
        # No /proc: fall back to resolving the name, which is checked before the open too.
        return os.path.realpath(fallback)


def _under(path: str, tops: Iterable[str]) -> bool:
    return any(path == top or path.startswith(top.rstrip(os.sep) + os.sep) for top in tops)


class HostRoots:
    def __init__(self, roots: Iterable[str], private: Iterable[str] = ()) -> None:
        self.roots = [os.path.realpath(root) for root in roots]
        # The simulator's own directories: never reached, whichever root holds them.
        self.private = [os.path.realpath(path) for path in private]

    def contains(self, real_path: str) -> bool:
        return _under(real_path, self.roots) and not _under(real_path, self.private)

    def _checked(self, fd: int, path: str) -> int:
        if not self.contains(_fd_path(fd, path)):
            os.close(fd)
            raise HostRefused(OUTSIDE_ROOTS)
        return fd

    def open_read(self, path: str) -> int:
        """Descriptor of a regular host file inside the roots."""
        if not self.contains(os.path.realpath(_without_nul(path))):
            raise HostRefused(OUTSIDE_ROOTS)
        fd = self._checked(os.open(path, FILE_READ_FLAGS & ~os.O_NOFOLLOW), path)
        return checked_regular(fd, 0, path, HostRefused(NOT_REGULAR))

    def open_write(self, path: str) -> int:
        """Descriptor of a host file created or truncated inside the roots; a link is never followed."""
        parent_path = os.path.dirname(os.path.abspath(_without_nul(path)))
        if not self.contains(os.path.realpath(parent_path)):
            raise HostRefused(OUTSIDE_ROOTS)
        parent = self._checked(os.open(parent_path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC), parent_path)
        try:
            fd = os.open(os.path.basename(path), FILE_WRITE_FLAGS & ~os.O_TRUNC, 0o644, dir_fd=parent)
        finally:
            close_quietly(parent)
        return checked_regular(fd, FILE_WRITE_FLAGS, path, HostRefused(NOT_REGULAR))
