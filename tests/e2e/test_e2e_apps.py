"""install and uninstall against the simulator, seen through `bm dump -a`."""

from __future__ import annotations

from pathlib import Path

import pytest

from vessik_py import HdcClient

INSTALLED = "msg:install bundle successfully.\n"
UNINSTALLED = "[Info]App uninstall path: msg:uninstall bundle successfully.\nAppMod finish\n"


def bundles(client: HdcClient) -> list[str]:
    return client.shell("bm dump -a").splitlines()


def package(tmp_path: Path, name: str, text: str) -> str:
    path = tmp_path / name
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize(
    ("name", "text", "install_flags", "uninstall_flags", "bundle"),
    [
        ("demo.hap", "bundleName=com.example.demo\n", {}, {}, "com.example.demo"),
        (
            "my app.hap",
            "versionCode=3\nbundleName=com.example.spaced\n",
            {"replace": True},
            {"keep_data": True},
            "com.example.spaced",
        ),
        ("lib.hsp", "bundleName=com.example.lib\n", {"shared": True}, {"shared": True}, "com.example.lib"),
        ("unnamed.hap", "no bundle line here\n", {}, {"keep_data": True, "shared": True}, "unnamed"),
    ],
    ids=["hap", "space-in-path", "shared-hsp", "name-from-file"],
)
def test_install_shows_in_bundle_list_until_uninstalled(
    client: HdcClient,
    tmp_path: Path,
    name: str,
    text: str,
    install_flags: dict[str, bool],
    uninstall_flags: dict[str, bool],
    bundle: str,
) -> None:
    path = package(tmp_path, name, text)
    assert bundles(client) == []

    installed = client.install([path], **install_flags)
    assert installed == f"[Info]Installing package 1 of 1\n[Info]App install path:{path} {INSTALLED}AppMod finish\n"
    assert bundles(client) == [bundle]

    assert client.uninstall(bundle, **uninstall_flags) == UNINSTALLED
    assert bundles(client) == []
    again = client.uninstall(bundle)
    assert f"bundle {bundle} is not installed" in again and "fail" in again


@pytest.mark.parametrize(
    ("name", "text", "why"),
    [
        ("missing.hap", None, "install file not found"),
        ("notes.txt", "bundleName=com.example.notes\n", "not a .hap or .hsp file"),
    ],
    ids=["missing", "wrong-extension"],
)
def test_install_failure_is_returned_as_text(
    client: HdcClient, tmp_path: Path, name: str, text: str | None, why: str
) -> None:
    path = package(tmp_path, name, text) if text is not None else str(tmp_path / name)
    reply = client.install([path])
    assert f"[Info]App install path:{path} msg:error: failed to install bundle." in reply
    assert why in reply
    assert bundles(client) == []


def test_install_of_nothing_is_refused(client: HdcClient) -> None:
    assert client.install([]) == "[Fail]No package given\n"
    assert bundles(client) == []


def test_reinstall_needs_replace(client: HdcClient, tmp_path: Path) -> None:
    path = package(tmp_path, "twice.hap", "bundleName=com.example.twice\n")
    assert INSTALLED in client.install([path])
    refused = client.install([path])
    assert "bundle com.example.twice already installed, use -r to replace" in refused
    assert INSTALLED in client.install([path], True)
    assert bundles(client) == ["com.example.twice"]


def test_several_packages_in_one_install(client: HdcClient, tmp_path: Path) -> None:
    first = package(tmp_path, "first.hap", "bundleName=com.example.first\n")
    missing = str(tmp_path / "missing.hap")
    second = package(tmp_path, "second.hsp", "bundleName=com.example.second\n")

    reply = client.install((first, missing, second))

    # Every package's outcome arrives before the reply ends, in the order given.
    outcomes = [line for line in reply.splitlines() if "App install path:" in line]
    assert [line.split(" msg:")[0] for line in outcomes] == [
        f"[Info]App install path:{path}" for path in (first, missing, second)
    ]
    assert ["successfully" in line for line in outcomes] == [True, False, True]
    assert reply.endswith("AppMod finish\n")
    assert bundles(client) == ["com.example.first", "com.example.second"]
