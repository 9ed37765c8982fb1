"""Each method against the fake server: the exact bytes sent and the result,
and how failures of the client reach Python."""

import struct
import time

import pytest

from fake_server import handshake_answer, handshake_record
from vessik_py import HdcClient

CODE = b"\x01\x00"  # the command code in front of a reply

EMPTY_REPLY = b"\x01\x00"

# (call, replies sent after the command arrives, command expected, result expected)
COMMANDS = {
    "list_targets": (
        lambda c: c.list_targets(),
        [b"DEV0000000000001\r\n\n  DEV2  \n"],
        b"list targets",
        ["DEV0000000000001", "DEV2"],
    ),
    "list_targets empty": (lambda c: c.list_targets(), [EMPTY_REPLY], b"list targets", []),
    "wait_for_device": (
        lambda c: c.wait_for_device(),
        [b"\x01\x00The device is DEV0000000000001\n"],
        b"wait",
        "DEV0000000000001",
    ),
    "shell": (lambda c: c.shell("ls -l /data"), [b"\x01\x00total 0", EMPTY_REPLY], b"shell ls -l /data", "total 0"),
    "shell long output": (
        lambda c: c.shell("cat big"),
        [b"x" * 70000, b"y" * 70000, EMPTY_REPLY],
        b"shell cat big",
        "x" * 70000 + "y" * 70000,
    ),
    "shell output turning non-ascii": (
        lambda c: c.shell("cat mixed"),
        [b"a" * 70000, "\u00fc\u4e2d".encode() * 3, b"z", EMPTY_REPLY],
        b"shell cat mixed",
        "a" * 70000 + "\u00fc\u4e2d" * 3 + "z",
    ),
    "hilog": (
        lambda c: c.hilog("-t MyTag"),
        [b"line 1\n", b"line 2\n", EMPTY_REPLY],
        b"hilog -t MyTag",
        "line 1\nline 2\n",
    ),
    "file_send": (
        lambda c: c.file_send("local.txt", "/data/local/tmp/remote.txt", compress=True),
        [b"10%", b"FileTransfer finish, Size:10"],
        b"file send -z local.txt /data/local/tmp/remote.txt",
        "10%FileTransfer finish, Size:10",
    ),
    "file_recv": (
        lambda c: c.file_recv("/data/local/tmp/remote.txt", "local.txt", True, True, True, True),
        [b"[Fail]no such file"],
        b"file recv -a -sync -z -m /data/local/tmp/remote.txt local.txt",
        "[Fail]no such file",
    ),
    "fport": (
        lambda c: c.fport("tcp:+080", "tcp:8080"),
        [b"Forwardport result:OK"],
        b"fport tcp:80 tcp:8080",
        "Forwardport result:OK",
    ),
    "rport": (
        lambda c: c.rport("tcp:9090", "localabstract:a b"),
        [b"[Fail]port busy"],
        b"rport tcp:9090 localabstract:a b",
        "[Fail]port busy",
    ),
    "install": (
        lambda c: c.install(["a.hap", "b.hsp"], replace=True, shared=True),
        [b"AppMod finish\n", b"install bundle successfully."],
        b"install -r -s a.hap b.hsp",
        "AppMod finish\ninstall bundle successfully.",
    ),
    "uninstall": (
        lambda c: c.uninstall("com.example.app", keep_data=True),
        [b"\x01\x00Failure[MSG_UNINSTALL]"],
        b"uninstall -k com.example.app",
        "Failure[MSG_UNINSTALL]",
    ),
}


@pytest.mark.parametrize("case", COMMANDS)
def test_command(fake_server, case):
    call, replies, command, result = COMMANDS[case]
    address, received = fake_server(
        [("handshake",), ("expect", 1), *[("send", reply) for reply in replies], ("wait_eof",)]
    )
    client = HdcClient(address)
    assert call(client) == result
    del client
    assert received() == [([handshake_answer(), command], True)]


