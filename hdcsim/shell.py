"""The simulated device shell: its grammar, and how a command line runs.

Nothing here starts a host process: every command is a Python function over
the device's sandbox (the table of them is in commands.py), so any command
line a client sends is safe to run.

A command is a generator: it yields its standard output in pieces and
returns its exit status, reading its standard input as it goes. Pipes are
generators feeding generators, so nothing is held whole in memory, and
redirections are the shell's work, never a command's. A command line is run
a slice at a time (`ShellRun.pull`) in a worker thread; empty pieces are
places where a long command lets the slice end.
"""

from __future__ import annotations

import errno
import os
import re
import stat
import threading
import time
from collections.abc import Callable, Generator, Iterator, Mapping
from dataclasses import dataclass, field

from .hilog import LogLine
from .sandbox import FILE_APPEND_FLAGS, FILE_WRITE_FLAGS, SHELL_CWD, PathRefused, Sandbox, close_quietly
from .wire import complete_prefix

NO_SUCH_FILE = "No such file or directory"
NOT_FOUND_STATUS = 127
READ_CHUNK = 64 * 1024
# Longest a pull keeps a worker thread before the output so far goes out.
SLICE_SECONDS = 0.05
NULL_DEVICE = "/dev/null"

_PLAIN = re.compile(r"[^ \t\r\n'\"\\$;&|<>()]+")
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_ASSIGNMENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*=")
_BLANK = " \t\r\n"

Output = Generator[bytes, None, int]


# The grammar

@dataclass(frozen=True)
class Var:
    """A "$NAME" (or "${NAME}", "$?") in a word, replaced when its command runs."""

    name: str


STATUS = Var("?")
Word = list["str | Var"]


@dataclass
class Redirect:
    fd: int
    op: str  # "<", ">", ">>" or ">&"
    target: Word = field(default_factory=list)


@dataclass
class Simple:
    """One command of a pipeline: its words (leading NAME=value ones counted apart) and redirections."""

    words: list[Word] = field(default_factory=list)
    assignments: int = 0
    redirects: list[Redirect] = field(default_factory=list)


Pipeline = list[Simple]
CommandList = list[tuple["str | None", Pipeline]]


class ShellSyntaxError(Exception):
    pass


