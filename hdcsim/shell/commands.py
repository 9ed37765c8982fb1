"""The commands of the simulated device shell: one table, one entry per command.

Each entry is a name, a usage line, an option string and a generator from
(arguments, standard input, context) to output pieces and an exit status
(see command.py and runner.py). Pipes and redirections are the shell's work: a command reads
its input and yields its output, wherever they come from and go to.
"""

from __future__ import annotations

import collections
import fnmatch
import itertools
import json
import math
import os
import re
import stat
import time
from collections.abc import Callable, Iterable, Iterator

from ..device.hilog import LogLine
from ..device.sandbox import FILE_WRITE_FLAGS, PathRefused, TreeStep, remove_tree, walk_tree
from ..device.apps import DEFAULT_VERSION_CODE, DEFAULT_VERSION_NAME
from ..device.file_errors import NO_SUCH_FILE, reason
from .command import Args, Command, Context, Input, Output, Run, TooLarge, decimal, file_mode_line, line, read_chunks

UNAME_FIELDS = {
    "s": "HarmonyOS",
    "n": "localhost",
    "r": "5.10.184",
    "v": "#1 SMP PREEMPT",
    "m": "aarch64",
}
# Processes every device runs: pid, parent pid, user, name. Apps started by "aa start" are children of appspawn.
SYSTEM_PROCESSES = (
    (1, 0, "root", "init"),
    (2, 0, "root", "kthreadd"),
    (537, 1, "root", "hdcd"),
    (590, 1, "root", "appspawn"),
    (612, 1, "system", "foundation"),
    (640, 1, "logd", "hilogd"),
)
APPSPAWN_PID = 590
BOOTED = time.time()
DATE_FORMAT = "%a %b %e %H:%M:%S %Z %Y"
# sort holds its whole input, and tail its last lines; more than this is refused rather than held.
SORT_LIMIT = 16 << 20
# What holding a line costs beyond its bytes.
LINE_COST = 64
# A device's parameter area is small: names and values are short, and there are few of them.
PARAM_TEXT_LIMIT = 96
PARAM_COUNT_LIMIT = 1024
SIGNALS = {"HUP": 1, "INT": 2, "QUIT": 3, "KILL": 9, "USR1": 10, "USR2": 12, "TERM": 15, "CONT": 18, "STOP": 19}
# Signals that leave a process running.
HARMLESS_SIGNALS = {0, SIGNALS["CONT"], SIGNALS["STOP"]}
POSIX_CLASSES = {
    "[:digit:]": "0-9",
    "[:alpha:]": "A-Za-z",
    "[:alnum:]": "A-Za-z0-9",
    "[:upper:]": "A-Z",
    "[:lower:]": "a-z",
    "[:space:]": " \\t\\n\\r\\f\\v",
    "[:xdigit:]": "0-9A-Fa-f",
}


def _usage(ctx: Context, status: int = 1) -> int:
    ctx.error(SHELL_COMMANDS[ctx.name].usage_line())
    return status


def _inputs(paths: list[str], stdin: Input, ctx: Context, failed: list[str]) -> Iterator[tuple[str, Input]]:
    """Each file named (standard input for none, or "-") as an input; failures are reported and listed."""
    for path in paths or ["-"]:
        if path == "-":
            yield path, stdin
            continue
        try:
            fd = ctx.open_input(path)
        except (OSError, PathRefused) as exc:
            ctx.error(f"{ctx.name}: {path}: {reason(exc)}")
            failed.append(path)
            continue
        try:
            yield path, Input(read_chunks(fd))
        finally:
            os.close(fd)


# The shell's own


def _echo(args: Args, stdin: Input, ctx: Context) -> Output:
    if args.operands[:1] == ["-n"]:
        yield " ".join(args.operands[1:]).encode("utf-8", "surrogateescape")
    else:
        yield line(" ".join(args.operands))
    return 0


def _true(args: Args, stdin: Input, ctx: Context) -> Output:
    yield from ()
    return 0


def _false(args: Args, stdin: Input, ctx: Context) -> Output:
    yield from ()
    return 1


def _pwd(args: Args, stdin: Input, ctx: Context) -> Output:
    yield line(ctx.session.cwd)
    return 0


def logical_path(cwd: str, path: str) -> str:
    """`path` from `cwd`, with "." and ".." taken by name, as "cd" does; never above "/"."""
    parts: list[str] = []
    for part in (path if path.startswith("/") else f"{cwd}/{path}").split("/"):
        if part == "..":
            if parts:
                parts.pop()
        elif part not in ("", "."):
            parts.append(part)
    return "/" + "/".join(parts)


def _cd(args: Args, stdin: Input, ctx: Context) -> Output:
    yield from ()
    if len(args.operands) > 1:
        return _usage(ctx)
    target = args.operands[0] if args.operands else "/"
    path = logical_path(ctx.session.cwd, target)
    st = ctx.view.sandbox.lstat(path)
    if st is None or not stat.S_ISDIR(st.st_mode):
        ctx.error(f"cd: {target}: {NO_SUCH_FILE if st is None else 'Not a directory'}")
        return 1
    ctx.session.cwd = path
    return 0


