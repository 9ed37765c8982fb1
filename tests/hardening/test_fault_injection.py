"""The server ends the connection after every possible number of its reply
bytes; each run must end with exactly the right result or error, and the
instance must be left as documented.

Each case is one conversation on one connection: what the server sends and
what the client must send back, in order. For a cut after k bytes the server
sends the first k bytes of its part (still reading what the client sends in
between), then ends the connection, either by a half-close ("shutdown": it
keeps reading until the client closes) or by closing its socket ("close").
The run with all bytes sent gives the call's complete result. Afterwards two
more calls (list_targets) show what the instance has become.
"""

import ast
import struct
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Any, Callable, NamedTuple

import pytest

from fake_server import handshake_answer, handshake_record
from vessik_py import HdcClient


def packet(payload: bytes) -> bytes:
    return struct.pack(">I", len(payload)) + payload


def error(message: str):
    return ("RuntimeError", (message,))


def ok(value):
    return ("ok", value)


EARLY_EOF = error("I/O error: early eof")
BROKEN_PIPE = error("I/O error: Broken pipe (os error 32)")
RESET = error("I/O error: Connection reset by peer (os error 104)")
NOT_CONNECTED = error("Not connected to HDC server")
CODE = b"\x01\x00"


class OneOf:
    """Matches any of the given outcomes, where a race outside the client decides."""

    def __init__(self, *choices):
        self.choices = choices

    def __eq__(self, other):
        return other in self.choices

    def __repr__(self):
        return f"OneOf{self.choices!r}"


class Send(NamedTuple):
    data: bytes  # bytes the server sends, framing included
    ends: Any  # the call's outcome when the stream ends inside (or right before) these bytes


class Expect(NamedTuple):
    packet: bytes  # a payload the client sends at this point


# What later calls on the instance meet once the call is over.
BROKEN = "later calls meet the ended connection"
NO_CONNECTION = "a failed connect_device leaves no usable connection"
MAIN_INTACT = "later calls use the instance's own connection, which answers"
NO_INSTANCE = "construction failed: there is no instance"


@dataclass
class Case:
    method: Callable | None  # the call on a fresh instance; None: the construction itself
    conversation: list  # Send and Expect items of the connection that is cut
    complete: Any  # the outcome when every byte arrives
    after_cut: str = BROKEN
    after_complete: str = BROKEN
    handshake_first: bool = True  # the cut connection starts with a whole handshake
    # Scripts of connections the instance opens before the cut one, with the
    # payloads each must receive.
    earlier: list = field(default_factory=list)


def outcome(action):
    try:
        return ok(action())
    except Exception as caught:  # every failure is compared by type and args
        return (type(caught).__name__, caught.args)


def run_case(case, address):
    """The instance the run leaves (None if construction failed) and the outcome."""
    if case.method is None:
        result = outcome(lambda: HdcClient(address))
        if result[0] == "ok":
            return result[1], ok("instance")
        return None, result
    client = HdcClient(address)
    return client, outcome(lambda: case.method(client))


MAIN_ANSWERING_TWICE = (
    [("handshake",), ("expect", 1), ("send", CODE + b"D1\n"), ("expect", 1), ("send", CODE + b"D1\n"), ("wait_eof",)],
    [handshake_answer(), b"list targets", b"list targets"],
)
MAIN_IDLE = ([("handshake",), ("wait_eof",)], [handshake_answer()])

