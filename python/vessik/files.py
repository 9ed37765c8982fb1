"""Files on the device: existence, stat, listing, directories, removal,
reading and writing, and whole trees pushed or pulled.

Every path reaches the device shell as one quoted word (``device_paths.word``),
so no path changes what a command does. Exit statuses decide every outcome;
when a command fails, ``test -e`` and ``test -d`` on the path tell which
error it is. The transfer command takes its paths unquoted: a file read or
written at a path it cannot carry goes through a staging file of a safe name
in STAGING, moved into place with the shell; a tree holding such a name is
refused before anything is sent.
"""

from __future__ import annotations

import os
import posixpath
import secrets
import tempfile
from collections.abc import Generator
from dataclasses import dataclass, field
from typing import cast

from ._plans import Plan, Step, Transport, AsyncTransport, drive, drive_async, pull, push, shell
from .results import Completed, StrPath
from .device_errors import (
    DeviceFileError,
    DeviceFileExists,
    DeviceFileNotFound,
    DeviceIsADirectory,
    DeviceNotADirectory,
    UnsafeName,
)
from .device_paths import (
    STAT_FORMAT,
    FileStat,
    checked_path,
    find_root,
    parsed_stat,
    relative_parts,
    transfer_refusal,
    word,
)
from .errors import CommandFailed, HdcError

# Where files are staged on the device for paths the transfer cannot carry.
STAGING = "/data/local/tmp"
# Directories made by one mkdir command line, to keep it short.
MKDIR_BATCH = 200
# fnmatch(3) pattern of a name holding a newline: find lists such a name over two lines.
NEWLINE_NAME = "*\n*"


@dataclass(frozen=True)
class TreeTransfer:
    """What a tree push or pull carried: POSIX paths relative to its root."""

    directories: list[str] = field(default_factory=list)
    files: list[str] = field(default_factory=list)


# How a failed command is told apart: what the path turns out to be.


def _probe(path: str) -> Generator[Step, object, tuple[bool, bool]]:
    """(exists, is a directory) of `path`, each decided by an exit status."""
    exists = yield from shell(f"test -e {word(path)}")
    if exists.exit_status not in (0, 1):
        raise DeviceFileError(path, exists.output, exists.exit_status, "test -e failed on the device")
    if exists.exit_status == 1:
        return False, False
    is_dir = yield from shell(f"test -d {word(path)}")
    return True, is_dir.exit_status == 0


def _failure(
    path: str, done: Completed, *, wants_dir: bool | None = None, in_the_way: bool = False
) -> Generator[Step, object, DeviceFileError]:
    """The error a failed command on `path` raises. `wants_dir`: True when a
    directory was wanted, False when a file was; `in_the_way`: the path
    existing is itself the fault."""
    exists, is_dir = yield from _probe(path)
    if not exists:
        return DeviceFileNotFound(path, done.output, done.exit_status, "no such file or directory on the device")
    if wants_dir is True and not is_dir:
        return DeviceNotADirectory(path, done.output, done.exit_status, "not a directory")
    if wants_dir is False and is_dir:
        return DeviceIsADirectory(path, done.output, done.exit_status, "is a directory")
    if in_the_way:
        return DeviceFileExists(path, done.output, done.exit_status, "exists and is not a directory")
    return DeviceFileError(path, done.output, done.exit_status)


def _checked(path: str, done: Completed, **kinds: bool) -> Generator[Step, object, Completed]:
    if done.exit_status != 0:
        raise (yield from _failure(path, done, **kinds))
    return done


# The plans


def exists_plan(path: str) -> Plan[bool]:
    done = yield from shell(f"test -e {word(path)}")
    if done.exit_status in (0, 1):
        return done.exit_status == 0
    raise DeviceFileError(path, done.output, done.exit_status, "test -e failed on the device")