def _exit(args: Args, stdin: Input, ctx: Context) -> Output:
    """exit [N]: the shell ends with status N (the last command's when none is given)."""
    yield from ()
    if len(args.operands) > 1:
        return _usage(ctx)
    status = ctx.session.status
    if args.operands:
        if not args.operands[0].isascii() or not args.operands[0].isdigit():
            ctx.error(f"exit: {args.operands[0]}: numeric argument required")
            status = 2
        else:
            status = int(args.operands[0]) % 256
    ctx.session.exited = status
    return status


def _export(args: Args, stdin: Input, ctx: Context) -> Output:
    session = ctx.session
    if not args.operands or args.operands == ["-p"]:
        for name in sorted(session.exported):
            value = session.variables.get(name, "").replace("'", "'\\''")
            yield line(f"export {name}='{value}'")
        return 0
    status = 0
    for word in args.operands:
        name, has_value, value = word.partition("=")
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            ctx.error(f"export: '{word}': not a valid identifier")
            status = 1
            continue
        if has_value:
            session.variables[name] = value
        session.exported.add(name)
    return status


def _sleep(args: Args, stdin: Input, ctx: Context) -> Output:
    if len(args.operands) != 1:
        return _usage(ctx)
    try:
        seconds = float(args.operands[0])
    except ValueError:
        seconds = math.nan
    if not math.isfinite(seconds) or seconds < 0:
        ctx.error(f"sleep: invalid number '{args.operands[0]}'")
        return 1
    yield from ctx.wait(seconds)
    return 0


def _date(args: Args, stdin: Input, ctx: Context) -> Output:
    if len(args.operands) > 1:
        return _usage(ctx)
    operand = args.operands[0] if args.operands else "+" + DATE_FORMAT
    if not operand.startswith("+"):
        ctx.error("date: cannot set date: Operation not permitted")
        return 1
    now = time.gmtime() if "u" in args.flags else time.localtime()
    # strftime stops at a NUL byte, as the device's date does: what follows it is not printed.
    yield line(time.strftime(operand[1:].split("\x00", 1)[0], now))
    return 0


# Files


def _ls(args: Args, stdin: Input, ctx: Context) -> Output:
    paths = args.operands or ["."]
    long = "l" in args.flags
    status = 0
    files, dirs = [], []
    for path in paths:
        st = ctx.sandbox.lstat(path)
        if st is None:
            ctx.error(f"ls: {path}: {NO_SUCH_FILE}")
            status = 1
        elif stat.S_ISDIR(st.st_mode):
            dirs.append(path)
        else:
            files.append((path, st))
    for path, st in files:
        yield line(file_mode_line(st, path, None) if long else path)
    for index, path in enumerate(dirs):
        if len(paths) > 1:
            yield line(("\n" if index or files else "") + f"{path}:")
        fd = ctx.sandbox.open_directory(path)
        try:
            for name in sorted(n for n in os.listdir(fd) if "a" in args.flags or not n.startswith(".")):
                if not long:
                    yield line(name)
                    continue
                st = os.stat(name, dir_fd=fd, follow_symlinks=False)
                link = os.readlink(name, dir_fd=fd) if stat.S_ISLNK(st.st_mode) else None
                yield line(file_mode_line(st, name, link))
        finally:
            os.close(fd)
    return status


def _cat(args: Args, stdin: Input, ctx: Context) -> Output:
    failed: list[str] = []
    for _, source in _inputs(args.operands, stdin, ctx, failed):
        yield from source
    return 1 if failed else 0


def _mkdir(args: Args, stdin: Input, ctx: Context) -> Output:
    yield from ()
    status = 0
    for path in args.operands:
        try:
            st = ctx.sandbox.lstat(path)
            if st is not None and ("p" not in args.flags or not stat.S_ISDIR(st.st_mode)):
                raise FileExistsError
            if "p" in args.flags:
                os.close(ctx.sandbox.open_dir(ctx.sandbox.parts(path), create=True))
            else:
                with ctx.sandbox.entry(path) as (parent, name):
                    ctx.sandbox.make_dir(parent, name or ".")
        except FileExistsError:
            ctx.error(f"mkdir: '{path}': File exists")
            status = 1
        except (PathRefused, OSError) as exc:
            ctx.error(f"mkdir: '{path}': {reason(exc)}")
            status = 1
    return status


def _rm(args: Args, stdin: Input, ctx: Context) -> Output:
    recursive = bool({"r", "R"} & set(args.flags))
    status = 0
    for path in args.operands:
        st = ctx.sandbox.lstat(path)
        if st is None:
            if "f" not in args.flags:
                ctx.error(f"rm: {path}: {NO_SUCH_FILE}")
                status = 1
            continue
        with ctx.sandbox.entry(path) as (parent, name):
            if name is None:
                ctx.error(f"rm: refusing to remove '{path}'")
                status = 1
            elif not stat.S_ISDIR(st.st_mode):
                os.unlink(name, dir_fd=parent)
            elif recursive:
                # Through descriptors, never following a link, and without recursion: any depth goes.
                for _ in remove_tree(parent, name):
                    yield b""
            else:
                ctx.error(f"rm: {path}: Is a directory")
                status = 1
    return status


