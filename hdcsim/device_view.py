"""What a program's handler gets of its device: `hdcsim.DeviceView`."""

from __future__ import annotations

import os

from .device_state import DeviceStore
from .sandbox import FILE_READ_FLAGS, FILE_WRITE_FLAGS, PathRefused, Sandbox
from .shell import read_chunks


class DeviceView:
    """The device a handler runs on, as its shell sees it now.

    serial: the device's id.
    properties: every parameter, as `param get` lists them (set ones included).
    bundles: the bundles installed, sorted.
    read_file(path) -> bytes, write_file(path, data): a file of the device by its
        device path ("/data/local/tmp/x"); relative paths start at the command
        line's directory. Links are never followed and paths never leave the
        device; a missing file raises FileNotFoundError, a write beyond the
        device's disk quota OSError(ENOSPC) (what fits is written).
    """

    def __init__(self, sandbox: Sandbox, store: DeviceStore) -> None:
        self._sandbox = sandbox
        self._store = store

    @property
    def serial(self) -> str:
        return self._store.device_id

    @property
    def properties(self) -> dict[str, str]:
        return self._store.properties()

    @property
    def bundles(self) -> list[str]:
        return list(self._store.read().bundles)

    def _open(self, path: str, flags: int) -> int:
        try:
            return self._sandbox.open_file(path, flags)
        except PathRefused:
            raise FileNotFoundError(f"no device file {path}") from None

    def read_file(self, path: str) -> bytes:
        fd = self._open(path, FILE_READ_FLAGS)
        try:
            return b"".join(read_chunks(fd))
        finally:
            os.close(fd)

    def write_file(self, path: str, data: bytes) -> None:
        fd = self._open(path, FILE_WRITE_FLAGS)
        try:
            self._sandbox.write(fd, bytes(data))
        finally:
            os.close(fd)

    def __repr__(self) -> str:
        return f"<hdcsim.DeviceView {self.serial}>"
