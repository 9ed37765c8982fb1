"""Targets: listing, waiting, and clients bound to different devices."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path

import pytest

from hdcsim import Simulation
from vessik_py import HdcClient

TMP = "/data/local/tmp"


def test_list_targets_and_wait(sim: Simulation, client: HdcClient) -> None:
    ids = sim.devices
    assert len(ids) == 2
    assert client.list_targets() == ids
    assert client.wait_for_device() == ids[0]
    # Neither command binds the connection or eats a later reply.
    assert client.shell("param get ohos.boot.sn") == f"{ids[0]}\n"


def test_bound_clients_see_their_own_device(
    sim: Simulation, connect: Callable[[str], HdcClient], tmp_path: Path
) -> None:
    first_id, second_id = sim.devices
    first, second = connect(first_id), connect(second_id)
    assert first.shell("param get ohos.boot.sn") == f"{first_id}\n"
    assert second.shell("param get ohos.boot.sn") == f"{second_id}\n"
    assert first.list_targets() == second.list_targets() == [first_id, second_id]

    local = tmp_path / "mine.txt"
    local.write_bytes(b"only on the first device\n")
    assert "FileTransfer finish" in first.file_send(str(local), f"{TMP}/mine.txt")
    hap = tmp_path / "mine.hap"
    hap.write_text("bundleName=com.example.mine\n")
    assert "install bundle successfully" in first.install([str(hap)])

    assert first.shell(f"ls {TMP}") == "mine.txt\n"
    assert first.shell("bm dump -a") == "com.example.mine\n"
    assert second.shell(f"ls {TMP}") == ""
    assert second.shell("bm dump -a") == ""
    assert second.file_recv(f"{TMP}/mine.txt", str(tmp_path / "stolen.txt")).startswith("[Fail]")
    assert not (tmp_path / "stolen.txt").exists()
    assert (sim.sandbox(first_id) / TMP.lstrip("/") / "mine.txt").exists()
    assert not (sim.sandbox(second_id) / TMP.lstrip("/") / "mine.txt").exists()

    # Rebinding moves a client to the other device's sandbox.
    second.connect_device(first_id)
    assert second.shell(f"cat {TMP}/mine.txt") == "only on the first device\n"


def test_unbound_client_works_on_the_first_device(
    sim: Simulation, client: HdcClient, connect: Callable[[str], HdcClient]
) -> None:
    first_id, second_id = sim.devices
    assert client.shell(f"touch {TMP}/unbound") == ""
    assert connect(first_id).shell(f"ls {TMP}") == "unbound\n"
    assert connect(second_id).shell(f"ls {TMP}") == ""


UNKNOWN = "NOSUCHDEVICE0001"
TOO_LONG = "DEV0000000000001-and-more-than-32-bytes"


@pytest.mark.parametrize(
    ("device_id", "named"),
    [
        (UNKNOWN, UNKNOWN),
        # Only the first 32 bytes of an id fit the handshake; a real id with a tail is another device.
        (TOO_LONG, TOO_LONG[:32]),
    ],
    ids=["unknown", "truncated"],
)
def test_unknown_device(sim: Simulation, client: HdcClient, tmp_path: Path, device_id: str, named: str) -> None:
    """The simulator accepts the handshake for any id, so connect_device succeeds; every device
    command on that connection is then answered with "[Fail]Device not found: <id>" as text,
    which each method returns rather than raises. Server-wide commands keep working."""
    local = tmp_path / "x.hap"
    local.write_text("bundleName=com.example.x\n")
    client.connect_device(device_id)

    not_found = f"[Fail]Device not found: {named}"
    assert client.shell("echo hi") == not_found
    assert client.hilog(None) == not_found
    assert client.file_send(str(local), f"{TMP}/x.hap") == not_found
    assert client.file_recv(f"{TMP}/x.hap", str(tmp_path / "back")) == not_found
    assert client.install([str(local)]) == not_found
    assert client.uninstall("com.example.x") == not_found
    assert client.fport("tcp:1", "tcp:2") == not_found
    assert client.rport("tcp:1", "tcp:2") == not_found

    assert client.list_targets() == sim.devices
    assert client.wait_for_device() == sim.devices[0]
    with pytest.raises(RuntimeError, match=r"^Protocol error: \[Fail\]Remove forward ruler failed"):
        client.fport_remove("tcp:1 tcp:2")
    for sandbox in sim.devices:
        assert list((sim.sandbox(sandbox) / TMP.lstrip("/")).iterdir()) == []

    # Binding to a real device makes the same client useful again.
    client.connect_device(sim.devices[1])
    assert client.shell("param get ohos.boot.sn") == f"{sim.devices[1]}\n"
