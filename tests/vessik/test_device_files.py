"""File helpers against the simulator: every path, hostile ones included,
names the file it says and nothing else happens; failures are typed."""

import os
import time
from pathlib import Path

import pytest

import hdcsim
import vessik
import vessik.aio
from vessik.files import STAGING

TMP = "/data/local/tmp"
NAMES = [
    "plain.txt",
    "a b.txt",
    "it's",
    'say "hi"',
    "a;touch x",
    "$(touch y)",
    "`touch z`",
    "two\nlines",
    "-rf",
    "--",
    "ünï文件",
    "tab\there",
    "back\\slash",
    "*",
]
pytestmark = pytest.mark.hdcsim(devices=1, strict=True)


def sandbox(sim: hdcsim.Simulation, path: str) -> Path:
    return sim.sandbox() / path.lstrip("/")


def leftovers(sim: hdcsim.Simulation) -> set[str]:
    """What is in the device's /data/local/tmp, and at its / besides the system's."""
    return set(os.listdir(sandbox(sim, TMP))) | (set(os.listdir(sim.sandbox())) - {"data"})


@pytest.mark.parametrize("name", NAMES)
def test_a_hostile_name_is_the_file_it_names(
    name: str, vessik_device: vessik.Device, hdcsim_server: hdcsim.Simulation
) -> None:
    path = f"{TMP}/{name}" if not name.startswith("-") else name
    data = b"\x00\xffbinary " + name.encode()
    vessik_device.write_bytes(path, data)
    assert sandbox(hdcsim_server, path).read_bytes() == data
    assert vessik_device.exists(path)
    found = vessik_device.stat(path)
    assert (found.size, found.kind, found.permissions) == (len(data), vessik.FileKind.FILE, 0o644)
    assert vessik_device.read_bytes(path) == data
    directory = os.path.dirname(path) or "/"
    if "\n" not in name:
        assert name in vessik_device.listdir(directory)
    else:
        # ls would show it as two names: refused, not listed wrong.
        with pytest.raises(vessik.UnsafeName, match="newline"):
            vessik_device.listdir(directory)
    vessik_device.remove(path)
    assert not vessik_device.exists(path)
    assert not sandbox(hdcsim_server, path).exists()
    assert leftovers(hdcsim_server) == set(), "a command ran that the path should not have made"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda d: d.stat(f"{TMP}/missing"), vessik.DeviceFileNotFound),
        (lambda d: d.read_bytes(f"{TMP}/missing"), vessik.DeviceFileNotFound),
        (lambda d: d.read_bytes(f"{TMP}/missing dir/x"), vessik.DeviceFileNotFound),
        (lambda d: d.listdir(f"{TMP}/missing"), vessik.DeviceFileNotFound),
        (lambda d: d.remove(f"{TMP}/missing"), vessik.DeviceFileNotFound),
        (lambda d: d.write_bytes(f"{TMP}/missing/x", b""), vessik.DeviceFileNotFound),
        (lambda d: d.pull_tree(f"{TMP}/missing", "unused"), vessik.DeviceFileNotFound),
        (lambda d: d.listdir(f"{TMP}/file"), vessik.DeviceNotADirectory),
        (lambda d: d.pull_tree(f"{TMP}/file", "unused"), vessik.DeviceNotADirectory),
        (lambda d: d.read_bytes(f"{TMP}/dir"), vessik.DeviceIsADirectory),
        (lambda d: d.read_bytes(f"{TMP}/dir two"), vessik.DeviceIsADirectory),
        (lambda d: d.write_bytes(f"{TMP}/dir", b""), vessik.DeviceIsADirectory),
        (lambda d: d.remove(f"{TMP}/dir"), vessik.DeviceIsADirectory),
        (lambda d: d.makedirs(f"{TMP}/file/sub"), vessik.DeviceFileError),
        (lambda d: d.makedirs(f"{TMP}/file"), vessik.DeviceFileExists),
    ],
)
def test_failures_are_typed(
    call, error: type[vessik.DeviceFileError], vessik_device: vessik.Device, hdcsim_server: hdcsim.Simulation
) -> None:
    sandbox(hdcsim_server, f"{TMP}/dir/inner").mkdir(parents=True)
    sandbox(hdcsim_server, f"{TMP}/dir two").mkdir()
    sandbox(hdcsim_server, f"{TMP}/file").write_text("x")
    with pytest.raises(error) as raised:
        call(vessik_device)
    assert raised.value.exit_status != 0
    assert isinstance(raised.value, OSError) and isinstance(raised.value, vessik.CommandFailed)
    assert TMP in raised.value.path
    if error is vessik.DeviceFileNotFound:
        assert isinstance(raised.value, FileNotFoundError) and raised.value.errno == 2
    # Nothing was staged and left behind.
    assert not [name for name in os.listdir(sandbox(hdcsim_server, STAGING)) if name.startswith(".vessik")]


