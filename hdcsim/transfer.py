"""The "file send" and "file recv" commands.

Host paths are used exactly as the client gives them, as the real server
does; device paths go through the sandbox. Both run in a worker thread, so
they return their reply texts instead of writing them.
"""

from __future__ import annotations

import os
import shutil
import time
from collections.abc import Callable
from pathlib import Path

from .sandbox import PathRefused, Sandbox

TRANSFER_OPTIONS = ("-a", "-sync", "-z", "-m")
PROGRESS_TEXTS = ("[Info]Transfer in progress 0%\n", "[Info]Transfer in progress 100%\n")
NO_SUCH_FILE = "no such file or directory"


class TransferFailed(Exception):
    def __init__(self, reason: str, path: str) -> None:
        super().__init__(f"[Fail]Error opening file: {reason}, path:{path}")


def split_options(rest: str) -> tuple[list[str], list[str]]:
    """Option words (only in their fixed order) and the remaining words."""
    words = rest.split(" ")
    options = []
    for option in TRANSFER_OPTIONS:
        if len(words) > 1 and words[0] == option:
            options.append(words.pop(0))
    return options, words


def split_paths(words: list[str], first_exists: Callable[[str], bool]) -> tuple[str, str]:
    """The two paths of a transfer whose words may hold unquoted blanks.

    The longest leading run of words that names an existing source wins;
    two plain words are taken as they are even when the source is missing,
    so that the failure names the right path.
    """
    for cut in range(len(words) - 1, 0, -1):
        first = " ".join(words[:cut])
        if first_exists(first):
            return first, " ".join(words[cut:])
    if len(words) == 2:
        return words[0], words[1]
    if len(words) < 2:
        raise TransferFailed("missing path", " ".join(words))
    raise TransferFailed(NO_SUCH_FILE, " ".join(words))


def finish_text(size: int, seconds: float) -> str:
    seconds = max(seconds, 0.001)
    rate = size / 1024 / seconds
    return (f"FileTransfer finish, Size:{size}, File count = 1, "
            f"time:{round(seconds * 1000)}ms rate:{rate:.2f} kB/s")


def _copy(source: Path | str, target: Path | str, options: list[str]) -> list[str]:
    started = time.monotonic()
    try:
        shutil.copyfile(source, target)
        if "-a" in options:
            st = os.stat(source)
            os.utime(target, ns=(st.st_atime_ns, st.st_mtime_ns))
    except OSError as exc:
        reason = (exc.strerror or str(exc)).lower()
        raise TransferFailed(reason, str(exc.filename or target)) from None
    size = os.path.getsize(target)
    return [*PROGRESS_TEXTS, finish_text(size, time.monotonic() - started)]


def _device_path(sandbox: Sandbox, device_path: str) -> Path:
    try:
        return sandbox.host_path(device_path)
    except PathRefused:
        raise TransferFailed(NO_SUCH_FILE, device_path) from None


def _send(sandbox: Sandbox, rest: str) -> list[str]:
    options, words = split_options(rest)
    local, remote = split_paths(words, os.path.isfile)
    if not os.path.exists(local):
        raise TransferFailed(NO_SUCH_FILE, local)
    if os.path.isdir(local):
        raise TransferFailed("is a directory", local)
    target = _device_path(sandbox, remote)
    if remote.endswith("/") or target.is_dir():
        # Into the directory, under the source's own name; checked again
        # because that name may be a link planted in the directory.
        remote = remote.rstrip("/") + "/" + os.path.basename(local)
        target = _device_path(sandbox, remote)
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
    except OSError:
        raise TransferFailed(NO_SUCH_FILE, remote) from None
    return _copy(local, target, options)


def _recv(sandbox: Sandbox, rest: str) -> list[str]:
    def remote_exists(path: str) -> bool:
        try:
            return sandbox.host_path(path).is_file()
        except PathRefused:
            return False

    options, words = split_options(rest)
    remote, local = split_paths(words, remote_exists)
    source = _device_path(sandbox, remote)
    if not source.exists():
        raise TransferFailed(NO_SUCH_FILE, remote)
    if source.is_dir():
        raise TransferFailed("is a directory", remote)
    target = local
    if os.path.isdir(local):
        target = os.path.join(local, os.path.basename(remote))
    # Host directories are the caller's business; only the file is created.
    if not os.path.isdir(os.path.dirname(os.path.abspath(target))):
        raise TransferFailed(NO_SUCH_FILE, local)
    return _copy(source, target, options)


def file_transfer(sandbox: Sandbox, verb: str, rest: str) -> list[str]:
    """Reply texts of "file send REST" or "file recv REST"; the last one ends the transfer."""
    try:
        return _send(sandbox, rest) if verb == "send" else _recv(sandbox, rest)
    except TransferFailed as exc:
        return [str(exc)]