def stat_plan(path: str) -> Plan[FileStat]:
    done = yield from _checked(path, (yield from shell(f"stat -c '{STAT_FORMAT}' {word(path)}")))
    found = parsed_stat(done.output)
    if found is None:
        raise DeviceFileError(path, done.output, 0, "stat printed what it does not print")
    return found


def listdir_plan(path: str) -> Plan[list[str]]:
    """``ls -1a``, after a ``find`` of the names holding a newline, which ls
    would show as two: such a name is refused rather than listed wrong."""
    named, _ = find_root(path)
    mark = f"__vessik_names_{secrets.token_hex(8)}__"
    done = yield from shell(
        f"test -d {word(path)} && find {word(named)} -maxdepth 1 -name '{NEWLINE_NAME}'"
        f" && echo {mark} && ls -1a {word(path)}"
    )
    yield from _checked(path, done, wants_dir=True)
    split, _, listed = done.output.partition(f"{mark}\n")
    if split:
        raise UnsafeName(
            split.split("\n")[0] + "...",
            "holds a newline",
            "ls shows one name a line, so the names cannot be told apart",
        )
    return [name for name in listed.split("\n") if name not in ("", ".", "..")]


def makedirs_plan(path: str) -> Plan[None]:
    yield from _checked(path, (yield from shell(f"mkdir -p {word(path)}")), in_the_way=True)


def remove_plan(path: str, recursive: bool) -> Plan[None]:
    command = f"rm -r {word(path)}" if recursive else f"test ! -d {word(path)} && rm {word(path)}"
    yield from _checked(path, (yield from shell(command)), wants_dir=False)


def _staged_name() -> str:
    return f"{STAGING}/.vessik-{secrets.token_hex(8)}"


def _transfer_failure(path: str, error: CommandFailed, wants_dir: bool) -> Generator[Step, object, HdcError]:
    return (yield from _failure(path, Completed(error.output, 1), wants_dir=wants_dir))


def read_plan(path: str) -> Plan[bytes]:
    checked_path(path)
    with tempfile.TemporaryDirectory(prefix="vessik-") as local_dir:
        local = _host_path(os.path.join(local_dir, "file"))
        if transfer_refusal(path) is None:
            try:
                yield from pull(path, local)
            except CommandFailed as error:
                raise (yield from _transfer_failure(path, error, False)) from None
        else:
            staged = _staged_name()
            yield from _checked(
                path, (yield from shell(f"test ! -d {word(path)} && cp {word(path)} {staged}")), wants_dir=False
            )
            # Tidied after a failure as after success; a KeyboardInterrupt leaves the staging file.
            try:
                yield from pull(staged, local)
            except Exception:
                yield from shell(f"rm -f {staged}", tidy=True)
                raise
            yield from shell(f"rm -f {staged}", tidy=True)
        with open(local, "rb") as received:
            return received.read()


def write_plan(path: str, data: bytes) -> Plan[None]:
    """Through a staging file, moved into place: the same outcome for every
    path (a directory there is refused, a missing parent is not made)."""
    checked_path(path)
    staged = _staged_name()
    with tempfile.TemporaryDirectory(prefix="vessik-") as local_dir:
        local = _host_path(os.path.join(local_dir, "file"))
        with open(local, "wb") as sent:
            sent.write(data)
        try:
            yield from push(local, staged)
            done = yield from shell(f"test ! -d {word(path)} && mv {staged} {word(path)}")
        except Exception:
            yield from shell(f"rm -f {staged}", tidy=True)
            raise
        if done.exit_status != 0:
            yield from shell(f"rm -f {staged}", tidy=True)
        yield from _checked(path, done, wants_dir=False)


def _host_path(path: str) -> str:
    reason = transfer_refusal(path)
    if reason is not None:
        raise UnsafeName(path, reason + " (set TMPDIR to a directory the transfer can name)")
    return path


def _refuse(paths: list[str]) -> None:
    for path in paths:
        reason = transfer_refusal(path)
        if reason is not None:
            raise UnsafeName(path, reason)


