"""The built-in commands of the simulated device shell.

Nothing here starts a host process: every command is a Python function over
the device's sandbox, so any command line a client sends is safe to run.
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
import stat
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from pathlib import Path

from .sandbox import SHELL_CWD, PathRefused, Sandbox

NO_SUCH_FILE = "No such file or directory"
SHELL_PUNCTUATION = ";&|<>()"
_NEEDS_LEXER = re.compile(r"[\\'\"" + re.escape(SHELL_PUNCTUATION) + "]")
_BLANKS = re.compile(r"[ \t\r\n]+")
UNAME_FIELDS = {
    "s": "HarmonyOS",
    "n": "localhost",
    "r": "5.10.184",
    "v": "#1 SMP PREEMPT",
    "m": "aarch64",
}


@dataclass(frozen=True)
class DeviceView:
    """What a shell command may see of its device."""

    sandbox: Sandbox
    properties: Mapping[str, str]
    bundles: tuple[str, ...]


class ShellSyntaxError(Exception):
    pass


def split_command_line(cmdline: str) -> list[str]:
    """Words of a single command; pipes, redirections and lists are refused."""
    if not _NEEDS_LEXER.search(cmdline):
        # shlex costs microseconds per character; plain words need none of it.
        return [word for word in _BLANKS.split(cmdline) if word]
    lexer = shlex.shlex(cmdline, posix=True, punctuation_chars=SHELL_PUNCTUATION)
    lexer.whitespace_split = True
    lexer.commenters = ""
    try:
        words = list(lexer)
    except ValueError as exc:
        raise ShellSyntaxError(f"syntax error: {str(exc).lower()}") from None
    for word in words:
        if word and all(ch in SHELL_PUNCTUATION for ch in word):
            raise ShellSyntaxError(f"unsupported syntax: {word}")
    return words


def run_shell(view: DeviceView, cmdline: str) -> bytes:
    """Output of one command line, as the device would print it."""
    try:
        words = split_command_line(cmdline)
    except ShellSyntaxError as exc:
        return f"sh: {exc}\n".encode()
    if not words:
        return b""
    name, args = words[0], words[1:]
    builtin = BUILTINS.get(name)
    if builtin is None:
        return f"sh: {name}: not found\n".encode()
    out = Output()
    try:
        builtin(view, args, out)
    except OSError as exc:
        # Races with another connection on the same device, permissions:
        # report like a device tool would instead of dropping the connection.
        out.line(f"{name}: {exc.strerror or exc}")
    return out.data()


class Output:
    def __init__(self) -> None:
        self._chunks: list[bytes] = []

    def line(self, text: str) -> None:
        self._chunks.append(text.encode("utf-8") + b"\n")

    def raw(self, data: bytes) -> None:
        self._chunks.append(data)

    def data(self) -> bytes:
        return b"".join(self._chunks)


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


def _lookup(view: DeviceView, device_path: str) -> Path | None:
    """Host path of an existing entry, None when it is missing or out of reach."""
    try:
        host = view.sandbox.host_path(device_path)
    except PathRefused:
        return None
    return host if os.path.lexists(host) else None


def _echo(view: DeviceView, args: list[str], out: Output) -> None:
    if args[:1] == ["-n"]:
        out.raw(" ".join(args[1:]).encode())
    else:
        out.line(" ".join(args))


def _pwd(view: DeviceView, args: list[str], out: Output) -> None:
    out.line(SHELL_CWD)


def _long_entry(host: Path, name: str) -> str:
    st = host.lstat()
    stamp = time.strftime("%Y-%m-%d %H:%M", time.localtime(st.st_mtime))
    entry = f"{stat.filemode(st.st_mode)} {st.st_nlink} root root {st.st_size:>8} {stamp} {name}"
    if stat.S_ISLNK(st.st_mode):
        entry += f" -> {os.readlink(host)}"
    return entry


def _ls(view: DeviceView, args: list[str], out: Output) -> None:
    flags, paths, bad = _split_flags(args, "la1")
    if bad is not None:
        out.line(f"ls: invalid option -- '{bad}'")
        return
    paths = paths or [SHELL_CWD]
    show = (lambda host, name: _long_entry(host, name)) if "l" in flags else (lambda host, name: name)
    files, dirs = [], []
    for path in paths:
        host = _lookup(view, path)
        if host is None:
            out.line(f"ls: {path}: {NO_SUCH_FILE}")
        elif host.is_dir():
            dirs.append((path, host))
        else:
            files.append((path, host))
    for path, host in files:
        out.line(show(host, path))
    for index, (path, host) in enumerate(dirs):
        if len(paths) > 1:
            out.line(("\n" if index or files else "") + f"{path}:")
        names = sorted(n for n in os.listdir(host) if "a" in flags or not n.startswith("."))
        for name in names:
            out.line(show(host / name, name))


def _cat(view: DeviceView, args: list[str], out: Output) -> None:
    for path in args:
        host = _lookup(view, path)
        if host is None:
            out.line(f"cat: {path}: {NO_SUCH_FILE}")
        elif host.is_dir():
            out.line(f"cat: {path}: Is a directory")
        else:
            out.raw(host.read_bytes())


def _mkdir(view: DeviceView, args: list[str], out: Output) -> None:
    flags, paths, bad = _split_flags(args, "p")
    if bad is not None:
        out.line(f"mkdir: invalid option -- '{bad}'")
        return
    for path in paths:
        try:
            host = view.sandbox.host_path(path)
            if "p" in flags:
                if host.exists() and not host.is_dir():
                    raise FileExistsError
                host.mkdir(parents=True, exist_ok=True)
            else:
                host.mkdir()
        except FileExistsError:
            out.line(f"mkdir: '{path}': File exists")
        except (PathRefused, FileNotFoundError, NotADirectoryError):
            out.line(f"mkdir: '{path}': {NO_SUCH_FILE}")


def _rm(view: DeviceView, args: list[str], out: Output) -> None:
    flags, paths, bad = _split_flags(args, "rRf")
    if bad is not None:
        out.line(f"rm: invalid option -- '{bad}'")
        return
    recursive = bool(flags & {"r", "R"})
    for path in paths:
        host = _lookup(view, path)
        if host is None:
            if "f" not in flags:
                out.line(f"rm: {path}: {NO_SUCH_FILE}")
        elif view.sandbox.is_root(host):
            out.line(f"rm: refusing to remove '{path}'")
        elif host.is_dir() and not host.is_symlink():
            if recursive:
                shutil.rmtree(host)
            else:
                out.line(f"rm: {path}: Is a directory")
        else:
            host.unlink()


def _touch(view: DeviceView, args: list[str], out: Output) -> None:
    for path in args:
        try:
            view.sandbox.host_path(path).touch()
        except (PathRefused, FileNotFoundError, NotADirectoryError):
            out.line(f"touch: '{path}': {NO_SUCH_FILE}")


def _uname(view: DeviceView, args: list[str], out: Output) -> None:
    flags, operands, bad = _split_flags(args, "asnrvm")
    if bad is not None or operands:
        out.line(f"uname: invalid option -- '{bad or operands[0]}'")
        return
    letters = "snrvm" if "a" in flags else "".join(l for l in "snrvm" if l in flags) or "s"
    out.line(" ".join(UNAME_FIELDS[l] for l in letters))


def _param(view: DeviceView, args: list[str], out: Output) -> None:
    if args[:1] != ["get"] or len(args) > 2:
        out.line("param: usage: param get [NAME]")
    elif len(args) == 1:
        for name, value in sorted(view.properties.items()):
            out.line(f"{name} = {value}")
    elif args[1] in view.properties:
        out.line(view.properties[args[1]])
    else:
        out.line(f"param get: {args[1]}: parameter not found")


def _bm(view: DeviceView, args: list[str], out: Output) -> None:
    if args != ["dump", "-a"]:
        out.line("bm: usage: bm dump -a")
        return
    for bundle in view.bundles:
        out.line(bundle)


BUILTINS: dict[str, Callable[[DeviceView, list[str], Output], None]] = {
    "echo": _echo,
    "pwd": _pwd,
    "ls": _ls,
    "cat": _cat,
    "mkdir": _mkdir,
    "rm": _rm,
    "touch": _touch,
    "uname": _uname,
    "param": _param,
    "bm": _bm,
}
