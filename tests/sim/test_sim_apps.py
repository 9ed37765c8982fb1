"""install, bm dump and uninstall."""

from __future__ import annotations

import json
import zipfile
from pathlib import Path

import pytest

from hdcsim import Simulation
from hdcsim_client import DEVICE_2, INSTALL_MARKERS, Channel

DONE = "AppMod finish\n"
UNINSTALLED = "[Info]App uninstall path: msg:uninstall bundle successfully.\n" + DONE


def _ok(path: Path | str) -> str:
    return f"[Info]App install path:{path} msg:install bundle successfully.\n"


def _install(channel: Channel, command: str) -> list[str]:
    replies = channel.until_marker(command, INSTALL_MARKERS)
    channel.assert_in_sync()
    return replies


def _bundles(channel: Channel) -> list[str]:
    return channel.shell("bm dump -a").splitlines()


@pytest.fixture
def packages(tmp_path: Path) -> dict[str, Path]:
    entry = tmp_path / "entry.hap"
    entry.write_text("module=entry\nbundleName=com.example.entry\nversion=1\n")
    shared = tmp_path / "libshared.hsp"
    shared.write_bytes(bytes(range(256)))
    blank = tmp_path / "my app.hap"
    blank.write_text("no name line\n")
    other = tmp_path / "notes.zip"
    other.write_text("bundleName=com.example.zip\n")
    (tmp_path / "folder.hap").mkdir()
    return {"entry": entry, "shared": shared, "blank": blank, "other": other, "folder": tmp_path / "folder.hap"}


def test_install_replace_and_uninstall(sim: Simulation, packages: dict[str, Path]) -> None:
    entry = packages["entry"]
    with Channel(sim.port, DEVICE_2) as channel:
        assert _install(channel, f"install {entry}") == ["[Info]Installing package 1 of 1\n", _ok(entry) + DONE]
        assert _bundles(channel) == ["com.example.entry"]

        again = _install(channel, f"install {entry}")[-1]
        assert again == (
            f"[Info]App install path:{entry} msg:error: failed to install bundle. "
            "error: bundle com.example.entry already installed, use -r to replace.\n" + DONE
        )
        assert _install(channel, f"install -r {entry}")[-1] == _ok(entry) + DONE
        assert _install(channel, f"install -r -s {entry}")[-1] == _ok(entry) + DONE

        assert channel.ask("uninstall -k -s com.example.entry") == UNINSTALLED
        assert _bundles(channel) == []
        assert channel.ask("uninstall com.example.entry") == (
            "[Info]App uninstall path: msg:error: failed to uninstall bundle. "
            "error: bundle com.example.entry is not installed.\n" + DONE
        )
        channel.assert_in_sync()


def test_several_packages_report_together_in_the_last_reply(sim: Simulation, packages: dict[str, Path]) -> None:
    # Words are joined up to one with a package suffix, so a path without one can only come last.
    order = ["shared", "blank", "folder"]
    paths = [packages[name] for name in order]
    missing = packages["entry"].with_name("missing.hap")
    with Channel(sim.port) as channel:
        replies = _install(channel, "install " + " ".join(map(str, [*paths, missing, packages["other"]])))
        assert replies[:-1] == [f"[Info]Installing package {n} of 5\n" for n in range(1, 6)]
        failed = "msg:error: failed to install bundle."
        assert replies[-1] == "".join(
            [
                _ok(paths[0]),
                _ok(paths[1]),
                f"[Info]App install path:{paths[2]} {failed} code:9568305 error: install file not found.\n",
                f"[Info]App install path:{missing} {failed} code:9568305 error: install file not found.\n",
                f"[Info]App install path:{packages['other']} {failed} error: not a .hap or .hsp file.\n",
                DONE,
            ]
        )
        assert _bundles(channel) == ["libshared", "my app"]
        for bundle in ("libshared", "my app"):
            assert channel.ask(f"uninstall {bundle}") == UNINSTALLED


@pytest.mark.parametrize("command", ["install", "install ", "install -r ", "install -r -s "])
def test_install_without_packages(sim: Simulation, command: str) -> None:
    with Channel(sim.port) as channel:
        assert _install(channel, command) == ["[Fail]No package given\n"]


def test_bundles_belong_to_their_device(sim: Simulation, packages: dict[str, Path]) -> None:
    with Channel(sim.port) as first, Channel(sim.port, DEVICE_2) as second:
        assert _install(first, f"install {packages['entry']}")[-1] == _ok(packages["entry"]) + DONE
        assert "com.example.entry" not in _bundles(second)
        assert second.ask("uninstall com.example.entry").startswith(
            "[Info]App uninstall path: msg:error: failed to uninstall bundle."
        )
        assert first.ask("uninstall com.example.entry") == UNINSTALLED


def test_uninstall_without_a_name(sim: Simulation) -> None:
    with Channel(sim.port) as channel:
        assert channel.ask("uninstall ") == (
            "[Info]App uninstall path: msg:error: failed to uninstall bundle. error: no bundle name given.\n" + DONE
        )


def _zip_package(path: Path, members: dict[str, bytes], compression: int = zipfile.ZIP_DEFLATED) -> Path:
    with zipfile.ZipFile(path, "w", compression) as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return path


def _module(bundle: object) -> bytes:
    return json.dumps({"app": {"bundleName": bundle, "versionCode": 1}, "module": {"name": "entry"}}).encode()


@pytest.mark.parametrize(
    "members, outcome",
    [
        ({"module.json": _module("com.example.zipped"), "ets/modules.abc": b"\0" * 100}, "com.example.zipped"),
        # Compressed small, far beyond the bound once inflated: refused before it is read whole.
        ({"module.json": b" " * (64 << 20)}, "error: module.json too large"),
        ({"resources.index": b"x"}, "error: no module.json in the package"),
        ({"module.json": b"{not json"}, "error: module.json is not valid JSON"),
        ({"module.json": _module(7)}, "error: no app.bundleName in module.json"),
        ({"module.json": b'{"module": {}}'}, "error: no app.bundleName in module.json"),
    ],
    ids=["bundle-name", "bomb", "no-module-json", "bad-json", "name-not-text", "no-app"],
)
def test_zip_package_takes_its_bundle_name_from_module_json(
    hdcsim_server: Simulation, tmp_path: Path, members: dict[str, bytes], outcome: str
) -> None:
    package = _zip_package(tmp_path / "entry-default-signed.hap", members)
    with Channel(hdcsim_server.port) as channel:
        reply = _install(channel, f"install {package}")[-1]
        if outcome.startswith("error: "):
            assert reply == f"[Info]App install path:{package} msg:error: failed to install bundle. {outcome}.\n" + DONE
            assert _bundles(channel) == []
        else:
            assert reply == _ok(package) + DONE
            assert _bundles(channel) == [outcome]


def test_zip_package_with_a_huge_directory_is_refused(hdcsim_server: Simulation, tmp_path: Path) -> None:
    members = {f"resources/{number:06d}.png": b"" for number in range(70_000)}
    package = _zip_package(
        tmp_path / "many.hsp", {**members, "module.json": _module("com.example.many")}, zipfile.ZIP_STORED
    )
    with Channel(hdcsim_server.port) as channel:
        assert _install(channel, f"install {package}")[-1].endswith(
            "error: package archive directory too large.\n" + DONE
        )