def push_tree_plan(local: str, remote: str) -> Plan[TreeTransfer]:
    """Every directory and regular file under `local` to the same place under
    `remote` (made, with its parents, when missing), file by file; links and
    other kinds are left out."""
    checked_path(remote)
    if not os.path.isdir(local):
        raise NotADirectoryError(f"not a host directory: {local!r}")
    carried = TreeTransfer()
    for top, directories, files in os.walk(local):
        relative_top = os.path.relpath(top, local).replace(os.sep, "/")
        for name in sorted(directories):
            if not os.path.islink(os.path.join(top, name)):
                carried.directories.append(posixpath.normpath(posixpath.join(relative_top, name)))
        for name in sorted(files):
            if os.path.isfile(os.path.join(top, name)) and not os.path.islink(os.path.join(top, name)):
                carried.files.append(posixpath.normpath(posixpath.join(relative_top, name)))
    directories = [remote] + [posixpath.join(remote, name) for name in carried.directories]
    # Directories are made by the shell, which takes any name quoted; only files travel by transfer.
    _refuse(
        [os.path.join(local, name) for name in carried.files] + [posixpath.join(remote, name) for name in carried.files]
    )
    for start in range(0, len(directories), MKDIR_BATCH):
        batch = directories[start : start + MKDIR_BATCH]
        done = yield from shell("mkdir -p " + " ".join(word(path) for path in batch))
        if done.exit_status != 0:
            raise DeviceFileError(remote, done.output, done.exit_status, "the directories could not be made")
    for name in carried.files:
        yield from push(os.path.join(local, name), posixpath.join(remote, name))
    return carried


def pull_tree_plan(remote: str, local: str) -> Plan[TreeTransfer]:
    """Every directory and regular file under `remote` to the same place under
    `local` (made, with its parents, when missing), file by file; links and
    other kinds are left out."""
    named, prefix = find_root(remote)
    listed: dict[str, list[str]] = {}
    for kind in ("d", "f"):
        done = yield from shell(f"find {word(named)} -type {kind}")
        listed[kind] = (yield from _checked(remote, done, wants_dir=True)).output.split("\n")[:-1]
    found = yield from shell(f"find {word(named)} -name '{NEWLINE_NAME}'")
    if found.exit_status == 0 and found.output:
        raise UnsafeName(found.output.split("\n")[0] + "...", "holds a newline")
    if listed["d"][:1] != [named]:
        raise (yield from _failure(remote, Completed("", 1), wants_dir=True))
    carried = TreeTransfer()
    for kind, into in (("d", carried.directories), ("f", carried.files)):
        for path in listed[kind][1 if kind == "d" else 0 :]:
            relative = relative_parts(path, prefix)
            if relative is None:
                raise UnsafeName(path, "is not a path below the directory pulled")
            into.append(relative)
    _refuse(
        [os.path.join(local, name) for name in carried.files] + [posixpath.join(named, name) for name in carried.files]
    )
    for name in [""] + carried.directories:
        os.makedirs(os.path.join(local, name), exist_ok=True)
    for name in carried.files:
        yield from pull(posixpath.join(named, name), os.path.join(local, name))
    return carried