def _touch(args: Args, stdin: Input, ctx: Context) -> Output:
    yield from ()
    status = 0
    for path in args.operands:
        try:
            with ctx.sandbox.entry(path) as (parent, name):
                if name is None or ctx.sandbox.is_dir(path):
                    os.utime(name or ".", dir_fd=parent, follow_symlinks=False)
                    continue
                fd = ctx.sandbox.open_entry(
                    parent, name, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
                )
                try:
                    os.utime(fd)
                finally:
                    os.close(fd)
        except (PathRefused, OSError) as exc:
            ctx.error(f"touch: '{path}': {reason(exc)}")
            status = 1
    return status


def _destinations(args: Args, ctx: Context) -> list[tuple[str, str]] | None:
    """(source, target) pairs of cp and mv: SOURCE TARGET, or SOURCE... DIRECTORY."""
    if len(args.operands) < 2:
        return None
    *sources, target = args.operands
    if ctx.sandbox.is_dir(target):
        return [(source, f"{target.rstrip('/')}/{os.path.basename(source.rstrip('/'))}") for source in sources]
    if len(sources) > 1:
        ctx.error(f"{ctx.name}: '{target}' is not a directory")
        return []
    return [(sources[0], target)]


def _cp(args: Args, stdin: Input, ctx: Context) -> Output:
    pairs = _destinations(args, ctx)
    if pairs is None:
        return _usage(ctx)
    status = 0 if pairs else 1
    for source, target in pairs:
        if ctx.sandbox.is_dir(source):
            ctx.error(f"cp: -r not specified; omitting directory '{source}'")
            status = 1
            continue
        try:
            reader = ctx.sandbox.open_file(source)
        except (PathRefused, OSError) as exc:
            ctx.error(f"cp: {source}: {reason(exc)}")
            status = 1
            continue
        try:
            before = ctx.sandbox.lstat(target)
            st = os.fstat(reader)
            if before is not None and (before.st_dev, before.st_ino) == (st.st_dev, st.st_ino):
                ctx.error(f"cp: '{source}' and '{target}' are the same file")
                status = 1
                continue
            writer = ctx.sandbox.open_file(target, FILE_WRITE_FLAGS)
            try:
                for chunk in read_chunks(reader):
                    ctx.sandbox.write(writer, chunk)
                    yield b""
            finally:
                os.close(writer)
        except (PathRefused, OSError) as exc:
            ctx.error(f"cp: {target}: {reason(exc)}")
            status = 1
        finally:
            os.close(reader)
    return status


def _mv(args: Args, stdin: Input, ctx: Context) -> Output:
    yield from ()
    pairs = _destinations(args, ctx)
    if pairs is None:
        return _usage(ctx)
    status = 0 if pairs else 1
    for source, target in pairs:
        try:
            if ctx.sandbox.lstat(source) is None:
                raise FileNotFoundError(source)
            with ctx.sandbox.entry(source) as (from_dir, from_name), ctx.sandbox.entry(target) as (to_dir, to_name):
                if from_name is None or to_name is None:
                    raise PermissionError(1, "Operation not permitted")
                # A rename moves an entry itself: a link is moved, never followed.
                os.rename(from_name, to_name, src_dir_fd=from_dir, dst_dir_fd=to_dir)
        except (PathRefused, OSError) as exc:
            ctx.error(f"mv: {source}: {reason(exc)}")
            status = 1
    return status


def file_mode(text: str, mode: int) -> int | None:
    """The permission bits chmod sets: octal, or clauses such as u+x,go-w,a=r; None when unreadable."""
    if re.fullmatch(r"[0-7]{1,4}", text):
        return int(text, 8)
    for clause in text.split(","):
        match = re.fullmatch(r"([ugoa]*)([-+=])([rwx]*)", clause)
        if match is None:
            return None
        who, op, what = match.groups()
        shifts = [{"u": 6, "g": 3, "o": 0}[w] for w in (who.replace("a", "ugo") or "ugo")]
        bits = sum(1 << {"r": 2, "w": 1, "x": 0}[p] for p in set(what))
        mask = sum(bits << shift for shift in shifts)
        if op == "+":
            mode |= mask
        elif op == "-":
            mode &= ~mask
        else:
            mode = (mode & ~sum(7 << shift for shift in shifts)) | mask
    return mode


def _chmod(args: Args, stdin: Input, ctx: Context) -> Output:
    yield from ()
    if len(args.operands) < 2:
        return _usage(ctx)
    text, *paths = args.operands
    status = 0
    for path in paths:
        st = ctx.sandbox.lstat(path)
        mode = file_mode(text, stat.S_IMODE(st.st_mode)) if st is not None else 0
        if mode is None:
            ctx.error(f"chmod: invalid mode '{text}'")
            return 1
        try:
            if st is None:
                raise FileNotFoundError(path)
            with ctx.sandbox.entry(path) as (parent, name):
                # Never through a link: a link planted meanwhile is refused, not followed.
                os.chmod(name or ".", mode, dir_fd=parent, follow_symlinks=False)
        except (PathRefused, OSError, ValueError, NotImplementedError) as exc:
            ctx.error(f"chmod: {path}: {reason(exc) if isinstance(exc, (PathRefused, OSError)) else NO_SUCH_FILE}")
            status = 1
    return status


