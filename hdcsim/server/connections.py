"""A client's connection: the handshake, then each command packet to the rule for it or its command."""

from __future__ import annotations

import asyncio
import sys

from .call import Call, Replies
from .commands import dispatch, find_command, streams
from .scenario import PLAIN, Rule
from .state import DropConnection, RuleFailed, Server
from .wire import ProtocolViolation, connect_key, frame, handshake_record, read_packet


async def serve(server: Server, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    """Serve one connection until it ends; the server's limit on connections closes it at once."""
    if not server.open_connection(writer):
        writer.close()
        return
    try:
        await _converse(server, reader, writer)
    except (ProtocolViolation, ConnectionError, TimeoutError, DropConnection):
        pass
    except Exception as exc:  # one line, and the server carries on with other clients
        print(f"hdcsim: connection dropped: {exc!r}", file=sys.stderr, flush=True)
    finally:
        server.close_connection(writer)
        writer.close()


async def _converse(server: Server, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    writer.write(frame(handshake_record(server.next_channel_id())))
    await writer.drain()
    answer = await asyncio.wait_for(read_packet(reader), server.limits.handshake_timeout)
    if answer is None:
        return
    key = connect_key(answer)
    while (command := await _next_command(server, reader)) is not None:
        server.record.add(key, command)
        try:
            rule = await server.rule_for(command, key)
        except RuleFailed as exc:
            await _canned(
                Call(key, command, Rule(reply=str(exc)), Replies(writer, PLAIN, server.pause), reader), streams(command)
            )
            continue
        if rule.silent:
            continue
        await answer_call(server, Call(key, command, rule, Replies(writer, rule, server.pause), reader))


async def _next_command(server: Server, reader: asyncio.StreamReader) -> str | None:
    """The next command text, or None when the client closed. Only the text is held from here
    on, not the packet it came in too: a long command line is held once."""
    payload = await asyncio.wait_for(read_packet(reader), server.limits.idle_timeout)
    return None if payload is None else payload.decode("utf-8", errors="replace")


async def answer_call(server: Server, call: Call) -> None:
    """Write the replies to one command packet: a rule's canned reply, or the command's own."""
    found = find_command(call.text)
    if call.rule.reply is not None:
        await _canned(call, found is not None and found[0].streams)
        return
    if found is None:
        server.record.problem(f"unknown command: {call.text}")
        await call.out.text(f"[Fail]Unknown command: {call.text[:200]}")
        return
    command, call.argument_at = found
    await dispatch(server, call, command)


async def _canned(call: Call, streams: bool) -> None:
    assert call.rule.reply is not None
    if call.rule.reply or not streams:
        await (call.out.text(call.rule.reply) if call.rule.reply else call.out.empty())
    if streams:
        # Output of shell and hilog ends only at an empty reply.
        await call.out.empty()
