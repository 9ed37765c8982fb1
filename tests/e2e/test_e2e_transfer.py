"""file_send and file_recv against the simulator: bytes arrive intact, failures come back as text."""

from __future__ import annotations

import os
import random
from pathlib import Path

import pytest

from hdcsim import Simulation
from vessik_py import HdcClient

PROGRESS = "[Info]Transfer in progress 0%\n[Info]Transfer in progress 100%\n"
FLAG_NAMES = ("compress", "hold_timestamp", "sync_mode", "mode_sync")
OLD_TIME = 1_000_000_000  # 2001: far from any time a copy gets by itself


def all_byte_values(size: int) -> bytes:
    data = bytes(range(256)) + random.Random(size).randbytes(size - 256)
    assert len(set(data)) == 256
    return data


def finished(size: int) -> str:
    return f"{PROGRESS}FileTransfer finish, Size:{size}, File count = 1, time:"


def on_device(sim: Simulation, remote: str) -> Path:
    # The unbound client works on the first device; device paths map into its sandbox.
    return sim.sandbox(sim.devices[0]) / remote.lstrip("/")


@pytest.mark.parametrize(
    ("name", "content", "remote"),
    [
        ("hello.txt", b"hello, device\n", "/data/local/tmp/hello.txt"),
        ("blob.bin", all_byte_values(3 << 20), "/data/local/tmp/blob.bin"),
        ("my file.txt", "spaces and ünïcode\n".encode(), "/data/local/tmp/dir with space/my file.txt"),
        ("empty.txt", b"", "/data/local/tmp/empty.txt"),
        ("deep.txt", b"nested\n", "/data/local/tmp/a/b/c/deep.txt"),
    ],
    ids=["text", "binary-3MiB", "spaces", "empty", "new-dirs"],
)
def test_push_then_pull_is_byte_identical(
    sim: Simulation, client: HdcClient, tmp_path: Path, name: str, content: bytes, remote: str
) -> None:
    local = tmp_path / "up" / name
    local.parent.mkdir()
    local.write_bytes(content)

    sent = client.file_send(str(local), remote)
    assert sent.startswith(finished(len(content))), sent
    assert on_device(sim, remote).read_bytes() == content

    back = tmp_path / "down" / name
    back.parent.mkdir()
    received = client.file_recv(remote, str(back))
    assert received.startswith(finished(len(content))), received
    assert back.read_bytes() == content


@pytest.mark.parametrize(
    "flags",
    [
        {},
        {"compress": True},
        {"hold_timestamp": True},
        {"sync_mode": True, "mode_sync": True},
        dict.fromkeys(FLAG_NAMES, True),
    ],
    ids=lambda flags: "+".join(flags) or "none",
)
def test_flags_keep_times_only_when_asked(
    sim: Simulation, client: HdcClient, tmp_path: Path, flags: dict[str, bool]
) -> None:
    content = all_byte_values(4096)
    local = tmp_path / "stamped.bin"
    local.write_bytes(content)
    os.utime(local, (OLD_TIME, OLD_TIME))
    remote = "/data/local/tmp/stamped.bin"
    keeps_time = flags.get("hold_timestamp", False)

    assert client.file_send(str(local), remote, **flags).startswith(finished(len(content)))
    device_copy = on_device(sim, remote)
    assert device_copy.read_bytes() == content
    assert (device_copy.stat().st_mtime == OLD_TIME) == keeps_time

    # Positional flags must land on the same parameters as the keywords.
    back = tmp_path / "back.bin"
    positional = [flags.get(name, False) for name in FLAG_NAMES]
    assert client.file_recv(remote, str(back), *positional).startswith(finished(len(content)))
    assert back.read_bytes() == content
    assert (back.stat().st_mtime == OLD_TIME) == keeps_time


def test_directory_targets_take_the_file_name(sim: Simulation, client: HdcClient, tmp_path: Path) -> None:
    local = tmp_path / "named.txt"
    local.write_bytes(b"by name\n")
    assert client.file_send(str(local), "/data/local/tmp/inbox/").startswith(finished(8))
    assert on_device(sim, "/data/local/tmp/inbox/named.txt").read_bytes() == b"by name\n"

    downloads = tmp_path / "downloads"
    downloads.mkdir()
    assert client.file_recv("/data/local/tmp/inbox/named.txt", str(downloads)).startswith(finished(8))
    assert (downloads / "named.txt").read_bytes() == b"by name\n"


@pytest.mark.parametrize(
    ("direction", "source", "target", "reason", "named"),
    [
        ("send", "{tmp}/missing.txt", "/data/local/tmp/x.txt", "no such file or directory", "source"),
        ("send", "{tmp}", "/data/local/tmp/x.txt", "is a directory", "source"),
        ("recv", "/data/local/tmp/missing.txt", "{tmp}/x.txt", "no such file or directory", "source"),
        ("recv", "/data/local/tmp", "{tmp}/x.txt", "is a directory", "source"),
        ("recv", "/data/local/tmp/present.txt", "{tmp}/no/such/dir/x.txt", "no such file or directory", "target"),
        ("recv", "/../outside.txt", "{tmp}/x.txt", "no such file or directory", "source"),
    ],
    ids=["send-missing", "send-dir", "recv-missing", "recv-dir", "recv-no-host-dir", "recv-escape"],
)
def test_failure_is_returned_not_raised(
    sim: Simulation,
    client: HdcClient,
    tmp_path: Path,
    direction: str,
    source: str,
    target: str,
    reason: str,
    named: str,
) -> None:
    source, target = source.format(tmp=tmp_path), target.format(tmp=tmp_path)
    on_device(sim, "/data/local/tmp/present.txt").write_bytes(b"present\n")
    (sim.root / "outside.txt").write_bytes(b"not reachable\n")
    before = sorted(tmp_path.rglob("*"))

    transfer = client.file_send if direction == "send" else client.file_recv
    reply = transfer(source, target)

    path = source if named == "source" else target
    assert reply == f"[Fail]Error opening file: {reason}, path:{path}"
    assert sorted(tmp_path.rglob("*")) == before
    assert not on_device(sim, "/data/local/tmp/x.txt").exists()
    # The failure ended the exchange cleanly: the next command gets its own reply.
    assert client.shell("echo still here") == "still here\n"