FIND_TYPES = {"f": stat.S_ISREG, "d": stat.S_ISDIR, "l": stat.S_ISLNK}
FIND_PRIMARIES = ("-name", "-type", "-maxdepth")


def _find(args: Args, stdin: Input, ctx: Context) -> Output:
    words = list(args.operands)
    paths = []
    while words and not words[0].startswith("-"):
        paths.append(words.pop(0))
    name_pattern, kind, depth = None, None, None
    while words:
        primary = words.pop(0)
        if primary not in FIND_PRIMARIES or not words:
            ctx.error(
                f"find: unknown option '{primary}'"
                if words or primary not in FIND_PRIMARIES
                else f"find: '{primary}' needs 1 arg"
            )
            return _usage(ctx)
        value = words.pop(0)
        if primary == "-name":
            name_pattern = value
        elif primary == "-maxdepth":
            depth = decimal(value)
            if depth is None:
                ctx.error(f"find: bad -maxdepth '{value}'")
                return 1
        elif value in FIND_TYPES:
            kind = value
        else:
            ctx.error(f"find: bad -type '{value}'")
            return 1
    status = 0
    for path in paths or ["."]:
        try:
            yield from _find_under(path, name_pattern, kind, ctx, depth)
        except (PathRefused, OSError) as exc:
            ctx.error(f"find: {path}: {reason(exc)}")
            status = 1
    return status


def _find_under(
    path: str, name_pattern: str | None, kind: str | None, ctx: Context, depth: int | None = None
) -> Output:
    def wanted(name: str, mode: int) -> bool:
        return (name_pattern is None or fnmatch.fnmatchcase(name, name_pattern)) and (
            kind is None or FIND_TYPES[kind](mode)
        )

    st = ctx.sandbox.lstat(path)
    if st is None:
        raise FileNotFoundError(path)
    base = path.rstrip("/") + "/"
    with ctx.sandbox.entry(path) as (parent, name):
        if wanted(name or "/", st.st_mode):
            yield line(path)
        if not stat.S_ISDIR(st.st_mode):
            return 0
        # The device's "/" has no parent in reach: its entries are walked one by one.
        tops, skip = (sorted(os.listdir(parent)), 0) if name is None else ([name], 1)
        for top in tops:
            mode = os.stat(top, dir_fd=parent, follow_symlinks=False).st_mode
            steps: Iterator[TreeStep] = (
                walk_tree(parent, top) if stat.S_ISDIR(mode) else iter([("file", [top], parent, top)])
            )
            for step, route, fd, entry in steps:
                # -maxdepth shows entries down to that depth below the path (the walk itself goes on).
                if step == "left" or len(route) <= skip or (depth is not None and len(route) - skip > depth):
                    yield b""
                    continue
                shown = wanted(entry, os.stat(entry, dir_fd=fd, follow_symlinks=False).st_mode)
                yield line(base + "/".join(route[skip:])) if shown else b""
    return 0


def _file_test(letter: str, path: str, ctx: Context) -> bool:
    """One unary file test of `test`; links are never followed, so only -h and -L see them."""
    if letter in "hL":
        try:
            with ctx.sandbox.entry(path) as (parent, name):
                return name is not None and stat.S_ISLNK(os.stat(name, dir_fd=parent, follow_symlinks=False).st_mode)
        except (PathRefused, OSError):
            return False
    st = ctx.sandbox.lstat(path)
    if st is None:
        return False
    return {"e": True, "f": stat.S_ISREG(st.st_mode), "d": stat.S_ISDIR(st.st_mode), "s": st.st_size > 0}[letter]


TEST_FILE_LETTERS = "efdshL"


def _test(args: Args, stdin: Input, ctx: Context) -> Output:
    """test [!] -e|-f|-d|-s|-h|-L PATH, -n|-z TEXT, TEXT = TEXT, TEXT != TEXT, TEXT: 0 true, 1 false, 2 misuse."""
    yield from ()
    words = list(args.operands)
    negate = len(words) > 1 and words[0] == "!"
    if negate:
        words.pop(0)
    if not words:
        result = False
    elif len(words) == 1:
        result = words[0] != ""
    elif len(words) == 2 and len(words[0]) == 2 and words[0][0] == "-" and words[0][1] in TEST_FILE_LETTERS:
        result = _file_test(words[0][1], words[1], ctx)
    elif len(words) == 2 and words[0] in ("-n", "-z"):
        result = (words[1] != "") == (words[0] == "-n")
    elif len(words) == 3 and words[1] in ("=", "!="):
        result = (words[0] == words[2]) == (words[1] == "=")
    else:
        ctx.error(f"test: unknown expression: {' '.join(words)[:200]}")
        return 2
    return 0 if result != negate else 1


