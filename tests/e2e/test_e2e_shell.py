"""shell and hilog against the simulator's built-in device shell and fixed device log."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

from hdcsim import Simulation
from vessik_py import HdcClient

LOG_LINE = re.compile(r"\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ (?P<level>[DIWEF]) [0-9A-F]{6}/(?P<tag>\w+): .*\n")
LOG_TAGS = {"SimTag", "MyTag", "AbilityManager", "BundleMgr", "WifiService", "PowerMgr"}
TMP = "/data/local/tmp"


def device_tmp(sim: Simulation) -> Path:
    return sim.sandbox(sim.devices[0]) / TMP.lstrip("/")


# What the client's reply rules meet: output with and without a final line
# end, non-ASCII text, and no output at all. The built-in commands themselves
# are tabled in the simulator's own tests.
@pytest.mark.parametrize(
    ("command", "output"),
    [
        ("echo hello world", "hello world\n"),
        ("echo -n no newline", "no newline"),
        ("echo héllo wörld ✓", "héllo wörld ✓\n"),
        (f"touch {TMP}/quiet", ""),
        ("", ""),
    ],
    ids=["echo", "echo-n", "utf8", "silent", "empty-command"],
)
def test_shell_output(client: HdcClient, command: str, output: str) -> None:
    assert client.shell(command) == output


def test_shell_works_on_the_device_files(sim: Simulation, client: HdcClient) -> None:
    host_tmp = device_tmp(sim)
    (host_tmp / "b.txt").write_bytes(b"second\n")
    (host_tmp / "a.txt").write_bytes("first ✓\nno newline at end".encode())

    assert client.shell(f"ls {TMP}") == "a.txt\nb.txt\n"
    assert client.shell(f"cat {TMP}/a.txt {TMP}/b.txt") == "first ✓\nno newline at endsecond\n"

    assert client.shell(f"mkdir -p {TMP}/work/inner") == ""
    assert (host_tmp / "work" / "inner").is_dir()
    assert client.shell(f"touch {TMP}/work/inner/made") == ""
    assert client.shell(f"ls {TMP}/work/inner") == "made\n"
    assert client.shell(f"ls {TMP}") == "a.txt\nb.txt\nwork\n"

    assert client.shell(f"rm {TMP}/work") == f"rm: {TMP}/work: Is a directory\n"
    assert client.shell(f"rm -r {TMP}/work {TMP}/a.txt") == ""
    assert client.shell(f"ls {TMP}") == "b.txt\n"
    assert sorted(entry.name for entry in host_tmp.iterdir()) == ["b.txt"]


def test_shell_output_of_several_packets(sim: Simulation, client: HdcClient) -> None:
    # Above 1 MiB the server splits the output into packets, cut between characters;
    # every multi-byte character must survive the cuts.
    line = "ünïcödé ✓ 𝄞 across packets\n"
    text = "".join(f"{number:07d} {line}" for number in range(40000))
    assert len(text.encode()) > 3 * 523262
    (device_tmp(sim) / "big.txt").write_text(text)

    assert client.shell(f"cat {TMP}/big.txt") == text
    assert client.shell("echo after") == "after\n"


def parse_log(text: str) -> list[tuple[str, str]]:
    """(level, tag) of each line; every line must have the device log's form."""
    lines = text.splitlines(keepends=True)
    matches = [LOG_LINE.fullmatch(line) for line in lines]
    assert all(matches), [line for line, match in zip(lines, matches) if not match]
    return [(match["level"], match["tag"]) for match in matches if match]


def test_hilog_without_arguments_gives_the_whole_log(client: HdcClient) -> None:
    entries = parse_log(client.hilog(None))
    assert len(entries) == 20
    assert {tag for _, tag in entries} == LOG_TAGS
    # An empty argument text still reaches the device as no filter.
    assert client.hilog("") == client.hilog(None)


def test_hilog_arguments_reach_the_device_unchanged(client: HdcClient) -> None:
    # The filters themselves are the simulator's, tabled in its own tests.
    whole = client.hilog(None).splitlines(keepends=True)
    expected = [line for line, (level, tag) in zip(whole, parse_log("".join(whole))) if tag == "MyTag" and level == "D"]
    assert 0 < len(expected) < len(whole)
    assert client.hilog("-t MyTag -L D") == "".join(expected)


def test_hilog_with_nothing_to_show_is_empty(client: HdcClient) -> None:
    assert client.hilog("-t NoSuchTag") == ""
    assert client.hilog("-L X") == ""
