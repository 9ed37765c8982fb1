"""Packet framing and the channel handshake, seen from the server's end."""

from __future__ import annotations

import asyncio
import struct

MAX_PACKET_SIZE = 523264
BANNER = b"OHOS HDC"
HANDSHAKE_SIZE = 44
HANDSHAKE_LONG_SIZE = 108
KEY_OFFSET = 12
KEY_SIZE = 32

# Every text reply carries command code 1, little-endian, in front of its text.
REPLY_CODE = b"\x01\x00"
EMPTY_REPLY = REPLY_CODE
MAX_REPLY_TEXT = MAX_PACKET_SIZE - len(REPLY_CODE)

_HEADER = struct.Struct(">I")


class ProtocolViolation(Exception):
    """The peer sent something that ends the connection."""


def frame(payload: bytes) -> bytes:
    if not 0 < len(payload) <= MAX_PACKET_SIZE:
        raise ValueError(f"payload of {len(payload)} bytes cannot be framed")
    return _HEADER.pack(len(payload)) + payload


def handshake_record(channel_id: int) -> bytes:
    return BANNER + bytes(4) + struct.pack(">I", channel_id & 0xFFFFFFFF) + bytes(28)


def connect_key(answer: bytes) -> str:
    """The device id named by the client's handshake answer; empty when it names none."""
    if len(answer) not in (HANDSHAKE_SIZE, HANDSHAKE_LONG_SIZE):
        raise ProtocolViolation(f"handshake answer of {len(answer)} bytes")
    if not answer.startswith(BANNER):
        raise ProtocolViolation("handshake answer without the banner")
    key = answer[KEY_OFFSET : KEY_OFFSET + KEY_SIZE].rstrip(b"\x00")
    return key.decode("utf-8", errors="replace")


def _utf8_cut(data: bytes, start: int, limit: int) -> int:
    """End of the piece of `data` from `start`, near `start + limit`, that does not split a UTF-8 sequence.

    The client decodes every packet on its own and strictly, so a character
    split across two packets would turn valid output into an error. The piece
    is at most `limit` long, unless its first character alone is longer.
    """
    end = start + limit
    if len(data) <= end:
        return len(data)
    cut = end
    # A UTF-8 character has at most three continuation bytes after its lead.
    while cut > max(end - 3, start) and (data[cut] & 0xC0) == 0x80:
        cut -= 1
    if cut > start and (data[cut] & 0xC0) != 0x80:
        return cut
    cut = end
    while cut < min(len(data), end + 3) and (data[cut] & 0xC0) == 0x80:
        cut += 1
    # Not UTF-8 after all: cut anywhere, the bytes are passed on as they are.
    return cut if cut - start <= MAX_REPLY_TEXT else end


def text_replies(text: str | bytes, limit: int = MAX_REPLY_TEXT) -> list[bytes]:
    """Reply payloads carrying `text`; none for empty text."""
    data = text.encode("utf-8") if isinstance(text, str) else text
    payloads = []
    start = 0
    while start < len(data):
        # By offset: cutting the rest off each time would copy it once per packet.
        cut = _utf8_cut(data, start, limit)
        payloads.append(REPLY_CODE + data[start:cut])
        start = cut
    return payloads


async def read_packet(reader: asyncio.StreamReader) -> bytes | None:
    """Next payload, or None when the peer closed the stream."""
    try:
        header = await reader.readexactly(_HEADER.size)
        (size,) = _HEADER.unpack(header)
        if size == 0 or size > MAX_PACKET_SIZE:
            raise ProtocolViolation(f"packet length {size}")
        return await reader.readexactly(size)
    except asyncio.IncompleteReadError:
        return None
