"""What a device shell command is and sees: its arguments, its input, its context and its device.

Nothing here starts a host process: every command is a Python function over
the device's sandbox (the table of them is in commands.py), so any
command line a client sends is safe to run.

A command is a generator: it yields its standard output in pieces and
returns its exit status, reading its standard input as it goes. Pipes are
generators feeding generators (runner.py), so nothing is held whole in
memory, and redirections are the shell's work, never a command's.
"""

from __future__ import annotations

import errno
import os
import stat
import threading
import time
from collections.abc import Callable, Generator, Iterator, Mapping
from dataclasses import dataclass, field
from typing import Protocol

from ..device.state import DeviceStore
from ..device.file_errors import InputIsOutput
from ..device.sandbox import Sandbox

NOT_FOUND_STATUS = 127
READ_CHUNK = 64 * 1024
# Longest a pull keeps a worker thread before the output so far goes out.
SLICE_SECONDS = 0.05
NULL_DEVICE = "/dev/null"


Output = Generator[bytes, None, int]


# What commands see


@dataclass(frozen=True)
class ShellDevice:
    """What a shell command may see of its device: its files, its stored state, and the commands there are."""

    sandbox: Sandbox
    store: DeviceStore
    commands: Mapping[str, Command]
    # Set when the command line should end: waits end with it.
    stopping: threading.Event = field(default_factory=threading.Event)
    # Names of commands the line asked for that there are not: the simulator keeps a record.
    not_found: list[str] = field(default_factory=list)
    # The device's ports with a service behind them, and the address each leads to.
    services: Mapping[int, tuple[str, int]] = field(default_factory=dict)


@dataclass(frozen=True)
class Args:
    name: str
    operands: list[str]
    flags: dict[str, str]


class Input:
    """A command's standard input: pieces of bytes, read as the command asks for them."""

    def __init__(self, pieces: Iterator[bytes]) -> None:
        self._pieces = pieces

    def __iter__(self) -> Iterator[bytes]:
        return (piece for piece in self._pieces if piece)

    def lines(self) -> Iterator[bytes]:
        """Lines with their "\\n"; the last one may lack it. A line over LINE_LIMIT raises TooLarge."""
        parts: list[bytes] = []
        held = 0
        for piece in self:
            start = 0
            while (end := piece.find(b"\n", start)) >= 0:
                if held + end + 1 - start > LINE_LIMIT:
                    raise TooLarge(f"a line longer than {LINE_LIMIT >> 20} MiB")
                parts.append(piece[start : end + 1])
                yield b"".join(parts)
                parts, start, held = [], end + 1, 0
            if start < len(piece):
                held += len(piece) - start
                if held > LINE_LIMIT:
                    raise TooLarge(f"a line longer than {LINE_LIMIT >> 20} MiB")
                parts.append(piece[start:])
        if parts:
            yield b"".join(parts)

    def read(self, limit: int) -> bytes | None:
        """All of it, or None when it is longer than `limit` bytes."""
        parts, size = [], 0
        for piece in self:
            size += len(piece)
            if size > limit:
                return None
            parts.append(piece)
        return b"".join(parts)


class TooLarge(OSError):
    """An input beyond what a command holds: its text is the command's error."""

    def __init__(self, text: str) -> None:
        super().__init__(errno.EFBIG, text)


class Session(Protocol):
    """The state of the command line a command runs in (runner.Session): its shell's variables and directory."""

    view: ShellDevice
    cwd: str
    variables: dict[str, str]
    exported: set[str]
    status: int
    exited: int | None

    def sandbox(self) -> Sandbox: ...


class Context:
    """One running command's view: its device, its shell, where its errors go, what its output is."""

    def __init__(
        self, session: Session, name: str, errors: Callable[[bytes], None], output: tuple[int, int] | None
    ) -> None:
        self.session = session
        self.name = name
        self.view = session.view
        self.sandbox = session.sandbox()
        self._errors = errors
        # The file standard output goes to, if any: a command reading it would read its own output.
        self.output_file = output

    def error(self, text: str) -> None:
        self._errors(encode(text) + b"\n")

    def open_input(self, path: str) -> int:
        fd = self.sandbox.open_file(path)
        st = os.fstat(fd)
        if (st.st_dev, st.st_ino) == self.output_file:
            os.close(fd)
            raise InputIsOutput(path)
        return fd

    def wait(self, seconds: float) -> Iterator[bytes]:
        """Pass `seconds`, a little at a time; a stop of the simulator ends the wait."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0 and not self.view.stopping.wait(min(left, SLICE_SECONDS)):
            yield b""


Run = Callable[[Args, Input, Context], Output]


@dataclass(frozen=True)
class Command:
    """One shell command: its name, its usage line after the name, what it does, and its function.

    `options` lists the option letters as getopt takes them ("n:" takes a
    value); None hands every word to the command as it is.
    """

    name: str
    usage: str
    summary: str
    run: Run
    options: str | None = ""

    def usage_line(self) -> str:
        return f"{self.name}: usage: {self.name} {self.usage}".rstrip()


class BadOption(Exception):
    pass


def parse_options(options: str, words: list[str]) -> tuple[dict[str, str], list[str]]:
    """Flags (combinable, e.g. -rf; "n:" takes a value) before the operands, as getopt reads them."""
    flags: dict[str, str] = {}
    index = 0
    while index < len(words) and words[index].startswith("-") and words[index] != "-":
        word = words[index]
        index += 1
        if word == "--":
            break
        for position in range(1, len(word)):
            letter = word[position]
            found = options.find(letter)
            if letter == ":" or found < 0:
                raise BadOption(f"invalid option -- '{letter}'")
            if options[found + 1 : found + 2] != ":":
                flags[letter] = ""
                continue
            if position + 1 < len(word):
                flags[letter] = word[position + 1 :]
            elif index < len(words):
                flags[letter] = words[index]
                index += 1
            else:
                raise BadOption(f"option requires an argument -- '{letter}'")
            break
    return flags, words[index:]


# Text tools hold one line at a time, and no longer one than this.
LINE_LIMIT = 1 << 20
# Larger counts mean "all": no input has more lines than this.
COUNT_CAP = 1 << 62


def decimal(text: str) -> int | None:
    """A count or an id as device tools read one: ASCII digits only; a huge one is capped, not refused."""
    if not text or not text.isascii() or not text.isdigit():
        return None
    # int() of thousands of digits is refused by Python itself, and slow before that.
    return COUNT_CAP if len(text) > 18 else min(int(text), COUNT_CAP)


def encode(text: str) -> bytes:
    # File names read from the sandbox may hold bytes that are not UTF-8: they go out as they are.
    return text.encode("utf-8", "surrogateescape")


def line(text: str) -> bytes:
    return encode(text) + b"\n"


def read_chunks(fd: int) -> Iterator[bytes]:
    while chunk := os.read(fd, READ_CHUNK):
        yield chunk


def file_mode_line(st: os.stat_result, name: str, link: str | None) -> str:
    stamp = time.strftime("%Y-%m-%d %H:%M", time.localtime(st.st_mtime))
    entry = f"{stat.filemode(st.st_mode)} {st.st_nlink} root root {st.st_size:>8} {stamp} {name}"
    return entry if link is None else f"{entry} -> {link}"