CASES = {
    "construction": Case(
        None,
        [Send(packet(handshake_record()), EARLY_EOF), Expect(handshake_answer())],
        ok("instance"),
        after_cut=NO_INSTANCE,
        handshake_first=False,
    ),
    "list_targets": Case(
        lambda c: c.list_targets(),
        [Expect(b"list targets"), Send(packet(CODE + b"D1\nD2\n"), EARLY_EOF)],
        ok(["D1", "D2"]),
    ),
    "wait_for_device": Case(
        lambda c: c.wait_for_device(),
        [Expect(b"wait"), Send(packet(CODE + b"dev is D1\n"), EARLY_EOF)],
        ok("D1"),
    ),
    "shell": Case(
        lambda c: c.shell("echo"),
        [
            Expect(b"shell echo"),
            Send(packet(CODE + b"ab\n"), EARLY_EOF),
            # A failed follow-up read after a line end is dropped: the output so far stands.
            Send(packet(b"\x09\x00c\xffd"), ok("ab\n")),
            Send(packet(CODE), EARLY_EOF),
        ],
        ok("ab\nc\ufffdd"),
    ),
    "hilog": Case(
        lambda c: c.hilog(None),
        [
            Expect(b"hilog"),
            Send(packet(CODE + b"L1\n"), EARLY_EOF),
            Send(packet(CODE + b"L2\n"), EARLY_EOF),
            Send(packet(CODE), EARLY_EOF),
        ],
        ok("L1\nL2\n"),
    ),
    "fport": Case(
        lambda c: c.fport("tcp:+01", "tcp:2"),
        [Expect(b"fport tcp:1 tcp:2"), Send(packet(CODE + b"OK"), EARLY_EOF)],
        ok("OK"),
    ),
    "rport": Case(
        lambda c: c.rport("tcp:3", "localabstract:x"),
        [Expect(b"rport tcp:3 localabstract:x"), Send(packet(b"[Fail]busy"), EARLY_EOF)],
        ok("[Fail]busy"),
    ),
    "fport_remove": Case(
        lambda c: c.fport_remove("tcp:1 tcp:2"),
        [
            Send(packet(handshake_record()), EARLY_EOF),
            Expect(handshake_answer()),
            Expect(b"fport rm tcp:1 tcp:2"),
            Send(packet(CODE + b"[Fail]none"), EARLY_EOF),
        ],
        error("Protocol error: [Fail]none"),
        after_cut=MAIN_INTACT,
        after_complete=MAIN_INTACT,
        handshake_first=False,
        earlier=[MAIN_ANSWERING_TWICE],
    ),
    "install": Case(
        lambda c: c.install(["a.hap"]),
        [
            Expect(b"install a.hap"),
            Send(packet(CODE + b"A\n"), EARLY_EOF),
            Send(packet(CODE + b"B success"), EARLY_EOF),
        ],
        ok("A\nB success"),
    ),
    "uninstall": Case(
        lambda c: c.uninstall("com.x", keep_data=True),
        [Expect(b"uninstall -k com.x"), Send(packet(CODE + b"done"), EARLY_EOF)],
        ok("done"),
    ),
    "file_send": Case(
        lambda c: c.file_send("l", "/r"),
        [
            Expect(b"file send l /r"),
            Send(packet(CODE + b"50%"), EARLY_EOF),
            Send(packet(CODE + b"Transfer finish"), EARLY_EOF),
        ],
        ok("50%Transfer finish"),
    ),
    "file_recv": Case(
        lambda c: c.file_recv("/r", "l", compress=True),
        [
            Expect(b"file recv -z /r l"),
            Send(packet(CODE + b"10%"), EARLY_EOF),
            Send(packet(CODE), EARLY_EOF),
        ],
        ok("10%"),
    ),
    "connect_device": Case(
        lambda c: c.connect_device("DEV1"),
        [Send(packet(handshake_record(long=True)), EARLY_EOF), Expect(handshake_answer(b"DEV1", long=True))],
        ok(None),
        after_cut=NO_CONNECTION,
        handshake_first=False,
        earlier=[MAIN_IDLE],
    ),
}


def cut_conversation(conversation, budget, ending):
    """The server's script for a cut after `budget` of its bytes, the payloads
    the client must have sent by then, and the outcome expected (None when
    nothing is cut)."""
    steps, sent_by_client = [], []
    for item in conversation:
        if isinstance(item, Expect):
            steps.append(("expect", 1))
            sent_by_client.append(item.packet)
        elif budget < len(item.data):
            steps.append(("raw", item.data[:budget]))
            steps.append((ending,))
            return steps, sent_by_client, item.ends
        else:
            steps.append(("raw", item.data))
            budget -= len(item.data)
    steps.append((ending,))
    return steps, sent_by_client, None


def server_bytes(conversation):
    return sum(len(item.data) for item in conversation if isinstance(item, Send))


