"""What shell commands change on a device and keep: parameters set, and the apps running."""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass


@dataclass
class AppProcess:
    pid: int
    bundle: str
    ability: str
    started: float


class DeviceState:
    """What shell commands change on a device and keep: parameters set, and the apps running."""

    FIRST_APP_PID = 2001

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.params: dict[str, str] = {}
        self.apps: dict[str, AppProcess] = {}
        self._next_pid = self.FIRST_APP_PID

    def start_app(self, bundle: str, ability: str) -> None:
        with self.lock:
            if bundle not in self.apps:
                self.apps[bundle] = AppProcess(self._next_pid, bundle, ability, time.time())
                self._next_pid += 1

    def running(self, bundles: tuple[str, ...]) -> list[AppProcess]:
        """Apps started and not ended, of the bundles still installed."""
        with self.lock:
            return [app for app in self.apps.values() if app.bundle in bundles]

    def stop_app(self, bundle: str) -> bool:
        with self.lock:
            return self.apps.pop(bundle, None) is not None

    def kill(self, pid: int) -> bool:
        with self.lock:
            bundle = next((app.bundle for app in self.apps.values() if app.pid == pid), None)
            return bundle is not None and self.apps.pop(bundle, None) is not None
