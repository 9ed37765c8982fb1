"""What both faces make of replies: failure markers, and the exit status of a
command line run with ``run``."""

from __future__ import annotations

import os
import secrets
from dataclasses import dataclass
from typing import Union

from .errors import CommandFailed, HdcError, ShellFailed

StrPath = Union[str, "os.PathLike[str]"]

# Failure markers the protocol defines for each kind of command.
INSTALL_FAILURE = ("Fail", "fail")
TRANSFER_FAILURE = ("[Fail]", "fail")
FORWARD_FAILURE_PREFIX = "[Fail]"


@dataclass(frozen=True)
class Completed:
    """A command line's output and the exit status it ended with on the device."""

    output: str
    exit_status: int


def checked(reply: str, markers: tuple[str, ...]) -> str:
    if any(marker in reply for marker in markers):
        raise CommandFailed(reply)
    return reply


def checked_forward(reply: str) -> str:
    if reply.startswith(FORWARD_FAILURE_PREFIX):
        raise CommandFailed(reply)
    return reply


class ExitStatus:
    """The command line of ``run``: the user's line, then ``; echo`` of a token
    unique to the call followed by ``$?``. The token and what follows it are
    cut from the output, so they never show. A line that never reaches the
    echo (it ends in a comment, in ``;`` or ``&``, or exits the shell) has no
    status: HdcError."""

    def __init__(self, command: str) -> None:
        self.token = f"__vessik_status_{secrets.token_hex(8)}__="
        self.command = f"{command}; echo {self.token}$?"

    def completed(self, output: str, check: bool) -> Completed:
        at = output.rfind(self.token)
        status_text = output[at + len(self.token) :].strip() if at >= 0 else ""
        if not status_text.isdigit():
            raise HdcError("the command line ended before its exit status was printed")
        done = Completed(output[:at], int(status_text))
        if check and done.exit_status != 0:
            raise ShellFailed(done.output, done.exit_status)
        return done


def paths(packages: tuple[StrPath, ...]) -> list[str]:
    return [os.fspath(package) for package in packages]