STAT_TYPES = (
    (stat.S_ISDIR, "directory"),
    (stat.S_ISREG, "regular file"),
    (stat.S_ISLNK, "symbolic link"),
    (stat.S_ISFIFO, "fifo"),
    (stat.S_ISSOCK, "socket"),
    (stat.S_ISCHR, "character special file"),
    (stat.S_ISBLK, "block special file"),
)


def _stat_field(letter: str, path: str, st: os.stat_result) -> str:
    """One %-directive of stat -c, as toybox reads them; an unknown one prints "?"."""
    kind = next((name for test, name in STAT_TYPES if test(st.st_mode)), "unknown")
    fields = {
        "a": f"{stat.S_IMODE(st.st_mode):o}",
        "A": stat.filemode(st.st_mode),
        "f": f"{st.st_mode:x}",
        "F": kind,
        "g": str(st.st_gid),
        "h": str(st.st_nlink),
        "i": str(st.st_ino),
        "n": path,
        "s": str(st.st_size),
        "u": str(st.st_uid),
        "X": str(int(st.st_atime)),
        "Y": str(int(st.st_mtime)),
        "Z": str(int(st.st_ctime)),
        "%": "%",
    }
    return fields.get(letter, "?")


def _stat_line(form: str, path: str, st: os.stat_result) -> str:
    return re.sub(r"%(.?)", lambda match: _stat_field(match.group(1), path, st), form)


def _stat(args: Args, stdin: Input, ctx: Context) -> Output:
    """stat [-c FORMAT] PATH...: a line per path, links never followed."""
    if not args.operands:
        return _usage(ctx)
    form = args.flags.get("c", "  File: %n\n  Size: %s\tMode: (%a/%A)\n  Type: %F\nModify: %Y")
    status = 0
    for path in args.operands:
        st = ctx.sandbox.lstat(path)
        if st is None:
            ctx.error(f"stat: '{path}': {NO_SUCH_FILE}")
            status = 1
            continue
        yield line(_stat_line(form, path, st))
    return status


# Text


def regular_expression(pattern: str, extended: bool, ignore_case: bool) -> re.Pattern[bytes]:
    """A POSIX basic or extended regular expression, as Python's re reads it."""
    for name, members in POSIX_CLASSES.items():
        pattern = pattern.replace(name, members)
    if not extended:
        # Basic: ( ) { } | + ? are plain characters, and special only after a backslash.
        pattern = re.sub(
            r"\\([(){}|+?])|([(){}|+?])", lambda m: m.group(1) if m.group(1) else "\\" + m.group(2), pattern
        )
    return re.compile(pattern.encode("utf-8", "surrogateescape"), re.IGNORECASE if ignore_case else 0)


def _grep(args: Args, stdin: Input, ctx: Context) -> Output:
    if not args.operands:
        return _usage(ctx, 2)
    pattern, *paths = args.operands
    try:
        regex = regular_expression(pattern, "E" in args.flags, "i" in args.flags)
    except re.error as exc:
        ctx.error(f"grep: bad regex '{pattern[:200]}': {exc}")
        return 2
    except RecursionError:
        ctx.error("grep: bad regex: nested too deep")
        return 2
    invert, numbered, counting = "v" in args.flags, "n" in args.flags, "c" in args.flags
    named = len(paths) > 1
    found = False
    failed: list[str] = []
    for path, source in _inputs(paths, stdin, ctx, failed):
        prefix = f"{path}:".encode("utf-8", "surrogateescape") if named else b""
        count = 0
        for number, text in enumerate(source.lines(), 1):
            if (regex.search(text.rstrip(b"\n")) is not None) != invert:
                count += 1
                if not counting:
                    yield prefix + (f"{number}:".encode() if numbered else b"") + text.rstrip(b"\n") + b"\n"
            elif number % 1024 == 0:
                yield b""
        if counting:
            yield prefix + f"{count}\n".encode()
        found = found or count > 0
    return 2 if failed else 0 if found else 1


def _line_count(args: Args, ctx: Context) -> int | None:
    text = args.flags.get("n", "10")
    count = decimal(text)
    if count is None:
        ctx.error(f"{ctx.name}: invalid number '{text}'")
    return count


def _lines_of_each(pick: Callable[[Input, int], Iterable[bytes]]) -> Run:
    """head or tail: the lines `pick` chooses of each input, under a header when there are several."""

    def run(args: Args, stdin: Input, ctx: Context) -> Output:
        count = _line_count(args, ctx)
        if count is None:
            return 1
        failed: list[str] = []
        for index, (path, source) in enumerate(_inputs(args.operands, stdin, ctx, failed)):
            if len(args.operands) > 1:
                yield line(("\n" if index else "") + f"==> {path} <==")
            yield from pick(source, count)
        return 1 if failed else 0

    return run


def _first_lines(source: Input, count: int) -> Iterable[bytes]:
    # Reading stops there: what feeds a pipe into head is ended with it.
    return itertools.islice(source.lines(), count)


