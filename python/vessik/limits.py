"""The limits a call runs under by default."""

from __future__ import annotations

# The longest the server may send nothing during a call, in seconds: a server
# that stops answering ends the call with Timeout; one that keeps answering is
# never cut by it. None lifts it (a command silent by design, sleep 120, needs
# silence=None or a larger limit).
DEFAULT_SILENCE: float | None = 60.0
