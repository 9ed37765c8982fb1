"""A device's file system: device paths mapped into one host directory."""

from __future__ import annotations

import os
from pathlib import Path

# A fresh shell on the device starts in "/", so relative paths are taken from there.
SHELL_CWD = "/"


class PathRefused(Exception):
    """The device path leaves the sandbox, or cannot be mapped at all."""


class Sandbox:
    def __init__(self, root: Path) -> None:
        self.root = Path(root)
        self._real_root = os.path.realpath(self.root)

    def host_path(self, device_path: str) -> Path:
        """Host path for `device_path`, refused unless it stays inside the sandbox.

        ".." is refused outright rather than normalised, and the result is
        checked again after symlinks are resolved, so a link planted inside
        the sandbox cannot reach out of it.
        """
        if not device_path or "\x00" in device_path:
            raise PathRefused(device_path)
        if not device_path.startswith("/"):
            device_path = SHELL_CWD.rstrip("/") + "/" + device_path
        parts = [part for part in device_path.split("/") if part not in ("", ".")]
        if ".." in parts:
            raise PathRefused(device_path)
        host = self.root.joinpath(*parts)
        real = os.path.realpath(host)
        if real != self._real_root and not real.startswith(self._real_root + os.sep):
            raise PathRefused(device_path)
        return host

    def is_root(self, host: Path) -> bool:
        return os.path.realpath(host) == self._real_root
