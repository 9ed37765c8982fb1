from collections.abc import AsyncIterator, Generator, Iterator
from types import TracebackType
from logging import Logger
from typing import Any, Literal, final

from typing_extensions import disjoint_base

from vessik.results import Completed

_Errors = Literal["strict", "replace"]

@final
class Stream(Iterator[str]):
    def __next__(self) -> str: ...
    def close(self) -> None: ...
    def __enter__(self) -> Stream: ...
    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None, /
    ) -> None: ...

@final
class AioStream(AsyncIterator[str]):
    def __anext__(self) -> Generator[Any, None, str]: ...  # type: ignore[override]
    def aclose(self) -> AioCall: ...
    def __aenter__(self) -> AioCall: ...
    def __aexit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None, /
    ) -> AioCall: ...

@final
class AioCall:
    def __await__(self) -> Generator[Any, None, Any]: ...
    def send(self, value: object, /) -> Any: ...
    def throw(self, error: BaseException, /) -> Any: ...
    def close(self) -> None: ...

@disjoint_base
class ClientBase:
    def __init__(self, address: str, serial: None, silence: float | None, /) -> None: ...
    def _open(self, *, timeout: float | None = None, silence: float | None = ...) -> None: ...
    def targets(self, *, timeout: float | None = None, silence: float | None = ...) -> list[str]:
        """The serials of the devices online."""
    def _wait(self, *, timeout: float | None = None, silence: float | None = ...) -> str: ...
    def _close(self) -> None: ...
    def _lose(self, error: BaseException, /) -> None: ...

@disjoint_base
class DeviceBase:
    def __init__(self, address: str, serial: str, silence: float | None, /) -> None: ...
    def _open(self, *, timeout: float | None = None, silence: float | None = ...) -> None: ...
    def shell(
        self, command: str, *, timeout: float | None = None, silence: float | None = ..., errors: _Errors = "strict"
    ) -> str:
        """The command line's output, once the server has said it ended."""
    def run(
        self,
        command: str,
        *,
        timeout: float | None = None,
        silence: float | None = ...,
        errors: _Errors = "strict",
        check: bool = False,
    ) -> Completed:
        """The command line's output and exit status (a Completed)."""
    def hilog(
        self,
        args: str | None = None,
        *,
        timeout: float | None = None,
        silence: float | None = ...,
        errors: _Errors = "strict",
    ) -> str: ...
    def stream_shell(
        self, command: str, *, timeout: float | None = None, silence: float | None = ..., errors: _Errors = "strict"
    ) -> Stream: ...
    def stream_hilog(
        self,
        args: str | None = None,
        *,
        timeout: float | None = None,
        silence: float | None = ...,
        errors: _Errors = "strict",
    ) -> Stream: ...
    def push(
        self,
        local: str | Any,
        remote: str,
        *,
        compress: bool = False,
        hold_timestamp: bool = False,
        sync_mode: bool = False,
        mode_sync: bool = False,
        timeout: float | None = None,
        silence: float | None = ...,
    ) -> str: ...
    def pull(
        self,
        remote: str,
        local: str | Any,
        *,
        compress: bool = False,
        hold_timestamp: bool = False,
        sync_mode: bool = False,
        mode_sync: bool = False,
        timeout: float | None = None,
        silence: float | None = ...,
    ) -> str: ...
    def install(
        self,
        *packages: str | Any,
        replace: bool = False,
        shared: bool = False,
        timeout: float | None = None,
        silence: float | None = ...,
    ) -> str: ...
    def uninstall(
        self,
        bundle: str,
        *,
        keep_data: bool = False,
        shared: bool = False,
        timeout: float | None = None,
        silence: float | None = ...,
    ) -> str: ...
    def forward(self, local: str, remote: str, *, timeout: float | None = None, silence: float | None = ...) -> str: ...
    def reverse(self, remote: str, local: str, *, timeout: float | None = None, silence: float | None = ...) -> str: ...
    def remove_forward(self, task: str, *, timeout: float | None = None, silence: float | None = ...) -> str: ...
    def forwards(self, *, timeout: float | None = None, silence: float | None = ...) -> list[str]: ...
    def _close(self) -> None: ...
    def _lose(self, error: BaseException, /) -> None: ...

