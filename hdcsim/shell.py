"""The built-in commands of the simulated device shell.

Nothing here starts a host process: every command is a Python function over
the device's sandbox, so any command line a client sends is safe to run.
Command lines may chain commands with ";", "&&" and "||"; "$?" is the exit
status of the last command.
"""

from __future__ import annotations

import errno
import os
import re
import shutil
import stat
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass

from .hilog import LogLine
from .sandbox import SHELL_CWD, PathRefused, Sandbox, close_quietly

NO_SUCH_FILE = "No such file or directory"
NOT_FOUND_STATUS = 127
SYNTAX_STATUS = 2
UNAME_FIELDS = {
    "s": "HarmonyOS",
    "n": "localhost",
    "r": "5.10.184",
    "v": "#1 SMP PREEMPT",
    "m": "aarch64",
}
_PLAIN = re.compile(r"[^ \t\r\n'\"\\$;&|<>()]+")
_BLANK = " \t\r\n"
_LIST_OPERATORS = ("&&", "||", ";")
_REFUSED = "|&<>()"
# Marks "$?" inside a word until the command runs and its value is known.
STATUS = None
# Files that one command line may hold open until its output is sent.
MAX_OPEN_FILES = 64


@dataclass(frozen=True)
class DeviceView:
    """What a shell command may see of its device; `log` is the device's own log, appended to by launches."""

    sandbox: Sandbox
    properties: Mapping[str, str]
    bundles: tuple[str, ...]
    log: list[LogLine]


class ShellSyntaxError(Exception):
    pass


Word = list[str | None]  # text pieces, and STATUS where "$?" stood


def parse_command_line(cmdline: str) -> list[tuple[str | None, list[Word]]]:
    """Commands of a list, each with the operator before it (None for the first).

    One pass over the text: quotes, backslashes and "$?" as a POSIX shell reads
    them; pipes, redirections, background jobs and subshells are refused.
    """
    commands: list[tuple[str | None, list[Word]]] = []
    words: list[Word] = []
    word: Word | None = None
    operator: str | None = None
    i, n = 0, len(cmdline)

    def piece(text: str | None) -> None:
        nonlocal word
        if word is None:
            word = []
            words.append(word)
        word.append(text)

    while i < n:
        ch = cmdline[i]
        if ch in _BLANK:
            word = None
            i += 1
        elif ch == "'":
            close = cmdline.find("'", i + 1)
            if close < 0:
                raise ShellSyntaxError("syntax error: no closing quotation")
            piece(cmdline[i + 1:close])
            i = close + 1
        elif ch == '"':
            i += 1
            start = i
            while True:
                if i >= n:
                    raise ShellSyntaxError("syntax error: no closing quotation")
                if cmdline[i] == '"':
                    piece(cmdline[start:i])
                    i += 1
                    break
                if cmdline[i] == "\\" and i + 1 < n and cmdline[i + 1] in '"\\$`':
                    piece(cmdline[start:i])
                    piece(cmdline[i + 1])
                    i += 2
                    start = i
                elif cmdline.startswith("$?", i):
                    piece(cmdline[start:i])
                    piece(STATUS)
                    i += 2
                    start = i
                else:
                    i += 1
        elif ch == "\\":
            if i + 1 >= n:
                raise ShellSyntaxError("syntax error: no escaped character")
            piece(cmdline[i + 1])
            i += 2
        elif ch == "$":
            if cmdline.startswith("$?", i):
                piece(STATUS)
                i += 2
            else:
                piece("$")
                i += 1
        elif ch in ";&|":
            found = next((op for op in _LIST_OPERATORS if cmdline.startswith(op, i)), None)
            if found is None:
                raise ShellSyntaxError(f"unsupported syntax: {ch}")
            if not words:
                raise ShellSyntaxError(f"syntax error: unexpected {found}")
            commands.append((operator, words))
            operator, words, word = found, [], None
            i += len(found)
        elif ch in _REFUSED:
            raise ShellSyntaxError(f"unsupported syntax: {ch}")
        else:
            match = _PLAIN.match(cmdline, i)
            assert match is not None
            piece(match.group())
            i = match.end()
    if words:
        commands.append((operator, words))
    elif operator in ("&&", "||"):
        raise ShellSyntaxError("syntax error: unexpected end of line")
    return commands


def _expand(word: Word, status: int) -> str:
    return "".join(str(status) if part is STATUS else part for part in word)


class Output:
    """What a command line prints: texts, and open device files streamed after the shell is done."""

    def __init__(self) -> None:
        self.items: list[bytes | int] = []
        self.open_files = 0

    def line(self, text: str) -> None:
        self.items.append(text.encode("utf-8") + b"\n")

    def raw(self, data: bytes) -> None:
        self.items.append(data)

    def file(self, fd: int) -> None:
        self.items.append(fd)
        self.open_files += 1

    def close_last(self) -> None:
        item = self.items.pop()
        if isinstance(item, int):
            close_quietly(item)
            self.open_files -= 1

    def close(self) -> None:
        for item in self.items:
            if isinstance(item, int):
                close_quietly(item)
        self.items = []


