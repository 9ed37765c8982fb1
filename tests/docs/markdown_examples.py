"""The code examples of a Markdown page: every ```python block, with how it
is meant to run, as the HTML comment on the line before it says."""

from __future__ import annotations

import re
from dataclasses import dataclass

# No comment: a script. <!-- example: pytest -->: a test file;
# <!-- example: with sim -->: lines that run with `sim`, a running simulator;
# <!-- example: skip (why) -->: a part of a program, not run.
MARKER = re.compile(r"<!-- example: (?P<kind>pytest|with sim|skip)(?: \((?P<why>[^)]+)\))? -->")
FENCE = re.compile(r"^(?P<fence>`{3,}|~{3,})(?P<info>.*)$")
KINDS = ("script", "pytest", "with sim", "skip")


@dataclass(frozen=True)
class Example:
    line: int  # of the opening fence, from 1
    kind: str  # one of KINDS
    code: str


def examples(text: str) -> list[Example]:
    """Every python block of `text`, in order. A marker applies to the block
    whose fence follows it, blank lines and other markers between allowed."""
    found: list[Example] = []
    lines = text.splitlines()
    kind = "script"
    number = 0
    while number < len(lines):
        line = lines[number]
        marker = MARKER.search(line)
        fence = FENCE.match(line)
        if marker:
            kind = marker["kind"]
        elif fence:
            closing = _closing(lines, number + 1, fence["fence"])
            if fence["info"].strip() == "python":
                found.append(Example(number + 1, kind, "\n".join(lines[number + 1 : closing]) + "\n"))
            kind = "script"
            number = closing
        elif line.strip() and not line.lstrip().startswith("<!--"):
            kind = "script"
        number += 1
    return found


def _closing(lines: list[str], start: int, fence: str) -> int:
    for number in range(start, len(lines)):
        if lines[number].strip() == fence:
            return number
    raise ValueError(f"the block opened on line {start} is never closed")