class _Parser:
    """One pass over a command line, as a POSIX shell reads it: quotes, backslashes, "$",
    lists (";", "&&", "||"), pipes and redirections; background jobs and subshells are refused."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.lists: CommandList = []
        self.operator: str | None = None
        self.pipeline: Pipeline = []
        self.simple = Simple()
        self.word: Word | None = None
        self.word_start = 0
        self.assigning = True
        # A redirection still waiting for its target word.
        self.redirect: Redirect | None = None

    def piece(self, text: str | Var) -> None:
        if self.word is None:
            self.word = []
            if self.redirect is not None:
                self.redirect.target, self.redirect = self.word, None
            else:
                if self.assigning and _ASSIGNMENT.match(self.text, self.word_start):
                    self.simple.assignments += 1
                else:
                    self.assigning = False
                self.simple.words.append(self.word)
        self.word.append(text)

    def parse(self) -> CommandList:
        text, i, n = self.text, 0, len(self.text)
        while i < n:
            ch = text[i]
            if ch in _BLANK:
                self.word = None
                i += 1
                continue
            if self.word is None:
                self.word_start = i
            if ch == "'":
                close = text.find("'", i + 1)
                if close < 0:
                    raise ShellSyntaxError("syntax error: no closing quotation")
                self.piece(text[i + 1:close])
                i = close + 1
            elif ch == '"':
                i = self.double_quoted(i + 1)
            elif ch == "\\":
                if i + 1 >= n:
                    raise ShellSyntaxError("syntax error: no escaped character")
                self.piece(text[i + 1])
                i += 2
            elif ch == "$":
                i = self.dollar(i)
            elif ch in ";&|":
                i = self.operator_at(i)
            elif ch in "<>":
                i = self.redirection_at(i)
            elif ch in "()":
                raise ShellSyntaxError(f"unsupported syntax: {ch}")
            else:
                match = _PLAIN.match(text, i)
                assert match is not None
                self.piece(match.group())
                i = match.end()
        if self.simple.words or self.simple.redirects or self.redirect is not None:
            self.end_pipeline("end of line")
        elif self.pipeline or self.operator in ("&&", "||"):
            raise ShellSyntaxError("syntax error: unexpected end of line")
        return self.lists

    def double_quoted(self, i: int) -> int:
        text, n = self.text, len(self.text)
        start = i
        # An empty "" is still a word.
        self.piece("")
        while True:
            if i >= n:
                raise ShellSyntaxError("syntax error: no closing quotation")
            if text[i] == '"':
                self.piece(text[start:i])
                return i + 1
            if text[i] == "\\" and i + 1 < n and text[i + 1] in '"\\$`':
                self.piece(text[start:i])
                self.piece(text[i + 1])
                i += 2
                start = i
            elif text[i] == "$":
                self.piece(text[start:i])
                i = start = self.dollar(i)
            else:
                i += 1

    def dollar(self, i: int) -> int:
        text = self.text
        if text.startswith("$?", i):
            self.piece(STATUS)
            return i + 2
        if text.startswith("${", i):
            close = text.find("}", i)
            if close < 0 or not _NAME.fullmatch(text, i + 2, close):
                raise ShellSyntaxError("syntax error: bad substitution")
            self.piece(Var(text[i + 2:close]))
            return close + 1
        match = _NAME.match(text, i + 1)
        if match is None:
            self.piece("$")
            return i + 1
        self.piece(Var(match.group()))
        return match.end()

    def operator_at(self, i: int) -> int:
        text = self.text
        found = next((op for op in ("&&", "||", ";", "|") if text.startswith(op, i)), None)
        if found is None:
            raise ShellSyntaxError(f"unsupported syntax: {text[i]}")
        if found == "|":
            self.end_simple(found)
        else:
            self.end_pipeline(found)
            self.operator = found
        return i + len(found)

    def redirection_at(self, i: int) -> int:
        text = self.text
        fd = 0 if text[i] == "<" else 1
        digits = text[self.word_start:i]
        if self.word is not None and self.simple.words and self.word is self.simple.words[-1] and digits.isdigit():
            # "2>": digits right before the operator name the descriptor.
            self.simple.words.pop()
            fd = int(digits)
        if self.redirect is not None:
            raise ShellSyntaxError(f"syntax error: unexpected {text[i]}")
        op = next(op for op in (">>", ">&", "<<", "<&", "<>", ">", "<") if text.startswith(op, i))
        if op in ("<<", "<&", "<>") or fd > 2:
            raise ShellSyntaxError(f"unsupported syntax: {digits if fd > 2 else ''}{op}")
        self.redirect = Redirect(fd, op)
        self.simple.redirects.append(self.redirect)
        self.word = None
        return i + len(op)

    def end_simple(self, operator: str) -> None:
        if self.redirect is not None or not (self.simple.words or self.simple.redirects):
            raise ShellSyntaxError(f"syntax error: unexpected {operator}")
        self.pipeline.append(self.simple)
        self.simple, self.word, self.assigning = Simple(), None, True

    def end_pipeline(self, operator: str) -> None:
        self.end_simple(operator)
        self.lists.append((self.operator, self.pipeline))
        self.pipeline = []


def parse_command_line(cmdline: str) -> CommandList:
    """Pipelines of a command list, each with the operator before it (None for the first)."""
    return _Parser(cmdline).parse()


# What commands see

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


@dataclass(frozen=True)
class DeviceView:
    """What a shell command may see of its device; `log` is the device's own log, appended to by launches."""

    sandbox: Sandbox
    properties: Mapping[str, str]
    bundles: tuple[str, ...]
    log: list[LogLine]
    state: DeviceState
    commands: Mapping[str, Command]
    # Set when the simulator stops: waits end, and so does every command line.
    stopping: threading.Event = field(default_factory=threading.Event)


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
        """Lines with their "\\n"; the last one may lack it."""
        parts: list[bytes] = []
        for piece in self:
            start = 0
            while (end := piece.find(b"\n", start)) >= 0:
                parts.append(piece[start:end + 1])
                yield b"".join(parts)
                parts, start = [], end + 1
            if start < len(piece):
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


class Context:
    """One running command's view: its device, its shell, where its errors go, what its output is."""

    def __init__(self, session: Session, name: str, errors: Callable[[bytes], None],
                 output: tuple[int, int] | None) -> None:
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


class InputIsOutput(OSError):
    """A file to read is the file the command's output goes to: reading it would never end."""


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
            if options[found + 1:found + 2] != ":":
                flags[letter] = ""
                continue
            if position + 1 < len(word):
                flags[letter] = word[position + 1:]
            elif index < len(words):
                flags[letter] = words[index]
                index += 1
            else:
                raise BadOption(f"option requires an argument -- '{letter}'")
            break
    return flags, words[index:]


