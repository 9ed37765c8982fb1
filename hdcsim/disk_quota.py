"""A device's disk: the bytes its files may hold, whichever process writes them.

Command lines (in job processes) and transfers (in the server) write the same
device at once, so the used total lives in a ledger file beside the device's
state, and each write happens under that file's lock together with the
change of the total it pays for. Removals do not touch the ledger: a write is
refused only after a count of the files there are, under the lock, so space
freed by a removal (or by a file truncated, or changed from the host) is
found then, and a refusal is always true.
"""

from __future__ import annotations

import errno
import fcntl
import os
import stat
from pathlib import Path

from .sandbox import close_quietly, walk_tree, write_all

DEFAULT_DISK_QUOTA = 1 << 30
LEDGER_NAME = "disk-used"


def no_space() -> OSError:
    return OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


class DiskQuota:
    def __init__(self, state_directory: str, sandbox_root: str, limit: int) -> None:
        self.limit = limit
        self._ledger = os.path.join(state_directory, LEDGER_NAME)
        self._root = Path(sandbox_root)

    def write_all(self, fd: int, data: bytes | memoryview) -> None:
        """Write `data` at the end of `fd`, a file of the device; what does not fit raises ENOSPC, the rest is written."""
        ledger = os.open(self._ledger, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(ledger, fcntl.LOCK_EX)
            used = _read_total(ledger)
            if used is None or used + len(data) > self.limit:
                used = self.count(used)
            fits = max(0, min(len(data), self.limit - used))
            _store_total(ledger, used + fits)
            write_all(fd, data[:fits])
        finally:
            os.close(ledger)
        if fits < len(data):
            raise no_space()

    def count(self, known: int | None = None) -> int:
        """Bytes of the device's regular files now; `known` (else the limit) when they cannot be counted."""
        total = 0
        try:
            parent = os.open(self._root.parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            return self.limit if known is None else known
        try:
            for kind, _, fd, name in walk_tree(parent, self._root.name):
                if kind == "file":
                    total += _size(fd, name)
        except OSError:
            # A directory removed while counted: the total is not known, the old one holds.
            return self.limit if known is None else known
        finally:
            close_quietly(parent)
        return total


def _size(directory: int, name: str) -> int:
    try:
        st = os.stat(name, dir_fd=directory, follow_symlinks=False)
    except OSError:
        # Removed meanwhile: it holds nothing.
        return 0
    return st.st_size if stat.S_ISREG(st.st_mode) else 0


def _read_total(ledger: int) -> int | None:
    text = os.pread(ledger, 32, 0)
    return int(text) if text.strip().isdigit() else None


def _store_total(ledger: int, total: int) -> None:
    text = str(total).encode()
    os.pwrite(ledger, text, 0)
    os.ftruncate(ledger, len(text))