def _last_lines(source: Input, count: int) -> Iterable[bytes]:
    kept: collections.deque[bytes] = collections.deque()
    held = 0
    for text in source.lines():
        kept.append(text)
        held += len(text) + LINE_COST
        if len(kept) > count:
            held -= len(kept.popleft()) + LINE_COST
        if held > SORT_LIMIT:
            raise TooLarge(f"the lines to keep are over {SORT_LIMIT >> 20} MiB")
    return kept


def _wc(args: Args, stdin: Input, ctx: Context) -> Output:
    letters = [letter for letter in "lwc" if letter in args.flags] or ["l", "w", "c"]
    failed: list[str] = []
    totals = {letter: 0 for letter in "lwc"}
    for path, source in _inputs(args.operands, stdin, ctx, failed):
        counts = {letter: 0 for letter in "lwc"}
        # By the piece, whatever the lines' lengths: a word may span two pieces.
        in_word = False
        for piece in source:
            counts["l"] += piece.count(b"\n")
            words = len(piece.split())
            counts["w"] += words - (1 if words and in_word and not piece[:1].isspace() else 0)
            counts["c"] += len(piece)
            in_word = not piece[-1:].isspace()
        for letter in totals:
            totals[letter] += counts[letter]
        fields = " ".join(str(counts[letter]) for letter in letters)
        yield line(fields if path == "-" else f"{fields} {path}")
    if len(args.operands) > 1:
        yield line(" ".join(str(totals[letter]) for letter in letters) + " total")
    return 1 if failed else 0


def _sort(args: Args, stdin: Input, ctx: Context) -> Output:
    failed: list[str] = []
    lines: list[bytes] = []
    size = 0
    for _, source in _inputs(args.operands, stdin, ctx, failed):
        for text in source.lines():
            size += len(text) + LINE_COST
            if size > SORT_LIMIT:
                ctx.error(f"sort: input over {SORT_LIMIT >> 20} MiB")
                return 2
            lines.append(text.rstrip(b"\n"))

    def numeric(text: bytes) -> tuple[float, bytes]:
        match = re.match(rb"\s*-?\d+(\.\d*)?", text)
        return (float(match.group()) if match else 0.0), text

    lines.sort(key=numeric if "n" in args.flags else None, reverse="r" in args.flags)
    previous = None
    for text in lines:
        if "u" in args.flags and text == previous:
            continue
        previous = text
        yield text + b"\n"
    return 2 if failed else 0


# The device


def _uname(args: Args, stdin: Input, ctx: Context) -> Output:
    if args.operands:
        ctx.error(f"uname: extra operand '{args.operands[0]}'")
        return _usage(ctx)
    letters = "snrvm" if "a" in args.flags else "".join(l for l in "snrvm" if l in args.flags) or "s"
    yield line(" ".join(UNAME_FIELDS[l] for l in letters))
    return 0


def _param(args: Args, stdin: Input, ctx: Context) -> Output:
    words = args.operands
    properties = ctx.view.store.properties()
    if words[:1] == ["get"] and len(words) <= 2:
        if len(words) == 1:
            for name, value in sorted(properties.items()):
                yield line(f"{name} = {value}")
        elif words[1] in properties:
            yield line(properties[words[1]])
        else:
            ctx.error(f"param get: {words[1]}: parameter not found")
            return 1
        return 0
    if words[:1] != ["set"] or len(words) != 3:
        return _usage(ctx)
    name, value = words[1], words[2]
    if name.startswith("const.") and name in properties:
        ctx.error(f"param set: {name}: read-only parameter")
        return 1
    if len(name) > PARAM_TEXT_LIMIT or len(value) > PARAM_TEXT_LIMIT:
        ctx.error(f"param set: names and values are at most {PARAM_TEXT_LIMIT} characters")
        return 1
    with ctx.view.store.change() as state:
        if name not in state.params and len(state.params) >= PARAM_COUNT_LIMIT:
            full = True
        else:
            full = False
            state.params[name] = value
    if full:
        ctx.error("param set: no room for another parameter")
        return 1
    yield line(f"Set parameter {name} {value} success")
    return 0


# Where an app keeps its files on the device, and what "bm clean" empties: -d all of it, -c its cache.
APP_DATA = "/data/app/el2/100/base/{bundle}"
CLEAN_TARGETS = {"-d": ("", "data"), "-c": ("/cache", "cache")}


def _bm_clean(words: list[str], ctx: Context) -> Output:
    """bm clean -n BUNDLE -c|-d: empties the app's cache or its whole data directory."""
    if len(words) != 4 or words[1] != "-n" or words[3] not in CLEAN_TARGETS:
        return _usage(ctx)
    bundle = words[2]
    below, what = CLEAN_TARGETS[words[3]]
    if bundle not in ctx.view.store.read().bundles:
        ctx.error(f"error: failed to clean bundle {what} files.")
        return 1
    directory = APP_DATA.format(bundle=bundle) + below
    if ctx.sandbox.is_dir(directory):
        fd = ctx.sandbox.open_directory(directory)
        try:
            for name in os.listdir(fd):
                if stat.S_ISDIR(os.stat(name, dir_fd=fd, follow_symlinks=False).st_mode):
                    for _ in remove_tree(fd, name):
                        yield b""
                else:
                    os.unlink(name, dir_fd=fd)
        finally:
            os.close(fd)
    yield line(f"clean bundle {what} files successfully.")
    return 0