def encode(text: str) -> bytes:
    # File names read from the sandbox may hold bytes that are not UTF-8: they go out as they are.
    return text.encode("utf-8", "surrogateescape")


def line(text: str) -> bytes:
    return encode(text) + b"\n"


def reason(exc: BaseException) -> str:
    """What a device tool prints for a failed file operation."""
    if isinstance(exc, InputIsOutput):
        return "input file is output file"
    if isinstance(exc, (PathRefused, FileNotFoundError, NotADirectoryError)):
        return NO_SUCH_FILE
    if isinstance(exc, IsADirectoryError):
        return "Is a directory"
    if isinstance(exc, OSError):
        # A link is never followed: it reads as missing, as refused paths do.
        if exc.errno == errno.ELOOP:
            return NO_SUCH_FILE
        return exc.strerror or str(exc)
    return str(exc)


def read_chunks(fd: int) -> Iterator[bytes]:
    while chunk := os.read(fd, READ_CHUNK):
        yield chunk


def write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


# Running a command line

class Session:
    """The state of one command line: its variables, its directory and the last exit status."""

    def __init__(self, view: DeviceView, errors: list[bytes]) -> None:
        self.view = view
        self.cwd = SHELL_CWD
        self.variables: dict[str, str] = {}
        self.exported: set[str] = set()
        self.status = 0
        # Error output on its way to the command line's output.
        self.errors = errors

    def fork(self) -> Session:
        """A copy for one command of a pipeline: what it changes stays its own."""
        copy = Session(self.view, self.errors)
        copy.cwd, copy.status = self.cwd, self.status
        copy.variables, copy.exported = dict(self.variables), set(self.exported)
        return copy

    def sandbox(self) -> Sandbox:
        return self.view.sandbox.at(self.cwd)

    def expand(self, word: Word) -> str:
        return "".join(piece if isinstance(piece, str)
                       else str(self.status) if piece is STATUS else self.variables.get(piece.name, "")
                       for piece in word)


_STREAM = -1
_ERRORS = -2
_NULL = -3


def evaluate(view: DeviceView, cmdline: str) -> Generator[bytes, None, None]:
    """The output of a command line, errors in their places, in pieces as it runs."""
    errors: list[bytes] = []
    try:
        lists = parse_command_line(cmdline)
    except ShellSyntaxError as exc:
        yield line(f"sh: {exc}")
        return
    session = Session(view, errors)
    for operator, pipeline in lists:
        if (operator == "&&" and session.status != 0) or (operator == "||" and session.status == 0):
            continue
        session.status = yield from _interleave(_run_pipeline(session, pipeline), errors)


def _interleave(steps: Output, pending: list[bytes]) -> Output:
    """`steps`, with what was put in `pending` meanwhile going out before each piece."""
    while True:
        try:
            piece = next(steps)
        except StopIteration as stop:
            status: int = stop.value
            break
        if pending:
            yield b"".join(pending)
            pending.clear()
        yield piece
    if pending:
        yield b"".join(pending)
        pending.clear()
    return status


def _run_pipeline(session: Session, pipeline: Pipeline) -> Output:
    if len(pipeline) == 1:
        return (yield from _run_simple(session, pipeline[0], iter(())))
    stages: list[Output] = []
    stream: Iterator[bytes] = iter(())
    for simple in pipeline:
        # Each command of a pipeline runs in a shell of its own, as in a POSIX shell.
        stream = _run_simple(session.fork(), simple, stream)
        stages.append(stream)
    try:
        return (yield from stages[-1])
    finally:
        # A command that stops reading early (head) ends the ones before it, and their files close.
        for stage in stages:
            stage.close()


def _run_simple(session: Session, simple: Simple, stdin: Iterator[bytes]) -> Output:
    words = [session.expand(word) for word in simple.words]
    assignments, words = words[:simple.assignments], words[simple.assignments:]
    opened: list[int] = []
    try:
        routes = _redirect(session, simple.redirects, stdin, opened)
        if routes is None:
            return 1
        source, out, err = routes
        if not words:
            # Assignments alone set shell variables; before a command they would only reach its environment.
            for assignment in assignments:
                name, value = assignment.split("=", 1)
                session.variables[name] = value
            return 0
        return (yield from _run_command(session, words, source, out, err))
    finally:
        for fd in opened:
            close_quietly(fd)


