"""Large buffers go back to the system when they are freed.

The C library's allocator serves a buffer of a few hundred kilobytes from its
heap once one of that size has been freed (its threshold for mapping pages of
their own rises to it), and a heap keeps what it took while anything lies above
it. A crowd of long command lines would leave the simulator that much bigger
after the clients have gone. With the threshold fixed, every such buffer is
mapped on its own and unmapped when freed.
"""

from __future__ import annotations

import ctypes
import sys

# mallopt's parameter for the threshold, and the C library's own starting value for it.
_M_MMAP_THRESHOLD = -3
MAP_THRESHOLD = 128 << 10


def give_back_large_buffers() -> None:
    """Fix the allocator's threshold for mapped buffers, where the C library has one (glibc)."""
    if not sys.platform.startswith("linux"):
        return
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        # Another C library: it keeps its own ways.
        return
    mallopt(_M_MMAP_THRESHOLD, MAP_THRESHOLD)
