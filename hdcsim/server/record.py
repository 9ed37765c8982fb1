"""What the simulator was sent, and what it was sent that it does not know: for tests to look at."""

from __future__ import annotations

import collections
from dataclasses import dataclass, field

# The record keeps the newest texts, this many characters of them and this many texts at most:
# a flood of tiny commands is bounded by their number, each entry's own weight.
RECORD_LIMIT = 16 << 20
RECORD_ENTRIES = 65536
PROBLEMS_KEPT = 1000
# Of a longer text the record keeps its start and its length: a crowd of half-megabyte command
# lines is then held by the jobs that run them, not a second time by the record.
TEXT_KEPT = 65536


def kept_text(text: str) -> str:
    """What the record keeps of a text."""
    if len(text) <= TEXT_KEPT:
        return text
    return f"{text[:TEXT_KEPT]}... ({len(text)} characters)"


@dataclass
class Record:
    """Every command text in the order it came, with the device its connection was bound to ("" for none)."""

    received: collections.deque[tuple[str, str]] = field(default_factory=collections.deque)
    size: int = 0
    # Unknown commands and shell commands not found, as "what: text".
    problems: list[str] = field(default_factory=list)

    def add(self, device_id: str, text: str) -> None:
        text = kept_text(text)
        self.received.append((device_id, text))
        self.size += len(text)
        while (self.size > RECORD_LIMIT or len(self.received) > RECORD_ENTRIES) and len(self.received) > 1:
            self.size -= len(self.received.popleft()[1])

    def texts(self, device_id: str | None) -> list[str]:
        return [text for bound, text in self.received if device_id is None or bound == device_id]

    def clear(self) -> None:
        self.received.clear()
        self.size = 0
        self.problems.clear()

    def problem(self, text: str) -> None:
        if len(self.problems) < PROBLEMS_KEPT:
            self.problems.append(text[:1000])
