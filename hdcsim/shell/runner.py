"""How a command line runs: pipelines of generators, redirections, and a slice at a time.

A command line is run a slice at a time (`ShellRun.pull`); empty pieces are
places where a long command lets the slice end.
"""

from __future__ import annotations

import errno
import os
import time
from collections.abc import Callable, Generator, Iterable, Iterator

from ..device.file_errors import reason
from .grammar import STATUS, Pipeline, Redirect, ShellSyntaxError, Simple, Word, command_pipelines
from ..device.sandbox import FILE_APPEND_FLAGS, FILE_WRITE_FLAGS, SHELL_CWD, PathRefused, Sandbox, close_quietly
from .command import (
    NOT_FOUND_STATUS,
    NULL_DEVICE,
    SLICE_SECONDS,
    Args,
    BadOption,
    Command,
    Context,
    Input,
    Output,
    ShellDevice,
    line,
    parse_options,
    read_chunks,
)


class Session:
    """The state of one command line: its variables, its directory and the last exit status."""

    def __init__(self, view: ShellDevice, errors: list[bytes]) -> None:
        self.view = view
        self.cwd = SHELL_CWD
        self.variables: dict[str, str] = {}
        self.exported: set[str] = set()
        self.status = 0
        # Set by exit: the shell ends with this status, the rest of its line unrun.
        self.exited: int | None = None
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
        """The word with its variables replaced; WordTooLong when it would be longer than WORD_LIMIT."""
        pieces = [
            piece
            if isinstance(piece, str)
            else str(self.status)
            if piece is STATUS
            else self.variables.get(piece.name, "")
            for piece in word
        ]
        if sum(map(len, pieces)) > WORD_LIMIT:
            raise WordTooLong(f"sh: a word longer than {WORD_LIMIT >> 20} MiB")
        return "".join(pieces)


class WordTooLong(Exception):
    pass


# A word or a variable's value: an argument list on the device is far shorter.
WORD_LIMIT = 1 << 20
# The status of a command found that cannot be started.
CANNOT_RUN_STATUS = 126


_STREAM = -1
_ERRORS = -2
_NULL = -3


def evaluate(view: ShellDevice, cmdline: str) -> Generator[bytes, None, None]:
    """The output of a command line, errors in their places, in pieces as it runs."""
    errors: list[bytes] = []
    try:
        lists = command_pipelines(cmdline)
    except ShellSyntaxError as exc:
        yield line(f"sh: {exc}")
        return
    yield from _run_list(Session(view, errors), lists)


def _run_list(session: Session, lists: Iterable[tuple[str | None, Pipeline]]) -> Output:
    """A command list in `session`; its status is the last pipeline's, or what exit said."""
    for operator, pipeline in lists:
        if operator == "&":
            # The pipeline before "&" was started as a job of its own: its status is 0. (The
            # simulator has no background jobs: the pipeline ran to its end before this one.)
            session.status = 0
        if (operator == "&&" and session.status != 0) or (operator == "||" and session.status == 0):
            continue
        session.status = yield from _interleave(_run_pipeline(session, pipeline), session.errors)
        if session.exited is not None:
            session.status = session.exited
            break
    return session.status


def _interleave(steps: Output, pending: list[bytes]) -> Output:
    """`steps`, with what was put in `pending` meanwhile going out before each piece."""
    while True:
        try:
            piece = next(steps)
        except StopIteration as stop:
            status: int = stop.value
            break
        if pending:
            yield _taken(pending)
        yield piece
    if pending:
        yield _taken(pending)
    return status


def _taken(pending: list[bytes]) -> bytes:
    """What `pending` holds, cleared before it goes out: a subshell's list shares it with its
    shell, whose own interleaving must not send it again while the subshell's is out."""
    batch = b"".join(pending)
    pending.clear()
    return batch


def _run_pipeline(session: Session, pipeline: Pipeline) -> Output:
    if any(simple.subshell is not None for simple in pipeline[1:]):
        # A subshell reading a pipe is more than this shell does.
        session.errors.append(line("sh: unsupported syntax: a subshell after |"))
        return 2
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
    if simple.subshell is not None:
        # A shell of its own: what the list changes (its directory, its variables, an exit) stays in it.
        return (yield from _run_list(session.fork(), simple.subshell))
    if simple.dropped:
        # As a device's kernel refuses to start a program with too long an argument list.
        named = len(simple.words) > simple.assignments
        name = f"{session.expand(simple.words[simple.assignments])}: " if named else ""
        session.errors.append(line(f"sh: {name}Argument list too long"))
        return CANNOT_RUN_STATUS
    try:
        words = [session.expand(word) for word in simple.words]
    except WordTooLong as exc:
        session.errors.append(line(str(exc)))
        return 1
    assignments, words = words[: simple.assignments], words[simple.assignments :]
    # Files the redirections opened, and their names.
    opened: dict[int, str] = {}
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
        return (yield from _run_command(session, words, source, out, err, opened.get(out, "")))
    finally:
        for fd in opened:
            close_quietly(fd)


