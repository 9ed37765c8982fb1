"""Framing, handshake, target commands and connection handling."""

from __future__ import annotations

import socket
import struct
from pathlib import Path

import pytest

from hdcsim import Simulation
from hdcsim_client import DEVICE_1, DEVICE_2, IO_LIMIT, Channel, recv_exactly

MAX_PACKET_SIZE = 523264


def test_handshake_record_is_the_short_form_with_a_fresh_channel_id(sim: Simulation) -> None:
    with Channel(sim.port) as first, Channel(sim.port) as second:
        for channel in (first, second):
            assert len(channel.record) == 44
            assert channel.record[:8] == b"OHOS HDC"
            assert channel.record[16:] == bytes(28)
        channel_ids = {struct.unpack(">I", channel.record[12:16])[0] for channel in (first, second)}
        assert len(channel_ids) == 2


@pytest.mark.parametrize(
    "key, extension, device",
    [
        (b"", None, DEVICE_1),
        (DEVICE_2, None, DEVICE_2),
        (DEVICE_2, bytes(range(64)), DEVICE_2),
        (DEVICE_1, bytes(64), DEVICE_1),
    ],
)
def test_connect_key_binds_the_connection(
    sim: Simulation, key: bytes | str, extension: bytes | None, device: str
) -> None:
    with Channel(sim.port, key, extension) as channel:
        assert channel.shell("param get ohos.boot.sn") == f"{device}\n"


def test_list_targets_and_wait(sim: Simulation) -> None:
    with Channel(sim.port) as channel:
        assert channel.ask("list targets") == f"{DEVICE_1}\n{DEVICE_2}\n"
        assert channel.ask("wait") == f"target is {DEVICE_1}\n"


@pytest.mark.parametrize(
    "command, streamed",
    [
        ("shell ls", True),
        ("hilog -t SimTag", True),
        ("file send /tmp/a.txt /data/local/tmp/a.txt", False),
        ("file recv /data/local/tmp/a.txt /tmp/a.txt", False),
        ("install app.hap", False),
        ("uninstall com.example.app", False),
        ("fport tcp:1 tcp:2", False),
        ("rport tcp:1 tcp:2", False),
    ],
)
def test_unknown_device_refuses_device_commands_only(sim: Simulation, command: str, streamed: bool) -> None:
    with Channel(sim.port, "DEVNOTTHERE") as channel:
        assert channel.ask(command) == "[Fail]Device not found: DEVNOTTHERE"
        if streamed:
            assert channel.read_reply() == ""
        channel.assert_in_sync()
        assert channel.ask("wait") == f"target is {DEVICE_1}\n"


@pytest.mark.parametrize("command", ["hello", "list", "shellx ls", "file copy a b", "fport"])
def test_unknown_command(sim: Simulation, command: str) -> None:
    with Channel(sim.port) as channel:
        assert channel.ask(command) == f"[Fail]Unknown command: {command}"


def test_command_of_the_largest_packet_size_is_accepted(sim: Simulation) -> None:
    command = "shell echo "
    word = "x" * (MAX_PACKET_SIZE - len(command))
    with Channel(sim.port) as channel:
        assert channel.until_empty(command + word) == [word + "\n"]


def _answer(sock: socket.socket, record: bytes) -> None:
    sock.sendall(struct.pack(">I", 44) + record[:12] + bytes(32))


@pytest.mark.parametrize(
    "answered, data",
    [
        (False, struct.pack(">I", 43) + b"OHOS HDC" + bytes(35)),
        (False, struct.pack(">I", 44) + b"OHOS HDX" + bytes(36)),
        (True, struct.pack(">I", 0)),
        (True, struct.pack(">I", MAX_PACKET_SIZE + 1) + b"shell ls"),
    ],
)
def test_protocol_violation_closes_only_that_connection(sim: Simulation, answered: bool, data: bytes) -> None:
    with socket.create_connection(("127.0.0.1", sim.port), timeout=IO_LIMIT) as sock:
        (size,) = struct.unpack(">I", recv_exactly(sock, 4))
        record = recv_exactly(sock, size)
        if answered:
            _answer(sock, record)
        sock.sendall(data)
        assert sock.recv(1) == b""
    with Channel(sim.port) as channel:
        channel.assert_in_sync()


def test_client_leaving_at_any_point_leaves_the_server_serving(sim: Simulation, tmp_path: Path) -> None:
    big = sim.sandbox() / "data" / "local" / "tmp" / "big.txt"
    big.write_bytes(b"0123456789abcdef\n" * 200_000)
    socket.create_connection(("127.0.0.1", sim.port), timeout=IO_LIMIT).close()
    with socket.create_connection(("127.0.0.1", sim.port), timeout=IO_LIMIT) as sock:
        sock.sendall(struct.pack(">I", 44) + b"OHOS HDC")
    for command in ("shell cat /data/local/tmp/big.txt", "hilog", f"file recv /data/local/tmp/big.txt {tmp_path}"):
        channel = Channel(sim.port)
        channel.send(command.encode())
        channel.close()
    with Channel(sim.port) as channel:
        channel.assert_in_sync()


def test_connections_are_served_concurrently(sim: Simulation) -> None:
    channels = [Channel(sim.port, (DEVICE_1, DEVICE_2)[index % 2]) for index in range(16)]
    try:
        for index, channel in enumerate(channels):
            channel.send(f"shell echo {index}".encode())
        for index, channel in enumerate(channels):
            assert channel.read_reply() == f"{index}\n"
            assert channel.read_reply() == ""
    finally:
        for channel in channels:
            channel.close()