def test_connect_device_reconnects_with_the_device_as_key(fake_server):
    address, received = fake_server(
        [("handshake",), ("wait_eof",)],
        [("handshake", {"long": True}), ("expect", 1), ("send", b"uid=0"), ("send", EMPTY_REPLY), ("wait_eof",)],
    )
    client = HdcClient(address)
    assert client.connect_device(device_id="DEV0000000000001") is None
    assert client.shell("id") == "uid=0"
    del client
    assert received() == [
        ([handshake_answer()], True),
        ([handshake_answer(b"DEV0000000000001", long=True), b"shell id"], True),
    ]


@pytest.mark.parametrize(
    "reply, outcome",
    [
        (b"Remove forward ruler success", "Remove forward ruler success"),
        (b"[Fail]forward not found", RuntimeError("Protocol error: [Fail]forward not found")),
    ],
)
def test_fport_remove_uses_a_connection_of_its_own(fake_server, reply, outcome):
    address, received = fake_server(
        [("handshake",)],
        [("handshake",), ("expect", 1), ("send", reply), ("wait_eof",)],
    )
    client = HdcClient(address)
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome)) as caught:
            client.fport_remove("tcp:8080 tcp:8080")
        assert caught.value.args == outcome.args
    else:
        assert client.fport_remove("tcp:8080 tcp:8080") == outcome
    assert received() == [
        ([handshake_answer()], False),
        ([handshake_answer(), b"fport rm tcp:8080 tcp:8080"], True),
    ]


def test_dropping_the_instance_closes_its_connection(fake_server):
    address, received = fake_server([("handshake", {"long": True}), ("wait_eof",)])
    client = HdcClient(addr=address)
    del client
    assert received() == [([handshake_answer(long=True)], True)]


def test_port_is_read_by_its_value(fake_server):
    address, received = fake_server([("handshake",), ("wait_eof",)])
    host, port = address.rsplit(":", 1)
    client = HdcClient(f"{host}:{int(port):09d}")
    del client
    assert received() == [([handshake_answer()], True)]


CONSTRUCTION_ERRORS = [
    (
        "wrong banner",
        [("send", handshake_record(banner=b"OHOS HDX")), ("wait_eof",)],
        "Invalid banner: expected 'OHOS HDC', got [79, 72, 79, 83, 32, 72, 68, 88, 0, 0, 0, 0]",
    ),
    (
        "short handshake",
        [("send", handshake_record()[:43]), ("wait_eof",)],
        "Protocol error: Handshake data too short: expected at least 44, got 43",
    ),
    ("closed before handshake", [("close",)], "I/O error: early eof"),
]


@pytest.mark.parametrize(
    "script, message", [c[1:] for c in CONSTRUCTION_ERRORS], ids=[c[0] for c in CONSTRUCTION_ERRORS]
)
def test_construction_fails_on_a_bad_server(fake_server, script, message):
    address, received = fake_server(script)
    with pytest.raises(RuntimeError) as caught:
        HdcClient(address)
    assert (type(caught.value), caught.value.args) == (RuntimeError, (message,))
    assert caught.value.__cause__ is None
    assert received() == [([], script[-1] == ("wait_eof",))]


@pytest.mark.parametrize(
    "address, message",
    [
        (None, "I/O error: Connection refused (os error 111)"),
        ("localhost", "I/O error: invalid socket address"),
        ("127.0.0.1:99999", "I/O error: invalid port value"),
    ],
)
def test_construction_fails_without_a_server(unused_address, address, message):
    with pytest.raises(RuntimeError) as caught:
        HdcClient(address or unused_address)
    assert (type(caught.value), caught.value.args) == (RuntimeError, (message,))
    assert caught.value.__cause__ is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.fport("tcp:x", "bad"), "Protocol error: Invalid TCP port: x"),
        (
            lambda c: c.fport("tcp:1", "ark:1@2"),
            "Protocol error: Invalid ark format: expected pid@tid@debugger, got 1@2",
        ),
        (lambda c: c.rport("bad", "tcp:x"), "Protocol error: Invalid forward node format: bad"),
        (lambda c: c.file_send("", "/data/x"), "Protocol error: Invalid file path"),
    ],
)
def test_rejected_before_sending(idle_client, call, message):
    with pytest.raises(RuntimeError) as caught:
        call(idle_client)
    assert caught.value.args == (message,)


