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
    key = answer[KEY_OFFSET:KEY_OFFSET + KEY_SIZE].rstrip(b"\x00")
    return key.decode("utf-8", errors="replace")


def _utf8_cut(data: bytes, limit: int) -> int:
    """Cut point near `limit` that does not split a UTF-8 sequence.

    The client decodes every packet on its own and strictly, so a character
    split across two packets would turn valid output into an error. The cut
    is at most `limit`, unless the first character alone is longer.
    """
    if len(data) <= limit:
        return len(data)
    cut = limit
    # A UTF-8 character has at most three continuation bytes after its lead.
    while cut > max(limit - 3, 0) and (data[cut] & 0xC0) == 0x80:
        cut -= 1
    if cut > 0 and (data[cut] & 0xC0) != 0x80:
        return cut
    cut = limit
    while cut < min(len(data), limit + 3) and (data[cut] & 0xC0) == 0x80:
        cut += 1
    # Not UTF-8 after all: cut anywhere, the bytes are passed on as they are.
    return cut if cut <= MAX_REPLY_TEXT else limit


def complete_prefix(data: bytes) -> int:
    """Length of `data` without a UTF-8 character that its last bytes only begin."""
    size = len(data)
    for back in range(1, min(4, size) + 1):
        byte = data[size - back]
        if byte & 0xC0 != 0x80:
            if byte < 0xC0:
                return size
            needed = 2 if byte < 0xE0 else 3 if byte < 0xF0 else 4
            return size - back if back < needed else size
    # Not UTF-8: passed on as it is.
    return size


def text_replies(text: str | bytes, limit: int = MAX_REPLY_TEXT) -> list[bytes]:
    """Reply payloads carrying `text`; none for empty text."""
    data = text.encode("utf-8") if isinstance(text, str) else text
    payloads = []
    while data:
        cut = _utf8_cut(data, limit)
        payloads.append(REPLY_CODE + data[:cut])
        data = data[cut:]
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
