"""Each device's disk quota: every way of writing device files stops at it, and removals free space."""

from __future__ import annotations

import shutil
import socket
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from hdcsim import Simulation, running
from hdcsim.device.disk_quota import ENTRY_LIMIT
from hdcsim_client import TRANSFER_MARKERS, Channel

QUOTA = 64 << 10
PRESENT = 40 << 10
TMP = "/data/local/tmp"
# What fits beside the file already there.
ROOM = QUOTA - PRESENT

HANDLERS = f'''
def store(words, stdin, device):
    try:
        device.write_file("{TMP}/stored", b"h" * {2 * ROOM})
    except OSError as exc:
        return exc.strerror + "\\n", 1
    return "", 0
'''


def used_bytes(sandbox: Path) -> int:
    return sum(path.stat().st_size for path in sandbox.rglob("*") if path.is_file() and not path.is_symlink())


def _shell(cmdline: str) -> Callable[[Channel, Path], str]:
    return lambda channel, host: channel.shell(cmdline)


def _send(channel: Channel, host: Path) -> str:
    (host / "push.bin").write_bytes(b"p" * 2 * ROOM)
    return channel.until_marker(f"file send {host / 'push.bin'} {TMP}/pushed", TRANSFER_MARKERS)[-1]


@pytest.mark.parametrize(
    "write, written, message",
    [
        (_shell(f"cat {TMP}/a {TMP}/a > {TMP}/b; echo $?"), "b", f"sh: {TMP}/b: No space left on device\n1\n"),
        (_shell(f"cat {TMP}/a | cat >> {TMP}/a; echo $?"), "a", f"sh: {TMP}/a: No space left on device\n1\n"),
        (
            _shell(f"echo start > {TMP}/b; cp {TMP}/a {TMP}/b; echo $?"),
            "b",
            f"cp: {TMP}/b: No space left on device\n1\n",
        ),
        (
            _shell(f"cat {TMP}/a {TMP}/a 2>&1 > {TMP}/b | wc -c"),
            "b",
            f"{len(f'sh: {TMP}/b: No space left on device') + 1}\n",
        ),
        (_shell("store; echo $?"), "stored", "No space left on device\n1\n"),
        (_send, "pushed", f"[Fail]Transfer failed after {ROOM} of {2 * ROOM} bytes: no space left on device"),
    ],
    ids=["redirection", "append from a pipe", "cp", "errors still reported", "handler write_file", "file send"],
)
def test_a_write_beyond_the_quota_fails_and_removals_free_space(
    write: Callable[[Channel, Path], str],
    written: str,
    message: str,
    tmp_path: Path,
    handler_module: Callable[[str], str],
) -> None:
    module = handler_module(HANDLERS)
    scenario = {"devices": 1, "disk_quota": QUOTA, "programs": {"store": {"handler": f"{module}:store"}}}
    with running(scenario=scenario, host_roots=[tmp_path]) as sim, Channel(sim.port) as channel:
        sandbox = sim.sandbox()
        (sandbox / TMP.lstrip("/") / "a").write_bytes(b"a" * PRESENT)
        assert write(channel, tmp_path) == message
        # Filled to the byte, never beyond.
        assert used_bytes(sandbox) == QUOTA
        full = f"sh: {TMP}/{written}: No space left on device\n1\n"
        assert channel.shell(f"echo more >> {TMP}/{written}; echo $?") == full
        assert channel.shell(f"rm {TMP}/{written}; echo more > {TMP}/c; echo $?") == "0\n"
        assert used_bytes(sandbox) <= QUOTA
        _assert_clean(sim)


def _assert_clean(sim: Simulation) -> None:
    assert (sim.stop(), sim.errors) == (0, "")


def test_the_quota_is_each_devices_own() -> None:
    with running(devices=2, scenario={"disk_quota": QUOTA}) as sim:
        first, second = sim.devices
        for device in (first, second):
            with Channel(sim.port, device) as channel:
                assert channel.shell(f"echo {'x' * (QUOTA - 1)} > {TMP}/full; echo $?") == "0\n"
        _assert_clean(sim)


