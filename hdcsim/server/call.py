"""One command on its way to its handler, and the replies it writes back."""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable
from dataclasses import dataclass

from ..jobs.jobs import TextFrom
from .scenario import Rule
from .state import Device, DropConnection
from .wire import EMPTY_REPLY, MAX_REPLY_TEXT, frame, text_replies

BATCH_PACKETS = 64


class Replies:
    """The reply packets of one command, written as the rule for it says, with back-pressure."""

    def __init__(self, writer: asyncio.StreamWriter, rule: Rule, pause: Callable[[float], Awaitable[None]]) -> None:
        self.writer = writer
        self.rule = rule
        self.pause = pause
        self.packets = 0
        self.sent = 0

    async def text(self, data: str | bytes) -> None:
        payloads = text_replies(data, self.rule.packet_size or MAX_REPLY_TEXT)
        if self.rule.drop_after is not None or self.rule.latency or self.rule.pause:
            for payload in payloads:
                await self.packet(payload)
            return
        for start in range(0, len(payloads), BATCH_PACKETS):
            # Many small packets go in batches, and the loop serves others between them.
            batch = payloads[start : start + BATCH_PACKETS]
            data = b"".join(map(frame, batch))
            self.writer.write(data)
            self.sent += len(data)
            self.packets += len(batch)
            await self.writer.drain()
            if start:
                await asyncio.sleep(0)

    async def empty(self) -> None:
        await self.packet(EMPTY_REPLY)

    async def packet(self, payload: bytes) -> None:
        wait = self.rule.latency if self.packets == 0 else self.rule.pause_after(self.packets - 1)
        await self.pause(wait)
        data = frame(payload)
        limit = self.rule.drop_after
        if limit is not None and self.sent + len(data) > limit:
            self.writer.write(data[: limit - self.sent])
            await self.writer.drain()
            raise DropConnection
        self.writer.write(data)
        self.sent += len(data)
        self.packets += 1
        await self.writer.drain()


@dataclass
class Call:
    """One command packet on its way to the handler of its command."""

    key: str
    text: str
    rule: Rule
    out: Replies
    reader: asyncio.StreamReader
    # Where the argument begins in `text`: cut off only when a handler asks for it, so that
    # a long command line is not held twice while its job runs.
    argument_at: int = -1
    # The connection's device, for the commands carried out on one.
    bound: Device | None = None

    @property
    def argument(self) -> str:
        return self.text[self.argument_at :] if self.argument_at >= 0 else ""

    def argument_text(self) -> TextFrom:
        """The argument for a job's request, as a view of the text rather than a copy of it."""
        return TextFrom(self.text, self.argument_at if self.argument_at >= 0 else len(self.text))

    @property
    def device(self) -> Device:
        assert self.bound is not None, "a server command has no device"
        return self.bound
