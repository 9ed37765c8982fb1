"""What calls return beyond text."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Union

from . import _core

StrPath = Union[str, "os.PathLike[str]"]


@dataclass(frozen=True)
class Completed:
    """A command line's output and the exit status it ended with on the device."""

    output: str
    exit_status: int


_core.set_types(Completed)
