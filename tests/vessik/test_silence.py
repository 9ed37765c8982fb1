"""Every call is bounded by default: a limit on the server's silence, set per
Client and Device and per call, that a server which keeps answering never meets."""

import math
import time

import pytest

import vessik
from scripted_server import END, SILENT, finishes_within

FREEZE = 10.0

CALLS = {
    "Client.targets": (lambda address: vessik.Client(address, silence=0.5), lambda c: c.targets()),
    "Device.shell": (lambda address: vessik.Device(address, "DEV1", silence=0.5), lambda d: d.shell("x")),
    "Device.forward": (
        lambda address: vessik.Device(address, "DEV1", silence=0.5),
        lambda d: d.forward("tcp:1", "tcp:2"),
    ),
}


def _outcome(server, owner, call):
    """The call's result or error, under a freeze guard that closes everything."""
    try:
        done, outcome = finishes_within(FREEZE, lambda: call(owner))
    finally:
        server.close()  # first: a call still waiting ends when its server goes
        owner.close()
    assert done, "the call froze"
    return outcome


@pytest.fixture
def silent_server(scripted_server):
    """Completes the handshake, then never answers a command."""
    return scripted_server(lambda command: [SILENT])


@pytest.mark.parametrize("make, call", CALLS.values(), ids=CALLS.keys())
def test_a_server_that_stops_answering_is_cut_by_the_silence_limit(silent_server, make, call):
    """Fault 8: targets, shell and forward against a silent server raise Timeout under silence=0.5."""
    outcome = _outcome(silent_server, make(silent_server.address), call)
    assert isinstance(outcome, vessik.Timeout), outcome


def test_the_per_call_silence_overrides_the_devices(silent_server):
    """Fault 8: shell(silence=0.5) on a Device made with silence=None raises Timeout."""
    device = vessik.Device(silent_server.address, "DEV1", silence=None)
    outcome = _outcome(silent_server, device, lambda d: d.shell("x", silence=0.5))
    assert isinstance(outcome, vessik.Timeout), outcome


def test_silence_none_lifts_the_limit_and_timeout_cuts_instead(silent_server):
    """Fault 8: silence=None lifts the object's 0.5 s limit; timeout=1.5 then raises Timeout."""
    device = vessik.Device(silent_server.address, "DEV1", silence=0.5)
    start = time.monotonic()
    outcome = _outcome(silent_server, device, lambda d: d.shell("x", silence=None, timeout=1.5))
    assert isinstance(outcome, vessik.Timeout), outcome
    # Cut by the whole-call limit, not by the lifted silence limit of 0.5 s.
    assert time.monotonic() - start >= 1.4


def test_the_default_silence_is_sixty_seconds():
    """Fault 8: vessik.DEFAULT_SILENCE exists, is finite and is 60.0."""
    assert math.isfinite(vessik.DEFAULT_SILENCE)
    assert vessik.DEFAULT_SILENCE == 60.0


def test_a_chatty_command_is_never_cut_by_the_silence_limit(scripted_server):
    """Fault 8: replies every 0.2 s for 2 s under silence=0.5 complete with all of their text."""
    server = scripted_server(lambda command: [step for _ in range(10) for step in (0.2, b"t")] + [END])
    device = vessik.Device(server.address, "DEV1", silence=0.5)
    outcome = _outcome(server, device, lambda d: d.shell("chatty"))
    assert outcome == "t" * 10