def test_exists_makedirs_remove_and_text(vessik_device: vessik.Device, hdcsim_server: hdcsim.Simulation) -> None:
    deep = f"{TMP}/x y/$(z)/w"
    assert not vessik_device.exists(f"{TMP}/x y")
    vessik_device.makedirs(deep)
    vessik_device.makedirs(deep)
    assert vessik_device.stat(deep).kind == vessik.FileKind.DIRECTORY
    vessik_device.write_text(f"{deep}/note", "héllo\n")
    assert vessik_device.read_text(f"{deep}/note") == "héllo\n"
    assert vessik_device.listdir(deep) == ["note"]
    vessik_device.write_text(f"{deep}/note", "replaced")
    assert vessik_device.read_text(f"{deep}/note") == "replaced"
    vessik_device.remove(f"{TMP}/x y", recursive=True)
    assert not sandbox(hdcsim_server, f"{TMP}/x y").exists()


def make_tree(root: Path) -> None:
    (root / "sub" / "deeper").mkdir(parents=True)
    (root / "empty").mkdir()
    (root / "top.txt").write_bytes(b"top")
    (root / "sub" / "a;b$(c)").write_bytes(b"\x00\x01")
    (root / "sub" / "deeper" / "leaf").write_bytes(b"leaf" * 1000)
    (root / "link").symlink_to("top.txt")


def tree(root: Path) -> dict[str, bytes | None]:
    return {
        str(path.relative_to(root)): (None if path.is_dir() else path.read_bytes())
        for path in sorted(root.rglob("*"))
        if not path.is_symlink()
    }


def test_a_tree_pushed_and_pulled_back_is_the_same(
    vessik_device: vessik.Device, hdcsim_server: hdcsim.Simulation, tmp_path: Path
) -> None:
    make_tree(tmp_path / "out")
    pushed = vessik_device.push_tree(tmp_path / "out", f"{TMP}/tree/copy")
    assert pushed.files == ["top.txt", "sub/a;b$(c)", "sub/deeper/leaf"]
    assert pushed.directories == ["empty", "sub", "sub/deeper"]
    assert tree(sandbox(hdcsim_server, f"{TMP}/tree/copy")) == tree(tmp_path / "out")
    pulled = vessik_device.pull_tree(f"{TMP}/tree/copy/", tmp_path / "back" / "here")
    assert sorted(pulled.files) == sorted(pushed.files)
    assert tree(tmp_path / "back" / "here") == tree(tmp_path / "out")


@pytest.mark.parametrize("bad", ["with space", "quote'", "tab\t", "new\nline"])
def test_a_tree_holding_a_name_the_transfer_cannot_carry_is_refused_before_anything_is_sent(
    bad: str, vessik_device: vessik.Device, hdcsim_server: hdcsim.Simulation, tmp_path: Path
) -> None:
    make_tree(tmp_path / "out")
    (tmp_path / "out" / "sub" / bad).write_text("x")
    hdcsim_server.clear_received()
    with pytest.raises(vessik.UnsafeName, match="cannot carry") as raised:
        vessik_device.push_tree(tmp_path / "out", f"{TMP}/pushed")
    assert bad in raised.value.path
    assert hdcsim_server.received() == []
    # The same tree on the device is refused before anything is pulled.
    vessik_device.push_tree(tmp_path / "out" / "sub" / "deeper", f"{TMP}/tree")
    vessik_device.write_text(f"{TMP}/tree/{bad}", "x")
    hdcsim_server.clear_received()
    with pytest.raises(vessik.UnsafeName):
        vessik_device.pull_tree(f"{TMP}/tree", tmp_path / "in")
    assert not [text for text in hdcsim_server.received() if text.startswith("file recv")]
    assert not (tmp_path / "in").exists()


@pytest.mark.asyncio
async def test_the_asyncio_device_has_the_same_helpers(vessik_aio_device: vessik.aio.Device, tmp_path: Path) -> None:
    path = f"{TMP}/a sync; $(x)"
    await vessik_aio_device.write_text(path, "async")
    assert await vessik_aio_device.exists(path)
    assert (await vessik_aio_device.stat(path)).size == 5
    assert await vessik_aio_device.read_text(path) == "async"
    with pytest.raises(FileNotFoundError):
        await vessik_aio_device.remove(f"{TMP}/missing")
    make_tree(tmp_path / "out")
    pushed = await vessik_aio_device.push_tree(tmp_path / "out", f"{TMP}/t")
    pulled = await vessik_aio_device.pull_tree(f"{TMP}/t", tmp_path / "back")
    assert sorted(pulled.files) == sorted(pushed.files)
    await vessik_aio_device.remove(f"{TMP}/t", recursive=True)
    assert not await vessik_aio_device.exists(f"{TMP}/t")


def test_a_helpers_timeout_bounds_its_whole_work_and_the_staging_file_is_tidied(
    vessik_device: vessik.Device, hdcsim_server: hdcsim.Simulation
) -> None:
    path = f"{TMP}/slow file"
    vessik_device.write_bytes(path, b"x" * 1000)
    hdcsim_server.add_rule(command="file recv", duration=30)
    started = time.monotonic()
    with pytest.raises(vessik.Timeout):
        vessik_device.read_bytes(path, timeout=1.0)
    assert time.monotonic() - started < 25
    # The copy staged for the transfer was removed after the time was up.
    assert not [name for name in os.listdir(sandbox(hdcsim_server, STAGING)) if name.startswith(".vessik")]
    hdcsim_server.clear_rules()
    assert vessik_device.read_bytes(path) == b"x" * 1000
