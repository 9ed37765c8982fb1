"""A user's tests, written from the guides alone (docs/guides: fixtures,
device helpers): the fixtures, events, files and apps. The wheel check runs
this file against the installed wheel and has mypy --strict check it."""

import threading
from pathlib import Path

import pytest

import hdcsim
import vessik
import vessik.aio

APP = "com.example.demo"


@pytest.fixture
def app_installed(vessik_device: vessik.Device, tmp_path: Path) -> vessik.Device:
    package = tmp_path / "demo.hap"
    package.write_text(f"bundleName={APP}\n")
    vessik_device.install(package)
    return vessik_device


def test_settings_file_round_trip(vessik_device: vessik.Device) -> None:
    folder = "/data/local/tmp/my app (test)"
    vessik_device.makedirs(folder)
    vessik_device.write_text(f"{folder}/settings.json", '{"mode": "fast"}')
    assert vessik_device.exists(f"{folder}/settings.json")
    info = vessik_device.stat(f"{folder}/settings.json")
    assert info.kind == vessik.FileKind.FILE and info.size == 16
    assert vessik_device.listdir(folder) == ["settings.json"]
    vessik_device.remove(folder, recursive=True)
    with pytest.raises(FileNotFoundError):
        vessik_device.read_text(f"{folder}/settings.json")


def test_results_folder_comes_back(vessik_device: vessik.Device, tmp_path: Path) -> None:
    inputs = tmp_path / "inputs"
    (inputs / "cases").mkdir(parents=True)
    (inputs / "cases" / "one.txt").write_text("1")
    sent = vessik_device.push_tree(inputs, "/data/local/tmp/run1")
    assert sent.files == ["cases/one.txt"]
    received = vessik_device.pull_tree("/data/local/tmp/run1", tmp_path / "results")
    assert received.files == sent.files
    assert (tmp_path / "results" / "cases" / "one.txt").read_text() == "1"
    (inputs / "cases" / "two words.txt").write_text("2")
    with pytest.raises(vessik.UnsafeName):
        vessik_device.push_tree(inputs, "/data/local/tmp/run2")


def test_app_lifecycle(app_installed: vessik.Device) -> None:
    assert APP in app_installed.apps()
    assert app_installed.app_info(APP).version_code >= 0
    app_installed.start(APP, "EntryAbility")
    app_installed.stop(APP)
    app_installed.clear(APP)
    app_installed.set_param("persist.demo.mode", "fast")
    assert app_installed.get_param("persist.demo.mode") == "fast"
    with pytest.raises(vessik.BundleNotInstalled):
        app_installed.start("com.example.missing", "EntryAbility")


@pytest.mark.hdcsim(devices=1)
def test_a_phone_replugged(vessik_client: vessik.Client, hdcsim_server: hdcsim.Simulation) -> None:
    seen: list[vessik.DeviceEvent] = []
    with vessik_client.watch(interval=0.1) as events:
        seen.append(next(events))
        hdcsim_server.add_device("PHONE2")
        seen.append(next(events))
    assert [event.kind for event in seen] == [vessik.EventKind.PRESENT, vessik.EventKind.ADDED]
    threading.Timer(0.2, hdcsim_server.add_device, ("PHONE3",)).start()
    with vessik_client.wait_for_device("PHONE3", timeout=30) as phone:
        assert phone.get_param("ohos.boot.sn") == "PHONE3"


@pytest.mark.asyncio
async def test_asyncio_device(vessik_aio_device: vessik.aio.Device) -> None:
    await vessik_aio_device.write_bytes("/data/local/tmp/blob", b"\x00\x01\x02")
    assert await vessik_aio_device.read_bytes("/data/local/tmp/blob") == b"\x00\x01\x02"
    assert "com.example.none" not in await vessik_aio_device.apps()