def test_commands_fail_after_a_failed_connect_device(fake_server):
    address, received = fake_server(
        [("handshake",), ("wait_eof",)],
        [("send", handshake_record(banner=b"NOT HDC!")), ("wait_eof",)],
        [("handshake",), ("expect", 1), ("send", b"DEV1"), ("wait_eof",)],
    )
    client = HdcClient(address)
    with pytest.raises(RuntimeError, match=r"^Invalid banner: "):
        client.connect_device("DEV1")
    with pytest.raises(RuntimeError) as caught:
        client.list_targets()
    assert caught.value.args == ("Not connected to HDC server",)
    client.connect_device("DEV1")
    assert client.list_targets() == ["DEV1"]
    del client
    assert received() == [
        ([handshake_answer()], True),
        ([], True),
        ([handshake_answer(b"DEV1"), b"list targets"], True),
    ]


@pytest.mark.parametrize(
    "call, replies, command, message",
    [
        (
            lambda c: c.list_targets(),
            [b"\xff\xfe"],
            b"list targets",
            "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0",
        ),
        (lambda c: c.wait_for_device(), [b""], b"wait", "Protocol error: Received zero-length packet"),
        (
            lambda c: c.shell("ls"),
            [b"\x01\x00\xc3"],
            b"shell ls",
            "UTF-8 error: incomplete utf-8 byte sequence from index 0",
        ),
        (lambda c: c.hilog(None), [], b"hilog", "Operation timed out"),
    ],
)
def test_reply_errors(fake_server, call, replies, command, message):
    address, received = fake_server([("handshake",), ("expect", 1), *[("send", r) for r in replies], ("wait_eof",)])
    client = HdcClient(address)
    with pytest.raises(RuntimeError) as caught:
        call(client)
    assert caught.value.args == (message,)
    del caught, client
    assert received() == [([handshake_answer(), command], True)]


def test_closed_server_gives_io_errors_and_the_instance_stays_usable(fake_server):
    address, received = fake_server([("handshake",), ("close",)])
    client = HdcClient(address)
    assert received() == [([handshake_answer()], False)]
    with pytest.raises(RuntimeError) as first:
        client.list_targets()
    assert first.value.args == ("I/O error: early eof",)
    with pytest.raises(RuntimeError) as second:
        client.list_targets()
    assert second.value.args[0].startswith("I/O error: ")


def test_late_output_of_a_cut_short_call_never_reaches_the_next_call(fake_server):
    """Shell output that goes on after the 100 ms follow-up read stays with its
    command: the cut-short call closes its connection, and the next command
    goes out on a new one, bound to the same device, and gets its own reply."""
    address, received = fake_server(
        [("handshake",), ("wait_eof",)],
        [
            ("handshake",),
            ("expect", 1),
            ("send", CODE + b"line 1\n"),
            ("sleep", 1.0),
            ("send", CODE + b"line 2\n"),
            ("wait_eof",),
        ],
        [("handshake",), ("expect", 1), ("send", CODE + b"Success"), ("wait_eof",)],
    )
    client = HdcClient(address)
    client.connect_device("DEV1")
    assert client.shell("slow command") == "line 1\n"
    assert client.uninstall("com.example") == "Success"
    del client
    assert received() == [
        ([handshake_answer()], True),
        ([handshake_answer(b"DEV1"), b"shell slow command"], True),
        ([handshake_answer(b"DEV1"), b"uninstall com.example"], True),
    ]


def test_a_failed_reopening_leaves_the_instance_not_connected(fake_server):
    """Once a call was cut short, the next call opens a new connection; when
    that fails, it raises the opening's error and the instance is left as a
    failed connect_device leaves it."""
    address, received = fake_server(
        [("handshake",), ("expect", 1), ("send", CODE + b"partial\n"), ("wait_eof",)],
        [("handshake", {"banner": b"OHOS HDX"}), ("wait_eof",)],
    )
    client = HdcClient(address)
    assert client.shell("cmd") == "partial\n"
    with pytest.raises(RuntimeError, match="^Invalid banner: expected 'OHOS HDC'"):
        client.list_targets()
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^Not connected to HDC server$"):
            client.shell("cmd")
    del client
    assert [c.packets for c in received()] == [[handshake_answer(), b"shell cmd"], []]