def run_shell(view: DeviceView, cmdline: str) -> Output:
    """Output of one command line, as the device would print it.

    The caller streams the result and closes it; open files in it are read then.
    """
    out = Output()
    try:
        commands = parse_command_line(cmdline)
    except ShellSyntaxError as exc:
        out.line(f"sh: {exc}")
        return out
    status = 0
    try:
        for operator, words in commands:
            if (operator == "&&" and status != 0) or (operator == "||" and status == 0):
                continue
            args = [_expand(word, status) for word in words]
            status = run_command(view, args, out)
    except BaseException:
        out.close()
        raise
    return out


def run_command(view: DeviceView, words: list[str], out: Output) -> int:
    name, args = words[0], words[1:]
    builtin = BUILTINS.get(name)
    if builtin is None:
        out.line(f"sh: {name}: not found")
        return NOT_FOUND_STATUS
    try:
        return builtin(view, args, out)
    except (OSError, PathRefused) as exc:
        # Races with another connection on the same device, names too long:
        # report like a device tool would instead of dropping the connection.
        out.line(f"{name}: {_reason(exc)}")
        return 1


def _split_flags(args: list[str], allowed: str) -> tuple[set[str], list[str], str | None]:
    """Single-letter flags (combinable, e.g. -rf) before the operands.

    Returns the flags, the operands and the first unknown flag letter, if any.
    """
    flags: set[str] = set()
    rest = list(args)
    while rest and rest[0].startswith("-") and len(rest[0]) > 1:
        word = rest.pop(0)
        if word == "--":
            break
        for letter in word[1:]:
            if letter not in allowed:
                return flags, rest, letter
            flags.add(letter)
    return flags, rest, None


def _echo(view: DeviceView, args: list[str], out: Output) -> int:
    if args[:1] == ["-n"]:
        out.raw(" ".join(args[1:]).encode())
    else:
        out.line(" ".join(args))
    return 0


def _pwd(view: DeviceView, args: list[str], out: Output) -> int:
    out.line(SHELL_CWD)
    return 0


def _true(view: DeviceView, args: list[str], out: Output) -> int:
    return 0


def _false(view: DeviceView, args: list[str], out: Output) -> int:
    return 1


def _long_entry(st: os.stat_result, name: str, link: str | None) -> str:
    stamp = time.strftime("%Y-%m-%d %H:%M", time.localtime(st.st_mtime))
    entry = f"{stat.filemode(st.st_mode)} {st.st_nlink} root root {st.st_size:>8} {stamp} {name}"
    return entry if link is None else f"{entry} -> {link}"


def _ls(view: DeviceView, args: list[str], out: Output) -> int:
    flags, paths, bad = _split_flags(args, "la1")
    if bad is not None:
        out.line(f"ls: invalid option -- '{bad}'")
        return 1
    paths = paths or [SHELL_CWD]
    status = 0
    files, dirs = [], []
    for path in paths:
        st = view.sandbox.lstat(path)
        if st is None:
            out.line(f"ls: {path}: {NO_SUCH_FILE}")
            status = 1
        elif stat.S_ISDIR(st.st_mode):
            dirs.append(path)
        else:
            files.append((path, st))
    for path, st in files:
        out.line(_long_entry(st, path, None) if "l" in flags else path)
    for index, path in enumerate(dirs):
        if len(paths) > 1:
            out.line(("\n" if index or files else "") + f"{path}:")
        fd = view.sandbox.open_directory(path)
        try:
            names = sorted(n for n in os.listdir(fd) if "a" in flags or not n.startswith("."))
            for name in names:
                if "l" not in flags:
                    out.line(name)
                    continue
                st = os.stat(name, dir_fd=fd, follow_symlinks=False)
                link = os.readlink(name, dir_fd=fd) if stat.S_ISLNK(st.st_mode) else None
                out.line(_long_entry(st, name, link))
        finally:
            os.close(fd)
    return status


def _cat(view: DeviceView, args: list[str], out: Output) -> int:
    status = 0
    for path in args:
        try:
            out.file(view.sandbox.open_file(path))
            if out.open_files > MAX_OPEN_FILES:
                out.close_last()
                raise OSError(errno.EMFILE, os.strerror(errno.EMFILE))
        except (PathRefused, OSError) as exc:
            out.line(f"cat: {path}: {_reason(exc)}")
            status = 1
    return status


def _reason(exc: PathRefused | OSError) -> str:
    """What a device tool prints for a failed file operation."""
    if isinstance(exc, (PathRefused, FileNotFoundError, NotADirectoryError)):
        return NO_SUCH_FILE
    if isinstance(exc, IsADirectoryError):
        return "Is a directory"
    # A link is never followed: it reads as missing, as refused paths do.
    if exc.errno == errno.ELOOP:
        return NO_SUCH_FILE
    return exc.strerror or str(exc)