class DeviceFiles:
    """File helpers of vessik.Device, made of its ``run``, ``push`` and ``pull``.
    ``timeout`` bounds each helper's whole work."""

    def _files(self) -> Transport:
        return cast(Transport, self)

    def exists(self, path: str, *, timeout: float | None = None) -> bool:
        """Whether `path` names anything on the device (``test -e``)."""
        return drive(exists_plan(path), self._files(), timeout)

    def stat(self, path: str, *, timeout: float | None = None) -> FileStat:
        return drive(stat_plan(path), self._files(), timeout)

    def listdir(self, path: str, *, timeout: float | None = None) -> list[str]:
        """The names in a device directory, in the device's ``ls`` order, without "." and ".."."""
        return drive(listdir_plan(path), self._files(), timeout)

    def makedirs(self, path: str, *, timeout: float | None = None) -> None:
        """Makes a directory and its missing parents (``mkdir -p``); one already there is fine."""
        drive(makedirs_plan(path), self._files(), timeout)

    def remove(self, path: str, *, recursive: bool = False, timeout: float | None = None) -> None:
        """Removes a file; with ``recursive=True`` a directory and all in it too."""
        drive(remove_plan(path, recursive), self._files(), timeout)

    def read_bytes(self, path: str, *, timeout: float | None = None) -> bytes:
        return drive(read_plan(path), self._files(), timeout)

    def read_text(
        self, path: str, *, encoding: str = "utf-8", errors: str = "strict", timeout: float | None = None
    ) -> str:
        return self.read_bytes(path, timeout=timeout).decode(encoding, errors)

    def write_bytes(self, path: str, data: bytes, *, timeout: float | None = None) -> None:
        """Writes `data` as the file `path` (replaced when there); its directory must exist."""
        drive(write_plan(path, bytes(data)), self._files(), timeout)

    def write_text(self, path: str, text: str, *, encoding: str = "utf-8", timeout: float | None = None) -> None:
        self.write_bytes(path, text.encode(encoding), timeout=timeout)

    def push_tree(self, local: StrPath, remote: str, *, timeout: float | None = None) -> TreeTransfer:
        """The host directory `local` to the device directory `remote`, file by file."""
        return drive(push_tree_plan(os.fspath(local), remote), self._files(), timeout)

    def pull_tree(self, remote: str, local: StrPath, *, timeout: float | None = None) -> TreeTransfer:
        """The device directory `remote` to the host directory `local`, file by file."""
        return drive(pull_tree_plan(remote, os.fspath(local)), self._files(), timeout)


class AsyncDeviceFiles:
    """The same helpers for vessik.aio.Device, as coroutines."""

    def _files(self) -> AsyncTransport:
        return cast(AsyncTransport, self)

    async def exists(self, path: str, *, timeout: float | None = None) -> bool:
        return await drive_async(exists_plan(path), self._files(), timeout)

    async def stat(self, path: str, *, timeout: float | None = None) -> FileStat:
        return await drive_async(stat_plan(path), self._files(), timeout)

    async def listdir(self, path: str, *, timeout: float | None = None) -> list[str]:
        return await drive_async(listdir_plan(path), self._files(), timeout)

    async def makedirs(self, path: str, *, timeout: float | None = None) -> None:
        await drive_async(makedirs_plan(path), self._files(), timeout)

    async def remove(self, path: str, *, recursive: bool = False, timeout: float | None = None) -> None:
        await drive_async(remove_plan(path, recursive), self._files(), timeout)

    async def read_bytes(self, path: str, *, timeout: float | None = None) -> bytes:
        return await drive_async(read_plan(path), self._files(), timeout)

    async def read_text(
        self, path: str, *, encoding: str = "utf-8", errors: str = "strict", timeout: float | None = None
    ) -> str:
        return (await self.read_bytes(path, timeout=timeout)).decode(encoding, errors)

    async def write_bytes(self, path: str, data: bytes, *, timeout: float | None = None) -> None:
        await drive_async(write_plan(path, bytes(data)), self._files(), timeout)

    async def write_text(self, path: str, text: str, *, encoding: str = "utf-8", timeout: float | None = None) -> None:
        await self.write_bytes(path, text.encode(encoding), timeout=timeout)

    async def push_tree(self, local: StrPath, remote: str, *, timeout: float | None = None) -> TreeTransfer:
        return await drive_async(push_tree_plan(os.fspath(local), remote), self._files(), timeout)

    async def pull_tree(self, remote: str, local: StrPath, *, timeout: float | None = None) -> TreeTransfer:
        return await drive_async(pull_tree_plan(remote, os.fspath(local)), self._files(), timeout)
