"""The exceptions vessik raises: one base, and a class per kind of failure."""

from __future__ import annotations

from . import _core


class HdcError(RuntimeError):
    """Every failure vessik reports; its message is the core's own text."""


class Timeout(HdcError, TimeoutError):
    """A call's time limit passed, or the server sent nothing for as long as
    its limit on silence allows."""


class ConnectionLost(HdcError, ConnectionError):
    """The connection to the server failed, could not be opened, or is closed
    (a call that close() cut short raises it too)."""


class ProtocolError(HdcError):
    """The server sent what the protocol does not allow (or output that is not
    UTF-8 to a call with errors="strict")."""


class CommandFailed(HdcError):
    """The server's reply reports that the command failed; the reply is the message."""

    output: str

    def __init__(self, output: str) -> None:
        super().__init__(output)
        self.output = output


class DeviceNotFound(CommandFailed):
    """The server has no such device online (or none at all)."""


class ShellFailed(CommandFailed):
    """A command line run with ``check=True`` ended with a status other than 0."""

    exit_status: int

    def __init__(self, output: str, exit_status: int) -> None:
        super().__init__(output)
        self.args = (f"command exited with status {exit_status}",)
        self.exit_status = exit_status


_core.set_errors(HdcError, Timeout, ConnectionLost, ProtocolError, CommandFailed, DeviceNotFound, ShellFailed)