def later_outcomes(after, ending, complete):
    """The outcomes of two list_targets calls after the call under test, and
    the payloads they leave on the ended connection."""
    if after == BROKEN:
        if ending == "shutdown":  # the server still reads: the commands arrive, the reads meet the end
            return [EARLY_EOF, EARLY_EOF], [b"list targets"] * 2
        # The first command reaches a closed socket and draws a reset, which the next write reports.
        # After a complete reply the command can also arrive before the server has closed, and
        # then the close itself resets the connection before the read sees its end.
        first = OneOf(EARLY_EOF, RESET) if complete else EARLY_EOF
        # On a busy machine the reset can still be on its way when the second command is written:
        # that write succeeds and its read meets the end the server sent before.
        return [first, OneOf(BROKEN_PIPE, EARLY_EOF)], []
    if after == NO_CONNECTION:
        return [NOT_CONNECTED] * 2, []
    if after == MAIN_INTACT:
        return [ok(["D1"])] * 2, []
    return [], []


@pytest.mark.parametrize("ending", ["shutdown", "close"])
@pytest.mark.parametrize("name", CASES)
def test_every_cut_of_the_reply(cut_server, name, ending):
    case = CASES[name]
    total = server_bytes(case.conversation)
    scripts, expected_connections, expected_runs = [], [], {}
    for cut in range(total + 1):
        steps, sent_by_client, cut_outcome = cut_conversation(case.conversation, cut, ending)
        complete = cut_outcome is None
        after = case.after_complete if complete else case.after_cut
        later, later_packets = later_outcomes(after, ending, complete)
        expected_runs[cut] = (case.complete if complete else cut_outcome, later)

        for script, packets in case.earlier:
            scripts.append(script)
            expected_connections.append((packets, True, False))
        if case.handshake_first:
            steps.insert(0, ("handshake",))
            sent_by_client.insert(0, handshake_answer())
        scripts.append(steps)
        # On a half-closed connection the server reads on until the client closes its side.
        expected_connections.append((sent_by_client + later_packets, ending == "shutdown", False))

    address, received = cut_server(scripts)
    observed_runs = {}
    for cut in range(total + 1):
        client, result = run_case(case, address)
        later = [outcome(client.list_targets) for _ in range(2)] if client is not None else []
        observed_runs[cut] = (result, later)
        del client

    assert observed_runs == expected_runs
    assert [tuple(c) for c in received()] == expected_connections


@pytest.mark.parametrize("name", [n for n, c in CASES.items() if c.after_cut == BROKEN])
def test_instance_recovers_by_connect_device_after_a_cut(cut_server, name):
    """A cut leaves the connection ended but the instance usable: connect_device
    opens a fresh connection and the same call then succeeds."""
    case = CASES[name]
    first_send = next(i for i, item in enumerate(case.conversation) if isinstance(item, Send))
    cut = len(case.conversation[first_send].data) - 1
    steps, sent_by_client, cut_outcome = cut_conversation(case.conversation, cut, "shutdown")
    whole, sent_whole, _ = cut_conversation(case.conversation, server_bytes(case.conversation), "shutdown")
    address, received = cut_server([[("handshake",), *steps], [("handshake",), *whole]])
    client = HdcClient(address)
    assert outcome(lambda: case.method(client)) == cut_outcome  # noqa: F821 - called before the del below
    assert client.connect_device("DEV9") is None
    assert outcome(lambda: case.method(client)) == case.complete  # noqa: F821 - called before the del below
    del client
    assert [tuple(c) for c in received()] == [
        ([handshake_answer(), *sent_by_client], True, False),
        ([handshake_answer(b"DEV9"), *sent_whole], True, False),
    ]


STALLS = {
    # A reply without a line end, then half a packet and silence past the 5 s limit.
    "shell": (lambda c: c.shell("echo"), b"shell echo", packet(CODE + b"ab"), ok("ab")),
    "hilog": (lambda c: c.hilog(None), b"hilog", b"", error("Operation timed out")),
}


@pytest.mark.parametrize("name", STALLS)
def test_time_limit_inside_a_packet_cuts_the_call_short(cut_server, name):
    """The 5 s limit abandons a half-read packet: the call is cut short, its
    connection is closed before it returns, and the next calls go out on a new
    connection, bound to the same device, and get their own replies."""
    method, command, whole_replies, result = STALLS[name]
    address, received = cut_server(
        [
            [("handshake",), ("wait_eof",)],  # construction's connection, replaced by connect_device
            [("handshake",), ("expect", 1), ("raw", whole_replies + packet(CODE + b"cd")[:6]), ("wait_eof",)],
            [
                ("handshake",),
                ("expect", 1),
                ("raw", packet(CODE + b"D1\n")),
                ("expect", 1),
                ("raw", packet(CODE + b"D2\n")),
                ("wait_eof",),
            ],
        ]
    )
    client = HdcClient(address)
    assert client.connect_device("DEV9") is None
    assert outcome(lambda: method(client)) == result  # noqa: F821 - called before the del below
    assert [outcome(client.list_targets) for _ in range(2)] == [ok(["D1"]), ok(["D2"])]
    del client
    assert [tuple(c) for c in received()] == [
        ([handshake_answer()], True, False),
        ([handshake_answer(b"DEV9"), command], True, False),
        ([handshake_answer(b"DEV9"), b"list targets", b"list targets"], True, False),
    ]


