"""A device's file system: device paths mapped into one host directory.

Every access walks the path from the sandbox root one component at a time
through directory descriptors, never following a symbolic link. A check of
the whole path followed by an open would leave a window in which a link
planted on the host sends the open elsewhere; a walk has no such window.
"""

from __future__ import annotations

import os
import stat
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

# A fresh shell on the device starts in "/", so relative paths are taken from there.
SHELL_CWD = "/"
_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# Non-blocking, so that a FIFO planted in the sandbox cannot hold an open.
FILE_READ_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK
FILE_WRITE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK


class PathRefused(Exception):
    """The device path leaves the sandbox, or cannot be mapped at all."""


def close_quietly(fd: int) -> None:
    try:
        os.close(fd)
    except OSError:
        pass


class Sandbox:
    def __init__(self, root: Path) -> None:
        self.root = Path(root)

    @staticmethod
    def parts(device_path: str) -> list[str]:
        """Components of `device_path` below the device's "/"; ".." is refused, not normalised."""
        if not device_path or "\x00" in device_path:
            raise PathRefused(device_path)
        if not device_path.startswith("/"):
            device_path = SHELL_CWD.rstrip("/") + "/" + device_path
        parts = [part for part in device_path.split("/") if part not in ("", ".")]
        if ".." in parts:
            raise PathRefused(device_path)
        return parts

    def open_dir(self, parts: list[str], create: bool = False) -> int:
        """Descriptor of the directory reached by `parts`; `create` makes missing ones."""
        fd = os.open(self.root, _DIR_FLAGS)
        try:
            for part in parts:
                if create:
                    try:
                        os.mkdir(part, dir_fd=fd)
                    except FileExistsError:
                        pass
                inner = os.open(part, _DIR_FLAGS, dir_fd=fd)
                os.close(fd)
                fd = inner
        except BaseException:
            close_quietly(fd)
            raise
        return fd

    @contextmanager
    def entry(self, device_path: str, create_parents: bool = False) -> Iterator[tuple[int, str | None]]:
        """The directory holding `device_path` (a descriptor) and its last component.

        The name is None for the device's "/" itself, in which case the
        descriptor is the sandbox root.
        """
        parts = self.parts(device_path)
        fd = self.open_dir(parts[:-1], create_parents)
        try:
            yield fd, (parts[-1] if parts else None)
        finally:
            os.close(fd)

    def lstat(self, device_path: str) -> os.stat_result | None:
        """Status of an entry; None when it is missing, out of reach or a link (links are never followed)."""
        try:
            with self.entry(device_path) as (parent, name):
                st = os.fstat(parent) if name is None else os.stat(name, dir_fd=parent, follow_symlinks=False)
        except (PathRefused, OSError):
            return None
        return None if stat.S_ISLNK(st.st_mode) else st

    def open_directory(self, device_path: str) -> int:
        return self.open_dir(self.parts(device_path))

    def is_dir(self, device_path: str) -> bool:
        st = self.lstat(device_path)
        return st is not None and stat.S_ISDIR(st.st_mode)

    def open_file(self, device_path: str, flags: int = FILE_READ_FLAGS, create_parents: bool = False) -> int:
        """Descriptor of a regular file; anything else (a link, a directory, a FIFO) is refused."""
        with self.entry(device_path, create_parents) as (parent, name):
            if name is None:
                raise IsADirectoryError(device_path)
            fd = os.open(name, flags, 0o644, dir_fd=parent)
        try:
            mode = os.fstat(fd).st_mode
            if stat.S_ISDIR(mode):
                raise IsADirectoryError(device_path)
            if not stat.S_ISREG(mode):
                raise PathRefused(device_path)
        except BaseException:
            os.close(fd)
            raise
        return fd
