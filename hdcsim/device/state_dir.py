"""Where the simulator keeps what devices keep besides their files: out of every client's reach.

Clients name host paths in transfers and installs, within the host roots
(by default the working directory and the system temporary directory). The
state directory (each device's parameters, bundles, log and disk ledger) is
made outside all of them where the machine has such a place, private to the
simulator's user (mode 0700), and the host roots refuse every path inside it
wherever it is, so no client reads or forges another device's state.
"""

from __future__ import annotations

import os
import tempfile
from collections.abc import Iterable
from pathlib import Path

PREFIX = "hdcsim-state-"


def _bases() -> list[str]:
    bases = [
        "/var/tmp",
        os.path.join(os.path.expanduser("~"), ".cache"),
        os.environ.get("XDG_RUNTIME_DIR", ""),
        "/dev/shm",
        tempfile.gettempdir(),
    ]
    return [base for base in bases if base]


def _inside(path: str, roots: Iterable[str]) -> bool:
    return any(path == root or path.startswith(root.rstrip(os.sep) + os.sep) for root in roots)


def make_state_directory(roots: Iterable[str]) -> Path:
    """A new private directory for the simulator's state, outside `roots` if any base allows."""
    real_roots = [os.path.realpath(root) for root in roots]
    bases = _bases()
    outside = [base for base in bases if not _inside(os.path.realpath(base), real_roots)]
    for base in [*outside, *bases]:
        try:
            # Named after the simulator's pid: its own tests find it, no client needs to.
            return Path(tempfile.mkdtemp(prefix=f"{PREFIX}{os.getpid()}-", dir=base))
        except OSError:
            continue
    return Path(tempfile.mkdtemp(prefix=f"{PREFIX}{os.getpid()}-"))
