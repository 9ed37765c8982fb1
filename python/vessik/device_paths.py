"""Pure rules for device paths: how a path becomes one shell word, which
names the transfer command can carry, and what the device's ``stat`` says."""

from __future__ import annotations

import shlex
import stat as stat_bits
import unicodedata
from dataclasses import dataclass
from enum import StrEnum

# Characters the transfer command cannot carry besides blanks and control
# characters: it takes its paths unquoted, and a server may read quotes and
# backslashes as its own.
TRANSFER_UNSAFE = "'\"`\\"
# What stat prints: size, raw mode in hex, modification time in seconds.
STAT_FORMAT = "%s %f %Y"


def checked_path(path: str) -> str:
    if not isinstance(path, str):
        raise TypeError(f"a device path is a str, not {type(path).__name__}")
    if not path:
        raise ValueError("a device path cannot be empty")
    if "\x00" in path:
        raise ValueError(f"a device path cannot hold a NUL character: {path!r}")
    return path


def word(path: str) -> str:
    """`path` as one shell word that no command reads as an option: quoted,
    and behind "./" when it starts with "-"."""
    checked_path(path)
    return shlex.quote("./" + path if path.startswith("-") else path)


def transfer_refusal(path: str) -> str | None:
    """Why the transfer command cannot carry `path`, or None when it can."""
    if not path:
        return "is empty"
    if path.startswith("-"):
        return "starts with '-'"
    for character in path:
        if character.isspace() or unicodedata.category(character).startswith("C"):
            return f"holds a blank or control character ({character!r})"
        if character in TRANSFER_UNSAFE:
            return f"holds a quote or backslash ({character!r})"
    return None


def relative_parts(listed: str, prefix: str) -> str | None:
    """The part of a path `find` listed below `prefix` ("DIR/"), or None when
    it is not one a tree can hold: outside the prefix, or with an empty, "."
    or ".." part (a name holding a newline shows up as such a line)."""
    if not listed.startswith(prefix):
        return None
    relative = listed[len(prefix) :]
    parts = relative.split("/")
    if not relative or any(part in ("", ".", "..") for part in parts):
        return None
    return relative


def find_root(path: str) -> tuple[str, str]:
    """The word a directory is named by in `find` and the prefix of each path
    it lists: trailing slashes dropped, "./" before a leading "-"."""
    checked_path(path)
    root = path.rstrip("/") or "/"
    named = "./" + root if root.startswith("-") else root
    return named, ("/" if named == "/" else named + "/")


class FileKind(StrEnum):
    FILE = "file"
    DIRECTORY = "directory"
    LINK = "link"
    OTHER = "other"


@dataclass(frozen=True)
class FileStat:
    """What the device's ``stat`` says of a path (links are not followed)."""

    size: int
    mode: int  # st_mode: the type bits and the permissions
    mtime: int  # seconds since the epoch
    kind: FileKind

    @property
    def permissions(self) -> int:
        return stat_bits.S_IMODE(self.mode)


def kind_of(mode: int) -> FileKind:
    if stat_bits.S_ISREG(mode):
        return FileKind.FILE
    if stat_bits.S_ISDIR(mode):
        return FileKind.DIRECTORY
    if stat_bits.S_ISLNK(mode):
        return FileKind.LINK
    return FileKind.OTHER


def parsed_stat(output: str) -> FileStat | None:
    """The FileStat of ``stat -c '%s %f %Y'`` output, or None when it is not that."""
    fields = output.split()
    if len(fields) != 3:
        return None
    size, mode, mtime = fields
    try:
        mode_bits = int(mode, 16)
        return FileStat(int(size), mode_bits, int(mtime), kind_of(mode_bits))
    except ValueError:
        return None
