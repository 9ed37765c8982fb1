"""A device's disk: what its files may take of the host's disk, whichever process writes them.

Command lines (in job processes) and transfers (in the server) write the same
device at once, so the used total lives in a ledger file beside the device's
state, and each write happens under that file's lock together with the
change of the total it pays for. Removals do not touch the ledger: a write is
refused only after a count of what there is, under the lock, so space freed
by a removal (or by a file truncated, or changed from the host) is found
then, and a refusal is always true.

What is counted is what the disk keeps: a regular file takes its size or
its blocks (`st_blocks`), whichever is more, so a crowd of one-byte files
takes a block each; a file the writer holds open after another client
removed its name still takes its blocks for that writer; and the entries a
device may have are bounded (ENTRY_LIMIT), each file made paying for one.
So a quota of N holds at most N bytes of files plus one block (the last
write's rounding), and ENTRY_LIMIT entries.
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
# Entries (files, directories, links) one device's files may have.
ENTRY_LIMIT = 65536


def no_space() -> OSError:
    return OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


def _cost(st: os.stat_result) -> int:
    return max(st.st_size, st.st_blocks * 512) if stat.S_ISREG(st.st_mode) else 0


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
            used, entries = _read_total(ledger)
            before = os.fstat(fd)
            if used is None or used + len(data) > self.limit:
                used, entries = self.count(used, entries, fd)
            fits = max(0, min(len(data), self.limit - used))
            try:
                write_all(fd, data[:fits])
            finally:
                # What the write took of the disk, blocks and all.
                _store_total(ledger, used + max(0, _cost(os.fstat(fd)) - _cost(before)), entries)
        finally:
            os.close(ledger)
        if fits < len(data):
            raise no_space()

    def add_entry(self) -> None:
        """Pay for one entry made; ENOSPC when the device has ENTRY_LIMIT already."""
        ledger = os.open(self._ledger, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(ledger, fcntl.LOCK_EX)
            used, entries = _read_total(ledger)
            if used is None or entries is None or entries >= ENTRY_LIMIT:
                used, entries = self.count(used, entries)
            if entries > ENTRY_LIMIT:
                raise no_space()
            _store_total(ledger, used, entries + 1)
        finally:
            os.close(ledger)

    def count(
        self, known: int | None = None, known_entries: int | None = None, writing: int | None = None
    ) -> tuple[int, int]:
        """What the device's files take now, and how many entries there are; what is `known` (else
        the limits) when they cannot be counted. `writing`: a descriptor whose file counts even
        when its name is gone."""
        fallback = (self.limit if known is None else known, ENTRY_LIMIT if known_entries is None else known_entries)
        total, entries = 0, 0
        if writing is not None:
            st = os.fstat(writing)
            if st.st_nlink == 0:
                total += _cost(st)
        try:
            parent = os.open(self._root.parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            return fallback
        try:
            for kind, _, fd, name in walk_tree(parent, self._root.name):
                if kind == "file":
                    total += _size(fd, name)
                if kind != "left":
                    entries += 1
        except OSError:
            # A directory removed while counted: the total is not known, the old one holds.
            return fallback
        finally:
            close_quietly(parent)
        # The root itself is the device's "/", not an entry of its own.
        return total, entries - 1


def _size(directory: int, name: str) -> int:
    try:
        st = os.stat(name, dir_fd=directory, follow_symlinks=False)
    except OSError:
        # Removed meanwhile: it holds nothing.
        return 0
    return _cost(st)


def _read_total(ledger: int) -> tuple[int | None, int | None]:
    words = os.pread(ledger, 64, 0).split()
    if len(words) != 2 or not all(word.isdigit() for word in words):
        return None, None
    return int(words[0]), int(words[1])


def _store_total(ledger: int, total: int, entries: int | None) -> None:
    text = f"{total} {entries if entries is not None else ENTRY_LIMIT}".encode()
    os.pwrite(ledger, text, 0)
    os.ftruncate(ledger, len(text))