@disjoint_base
class AioClientBase:
    def __init__(self, address: str, serial: None, silence: float | None, /) -> None: ...
    def _open(self, *, timeout: float | None = None, silence: float | None = ...) -> AioCall: ...
    async def targets(self, *, timeout: float | None = None, silence: float | None = ...) -> list[str]: ...
    async def _wait(self, *, timeout: float | None = None, silence: float | None = ...) -> str: ...
    def _close(self) -> None: ...
    def _lose(self, error: BaseException, /) -> None: ...

@disjoint_base
class AioDeviceBase:
    def __init__(self, address: str, serial: str, silence: float | None, /) -> None: ...
    def _open(self, *, timeout: float | None = None, silence: float | None = ...) -> AioCall: ...
    async def shell(
        self, command: str, *, timeout: float | None = None, silence: float | None = ..., errors: _Errors = "strict"
    ) -> str: ...
    async def run(
        self,
        command: str,
        *,
        timeout: float | None = None,
        silence: float | None = ...,
        errors: _Errors = "strict",
        check: bool = False,
    ) -> Completed: ...
    async def hilog(
        self,
        args: str | None = None,
        *,
        timeout: float | None = None,
        silence: float | None = ...,
        errors: _Errors = "strict",
    ) -> str: ...
    def stream_shell(
        self, command: str, *, timeout: float | None = None, silence: float | None = ..., errors: _Errors = "strict"
    ) -> AioStream: ...
    def stream_hilog(
        self,
        args: str | None = None,
        *,
        timeout: float | None = None,
        silence: float | None = ...,
        errors: _Errors = "strict",
    ) -> AioStream: ...
    async def push(
        self,
        local: str | Any,
        remote: str,
        *,
        compress: bool = False,
        hold_timestamp: bool = False,
        sync_mode: bool = False,
        mode_sync: bool = False,
        timeout: float | None = None,
        silence: float | None = ...,
    ) -> str: ...
    async def pull(
        self,
        remote: str,
        local: str | Any,
        *,
        compress: bool = False,
        hold_timestamp: bool = False,
        sync_mode: bool = False,
        mode_sync: bool = False,
        timeout: float | None = None,
        silence: float | None = ...,
    ) -> str: ...
    async def install(
        self,
        *packages: str | Any,
        replace: bool = False,
        shared: bool = False,
        timeout: float | None = None,
        silence: float | None = ...,
    ) -> str: ...
    async def uninstall(
        self,
        bundle: str,
        *,
        keep_data: bool = False,
        shared: bool = False,
        timeout: float | None = None,
        silence: float | None = ...,
    ) -> str: ...
    async def forward(
        self, local: str, remote: str, *, timeout: float | None = None, silence: float | None = ...
    ) -> str: ...
    async def reverse(
        self, remote: str, local: str, *, timeout: float | None = None, silence: float | None = ...
    ) -> str: ...
    async def remove_forward(self, task: str, *, timeout: float | None = None, silence: float | None = ...) -> str: ...
    async def forwards(self, *, timeout: float | None = None, silence: float | None = ...) -> list[str]: ...
    def _close(self) -> None: ...
    def _lose(self, error: BaseException, /) -> None: ...

def set_errors(
    base: type[BaseException],
    timeout: type[BaseException],
    connection_lost: type[BaseException],
    protocol_error: type[BaseException],
    command_failed: type[BaseException],
    device_not_found: type[BaseException],
    shell_failed: type[BaseException],
    /,
) -> None: ...
def set_types(completed: type, /) -> None: ...
def set_loggers(call_logger: Logger, wire_logger: Logger, /) -> None: ...
def catalogue() -> list[dict[str, str | None]]: ...
