"""The "file send" and "file recv" commands.

Host paths go through the host roots, device paths through the sandbox;
both ends are opened as regular files only. Opening and copying run in a
worker thread; the copy goes in chunks and gives up when the simulator stops.
"""

from __future__ import annotations

import os
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass

from ..device.file_errors import NO_SUCH_FILE, reason
from ..device.hostfs import HostRefused, HostRoots
from ..device.sandbox import FILE_WRITE_FLAGS, PathRefused, Sandbox, close_quietly, write_all

TRANSFER_OPTIONS = ("-a", "-sync", "-z", "-m")
PROGRESS_TEXTS = ("[Info]Transfer in progress 0%\n", "[Info]Transfer in progress 100%\n")
# Neither end can name a longer path, so longer candidates need no look.
PATH_MAX = 4096
COPY_CHUNK = 1 << 20
LOST = "connection to the device lost"
# A transfer with a duration copies in this many steps, so that it can end midway.
PACING_STEPS = 100
# How often a paced copy looks whether its device has left.
LOST_CHECK = 0.05


class TransferFailed(Exception):
    def __init__(self, reason: str, path: str) -> None:
        # Cut, so that the failure stays one reply whatever the client sent.
        super().__init__(f"[Fail]Error opening file: {reason}, path:{path[:PATH_MAX]}")


class CopyInterrupted(Exception):
    pass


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
    so that the failure names the right path. Only cuts that leave both
    paths within PATH_MAX are tried, so the work is linear in the text.
    """
    if len(words) < 2:
        raise TransferFailed("missing path", " ".join(words))
    if len(words) == 2:
        return words[0], words[1]
    total = sum(len(word) for word in words) + len(words) - 1
    first_length = total - len(words[-1]) - 1
    for cut in range(len(words) - 1, 0, -1):
        if total - first_length - 1 > PATH_MAX:
            break
        if first_length <= PATH_MAX:
            first = " ".join(words[:cut])
            if first_exists(first):
                return first, " ".join(words[cut:])
        first_length -= len(words[cut - 1]) + 1
    raise TransferFailed(NO_SUCH_FILE.lower(), " ".join(words))


def finish_text(size: int, seconds: float) -> str:
    seconds = max(seconds, 0.001)
    rate = size / 1024 / seconds
    return f"FileTransfer finish, Size:{size}, File count = 1, time:{round(seconds * 1000)}ms rate:{rate:.2f} kB/s"


def failed_text(copied: int, size: int, reason: str | None) -> str:
    return f"[Fail]Transfer failed after {copied} of {size} bytes: {reason or LOST}"


@dataclass
class Copy:
    """An opened transfer: both descriptors, owned until `run` or `close`; `write` writes to the target."""

    source: int
    target: int
    size: int
    keep_times: bool
    write: Callable[[int, bytes], None] = write_all

    def close(self) -> None:
        close_quietly(self.source)
        close_quietly(self.target)

    def run(
        self, limit: int | None, stopping: threading.Event, left: threading.Event, duration: float = 0.0
    ) -> tuple[int, bool, str | None]:
        """Copy up to `limit` bytes (all without one), spread over `duration` seconds.

        The number of bytes copied, whether the device left before the copy was
        done, and why a write failed (a full disk), if one did.
        """
        chunk = max(1, min(COPY_CHUNK, self.size // PACING_STEPS)) if duration else COPY_CHUNK
        started = time.monotonic()
        copied = 0
        try:
            while limit is None or copied < limit:
                if stopping.is_set():
                    raise CopyInterrupted
                if left.is_set():
                    return copied, True, None
                data = os.read(self.source, chunk if limit is None else min(chunk, limit - copied))
                if not data:
                    break
                try:
                    self.write(self.target, data)
                except OSError as exc:
                    # What was written stays, as with a copy cut short; the target was written from its start.
                    return os.lseek(self.target, 0, os.SEEK_CUR), False, _reason(exc)
                copied += len(data)
                _wait_until(started + duration * copied / max(self.size, 1), stopping, left)
            _wait_until(started + duration, stopping, left)
            if left.is_set():
                return copied, True, None
            if self.keep_times:
                st = os.fstat(self.source)
                os.utime(self.target, ns=(st.st_atime_ns, st.st_mtime_ns))
        finally:
            self.close()
        return copied, False, None


def _wait_until(deadline: float, stopping: threading.Event, left: threading.Event) -> None:
    """Wait for a paced copy until `deadline`, or until its device leaves."""
    while (remaining := deadline - time.monotonic()) > 0 and not left.is_set():
        if stopping.wait(min(remaining, LOST_CHECK)):
            raise CopyInterrupted


def _reason(exc: BaseException) -> str:
    return reason(exc).lower()


def _open_send(sandbox: Sandbox, roots: HostRoots, rest: str) -> Copy:
    options, words = split_options(rest)
    local, remote = split_paths(words, os.path.isfile)
    try:
        source = roots.open_read(local)
    except (HostRefused, OSError) as exc:
        raise TransferFailed(_reason(exc), local) from None
    try:
        if remote.endswith("/") or sandbox.is_dir(remote):
            # Into the directory, under the source's own name.
            remote = remote.rstrip("/") + "/" + os.path.basename(local)
        target = sandbox.open_file(remote, FILE_WRITE_FLAGS, create_parents=True)
    except (PathRefused, OSError) as exc:
        close_quietly(source)
        raise TransferFailed(_reason(exc), remote) from None
    return Copy(source, target, os.fstat(source).st_size, "-a" in options, sandbox.write)


def _open_recv(sandbox: Sandbox, roots: HostRoots, rest: str) -> Copy:
    def remote_exists(path: str) -> bool:
        st = sandbox.lstat(path)
        return st is not None and not sandbox.is_dir(path)

    options, words = split_options(rest)
    remote, local = split_paths(words, remote_exists)
    try:
        source = sandbox.open_file(remote)
    except (PathRefused, OSError) as exc:
        raise TransferFailed(_reason(exc), remote) from None
    target_path = local
    try:
        if os.path.isdir(local):
            target_path = os.path.join(local, os.path.basename(remote))
        # Host directories are the caller's business; only the file is created.
        target = roots.open_write(target_path)
    except (HostRefused, OSError) as exc:
        close_quietly(source)
        raise TransferFailed(_reason(exc), local) from None
    return Copy(source, target, os.fstat(source).st_size, "-a" in options)


def open_transfer(sandbox: Sandbox, roots: HostRoots, verb: str, rest: str) -> Copy:
    """Both ends of "file send REST" or "file recv REST", opened; TransferFailed says why not."""
    return _open_send(sandbox, roots, rest) if verb == "send" else _open_recv(sandbox, roots, rest)