# Commands that collect several replies; the others read one.
COLLECTING = {"shell", "hilog", "install", "file_send", "file_recv"}

MALFORMED = {
    "zero length": (b"\x00\x00\x00\x00", "Protocol error: Received zero-length packet"),
    # The announced payload is never read: what follows is taken as the next packet.
    "oversized": (struct.pack(">I", 523265), "Protocol error: Packet size 523265 exceeds maximum 523264"),
    "invalid UTF-8": (packet(CODE + b"\xc3"), "UTF-8 error: incomplete utf-8 byte sequence from index 0"),
}


@pytest.mark.parametrize("kind", MALFORMED)
def test_malformed_first_reply(cut_server, kind):
    """Every command that reads its reply on the instance's connection fails
    with the frame's own error, and the packet the server sent after it never
    reaches the next call: a refused header, or a reply that is not UTF-8 in a
    command that collects several, cut the call short; after the one reply of
    a single-reply command that packet is stray. Either way the next call goes
    out on a new connection."""
    frame, message = MALFORMED[kind]
    names = [name for name, case in CASES.items() if case.after_cut == BROKEN]
    scripts, expected_packets = [], []
    for name in names:
        command = next(item.packet for item in CASES[name].conversation if isinstance(item, Expect))
        scripts.append([("handshake",), ("expect", 1), ("raw", frame + packet(CODE + b"NOT FOR YOU\n")), ("wait_eof",)])
        scripts.append([("handshake",), ("expect", 1), ("raw", packet(CODE + b"D1\n")), ("wait_eof",)])
        expected_packets.append(([handshake_answer(), command], True, False))
        expected_packets.append(([handshake_answer(), b"list targets"], True, False))
    address, received = cut_server(scripts)
    observed = {}
    for name in names:
        client = HdcClient(address)
        observed[name] = (outcome(lambda: CASES[name].method(client)), outcome(client.list_targets))  # noqa: F821 - called before the del below
        del client
    assert observed == {name: (error(message), ok(["D1"])) for name in names}
    assert [tuple(c) for c in received()] == expected_packets


SIGPIPE_CHILD = """
import signal, sys, time
signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # as in a program that does not ignore it, unlike Python
from vessik_py import HdcClient
client = HdcClient(sys.argv[1])
outcomes = []
# Write until a write meets the reset: on a busy machine the reset drawn by
# the first command may arrive only after a later write has gone out.
for attempt in range(300):
    try:
        outcomes.append(repr(client.shell("x")))
    except RuntimeError as caught:
        outcomes.append(str(caught))
    if attempt >= 2 and "Broken pipe" in outcomes[-1] and "Broken pipe" in outcomes[-2]:
        break
    time.sleep(0.01)
print(outcomes)
"""


def test_writing_to_a_closed_connection_raises_no_signal(cut_server):
    """In a process where SIGPIPE still kills, writing to a connection that the
    server has closed is reported as an error and the process lives on."""
    address, received = cut_server([[("handshake",), ("close",)]])
    child = subprocess.run([sys.executable, "-c", SIGPIPE_CHILD, address], capture_output=True, text=True, timeout=60)
    assert (child.returncode, child.stderr) == (0, "")
    # The first command may reach the server before or after its close: an end or a reset.
    first, *writes = ast.literal_eval(child.stdout)
    assert error(first) == OneOf(EARLY_EOF, RESET)
    # Until the reset arrives a write succeeds and its read meets the end; after it every write fails.
    reset_at = writes.index("I/O error: Broken pipe (os error 32)")
    assert set(writes[:reset_at]) <= {"I/O error: early eof"}
    assert set(writes[reset_at:]) == {"I/O error: Broken pipe (os error 32)"}
    assert [tuple(c) for c in received()] == [([handshake_answer()], False, False)]
