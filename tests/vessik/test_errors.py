"""The error mapping: each kind of failure raises its own class, with the
core's message, or the server's reply for a command that failed."""

import pytest

import hdcsim
import vessik

# (case, what to do with a device, the class raised, the classes it also is, its message)
DEVICE_FAILURES = [
    (
        "the call's time limit",
        lambda d, tmp: d.shell("sleep 5", timeout=0.2),
        vessik.Timeout,
        (TimeoutError,),
        "Operation timed out",
    ),
    (
        "a transfer the server refused",
        lambda d, tmp: d.push(tmp / "missing", "/data/local/tmp/x"),
        vessik.CommandFailed,
        (),
        "[Fail]",
    ),
    (
        "a pull of a missing file",
        lambda d, tmp: d.pull("/data/local/tmp/missing", tmp / "x"),
        vessik.CommandFailed,
        (),
        "[Fail]",
    ),
    (
        "an install of a package that is not there",
        lambda d, tmp: d.install(tmp / "missing.hap"),
        vessik.CommandFailed,
        (),
        "ail",
    ),
    (
        "an uninstall of a bundle that is not installed",
        lambda d, tmp: d.uninstall("com.example.none"),
        vessik.CommandFailed,
        (),
        "ail",
    ),
    (
        "a forward the server refused",
        lambda d, tmp: d.forward("tcp:" + d.address.rsplit(":", 1)[1], "tcp:1"),
        vessik.CommandFailed,
        (),
        "[Fail]",
    ),
    ("a forward node that does not parse", lambda d, tmp: d.forward("tcp:1", "bogus:1"), ValueError, (), "forward"),
    ("a removal of no forward", lambda d, tmp: d.remove_forward("tcp:1 tcp:1"), vessik.CommandFailed, (), "[Fail]"),
    (
        "a command line that failed, checked",
        lambda d, tmp: d.run("ls /missing", check=True),
        vessik.ShellFailed,
        (vessik.CommandFailed,),
        "status 1",
    ),
    (
        "a command too long for a packet",
        lambda d, tmp: d.shell("x" * 600000),
        vessik.HdcError,
        (),
        "exceeds maximum packet size",
    ),
]


@pytest.mark.parametrize(
    "action, kind, also, message", [case[1:] for case in DEVICE_FAILURES], ids=[case[0] for case in DEVICE_FAILURES]
)
def test_device_failures_raise_their_class(device, tmp_path, action, kind, also, message):
    with pytest.raises(kind) as raised:
        action(device, tmp_path)
    assert message.lower() in str(raised.value).lower()
    for base in also:
        assert isinstance(raised.value, base)
    if isinstance(raised.value, vessik.CommandFailed) and not isinstance(raised.value, vessik.ShellFailed):
        assert raised.value.output == str(raised.value)
    # Whatever failed, the device carries on.
    assert device.shell("echo fine") == "fine\n"


def test_every_class_is_an_hdc_error_and_a_runtime_error():
    for kind in (vessik.Timeout, vessik.ConnectionLost, vessik.ProtocolError, vessik.CommandFailed, vessik.ShellFailed):
        assert issubclass(kind, vessik.HdcError) and issubclass(kind, RuntimeError)
    assert issubclass(vessik.ConnectionLost, ConnectionError)
    assert issubclass(vessik.Timeout, TimeoutError)


def test_a_refused_connection_is_connection_lost():
    with hdcsim.running(devices=0) as sim:
        address = sim.address
    with pytest.raises(vessik.ConnectionLost, match=r"I/O error: Connection refused \(os error 111\)"):
        vessik.Client(address)


def test_a_bad_greeting_is_a_protocol_error(one_shot_server):
    address = one_shot_server(b"NOT HDC" + bytes(40))
    with pytest.raises(vessik.ProtocolError, match="banner"):
        vessik.Client(address, timeout=10)


def test_a_closed_device_refuses_calls(hdcsim_server):
    client = vessik.Client(hdcsim_server.address)
    dev = client.device(hdcsim_server.devices[0])
    dev.close()
    with pytest.raises(vessik.ConnectionLost, match="closed"):
        dev.shell("echo")
    client.close()
    with pytest.raises(vessik.ConnectionLost, match="closed"):
        client.targets()
