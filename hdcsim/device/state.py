"""What a device keeps between commands: parameters set, bundles installed, apps running, and its log.

Commands run in processes of their own, so the state lives in files (in a
directory of the simulator's own, STATE/DEVICE/), read and changed under a
file lock: each command sees what the ones before it left, whichever process
ran them.
"""

from __future__ import annotations

import fcntl
import json
import os
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import asdict, dataclass, field
from typing import Any

from .hilog import LogLine

# A device keeps its newest log, a few MiB of it, as a ring buffer does.
LOG_RING_BYTES = 4 << 20
FIRST_APP_PID = 2001


def base_properties(device_id: str) -> dict[str, str]:
    return {
        "const.product.model": "SimPhone",
        "const.product.brand": "HdcSim",
        "const.product.cpu.abilist": "arm64-v8a",
        "const.ohos.apiversion": "12",
        "const.ohos.fullname": "OpenHarmony-5.0.0.0",
        "ohos.boot.sn": device_id,
    }


@dataclass
class AppProcess:
    pid: int
    bundle: str
    ability: str
    started: float


@dataclass
class DeviceState:
    params: dict[str, str] = field(default_factory=dict)
    bundles: list[str] = field(default_factory=list)
    apps: dict[str, AppProcess] = field(default_factory=dict)
    next_pid: int = FIRST_APP_PID
    # Each bundle's version as its package gave it: name and code.
    versions: dict[str, tuple[str, int]] = field(default_factory=dict)

    @classmethod
    def from_json(cls, data: dict[str, Any]) -> DeviceState:
        apps = {bundle: AppProcess(**app) for bundle, app in data.get("apps", {}).items()}
        versions = {bundle: (name, code) for bundle, (name, code) in data.get("versions", {}).items()}
        return cls(
            dict(data.get("params", {})),
            list(data.get("bundles", [])),
            apps,
            int(data.get("next_pid", FIRST_APP_PID)),
            versions,
        )

    def to_json(self) -> str:
        return json.dumps(asdict(self))

    def start_app(self, bundle: str, ability: str) -> None:
        if bundle not in self.apps:
            self.apps[bundle] = AppProcess(self.next_pid, bundle, ability, time.time())
            self.next_pid += 1

    def running(self) -> list[AppProcess]:
        """Apps started and not ended, of the bundles still installed."""
        return [app for app in self.apps.values() if app.bundle in self.bundles]

    def stop_app(self, bundle: str) -> bool:
        return self.apps.pop(bundle, None) is not None

    def kill(self, pid: int) -> bool:
        bundle = next((app.bundle for app in self.apps.values() if app.pid == pid), None)
        return bundle is not None and self.apps.pop(bundle, None) is not None

    def add_bundle(self, bundle: str, version_name: str, version_code: int) -> None:
        if bundle not in self.bundles:
            self.bundles.append(bundle)
            self.bundles.sort()
        self.versions[bundle] = (version_name, version_code)

    def remove_bundle(self, bundle: str) -> None:
        self.bundles.remove(bundle)
        self.versions.pop(bundle, None)


# The mark of a device log that has no file yet.
NO_LOG_YET = (0, 0)


class DeviceStore:
    """The files of one device's state and log."""

    def __init__(self, root: str, device_id: str) -> None:
        self.device_id = device_id
        # Plain strings: a store is made for every command line, and pathlib costs more than the rest.
        self.directory = os.path.join(root, device_id)
        self._state = os.path.join(self.directory, "state.json")
        self._log = os.path.join(self.directory, "log.jsonl")
        self._lock = os.path.join(self.directory, "lock")

    def create(self) -> None:
        os.makedirs(self.directory, exist_ok=True)

    @contextmanager
    def _locked(self, mode: int) -> Iterator[None]:
        fd = os.open(self._lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, mode)
            yield
        finally:
            os.close(fd)

    def _load(self) -> DeviceState:
        try:
            with open(self._state, encoding="utf-8") as state:
                return DeviceState.from_json(json.load(state))
        except FileNotFoundError:
            return DeviceState()

    def read(self) -> DeviceState:
        with self._locked(fcntl.LOCK_SH):
            return self._load()

    @contextmanager
    def change(self) -> Iterator[DeviceState]:
        """The state, to change: written back when the block ends without an exception."""
        with self._locked(fcntl.LOCK_EX):
            state = self._load()
            yield state
            spare = self._state + ".new"
            with open(spare, "w", encoding="utf-8") as written:
                written.write(state.to_json())
            os.replace(spare, self._state)

    def properties(self) -> dict[str, str]:
        return {**base_properties(self.device_id), **self.read().params}

    def append_log(self, line: LogLine) -> None:
        with self._locked(fcntl.LOCK_EX):
            with open(self._log, "a", encoding="utf-8") as log:
                log.write(json.dumps(list(line)) + "\n")
                size = log.tell()
            if size > LOG_RING_BYTES:
                self._drop_oldest()

    def _drop_oldest(self) -> None:
        # Down to three quarters at once, so that dropping stays cheap per line.
        with open(self._log, "rb") as log:
            data = log.read()
        cut = len(data) - LOG_RING_BYTES * 3 // 4
        start = data.find(b"\n", cut - 1) + 1
        if start == 0 or start >= len(data):
            # The newest line alone is larger than that: it stays, alone.
            start = data.rfind(b"\n", 0, len(data) - 1) + 1
        spare = self._log + ".new"
        with open(spare, "wb") as written:
            written.write(data[start:])
        os.replace(spare, self._log)

    def log_from(self, mark: tuple[int, int] | None) -> tuple[list[LogLine], tuple[int, int]]:
        """The lines logged since `mark` (all of them for None), and the mark of where they end.

        A mark is the log file's inode and an offset: when the ring dropped its
        oldest lines meanwhile (a new file), the lines follow from its end.
        """
        with self._locked(fcntl.LOCK_SH):
            try:
                with open(self._log, "rb") as log:
                    inode = os.fstat(log.fileno()).st_ino
                    if mark is not None and mark[0] == inode:
                        log.seek(mark[1])
                    elif mark is not None and mark != NO_LOG_YET:
                        log.seek(0, os.SEEK_END)
                    data = log.read()
                    end = log.tell()
            except FileNotFoundError:
                # A file made after this mark holds only new lines: they are read from its start.
                return [], NO_LOG_YET
        # Only whole lines: one half written is read the next time.
        whole = data.rfind(b"\n") + 1
        lines = [LogLine(*json.loads(entry)) for entry in data[:whole].decode("utf-8").splitlines() if entry]
        return lines, (inode, end - (len(data) - whole))

    def log_lines(self) -> list[LogLine]:
        with self._locked(fcntl.LOCK_SH):
            try:
                with open(self._log, encoding="utf-8") as log:
                    text = log.read()
            except FileNotFoundError:
                return []
        return [LogLine(*json.loads(entry)) for entry in text.splitlines() if entry]
