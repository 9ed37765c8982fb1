"""The grammar of the device shell: a command line read into lists of pipelines of simple commands."""

from __future__ import annotations

import re
from collections.abc import Iterator
from dataclasses import dataclass, field

_PLAIN = re.compile(r"[^ \t\r\n'\"\\$;&|<>()]+")
# Plain words and blanks: what a command already over its word limit skips at once
# (a run of one character class, which the matcher holds no state for).
_PLAIN_RUN = re.compile(r"[^'\"\\$;&|<>()\n]+")
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_ASSIGNMENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*=")
_BLANK = " \t\r"
# Longer command lines are parsed a pipeline at a time as they run.
STREAMED_LINE = 16 << 10
# Words one command may have: each costs a job some 170 bytes, and a line of 1 MiB
# holds half a million; a command given more is refused, its words not kept.
WORD_COUNT_LIMIT = 32 << 10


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
    # Words (or runs of them) beyond WORD_COUNT_LIMIT, not kept: the command cannot run.
    dropped: int = 0
    # "( LIST )": a command list run in a shell of its own, in place of words.
    subshell: CommandList | None = None


Pipeline = list["Simple"]
CommandList = list[tuple["str | None", Pipeline]]


class ShellSyntaxError(Exception):
    pass


class _Parser:
    """One pass over a command line, as a POSIX shell reads it: quotes, backslashes, "$",
    lists (";", "&&", "||", "&", newlines), pipes, redirections and comments ("#" at a word's start,
    to the end of its line), and subshells ("( LIST )", as a whole command). There are no background
    jobs: a pipeline before "&" runs to its end and leaves status 0, as a started job does."""

    def __init__(self, text: str, start: int = 0, nested: bool = False) -> None:
        self.text = text
        # Where reading starts, and, for a subshell's list, where its ")" was found.
        self.start = start
        self.nested = nested
        self.end: int | None = None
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
            if self.simple.subshell is not None and self.redirect is None:
                raise ShellSyntaxError("syntax error: unexpected word after )")
            self.word = []
            if self.redirect is not None:
                self.redirect.target, self.redirect = self.word, None
            else:
                if self.assigning and _ASSIGNMENT.match(self.text, self.word_start):
                    self.simple.assignments += 1
                else:
                    self.assigning = False
                if len(self.simple.words) < WORD_COUNT_LIMIT:
                    self.simple.words.append(self.word)
                else:
                    self.simple.dropped += 1
        self.word.append(text)

    def parse(self) -> CommandList:
        return list(self.pipelines())

    def pipelines(self) -> Iterator[tuple[str | None, Pipeline]]:
        """The pipelines as they are read: what was read before is not held."""
        text, i, n = self.text, self.start, len(self.text)
        while i < n:
            if self.lists:
                yield from self.lists
                self.lists.clear()
            ch = text[i]
            if ch in _BLANK:
                self.word = None
                i += 1
                continue
            if ch == "\n":
                self.newline()
                i += 1
                continue
            if ch == "#" and self.word is None:
                # A comment, to the end of its line.
                end = text.find("\n", i)
                i = n if end < 0 else end
                continue
            if self.word is None:
                if self.simple.dropped and (run := _PLAIN_RUN.match(text, i)) is not None:
                    # Words not kept: read a run of them in one step, not one at a time.
                    self.simple.dropped += 1
                    self.word = None
                    i = run.end()
                    continue
                self.word_start = i
            if ch == "'":
                close = text.find("'", i + 1)
                if close < 0:
                    raise ShellSyntaxError("syntax error: no closing quotation")
                self.piece(text[i + 1 : close])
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
            elif ch == "(":
                i = self.subshell_at(i)
            elif ch == ")":
                if not self.nested:
                    raise ShellSyntaxError("syntax error: unexpected )")
                self.end = i + 1
                break
            else:
                match = _PLAIN.match(text, i)
                assert match is not None
                self.piece(match.group())
                i = match.end()
        if self.nested and self.end is None:
            raise ShellSyntaxError("syntax error: no closing )")
        if self.simple.words or self.simple.redirects or self.simple.subshell is not None or self.redirect is not None:
            self.end_pipeline("end of line" if self.end is None else ")")
        elif self.pipeline or self.operator in ("&&", "||"):
            raise ShellSyntaxError(f"syntax error: unexpected {'end of line' if self.end is None else ')'}")
        yield from self.lists
        self.lists.clear()

    def subshell_at(self, i: int) -> int:
        """A "( LIST )" as a whole command: its list read by a parser of its own, up to its ")"."""
        if self.simple.words or self.simple.redirects or self.simple.subshell is not None or self.word is not None:
            raise ShellSyntaxError("syntax error: unexpected (")
        inner = _Parser(self.text, i + 1, nested=True)
        self.simple.subshell = inner.parse()
        assert inner.end is not None
        if not self.simple.subshell:
            raise ShellSyntaxError("syntax error: unexpected )")
        self.word = None
        return inner.end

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
            self.piece(Var(text[i + 2 : close]))
            return close + 1
        match = _NAME.match(text, i + 1)
        if match is None:
            self.piece("$")
            return i + 1
        self.piece(Var(match.group()))
        return match.end()

    def operator_at(self, i: int) -> int:
        text = self.text
        found = next((op for op in ("&&", "||", ";", "|", "&") if text.startswith(op, i)), None)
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
        digits = text[self.word_start : i]
        if self.word is not None and self.simple.words and self.word is self.simple.words[-1] and digits.isdigit():
            # "2>": digits right before the operator name the descriptor.
            self.simple.words.pop()
            fd = int(digits)
        if self.redirect is not None:
            raise ShellSyntaxError(f"syntax error: unexpected {text[i]}")
        if self.simple.subshell is not None:
            raise ShellSyntaxError(f"unsupported syntax: {text[i]} after a subshell")
        op = next(op for op in (">>", ">&", "<<", "<&", "<>", ">", "<") if text.startswith(op, i))
        if op in ("<<", "<&", "<>") or fd > 2:
            raise ShellSyntaxError(f"unsupported syntax: {digits if fd > 2 else ''}{op}")
        self.redirect = Redirect(fd, op)
        self.simple.redirects.append(self.redirect)
        self.word = None
        return i + len(op)

    def newline(self) -> None:
        """A newline ends a command as ";" does; after "|", "&&", "||" or nothing, the line goes on."""
        self.word = None
        if self.simple.words or self.simple.redirects or self.simple.subshell is not None or self.redirect is not None:
            self.end_pipeline("newline")
            self.operator = ";"

    def end_simple(self, operator: str) -> None:
        empty = not (self.simple.words or self.simple.redirects or self.simple.subshell is not None)
        if self.redirect is not None or empty:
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


def command_pipelines(cmdline: str) -> Iterator[tuple[str | None, Pipeline]]:
    """The pipelines of a command list one at a time, after the whole line was found well formed.

    A shell refuses a line with a syntax error before it runs any of it. A
    long line is read twice: the check keeps nothing, so a line of 50,000
    commands never has all of them parsed at once.
    """
    if len(cmdline) <= STREAMED_LINE:
        return iter(parse_command_line(cmdline))
    for _ in _Parser(cmdline).pipelines():
        pass
    return _Parser(cmdline).pipelines()
