"""Streams: text as replies arrive, one reply at a time; closing cuts the call short."""

import os
import resource

import pytest

import vessik

PACKET = 4096


@pytest.mark.hdcsim(devices=1, scenario={"rules": [{"command": "shell cat", "packet_size": PACKET}]})
def test_a_stream_holds_one_reply_at_a_time(hdcsim_server, device):
    size = 32 * 1024 * 1024
    (hdcsim_server.sandbox() / "data/local/tmp/big.txt").write_bytes(b"0123456789abcde\n" * (size // 16))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    total = 0
    longest = 0
    with device.stream_shell("cat /data/local/tmp/big.txt") as pieces:
        for piece in pieces:
            total += len(piece)
            longest = max(longest, len(piece))
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
    assert total == size
    # Each piece is one reply (a UTF-8 character may be added at a cut)...
    assert longest <= PACKET + 4
    # ...and the output never gathers in memory (AddressSanitizer keeps freed
    # memory in quarantine, so under it only the pieces tell).
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert grown < size // 4


def test_pieces_come_as_the_command_prints_them(device):
    pieces = list(device.stream_shell("echo one; sleep 0.3; echo two"))
    assert pieces == ["one\n", "two\n"]


def test_leaving_a_stream_early_cuts_the_call_short(hdcsim_server, device):
    (hdcsim_server.sandbox() / "data/local/tmp/big.txt").write_bytes(b"x" * (8 * 1024 * 1024))
    for piece in device.stream_shell("cat /data/local/tmp/big.txt"):
        assert piece
        break
    # The abandoned stream's replies never reach the next call.
    assert device.shell("echo next") == "next\n"
    stream = device.stream_shell("echo a; sleep 5; echo LEFTOVER")
    assert next(stream) == "a\n"
    stream.close()
    assert list(stream) == []
    assert device.run("echo after").output == "after\n"


def test_a_stream_has_a_time_limit(device):
    stream = device.stream_shell("echo a; sleep 5", timeout=0.5)
    assert next(stream) == "a\n"
    with pytest.raises(vessik.Timeout):
        next(stream)
    assert device.shell("echo next") == "next\n"


def test_stream_hilog(device):
    device.shell("aa start -a EntryAbility -b com.example.none")
    assert "".join(device.stream_hilog()) == device.hilog()