def _bm(args: Args, stdin: Input, ctx: Context) -> Output:
    words = args.operands
    if words[:1] == ["clean"]:
        return (yield from _bm_clean(words, ctx))
    state = ctx.view.store.read()
    if words == ["dump", "-a"]:
        for bundle in state.bundles:
            yield line(bundle)
        return 0
    if len(words) != 3 or words[:2] != ["dump", "-n"]:
        return _usage(ctx)
    bundle = words[2]
    if bundle not in state.bundles:
        ctx.error("error: failed to get information and the parameters may be wrong.")
        return 1
    version_name, version_code = state.versions.get(bundle, (DEFAULT_VERSION_NAME, DEFAULT_VERSION_CODE))
    info = {
        "bundleName": bundle,
        "versionCode": version_code,
        "versionName": version_name,
        "applicationInfo": {"bundleName": bundle, "name": bundle, "enabled": True},
    }
    yield line(f"{bundle}:")
    yield line(json.dumps(info, indent=4))
    return 0


def launch_line(ability: str, bundle: str) -> LogLine:
    now = time.time()
    stamp = time.strftime("%m-%d %H:%M:%S", time.localtime(now)) + f".{int(now * 1000) % 1000:03d}"
    return LogLine(stamp, 1021, 1021, "I", "C01300", "AbilityManager", f"start ability: {bundle}/{ability}")


def _aa(args: Args, stdin: Input, ctx: Context) -> Output:
    """aa start -a ABILITY -b BUNDLE, aa force-stop [-b] BUNDLE."""
    words = args.operands
    if words[:1] == ["force-stop"] and len(words) in (2, 3) and (len(words) == 2 or words[1] == "-b"):
        bundle = words[-1]
        with ctx.view.store.change() as state:
            known = bundle in state.bundles
            state.stop_app(bundle)
        if not known:
            ctx.error("error: failed to force stop process.")
            return 1
        yield line("force stop process successfully.")
        return 0
    values = dict(zip(words[1::2], words[2::2]))
    if words[:1] != ["start"] or len(words) != 5 or set(values) != {"-a", "-b"}:
        return _usage(ctx)
    ability, bundle = values["-a"], values["-b"]
    with ctx.view.store.change() as state:
        known = bundle in state.bundles
        if known:
            state.start_app(bundle, ability)
    if not known:
        ctx.error("error: failed to start ability.")
        ctx.error(f"error: bundle {bundle} is not installed.")
        return 1
    ctx.view.store.append_log(launch_line(ability, bundle))
    yield line("start ability successfully.")
    return 0


def _processes(ctx: Context) -> list[tuple[int, int, str, str, float]]:
    """Every process: pid, parent, user, name, start time."""
    apps = ctx.view.store.read().running()
    return [(pid, parent, user, name, BOOTED) for pid, parent, user, name in SYSTEM_PROCESSES] + [
        (app.pid, APPSPAWN_PID, "u0_a100", app.bundle, app.started) for app in apps
    ]


def _ps(args: Args, stdin: Input, ctx: Context) -> Output:
    if args.operands:
        return _usage(ctx)
    full = "f" in args.flags
    yield line("UID            PID  PPID C STIME TTY          TIME CMD" if full else "  PID TTY          TIME CMD")
    for pid, parent, user, name, started in _processes(ctx):
        if full:
            stamp = time.strftime("%H:%M:%S", time.localtime(started))
            yield line(f"{user:<10} {pid:>5} {parent:>5} 0 {stamp} ?        00:00:00 {name}")
        else:
            yield line(f"{pid:>5} ?        00:00:00 {name}")
    return 0


def _pidof(args: Args, stdin: Input, ctx: Context) -> Output:
    if not args.operands:
        return _usage(ctx)
    pids = [str(pid) for pid, _, _, name, _ in _processes(ctx) if name in args.operands]
    if not pids:
        return 1
    yield line(" ".join(pids))
    return 0


def _signal(text: str) -> int | None:
    number = decimal(text)
    if number is not None:
        return number if number <= 64 else None
    return SIGNALS.get(text.upper().removeprefix("SIG"))


def _kill(args: Args, stdin: Input, ctx: Context) -> Output:
    yield from ()
    words = list(args.operands)
    signal_number: int | None = SIGNALS["TERM"]
    if words[:1] == ["-s"] and len(words) > 1:
        signal_number = _signal(words[1])
        words = words[2:]
    elif words and words[0].startswith("-") and len(words[0]) > 1:
        signal_number = _signal(words.pop(0)[1:])
    if signal_number is None:
        named = args.operands[1] if args.operands[0] == "-s" else args.operands[0][1:]
        ctx.error(f"kill: unknown signal '{named}'")
        return 1
    if not words:
        return _usage(ctx)
    system = {pid for pid, *_ in SYSTEM_PROCESSES}
    running = {app.pid for app in ctx.view.store.read().running()}
    status = 0
    for word in words:
        pid = decimal(word)
        if pid in system:
            ctx.error(f"kill: {word}: Operation not permitted")
            status = 1
        elif pid is None or pid not in running:
            ctx.error(f"kill: {word}: No such process")
            status = 1
        elif signal_number not in HARMLESS_SIGNALS:
            with ctx.view.store.change() as state:
                state.kill(pid)
    return status


