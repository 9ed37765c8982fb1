"""file send / file recv between the host and a device sandbox."""

from __future__ import annotations

import os
import random
import re
from pathlib import Path

import pytest

from hdcsim import Simulation
from hdcsim_client import TRANSFER_MARKERS, Channel

FINISH = re.compile(r"FileTransfer finish, Size:(\d+), File count = 1, time:\d+ms rate:[\d.]+ kB/s")


def _transfer(sim: Simulation, command: str) -> list[str]:
    """Replies as a client collects them; nothing may follow the one with the marker."""
    with Channel(sim.port) as channel:
        replies = channel.until_marker(command, TRANSFER_MARKERS)
        channel.assert_in_sync()
    return replies


def _assert_finished(replies: list[str], size: int) -> None:
    *progress, final = replies
    assert progress, "progress replies come before the final one"
    assert not any(marker in text for text in progress for marker in TRANSFER_MARKERS)
    match = FINISH.fullmatch(final)
    assert match, final
    assert int(match[1]) == size


@pytest.mark.parametrize("options", ["", "-z ", "-a ", "-a -sync -z -m "])
def test_send_and_recv_round_trip(sim: Simulation, tmp_path: Path, options: str) -> None:
    content = random.Random(len(options)).randbytes(300_000)
    source = tmp_path / "source.bin"
    source.write_bytes(content)
    os.utime(source, (1_000_000_000, 1_000_000_000))
    remote = f"/data/local/tmp/round-{len(options)}.bin"

    _assert_finished(_transfer(sim, f"file send {options}{source} {remote}"), len(content))
    on_device = sim.sandbox() / remote.lstrip("/")
    assert on_device.read_bytes() == content
    assert (on_device.stat().st_mtime == 1_000_000_000) == ("-a" in options)

    back = tmp_path / "back.bin"
    _assert_finished(_transfer(sim, f"file recv {options}{remote} {back}"), len(content))
    assert back.read_bytes() == content


def test_directory_targets_keep_the_file_name(sim: Simulation, tmp_path: Path) -> None:
    source = tmp_path / "named.txt"
    source.write_text("by name\n")
    _assert_finished(_transfer(sim, f"file send {source} /data/local/tmp"), 8)
    assert (sim.sandbox() / "data/local/tmp/named.txt").read_text() == "by name\n"
    host_dir = tmp_path / "inbox"
    host_dir.mkdir()
    _assert_finished(_transfer(sim, f"file recv /data/local/tmp/named.txt {host_dir}"), 8)
    assert (host_dir / "named.txt").read_text() == "by name\n"


def test_paths_with_blanks(sim: Simulation, tmp_path: Path) -> None:
    source = tmp_path / "my file.txt"
    source.write_text("blanks\n")
    _assert_finished(_transfer(sim, f"file send {source} /data/local/tmp/a dir/b file.txt"), 7)
    assert (sim.sandbox() / "data/local/tmp/a dir/b file.txt").read_text() == "blanks\n"
    back = tmp_path / "back again.txt"
    _assert_finished(_transfer(sim, f"file recv /data/local/tmp/a dir/b file.txt {back}"), 7)
    assert back.read_text() == "blanks\n"


def _fail(reason: str, path: str) -> str:
    return f"[Fail]Error opening file: {reason}, path:{path}"


@pytest.mark.parametrize(
    "command, reply",
    [
        ("file send {tmp}/missing.txt /data/local/tmp/x.txt", _fail("no such file or directory", "{tmp}/missing.txt")),
        ("file send {tmp} /data/local/tmp/x.txt", _fail("is a directory", "{tmp}")),
        (
            "file send {tmp}/present.txt /data/../../escaped.txt",
            _fail("no such file or directory", "/data/../../escaped.txt"),
        ),
        (
            "file send {tmp}/present.txt /data/local/tmp/outside/planted.txt",
            _fail("no such file or directory", "/data/local/tmp/outside/planted.txt"),
        ),
        ("file send {tmp}/present.txt", _fail("missing path", "{tmp}/present.txt")),
        ("file recv -a /data/local/tmp/present.txt", _fail("missing path", "/data/local/tmp/present.txt")),
        ("file send {tmp}/no such.txt /data/x", _fail("no such file or directory", "{tmp}/no such.txt /data/x")),
        (
            "file recv /data/local/tmp/nothing.txt {tmp}/got.txt",
            _fail("no such file or directory", "/data/local/tmp/nothing.txt"),
        ),
        ("file recv /data/local/tmp {tmp}/got.txt", _fail("is a directory", "/data/local/tmp")),
        (
            "file recv /data/local/tmp/outside/secret.txt {tmp}/got.txt",
            _fail("no such file or directory", "/data/local/tmp/outside/secret.txt"),
        ),
        (
            "file recv /data/local/tmp/secret-link {tmp}/got.txt",
            _fail("no such file or directory", "/data/local/tmp/secret-link"),
        ),
        ("file recv ../../etc/hostname {tmp}/got.txt", _fail("no such file or directory", "../../etc/hostname")),
        (
            "file recv /data/local/tmp/present.txt {tmp}/no/dir/got.txt",
            _fail("no such file or directory", "{tmp}/no/dir/got.txt"),
        ),
    ],
)
def test_failed_transfers(sim: Simulation, outside: Path, tmp_path: Path, command: str, reply: str) -> None:
    (tmp_path / "present.txt").write_text("present\n")
    (sim.sandbox() / "data/local/tmp/present.txt").write_text("present\n")
    before = sorted(p.name for p in tmp_path.iterdir())
    assert _transfer(sim, command.format(tmp=tmp_path)) == [reply.format(tmp=tmp_path)]
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert [p.name for p in outside.iterdir()] == ["secret.txt"]
    assert not any((above / "escaped.txt").exists() for above in sim.sandbox().parents)
