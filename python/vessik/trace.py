"""The trace of what vessik sends and receives, through the standard logging module.

Logger ``vessik``: one DEBUG record per call, naming its device (or the
server's address), the command text it sent, the time it took and its
outcome; the record's ``vessik_object``, ``vessik_command``,
``vessik_seconds`` and ``vessik_outcome`` attributes hold the same. Logger
``vessik.wire``: one record per packet at level ``WIRE`` (5, below DEBUG),
with ``vessik_direction`` and ``vessik_bytes``; packets are traced only for
calls that ``vessik`` traces too. vessik configures nothing but a
NullHandler: ``logging.basicConfig(level=logging.DEBUG)`` shows the calls,
``logging.getLogger("vessik.wire").setLevel(vessik.trace.WIRE)`` the packets
as well. Off, a call costs one ``isEnabledFor``.
"""

from __future__ import annotations

import logging

from . import _core

WIRE = 5

logger = logging.getLogger("vessik")
logger.addHandler(logging.NullHandler())
wire_logger = logging.getLogger("vessik.wire")

_core.set_loggers(logger, wire_logger)
