"""The pure rules of device paths: shell words, what the transfer can carry,
what find lists, and what stat prints."""

import shlex
import stat

import pytest

from vessik.device_paths import FileKind, FileStat, find_root, parsed_stat, relative_parts, transfer_refusal, word
from vessik.events import DeviceEvent, EventKind, changes

HOSTILE = ["plain", "a b", "it's", 'say "hi"', "a;rm -rf /", "$(id)", "`id`", "line\nbreak", "-rf", "--", "*", "~"]


@pytest.mark.parametrize("path", HOSTILE)
def test_a_path_is_one_word_that_is_no_option(path: str) -> None:
    words = shlex.split(word(path))
    assert len(words) == 1
    assert words[0] in (path, "./" + path)
    assert not words[0].startswith("-")


@pytest.mark.parametrize("path", ["", "a\x00b"])
def test_empty_and_nul_paths_are_refused(path: str) -> None:
    with pytest.raises(ValueError):
        word(path)


@pytest.mark.parametrize(
    "path, carried",
    [
        ("/data/local/tmp/x.txt", True),
        ("/data/ünï/文件", True),
        ("/data/a;b$(c)", True),
        ("/data/a b", False),
        ("/data/a\tb", False),
        ("/data/a\nb", False),
        ("/data/a\u3000b", False),
        ("/data/it's", False),
        ('/data/"q"', False),
        ("/data/`x`", False),
        ("/data/a\\b", False),
        ("-x", False),
        ("", False),
        ("/data/\x7f", False),
    ],
)
def test_what_the_transfer_can_carry(path: str, carried: bool) -> None:
    assert (transfer_refusal(path) is None) == carried


@pytest.mark.parametrize(
    "path, named, prefix",
    [
        ("/data/t", "/data/t", "/data/t/"),
        ("/data/t///", "/data/t", "/data/t/"),
        ("/", "/", "/"),
        ("-t", "./-t", "./-t/"),
        ("rel", "rel", "rel/"),
    ],
)
def test_find_root(path: str, named: str, prefix: str) -> None:
    assert find_root(path) == (named, prefix)


@pytest.mark.parametrize(
    "listed, relative",
    [
        ("/d/a", "a"),
        ("/d/a/b", "a/b"),
        ("/d", None),
        ("/d/", None),
        ("/other/a", None),
        ("b", None),
        ("/d/a/../../etc", None),
        ("/d/./a", None),
        ("/d/a//b", None),
    ],
)
def test_listed_paths_stay_below_the_root(listed: str, relative: str | None) -> None:
    assert relative_parts(listed, "/d/") == relative


@pytest.mark.parametrize(
    "output, expected",
    [
        ("20 81a4 1700000000\n", FileStat(20, stat.S_IFREG | 0o644, 1700000000, FileKind.FILE)),
        ("4096 41ed 5\n", FileStat(4096, stat.S_IFDIR | 0o755, 5, FileKind.DIRECTORY)),
        ("7 a1ff 5\n", FileStat(7, stat.S_IFLNK | 0o777, 5, FileKind.LINK)),
        ("0 11a4 5\n", FileStat(0, stat.S_IFIFO | 0o644, 5, FileKind.OTHER)),
        ("20 81a4\n", None),
        ("x 81a4 5\n", None),
        ("", None),
        ("stat: nope\n", None),
    ],
)
def test_stat_output(output: str, expected: FileStat | None) -> None:
    assert parsed_stat(output) == expected


def ev(kind: EventKind, *serials: str) -> list[DeviceEvent]:
    return [DeviceEvent(serial, kind) for serial in serials]


@pytest.mark.parametrize(
    "before, after, events",
    [
        (None, [], []),
        (None, ["A", "B"], ev(EventKind.PRESENT, "A", "B")),
        (["A"], ["A"], []),
        (["A"], ["A", "B"], ev(EventKind.ADDED, "B")),
        (["A", "B"], ["B"], ev(EventKind.REMOVED, "A")),
        (["A", "B"], ["C", "B", "D"], ev(EventKind.REMOVED, "A") + ev(EventKind.ADDED, "C", "D")),
        (["A", "A"], ["A"], []),
    ],
)
def test_events_between_two_device_lists(before: list[str] | None, after: list[str], events: list[DeviceEvent]) -> None:
    assert changes(before, after) == events