def _redirect(session: Session, redirects: list[Redirect], stdin: Iterator[bytes],
              opened: list[int]) -> tuple[Iterator[bytes], int, int] | None:
    """Standard input and where output and errors go, after the redirections; None when one fails."""
    routes = {1: _STREAM, 2: _ERRORS}
    sandbox = session.sandbox()
    for redirect in redirects:
        target = session.expand(redirect.target)
        try:
            if redirect.op == ">&":
                if target not in ("1", "2"):
                    raise OSError(errno.EBADF, "bad file descriptor")
                routes[redirect.fd] = routes[int(target)]
            elif target == NULL_DEVICE:
                if redirect.op == "<":
                    stdin = iter(())
                else:
                    routes[redirect.fd] = _NULL
            elif redirect.op == "<":
                fd = sandbox.open_file(target)
                opened.append(fd)
                stdin = read_chunks(fd)
            else:
                fd = sandbox.open_file(target, FILE_APPEND_FLAGS if redirect.op == ">>" else FILE_WRITE_FLAGS)
                opened.append(fd)
                routes[redirect.fd] = fd
        except (OSError, PathRefused) as exc:
            session.errors.append(line(f"sh: {target}: {reason(exc)}"))
            return None
    return stdin, routes[1], routes[2]


def _sink(session: Session, route: int, merged: list[bytes]) -> Callable[[bytes], None]:
    if route == _STREAM:
        return merged.append
    if route == _ERRORS:
        return session.errors.append
    if route == _NULL:
        return lambda data: None
    return lambda data: write_all(route, data)


def _run_command(session: Session, words: list[str], stdin: Iterator[bytes], out: int, err: int) -> Output:
    merged: list[bytes] = []
    name = words[0]
    output_file = None
    if out >= 0:
        st = os.fstat(out)
        output_file = (st.st_dev, st.st_ino)
    context = Context(session, name, _sink(session, err, merged), output_file)
    command = session.view.commands.get(name)
    if command is None:
        context.error(f"sh: {name}: not found")
        status = NOT_FOUND_STATUS
    else:
        status = yield from _interleave(_call(command, words[1:], Input(stdin), context, out), merged)
    if merged:
        yield b"".join(merged)
    return status


def _call(command: Command, words: list[str], stdin: Input, context: Context, out: int) -> Output:
    """Run `command`, its output sent where `out` says; file errors become its error message."""
    flags: dict[str, str] = {}
    if command.options is None:
        operands = words
    else:
        try:
            flags, operands = parse_options(command.options, words)
        except BadOption as exc:
            context.error(f"{command.name}: {exc}")
            context.error(command.usage_line())
            return 1
    write = None if out == _STREAM else _sink(context.session, out, [])
    steps = command.run(Args(command.name, operands, flags), stdin, context)
    try:
        while True:
            try:
                piece = next(steps)
            except StopIteration as stop:
                status: int = stop.value
                return status
            except (OSError, PathRefused) as exc:
                # Races with another connection on the same device, names too long:
                # reported as a device tool would, the connection stays.
                context.error(f"{command.name}: {reason(exc)}")
                return 1
            if write is None:
                yield piece
            else:
                write(piece)
                yield b""
    finally:
        steps.close()


class ShellRun:
    """One command line, run by whoever calls `pull` a slice at a time; `close` ends it early."""

    def __init__(self, view: DeviceView, cmdline: str) -> None:
        self._view = view
        self._steps = evaluate(view, cmdline)
        self._carry = b""
        self._done = False

    def pull(self, limit: int) -> bytes | None:
        """Output of the next slice: about `limit` bytes or SLICE_SECONDS at most; None at the end.

        What is returned ends between UTF-8 characters: the client decodes each packet on its own.
        """
        if self._done and not self._carry:
            return None
        parts, size = [self._carry], len(self._carry)
        deadline = time.monotonic() + SLICE_SECONDS
        while not self._done and size < limit and time.monotonic() < deadline:
            piece = None if self._view.stopping.is_set() else next(self._steps, None)
            if piece is None:
                self._done = True
                break
            parts.append(piece)
            size += len(piece)
        data = b"".join(parts)
        cut = len(data) if self._done and size <= limit else complete_prefix(data[:limit])
        if cut == 0:
            # Not UTF-8 after all: the bytes go as they are.
            cut = min(size, limit)
        self._carry = data[cut:]
        return data[:cut]

    def close(self) -> None:
        self._steps.close()


def file_mode_line(st: os.stat_result, name: str, link: str | None) -> str:
    stamp = time.strftime("%Y-%m-%d %H:%M", time.localtime(st.st_mtime))
    entry = f"{stat.filemode(st.st_mode)} {st.st_nlink} root root {st.st_size:>8} {stamp} {name}"
    return entry if link is None else f"{entry} -> {link}"
