"""A device's file system: device paths mapped into one host directory.

Every access walks the path from the sandbox root one component at a time
through directory descriptors, never following a symbolic link. A check of
the whole path followed by an open would leave a window in which a link
planted on the host sends the open elsewhere; a walk has no such window.
"""

from __future__ import annotations

import os
import stat
from collections.abc import Generator, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Literal, Protocol

# A fresh shell on the device starts in "/", so relative paths are taken from there.
SHELL_CWD = "/"
_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# Non-blocking, so that a FIFO planted in the sandbox cannot hold an open.
FILE_READ_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK
FILE_WRITE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK
FILE_APPEND_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK


class PathRefused(Exception):
    """The device path leaves the sandbox, or cannot be mapped at all."""


def close_quietly(fd: int) -> None:
    try:
        os.close(fd)
    except OSError:
        pass


def write_all(fd: int, data: bytes | memoryview) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


class Quota(Protocol):
    """What a device's files may take (disk_quota.DiskQuota): writes and new entries pay for it."""

    def write_all(self, fd: int, data: bytes | memoryview) -> None: ...

    def add_entry(self) -> None: ...


class Sandbox:
    def __init__(self, root: Path, cwd: str = SHELL_CWD, quota: Quota | None = None) -> None:
        self.root = Path(root)
        # The device directory relative paths start from: "/" unless a shell changed it.
        self.cwd = cwd
        # What the device's files may hold; None: no bound.
        self.quota = quota

    def at(self, cwd: str) -> Sandbox:
        """The same file system, with relative paths taken from the device directory `cwd`."""
        return Sandbox(self.root, cwd, self.quota)

    def write(self, fd: int, data: bytes | memoryview) -> None:
        """Write all of `data` to `fd`, a file of this device opened for writing, within its disk quota."""
        if self.quota is None:
            write_all(fd, data)
        else:
            self.quota.write_all(fd, data)

    def parts(self, device_path: str) -> list[str]:
        """Components of `device_path` below the device's "/"; ".." is refused, not normalised."""
        if not device_path or "\x00" in device_path:
            raise PathRefused(device_path)
        if not device_path.startswith("/"):
            device_path = self.cwd.rstrip("/") + "/" + device_path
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
                        self.make_dir(fd, part)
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
            fd = self.open_entry(parent, name, flags & ~os.O_TRUNC)
        return checked_regular(fd, flags, device_path, PathRefused(device_path))

    def make_dir(self, parent: int, name: str) -> None:
        """The directory `name` in `parent`, made now: it pays for its entry."""
        os.mkdir(name, dir_fd=parent)
        self._pay_entry(parent, name, True)

    def open_entry(self, parent: int, name: str, flags: int) -> int:
        """Descriptor of `name` in `parent` opened with `flags`: made here (O_CREAT), it pays for its
        entry; one that is there opens as it is."""
        if flags & os.O_CREAT and self.quota is not None:
            try:
                fd = os.open(name, flags | os.O_EXCL, 0o644, dir_fd=parent)
            except FileExistsError:
                pass
            else:
                try:
                    self._pay_entry(parent, name, False)
                except OSError:
                    os.close(fd)
                    raise
                return fd
        return os.open(name, flags, 0o644, dir_fd=parent)

    def _pay_entry(self, parent: int, name: str, directory: bool) -> None:
        """An entry just made pays for itself; when the device has no room for it, it goes again."""
        if self.quota is None:
            return
        try:
            self.quota.add_entry()
        except OSError:
            try:
                if directory:
                    os.rmdir(name, dir_fd=parent)
                else:
                    os.unlink(name, dir_fd=parent)
            except OSError:
                pass
            raise


def checked_regular(fd: int, flags: int, path: str, refused: Exception) -> int:
    """`fd` if it is a regular file with one name, truncated when `flags` ask for it; else closed and refused.

    A second hard link may lead anywhere (one planted from outside): such a
    file is neither read nor changed, so it is opened without O_TRUNC first.
    """
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(path)
        if not stat.S_ISREG(st.st_mode) or st.st_nlink > 1:
            raise refused
        if flags & os.O_TRUNC:
            os.ftruncate(fd, 0)
    except BaseException:
        os.close(fd)
        raise
    return fd


TreeStep = tuple[Literal["dir", "file", "left"], list[str], int, str]


def _identity(fd: int) -> tuple[int, int]:
    st = os.fstat(fd)
    return st.st_dev, st.st_ino


def walk_tree(parent: int, name: str) -> Iterator[TreeStep]:
    """Every entry of the directory `name` in `parent`, depth first and without recursion.

    Steps are (kind, route, directory descriptor, name): "dir" before a
    directory's contents, "file" for anything else (links are not followed),
    "left" after its contents; the route is the names from `name` down, and
    the descriptor holds the entry. At most two descriptors are open, so no
    depth runs out of them: the walk climbs back through "..", and stops
    with an error when that is not the directory it came from.
    """
    route = [name]
    yield "dir", route, parent, name
    fd = os.open(name, _DIR_FLAGS, dir_fd=parent)
    above: list[tuple[int, int]] = []
    try:
        pending = [(yield from _list_directory(fd, route))]
        while True:
            if pending[-1]:
                child = pending[-1].pop()
                route.append(child)
                yield "dir", route, fd, child
                inner = os.open(child, _DIR_FLAGS, dir_fd=fd)
                above.append(_identity(fd))
                os.close(fd)
                fd = inner
                pending.append((yield from _list_directory(fd, route)))
                continue
            pending.pop()
            if not pending:
                break
            up = os.open("..", _DIR_FLAGS, dir_fd=fd)
            if _identity(up) != above.pop():
                os.close(up)
                raise FileNotFoundError(f"{'/'.join(route)} moved while walked")
            os.close(fd)
            fd = up
            yield "left", route, fd, route[-1]
            route.pop()
    finally:
        close_quietly(fd)
    yield "left", route, parent, name


def _list_directory(fd: int, route: list[str]) -> Generator[TreeStep, None, list[str]]:
    """Steps for the non-directories in `fd`; returns its subdirectories, the first last."""
    with os.scandir(fd) as entries:
        listed = sorted((entry.name, entry.is_dir(follow_symlinks=False)) for entry in entries)
    subdirectories = []
    for entry, is_dir in listed:
        if is_dir:
            subdirectories.append(entry)
        else:
            yield "file", [*route, entry], fd, entry
    subdirectories.reverse()
    return subdirectories


def remove_tree(parent: int, name: str) -> Iterator[None]:
    """Remove the directory `name` in `parent` and everything in it; yields now and then, as it goes."""
    for kind, _, fd, entry in walk_tree(parent, name):
        if kind == "file":
            os.unlink(entry, dir_fd=fd)
        elif kind == "left":
            os.rmdir(entry, dir_fd=fd)
        yield None


def remove_host_tree(path: Path) -> None:
    """Remove a host directory however deep it is; what cannot be removed stays."""
    try:
        parent = os.open(path.parent, _DIR_FLAGS)
    except OSError:
        return
    try:
        for _ in remove_tree(parent, path.name):
            pass
    except OSError:
        pass
    finally:
        os.close(parent)