SHELL_COMMANDS: dict[str, Command] = {
    command.name: command
    for command in (
        Command(
            "aa",
            "start -a ABILITY -b BUNDLE | force-stop [-b] BUNDLE",
            "starts an installed app (a process, and a line `start ability: BUNDLE/ABILITY` in the log); "
            "ends its process",
            _aa,
            None,
        ),
        Command(
            "bm",
            "dump -a | dump -n BUNDLE | clean -n BUNDLE -c|-d",
            "installed bundles, one per line; one bundle's information as JSON; empties an app's cache or data "
            "(`/data/app/el2/100/base/BUNDLE`)",
            _bm,
            None,
        ),
        Command("cat", "[FILE...]", "files (or standard input) byte for byte, streamed", _cat),
        Command("cd", "[DIR]", "changes the directory for the rest of the command line (default `/`)", _cd),
        Command("chmod", "MODE FILE...", "sets permissions: octal, or clauses like `u+x,go-w`", _chmod),
        Command("cp", "SOURCE... TARGET", "copies files (not directories) to a file or into a directory", _cp),
        Command(
            "date",
            "[-u] [+FORMAT]",
            "the time, `Mon Jun  3 10:15:30 UTC 2024` or as FORMAT says (strftime)",
            _date,
            "u",
        ),
        Command("echo", "[-n] [WORD...]", "prints the words", _echo, None),
        Command(
            "exit",
            "[N]",
            "ends the shell with status N (the last command's without one); the rest of the line does not run",
            _exit,
            None,
        ),
        Command(
            "export",
            "[NAME[=VALUE]...]",
            "sets variables for the rest of the command line; lists exported ones",
            _export,
            None,
        ),
        Command("false", "", "exit status 1", _false, None),
        Command(
            "find",
            "[PATH...] [-name PATTERN] [-type f|d|l] [-maxdepth N]",
            "paths under PATH (default `.`), depth first; `-maxdepth` those at most N levels below",
            _find,
            None,
        ),
        Command(
            "grep",
            "[-Eicnv] PATTERN [FILE...]",
            "lines matching a basic (or `-E` extended) regular expression; `-i` any case, `-v` the others, "
            "`-c` a count, `-n` line numbers; status 1 when none",
            _grep,
            "Eicnv",
        ),
        Command("head", "[-n NUMBER] [FILE...]", "the first lines (10)", _lines_of_each(_first_lines), "n:"),
        Command("kill", "[-s SIGNAL | -SIGNAL] PID...", "ends an app's process (system processes refuse)", _kill, None),
        Command("ls", "[-1al] [PATH...]", "names, one per line; `-l` adds mode, size and time", _ls, "1al"),
        Command("mkdir", "[-p] DIR...", "creates directories", _mkdir, "p"),
        Command("mv", "SOURCE... TARGET", "renames, or moves into a directory", _mv),
        Command(
            "param",
            "get [NAME] | set NAME VALUE",
            "a device property, or all as `name = value`; sets one (`const.` ones are read-only)",
            _param,
            None,
        ),
        Command("pidof", "NAME...", "pids of the processes named; status 1 when none", _pidof),
        Command("ps", "[-Aef]", "processes: the system's and the apps started; `-f` full format", _ps, "Aef"),
        Command("pwd", "", "the directory, `/` to begin with", _pwd),
        Command("rm", "[-fRr] PATH...", "removes files, directories with `-r`; never `/`", _rm, "fRr"),
        Command("sleep", "SECONDS", "waits (a stop of the simulator ends the wait)", _sleep, None),
        Command(
            "sort",
            "[-nru] [FILE...]",
            f"lines in order: `-n` numeric, `-r` reversed, `-u` once each (at most {SORT_LIMIT >> 20} MiB)",
            _sort,
            "nru",
        ),
        Command(
            "stat",
            "[-c FORMAT] PATH...",
            "a file's size, mode, type and times; `-c` as `%s %f %Y` "
            "(size, raw mode in hex, modification time) and the other toybox letters",
            _stat,
            "c:",
        ),
        Command("tail", "[-n NUMBER] [FILE...]", "the last lines (10)", _lines_of_each(_last_lines), "n:"),
        Command(
            "test",
            "[!] -e|-f|-d|-s|-h|-L PATH | -n|-z TEXT | TEXT =|!= TEXT",
            "exit status 0 when the expression holds, 1 when not, 2 for one it does not read",
            _test,
            None,
        ),
        Command("touch", "FILE...", "creates a file or updates its time", _touch),
        Command("true", "", "exit status 0", _true, None),
        Command("uname", "[-amnrsv]", "`HarmonyOS localhost 5.10.184 #1 SMP PREEMPT aarch64`", _uname, "amnrsv"),
        Command("wc", "[-clw] [FILE...]", "counts of lines, words and bytes", _wc, "clw"),
    )
}