def _redirect(
    session: Session, redirects: list[Redirect], stdin: Iterator[bytes], opened: dict[int, str]
) -> tuple[Iterator[bytes], int, int] | None:
    """Standard input and where output and errors go, after the redirections; None when one fails."""
    routes = {1: _STREAM, 2: _ERRORS}
    sandbox = session.sandbox()
    # The file standard input was redirected from, and its name.
    source: tuple[int, str] | None = None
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
                opened[fd] = target
                stdin, source = read_chunks(fd), (fd, target)
            else:
                fd = sandbox.open_file(target, FILE_APPEND_FLAGS if redirect.op == ">>" else FILE_WRITE_FLAGS)
                opened[fd] = target
                routes[redirect.fd] = fd
        except (OSError, PathRefused) as exc:
            session.errors.append(line(f"sh: {target}: {reason(exc)}"))
            return None
    if source is not None and routes[1] >= 0 and _same_file(source[0], routes[1]):
        # The command would read what it writes, for ever.
        session.errors.append(line(f"sh: {source[1]}: input file is output file"))
        return None
    return stdin, routes[1], routes[2]


def _same_file(one: int, other: int) -> bool:
    first, second = os.fstat(one), os.fstat(other)
    return (first.st_dev, first.st_ino) == (second.st_dev, second.st_ino)


def _sink(session: Session, route: int, merged: list[bytes]) -> Callable[[bytes], None]:
    if route == _STREAM:
        return merged.append
    if route == _ERRORS:
        return session.errors.append
    if route == _NULL:
        return lambda data: None
    return lambda data: session.view.sandbox.write(route, data)


def _error_sink(session: Session, route: int, merged: list[bytes]) -> Callable[[bytes], None]:
    """Where a command's errors go: those a file cannot take (a full disk) are lost, as on a device."""
    sink = _sink(session, route, merged)
    if route < 0:
        return sink

    def write(data: bytes) -> None:
        try:
            sink(data)
        except OSError:
            pass

    return write


def _run_command(
    session: Session, words: list[str], stdin: Iterator[bytes], out: int, err: int, out_name: str
) -> Output:
    merged: list[bytes] = []
    name = words[0]
    output_file = None
    if out >= 0:
        st = os.fstat(out)
        output_file = (st.st_dev, st.st_ino)
    context = Context(session, name, _error_sink(session, err, merged), output_file)
    command = session.view.commands.get(name)
    if command is None:
        context.error(f"sh: {name}: not found")
        session.view.not_found.append(name)
        status = NOT_FOUND_STATUS
    else:
        status = yield from _interleave(_call(command, words[1:], Input(stdin), context, out, out_name), merged)
    if merged:
        yield b"".join(merged)
    return status


def _call(command: Command, words: list[str], stdin: Input, context: Context, out: int, out_name: str) -> Output:
    """Run `command`, its output sent where `out` (the file `out_name`) says; file errors become its error message.

    A write to the file that fails (a full disk) ends the command, as the shell's own error.
    """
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
                continue
            try:
                write(piece)
            except OSError as exc:
                context.error(f"sh: {out_name}: {reason(exc)}")
                return 1
            yield b""
    finally:
        steps.close()


class ShellRun:
    """One command line, run by whoever calls `pull` a slice at a time; `close` ends it early."""

    def __init__(self, view: ShellDevice, cmdline: str) -> None:
        self._view = view
        self._steps = evaluate(view, cmdline)
        # What a piece brought beyond the last slice: a view, so that a huge piece is never copied whole again.
        self._carry = memoryview(b"")
        self._done = False

    def pull(self, limit: int) -> bytes | None:
        """Output of the next slice: about `limit` bytes or SLICE_SECONDS at most; None at the end.

        What is returned ends between UTF-8 characters: the client decodes each packet on its own.
        """
        if self._done and not self._carry:
            return None
        parts: list[bytes | memoryview] = [self._carry] if self._carry else []
        size = len(self._carry)
        deadline = time.monotonic() + SLICE_SECONDS
        while not self._done and size < limit and time.monotonic() < deadline:
            piece = None if self._view.stopping.is_set() else next(self._steps, None)
            if piece is None:
                self._done = True
                break
            parts.append(piece)
            size += len(piece)
        data = memoryview(parts[0]) if len(parts) == 1 else memoryview(b"".join(parts))
        cut = len(data) if self._done and size <= limit else _complete_prefix(data[:limit])
        if cut == 0:
            # Not UTF-8 after all: the bytes go as they are.
            cut = min(size, limit)
        self._carry = data[cut:]
        return bytes(data[:cut])

    def close(self) -> None:
        self._steps.close()


def _complete_prefix(data: bytes | memoryview) -> int:
    """Length of `data` without a UTF-8 character that its last bytes only begin."""
    size = len(data)
    for back in range(1, min(4, size) + 1):
        byte = data[size - back]
        if byte & 0xC0 != 0x80:
            if byte < 0xC0:
                return size
            needed = 2 if byte < 0xE0 else 3 if byte < 0xF0 else 4
            return size - back if back < needed else size
    # Not UTF-8: passed on as it is.
    return size
