"""Every command text the client can send is one the simulator knows.

A simulator that does not know a command answers "[Fail]Unknown command: ...",
which a single-reply method returns as its result: the other end-to-end tests
would pass over it. Each method is called here with each of its options off
and on, and no answer may be that one. The simulator itself is asked, so the
test follows whatever its command table is called.
"""

from __future__ import annotations

import itertools
from collections.abc import Callable

import pytest

from hdcsim import Simulation
from vessik_py import HdcClient

UNKNOWN = "Unknown command"
FLAG_SETS_OF_4 = list(itertools.product([False, True], repeat=4))
FLAG_SETS_OF_2 = list(itertools.product([False, True], repeat=2))
NODE_PAIRS = [
    ("tcp:18123", "tcp:18124"),
    ("tcp:18125", "localabstract:vessik"),
    ("tcp:18126", "jdwp:1234"),
    ("tcp:18127", "ark:1@2@debugger"),
    ("tcp:18128", "dev:vessik"),
    ("tcp:18129", "localfilesystem:vessik"),
    ("tcp:18130", "localreserved:vessik"),
]

Call = Callable[[HdcClient], object]


def calls(tmp: str) -> dict[str, list[Call]]:
    """Per method, the calls that send each of its command texts."""
    package = f"{tmp}/demo.hap"
    return {
        "list_targets": [lambda c: c.list_targets()],
        "wait_for_device": [lambda c: c.wait_for_device()],
        "shell": [lambda c: c.shell("echo hi"), lambda c: c.shell("")],
        "hilog": [lambda c: c.hilog(None), lambda c: c.hilog("-t MyTag")],
        "file_send": [
            lambda c, f=f: c.file_send(f"{tmp}/local.txt", "/data/local/tmp/remote.txt", *f) for f in FLAG_SETS_OF_4
        ],
        "file_recv": [
            lambda c, f=f: c.file_recv("/data/local/tmp/remote.txt", f"{tmp}/back.txt", *f) for f in FLAG_SETS_OF_4
        ],
        "fport": [lambda c, p=p: c.fport(*p) for p in NODE_PAIRS],
        "rport": [lambda c, p=p: c.rport(p[1], p[0]) for p in NODE_PAIRS],
        "fport_remove": [lambda c, p=p: c.fport_remove(" ".join(p)) for p in NODE_PAIRS],
        "install": [lambda c, f=f: c.install([package], *f) for f in FLAG_SETS_OF_2],
        "uninstall": [lambda c, f=f: c.uninstall("com.example.demo", *f) for f in FLAG_SETS_OF_2],
        # Sends no command: only the handshake names the device.
        "connect_device": [],
    }


def test_every_method_is_covered(tmp_path) -> None:
    methods = {name for name in dir(HdcClient) if not name.startswith("_")}
    assert set(calls(str(tmp_path))) == methods


def answer(call: Call, client: HdcClient) -> str:
    try:
        return repr(call(client))
    except RuntimeError as error:  # fport_remove raises a "[Fail]" answer
        return str(error)


@pytest.mark.hdcsim(devices=1)
@pytest.mark.parametrize("method", sorted(calls("")))
def test_the_simulator_knows_every_command_text(hdcsim_server: Simulation, tmp_path, method: str) -> None:
    (tmp_path / "local.txt").write_text("payload\n")
    (tmp_path / "demo.hap").write_text("bundleName=com.example.demo\n")
    client = HdcClient(hdcsim_server.address)
    for number, call in enumerate(calls(str(tmp_path))[method]):
        reply = answer(call, client)
        assert UNKNOWN not in reply, f"{method} call {number}: {reply}"
