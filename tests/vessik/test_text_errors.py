"""Output that is not UTF-8: strict by default (ProtocolError), errors="replace"
gives U+FFFD in its place, on every call and stream that returns text."""

import re

import pytest

import vessik
from scripted_server import END

STATUS_ECHO = re.compile(r"__vessik_status_(?:'')?([0-9a-f]{16})__=\$\?$")


@pytest.fixture
def server(scripted_server):
    """Every command is answered with b"ok\\xff\\n" (and run's status line, 0)."""

    def answer(command):
        found = STATUS_ECHO.search(command)
        status = f"__vessik_status_{found.group(1)}__=0\n".encode() if found else b""
        return [b"ok\xff\n" + status, END]

    return scripted_server(answer)


CALLS = {
    "shell": lambda d, **kw: d.shell("cat blob", **kw),
    "run": lambda d, **kw: d.run("cat blob", **kw).output,
    "hilog": lambda d, **kw: d.hilog(**kw),
    "stream_shell": lambda d, **kw: "".join(d.stream_shell("cat blob", **kw)),
}


def test_text_that_is_not_utf8_is_a_protocol_error_by_default(server):
    """Fault 11: shell() of output that is not UTF-8 raises ProtocolError (strict)."""
    with vessik.Device(server.address, "DEV1") as device, pytest.raises(vessik.ProtocolError):
        device.shell("cat blob")


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_errors_replace_puts_a_replacement_character(server, call):
    """Fault 11: errors="replace" returns "ok\\ufffd\\n" from shell, run, hilog and stream_shell."""
    with vessik.Device(server.address, "DEV1") as device:
        assert call(device, errors="replace") == "ok\ufffd\n"


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_an_unknown_errors_value_is_refused_before_sending(server, call):
    """Fault 11: errors="bogus" raises ValueError and sends nothing."""
    with vessik.Device(server.address, "DEV1") as device:
        sent = len(server.commands)
        with pytest.raises(ValueError):
            call(device, errors="bogus")
        assert len(server.commands) == sent