def test_a_write_over_the_jobs_file_size_limit_ends_its_command_only() -> None:
    with running(devices=1, scenario={"limits": {"file_mib": 1}}) as sim, Channel(sim.port) as channel:
        (sim.sandbox() / TMP.lstrip("/") / "big").write_bytes(b"b" * (2 << 20))
        assert channel.shell(f"cat {TMP}/big > {TMP}/copy; echo $?") == f"sh: {TMP}/copy: File too large\n1\n"
        _assert_clean(sim)


def _blocks(sandbox: Path) -> int:
    return sum(path.lstat().st_blocks * 512 for path in sandbox.rglob("*") if path.is_file())


def test_many_small_files_count_their_blocks(tmp_path: Path) -> None:
    """400 one-line files under a 1 MiB quota (they took a block each, 1.6 MiB in all): the disk
    blocks they take stay within it. (Each refused write counts the device's files again.)"""
    quota = 1 << 20
    with running(devices=1, root=tmp_path, scenario={"disk_quota": quota}) as sim, Channel(sim.port) as channel:
        answer = channel.shell("; ".join(f"echo {number} > {TMP}/f{number}" for number in range(400)))
        assert "No space left on device" in answer
        # At most one block beyond: the last write's rounding.
        assert _blocks(sim.sandbox()) <= quota + 4096
        _assert_clean(sim)


def test_a_file_removed_while_written_still_counts_for_its_writer(tmp_path: Path) -> None:
    """One client appends 64 MiB under a 32 MiB quota while another removes the file again and again:
    whenever the removals come, the writer's file stops at the quota."""
    with (
        running(devices=1, root=tmp_path, scenario={"disk_quota": 32 << 20}) as sim,
        Channel(sim.port) as writer,
        Channel(sim.port) as remover,
    ):
        (sim.sandbox() / TMP.lstrip("/") / "s").write_bytes(b"s" * (64 << 10))
        writer.send(f"shell cat {' '.join([f'{TMP}/s'] * 1024)} >> {TMP}/f; echo $?".encode())
        replies: list[str] = []
        writer.sock.setblocking(False)
        try:
            while True:
                remover.shell(f"rm {TMP}/f")
                try:
                    writer.sock.recv(1, socket.MSG_PEEK)
                    break
                except BlockingIOError:
                    continue
        finally:
            writer.sock.setblocking(True)
            writer.sock.settimeout(30)
        while reply := writer.read_reply():
            replies.append(reply)
        assert "".join(replies).endswith(f"sh: {TMP}/f: No space left on device\n1\n")
        _assert_clean(sim)


@pytest.fixture(scope="module")
def full_of_entries(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Simulation]:
    """A device whose files already hold every entry it may have (made on the host, before the
    device's first command, so its first count finds them)."""
    root = tmp_path_factory.mktemp("entries")
    with running(devices=1, root=root) as sim:
        crowd = sim.sandbox() / TMP.lstrip("/") / "crowd"
        crowd.mkdir()
        for number in range(ENTRY_LIMIT):
            (crowd / str(number)).touch()
        yield sim
        _assert_clean(sim)


@pytest.mark.parametrize(
    "maker, made",
    [
        ("mkdir {path}", "mkdir: '{path}': No space left on device"),
        ("mkdir -p {path}/inner", "mkdir: '{path}/inner': No space left on device"),
        ("touch {path}", "touch: '{path}': No space left on device"),
        ("echo x > {path}", "sh: {path}: No space left on device"),
    ],
    ids=["mkdir", "mkdir -p", "touch", "redirection"],
)
def test_every_maker_pays_for_its_entry(full_of_entries: Simulation, maker: str, made: str) -> None:
    """With every entry taken, each way of making one is refused and leaves nothing behind."""
    path = f"{TMP}/new"
    host = full_of_entries.sandbox() / path.lstrip("/")
    try:
        with Channel(full_of_entries.port) as channel:
            assert channel.shell(f"{maker.format(path=path)}; echo $?") == f"{made.format(path=path)}\n1\n"
        assert not host.exists()
    finally:
        # What a maker that did not pay left, so that it does not stand in the next one's way.
        if host.is_dir():
            shutil.rmtree(host)
        host.unlink(missing_ok=True)