def _mkdir(view: DeviceView, args: list[str], out: Output) -> int:
    flags, paths, bad = _split_flags(args, "p")
    if bad is not None:
        out.line(f"mkdir: invalid option -- '{bad}'")
        return 1
    status = 0
    for path in paths:
        try:
            st = view.sandbox.lstat(path)
            if st is not None and ("p" not in flags or not stat.S_ISDIR(st.st_mode)):
                raise FileExistsError
            if "p" in flags:
                os.close(view.sandbox.open_dir(view.sandbox.parts(path), create=True))
            else:
                with view.sandbox.entry(path) as (parent, name):
                    os.mkdir(name or ".", dir_fd=parent)
        except FileExistsError:
            out.line(f"mkdir: '{path}': File exists")
            status = 1
        except (PathRefused, OSError) as exc:
            out.line(f"mkdir: '{path}': {_reason(exc)}")
            status = 1
    return status


def _rm(view: DeviceView, args: list[str], out: Output) -> int:
    flags, paths, bad = _split_flags(args, "rRf")
    if bad is not None:
        out.line(f"rm: invalid option -- '{bad}'")
        return 1
    recursive = bool(flags & {"r", "R"})
    status = 0
    for path in paths:
        st = view.sandbox.lstat(path)
        if st is None:
            if "f" not in flags:
                out.line(f"rm: {path}: {NO_SUCH_FILE}")
                status = 1
            continue
        with view.sandbox.entry(path) as (parent, name):
            if name is None:
                out.line(f"rm: refusing to remove '{path}'")
                status = 1
            elif not stat.S_ISDIR(st.st_mode):
                os.unlink(name, dir_fd=parent)
            elif recursive:
                # Works through descriptors and never follows a link out of the sandbox.
                shutil.rmtree(name, dir_fd=parent)
            else:
                out.line(f"rm: {path}: Is a directory")
                status = 1
    return status


def _touch(view: DeviceView, args: list[str], out: Output) -> int:
    status = 0
    for path in args:
        try:
            with view.sandbox.entry(path) as (parent, name):
                if name is None or view.sandbox.is_dir(path):
                    os.utime(name or ".", dir_fd=parent, follow_symlinks=False)
                    continue
                fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                             0o644, dir_fd=parent)
                try:
                    os.utime(fd)
                finally:
                    os.close(fd)
        except (PathRefused, OSError) as exc:
            out.line(f"touch: '{path}': {_reason(exc)}")
            status = 1
    return status


def _uname(view: DeviceView, args: list[str], out: Output) -> int:
    flags, operands, bad = _split_flags(args, "asnrvm")
    if bad is not None or operands:
        out.line(f"uname: invalid option -- '{bad or operands[0]}'")
        return 1
    letters = "snrvm" if "a" in flags else "".join(l for l in "snrvm" if l in flags) or "s"
    out.line(" ".join(UNAME_FIELDS[l] for l in letters))
    return 0


def _param(view: DeviceView, args: list[str], out: Output) -> int:
    if args[:1] != ["get"] or len(args) > 2:
        out.line("param: usage: param get [NAME]")
        return 1
    if len(args) == 1:
        for name, value in sorted(view.properties.items()):
            out.line(f"{name} = {value}")
    elif args[1] in view.properties:
        out.line(view.properties[args[1]])
    else:
        out.line(f"param get: {args[1]}: parameter not found")
        return 1
    return 0


def _bm(view: DeviceView, args: list[str], out: Output) -> int:
    if args != ["dump", "-a"]:
        out.line("bm: usage: bm dump -a")
        return 1
    for bundle in view.bundles:
        out.line(bundle)
    return 0


def _aa(view: DeviceView, args: list[str], out: Output) -> int:
    """aa start -a ABILITY -b BUNDLE: succeeds for an installed bundle and logs the launch."""
    values = dict(zip(args[1::2], args[2::2]))
    if args[:1] != ["start"] or len(args) != 5 or set(values) != {"-a", "-b"}:
        out.line("aa: usage: aa start -a ABILITY -b BUNDLE")
        return 1
    ability, bundle = values["-a"], values["-b"]
    if bundle not in view.bundles:
        out.line("error: failed to start ability.")
        out.line(f"error: bundle {bundle} is not installed.")
        return 1
    view.log.append(launch_line(ability, bundle))
    out.line("start ability successfully.")
    return 0


def launch_line(ability: str, bundle: str) -> LogLine:
    now = time.time()
    stamp = time.strftime("%m-%d %H:%M:%S", time.localtime(now)) + f".{int(now * 1000) % 1000:03d}"
    return LogLine(stamp, 1021, 1021, "I", "C01300", "AbilityManager", f"start ability: {bundle}/{ability}")


BUILTINS: dict[str, Callable[[DeviceView, list[str], Output], int]] = {
    "echo": _echo,
    "pwd": _pwd,
    "true": _true,
    "false": _false,
    "ls": _ls,
    "cat": _cat,
    "mkdir": _mkdir,
    "rm": _rm,
    "touch": _touch,
    "uname": _uname,
    "param": _param,
    "bm": _bm,
    "aa": _aa,
}