def packet(payload):
    return struct.pack(">I", len(payload)) + payload


def result_of(call, client):
    """What the call returned, or the type and arguments of what it raised
    (not the exception itself: its traceback would keep the client alive)."""
    try:
        result = call(client)
    except RuntimeError as error:
        return type(error), error.args
    if isinstance(result, Exception):
        return type(result), result.args
    return result


HALF_A_PACKET = packet(CODE + b"HALF A PACKET")[:9]
OVERSIZED = b"\xff\xff\xff\xf0"  # announces 4294967280 bytes


@pytest.mark.parametrize(
    "call, replies, outcome",
    [
        pytest.param(
            lambda c: c.shell("cmd"),
            [("raw", packet(CODE + b"line 1") + packet(b"") + packet(CODE + b"line 2\n"))],
            RuntimeError("Protocol error: Received zero-length packet"),
            id="shell: a zero-length header amid the output",
        ),
        pytest.param(
            lambda c: c.shell("cmd"),
            [("raw", packet(CODE + b"a\n") + OVERSIZED + packet(CODE + b"b\n"))],
            "a\n",
            id="shell: an oversized header in the follow-up read",
        ),
        pytest.param(
            lambda c: c.uninstall("com.other"),
            [("raw", OVERSIZED + packet(CODE + b"SMUGGLED\n"))],
            RuntimeError("Protocol error: Packet size 4294967280 exceeds maximum 523264"),
            id="uninstall: an oversized header hiding a packet",
        ),
        pytest.param(
            lambda c: c.uninstall("com.other"),
            [("raw", packet(CODE + b"Success") + packet(CODE + b"NEXT1\n"))],
            "Success",
            id="uninstall: a packet in the same write as the reply",
        ),
        pytest.param(
            lambda c: c.list_targets(),
            [("send", CODE + b"DEV1\n"), ("sleep", 0.05), ("send", CODE + b"NEXT1\n")],
            ["DEV1"],
            id="list_targets: a packet 50 ms after the reply",
        ),
        pytest.param(
            lambda c: c.fport("tcp:1", "tcp:2"),
            [("raw", packet(CODE + b"Forwardport result:OK") + b"NEXT1\n")],
            "Forwardport result:OK",
            id="fport: garbage after the reply",
        ),
        pytest.param(
            lambda c: c.hilog(None),
            [("raw", packet(CODE + b"log\n") + packet(CODE) + HALF_A_PACKET)],
            "log\n",
            id="hilog: half a packet after the empty reply",
        ),
        pytest.param(
            lambda c: c.install(["a.hap"]),
            [("raw", packet(CODE + b"Success") + packet(CODE + b"after the marker"))],
            "Success",
            id="install: a reply after the marker",
        ),
    ],
)
def test_bytes_outside_a_call_never_become_a_result(fake_server, call, replies, outcome):
    """A refused header, or bytes that came after a call's last reply, leave
    the connection out of step: the next call goes out on a new connection
    bound to the same device and gets its own reply, never those bytes."""
    address, received = fake_server(
        [("handshake",), ("wait_eof",)],
        [("handshake",), ("expect", 1), *replies, ("wait_eof",)],
        [("handshake",), ("expect", 1), ("send", CODE + b"Success"), ("wait_eof",)],
    )
    client = HdcClient(address)
    client.connect_device("DEV1")
    assert result_of(call, client) == result_of(lambda _: outcome, None)
    # Bytes that come later than the reply are stray only once they are here: give a
    # server that sends them after a pause ample time, even on a busy machine.
    time.sleep(1.0 if any(step[0] == "sleep" for step in replies) else 0.0)
    assert client.uninstall("com.example") == "Success"
    del client
    connections = received()
    assert [c.packets[0] for c in connections] == [handshake_answer(), *[handshake_answer(b"DEV1")] * 2]
    assert connections[2].packets[1:] == [b"uninstall com.example"]
    assert [c.eof for c in connections] == [True] * 3
