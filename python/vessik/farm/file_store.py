"""FileStore: leases as flock(2) locks on files of one directory (one host).

A lease is an exclusive lock on the device's lock file, which the kernel
drops when its holder's process ends in any way; its record beside it names
the holder and its token. Tokens come from a counter file. A waiter holds a
lock on its own file in the line's directory, so a waiter that died leaves
the line at once.
"""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import threading
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from pathlib import Path
from urllib.parse import quote, unquote, urlsplit

from .fairness import Waiter
from .holder import Holder
from .store import Store


def file_name(key: str) -> str:
    """A file name for `key` that stays inside its directory whatever the key holds."""
    name = quote(key, safe="")
    if name.strip(".") == "":
        name = name.replace(".", "%2E")
    return name if len(name) <= 180 else hashlib.sha256(key.encode()).hexdigest()


def _write_all(fd: int, data: bytes) -> None:
    os.ftruncate(fd, 0)
    view = memoryview(data)
    offset = 0
    while offset < len(view):
        offset += os.pwrite(fd, view[offset:], offset)


def _read_json(path: Path) -> dict | None:
    try:
        data = json.loads(path.read_bytes())
    except (FileNotFoundError, ValueError):
        return None
    return data if isinstance(data, dict) else None


def _free(path: Path) -> bool:
    """Whether nobody holds a lock on `path` (a missing file is free)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    finally:
        os.close(fd)  # closing drops the probe's own lock
    return True


class FileStore(Store):
    def __init__(self, url: str) -> None:
        parts = urlsplit(url)
        if parts.netloc not in ("", "localhost"):
            raise ValueError(f"a file store is on this host: {url!r}")
        self.url = url
        self.root = Path(unquote(parts.path))
        self._leases = self.root / "leases"
        self._line = self.root / "line"
        for directory in (self._leases, self._line):
            directory.mkdir(parents=True, exist_ok=True, mode=0o700)
        self._mutex = threading.Lock()
        self._held: dict[tuple[str, int], int] = {}  # (key, token) -> the locked descriptor
        self._waiting: dict[str, tuple[int, Waiter]] = {}  # waiter id -> descriptor, entry

    @contextmanager
    def _counter(self) -> Iterator[int]:
        fd = os.open(self.root / "counter", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            yield fd
        finally:
            os.close(fd)

    def _next(self) -> int:
        with self._counter() as fd:
            text = os.pread(fd, 32, 0).decode() or "0"
            value = int(text) + 1
            _write_all(fd, str(value).encode())
            return value

    def _record(self, key: str) -> Path:
        return self._leases / (file_name(key) + ".json")

    def _write_record(self, key: str, holder: Holder) -> None:
        path = self._record(key)
        temporary = path.with_suffix(f".{os.getpid()}.{threading.get_ident()}.tmp")
        temporary.write_text(json.dumps({"key": key, **holder.to_json()}))
        os.replace(temporary, path)

    def _token_of(self, key: str) -> int | None:
        record = _read_json(self._record(key))
        return None if record is None else int(record.get("token", 0))

    def acquire(self, key: str, holder: Holder, ttl: float) -> int | None:
        fd = os.open(self._leases / (file_name(key) + ".lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            return None
        try:
            token = self._next()
            self._write_record(key, holder.granted(token))
        except BaseException:
            os.close(fd)
            raise
        with self._mutex:
            self._held[(key, token)] = fd
        return token

    def renew(self, key: str, token: int, ttl: float) -> bool:
        # The kernel keeps the lock while this process lives: renewing only
        # checks that nobody revoked it.
        with self._mutex:
            held = (key, token) in self._held
        return held and self._token_of(key) == token

    def release(self, key: str, token: int) -> bool:
        with self._mutex:
            fd = self._held.pop((key, token), None)
        if fd is None:
            return False
        current = self._token_of(key) == token
        if current:
            self._record(key).unlink(missing_ok=True)
        os.close(fd)  # drops the lock, after the record is gone
        return current

    def revoke(self, key: str) -> Holder | None:
        if _free(self._leases / (file_name(key) + ".lock")):
            return None
        record = _read_json(self._record(key))
        if record is None:
            return None
        was = Holder.from_json(record)
        # A token newer than the holder's: its next renewal is refused, and it lets go.
        self._write_record(key, was.granted(self._next()))
        return was

    def holder(self, key: str) -> Holder | None:
        if _free(self._leases / (file_name(key) + ".lock")):
            return None
        record = _read_json(self._record(key))
        return None if record is None else Holder.from_json(record)

    def held(self, keys: Iterable[str]) -> set[str]:
        return {key for key in keys if not _free(self._leases / (file_name(key) + ".lock"))}

    def join_line(self, waiter_id: str, wants: Iterable[str]) -> Waiter:
        wants = frozenset(wants)
        with self._mutex:
            known = self._waiting.get(waiter_id)
        if known is not None:
            fd, waiter = known
            if waiter.wants != wants:
                waiter = Waiter(waiter_id, waiter.ticket, wants)
                _write_all(fd, json.dumps({"wants": sorted(wants)}).encode())
                with self._mutex:
                    self._waiting[waiter_id] = (fd, waiter)
            return waiter
        ticket = self._next()
        path = self._line / f"{ticket:020d}-{file_name(waiter_id)}"
        # Locked and written before it is in the line: nobody takes it for a dead waiter's.
        temporary = self.root / f"joining.{file_name(waiter_id)}"
        fd = os.open(temporary, os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        _write_all(fd, json.dumps({"wants": sorted(wants)}).encode())
        os.replace(temporary, path)
        waiter = Waiter(waiter_id, ticket, wants)
        with self._mutex:
            self._waiting[waiter_id] = (fd, waiter)
        return waiter

    def line(self) -> list[Waiter]:
        waiters = []
        for path in sorted(self._line.iterdir()):
            ticket_text, _, name = path.name.partition("-")
            if _free(path):
                # Its waiter died (or is leaving): the line forgets it.
                path.unlink(missing_ok=True)
                continue
            entry = _read_json(path)
            if entry is None or not ticket_text.isdigit():
                continue
            waiters.append(Waiter(unquote(name), int(ticket_text), frozenset(entry.get("wants", ()))))
        return waiters

    def leave_line(self, waiter_id: str) -> None:
        with self._mutex:
            known = self._waiting.pop(waiter_id, None)
        if known is None:
            return
        fd, waiter = known
        (self._line / f"{waiter.ticket:020d}-{file_name(waiter_id)}").unlink(missing_ok=True)
        os.close(fd)

    def close(self) -> None:
        for waiter_id in list(self._waiting):
            self.leave_line(waiter_id)
