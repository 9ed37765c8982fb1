"""Shell built-ins over the device sandbox, and hilog."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

from hdcsim import Simulation
from hdcsim_client import DEVICE_1, DEVICE_2, Channel

MAX_REPLY_TEXT = 523264 - 2


@pytest.mark.parametrize(
    "cmdline, output",
    [
        ("echo hello   world", "hello world\n"),
        ("echo 'two  spaces' \"semi;colon\" back\\ slash", "two  spaces semi;colon back slash\n"),
        ("echo -n no newline", "no newline"),
        ("pwd", "/\n"),
        ("ls", "data\n"),
        ("ls data/local", "tmp\n"),
        ("uname", "HarmonyOS\n"),
        ("uname -m", "aarch64\n"),
        ("param get const.product.model", "SimPhone\n"),
        ("param get const.ohos.apiversion", "12\n"),
        ("param get no.such.param", "param get: no.such.param: parameter not found\n"),
        ("frobnicate --now", "sh: frobnicate: not found\n"),
        ("sleep 0.1 &", ""),
        ("cat <<EOF", "sh: unsupported syntax: <<\n"),
        ("echo a 3>/dev/null", "sh: unsupported syntax: 3>\n"),
        ("echo 'open", "sh: syntax error: no closing quotation\n"),
        ("ls -z", "ls: invalid option -- 'z'\nls: usage: ls [-1al] [PATH...]\n"),
    ],
)
def test_builtin_output(sim: Simulation, cmdline: str, output: str) -> None:
    with Channel(sim.port) as channel:
        assert channel.shell(cmdline) == output


@pytest.mark.parametrize("command", ["shell ", "shell", "shell echo -n", "shell    "])
def test_no_output_is_only_the_empty_reply(sim: Simulation, command: str) -> None:
    with Channel(sim.port) as channel:
        assert channel.until_empty(command) == []
        channel.assert_in_sync()


@pytest.mark.parametrize(
    "cmdline, output",
    [
        ("echo a; echo b", "a\nb\n"),
        ("echo a;echo b;", "a\nb\n"),
        ("true && echo yes", "yes\n"),
        ("false && echo yes", ""),
        ("false || echo no", "no\n"),
        ("true || echo no; echo $?", "0\n"),
        ("false; echo $?", "1\n"),
        ("nosuch; echo $?", "sh: nosuch: not found\n127\n"),
        ("cat /data/nothing && echo read", "cat: /data/nothing: No such file or directory\n"),
        ("cat /data/nothing; echo status $?", "cat: /data/nothing: No such file or directory\nstatus 1\n"),
        ("ls /data && echo $? $?", "local\n0 0\n"),
        ("echo \"in $? quotes\" '$?' \\$?", "in 0 quotes $? $?\n"),
        ("echo ';' '&&'", "; &&\n"),
        ("; echo a", "sh: syntax error: unexpected ;\n"),
        ("echo a &&", "sh: syntax error: unexpected end of line\n"),
        # A comment runs to the end of its line; "#" inside a word is the word's.
        ("echo hi # c", "hi\n"),
        ("echo hi #; echo no", "hi\n"),
        ("echo a#b '#' \\# \"#\"", "a#b # # #\n"),
        ("# only a comment", ""),
        ("echo a # c\necho b", "a\nb\n"),
        # A newline ends a command; after an operator, or on a blank line, the line goes on.
        ("echo a\necho b", "a\nb\n"),
        ("echo a\n\n\necho b\n", "a\nb\n"),
        ("false\necho $?", "1\n"),
        ("true &&\necho yes", "yes\n"),
        ("echo piped |\ncat", "piped\n"),
        ("echo 'two\nlines'", "two\nlines\n"),
        ("echo >\necho b", "sh: syntax error: unexpected newline\n"),
        # "&": the pipeline before it leaves status 0 (the simulator runs it to its end first).
        ("false & echo $?", "0\n"),
        ("echo a & echo b", "a\nb\n"),
        ("true &\necho $?", "0\n"),
        ("echo a &&& echo b", "sh: syntax error: unexpected &\n"),
        # exit ends the shell: nothing after it on the line runs.
        ("echo a; exit 3; echo b", "a\n"),
        ("exit 3\necho b", ""),
        ("exit 3 | cat; echo $?", "0\n"),
        ("exit x", "exit: x: numeric argument required\n"),
    ],
)
def test_command_lists_and_exit_status(sim: Simulation, cmdline: str, output: str) -> None:
    with Channel(sim.port) as channel:
        assert channel.shell(cmdline) == output


def test_uname_all_lists_every_field_in_order(sim: Simulation) -> None:
    with Channel(sim.port) as channel:
        fields = [channel.shell(f"uname -{letter}").strip() for letter in "snrvm"]
        assert channel.shell("uname -a") == " ".join(fields) + "\n"


def test_file_commands_change_only_the_sandbox(sim: Simulation) -> None:
    host_dir = sim.sandbox() / "data" / "local" / "tmp" / "flow"
    with Channel(sim.port) as channel:
        assert channel.shell("mkdir -p /data/local/tmp/flow/a/b") == ""
        assert channel.shell("touch /data/local/tmp/flow/a/b/f.txt data/local/tmp/flow/g.txt") == ""
        assert sorted(p.relative_to(host_dir).as_posix() for p in host_dir.rglob("*")) == [
            "a",
            "a/b",
            "a/b/f.txt",
            "g.txt",
        ]
        (host_dir / "a" / "b" / "f.txt").write_text("line one\nline two\n")
        assert channel.shell("cat data/local/tmp/flow/a/b/f.txt /data/local/tmp/flow/g.txt") == "line one\nline two\n"
        assert channel.shell("ls /data/local/tmp/flow") == "a\ng.txt\n"
        listing = channel.shell("ls -l /data/local/tmp/flow/a/b").splitlines()
        assert len(listing) == 1
        assert re.fullmatch(r"-rw\S+ 1 root root +18 \d{4}-\d\d-\d\d \d\d:\d\d f\.txt", listing[0])
        assert channel.shell("rm /data/local/tmp/flow/g.txt") == ""
        assert channel.shell("rm -r /data/local/tmp/flow") == ""
    assert not host_dir.exists()


@pytest.mark.parametrize(
    "cmdline, output",
    [
        ("mkdir /data", "mkdir: '/data': File exists\n"),
        ("mkdir /data/local/tmp/no/such", "mkdir: '/data/local/tmp/no/such': No such file or directory\n"),
        ("rm /data/local", "rm: /data/local: Is a directory\n"),
        ("rm /data/local/tmp/nothing", "rm: /data/local/tmp/nothing: No such file or directory\n"),
        ("rm -f /data/local/tmp/nothing", ""),
        ("rm -rf /", "rm: refusing to remove '/'\n"),
        ("cat /data", "cat: /data: Is a directory\n"),
        ("cat /data/local/tmp/nothing", "cat: /data/local/tmp/nothing: No such file or directory\n"),
        ("touch /data/local/tmp/no/such/file", "touch: '/data/local/tmp/no/such/file': No such file or directory\n"),
    ],
)
def test_file_command_errors(sim: Simulation, cmdline: str, output: str) -> None:
    with Channel(sim.port) as channel:
        assert channel.shell(cmdline) == output
        assert channel.shell("ls /data/local") == "tmp\n"


@pytest.mark.parametrize(
    "cmdline, output",
    [
        ("cat ../../../../etc/hostname", "cat: ../../../../etc/hostname: No such file or directory\n"),
        ("cat /data/../../../etc/hostname", "cat: /data/../../../etc/hostname: No such file or directory\n"),
        ("ls /..", "ls: /..: No such file or directory\n"),
        ("ls /data/local/tmp/outside", "ls: /data/local/tmp/outside: No such file or directory\n"),
        (
            "cat /data/local/tmp/outside/secret.txt",
            "cat: /data/local/tmp/outside/secret.txt: No such file or directory\n",
        ),
        ("cat /data/local/tmp/secret-link", "cat: /data/local/tmp/secret-link: No such file or directory\n"),
        (
            "touch /data/local/tmp/outside/planted",
            "touch: '/data/local/tmp/outside/planted': No such file or directory\n",
        ),
        (
            "mkdir -p /data/local/tmp/outside/planted",
            "mkdir: '/data/local/tmp/outside/planted': No such file or directory\n",
        ),
        ("rm -rf /data/local/tmp/outside/secret.txt", ""),
        ("rm /data/local/tmp/secret-link", "rm: /data/local/tmp/secret-link: No such file or directory\n"),
    ],
)
def test_sandbox_escapes_are_refused(sim: Simulation, outside: Path, cmdline: str, output: str) -> None:
    with Channel(sim.port) as channel:
        assert channel.shell(cmdline) == output
    assert [p.name for p in outside.iterdir()] == ["secret.txt"]
    assert (outside / "secret.txt").read_text() == "host secret\n"


def test_large_output_is_cut_into_packets_at_character_boundaries(sim: Simulation) -> None:
    # One ASCII byte first, so a cut at the packet limit would land inside a two-byte character.
    text = "a" + "é" * 600_000
    (sim.sandbox() / "data" / "local" / "tmp" / "wide.txt").write_text(text, encoding="utf-8")
    with Channel(sim.port) as channel:
        replies = channel.until_empty("shell cat /data/local/tmp/wide.txt")
        channel.assert_in_sync()
    assert len(replies) == 3
    assert all(len(reply.encode()) <= MAX_REPLY_TEXT for reply in replies)
    assert "".join(replies) == text


def test_connections_see_the_sandbox_of_their_own_device(sim: Simulation) -> None:
    with Channel(sim.port, DEVICE_1) as first, Channel(sim.port, DEVICE_2) as second:
        assert first.shell("touch /data/local/tmp/only-on-1") == ""
        assert second.shell("touch /data/local/tmp/only-on-2") == ""
        assert "only-on-1" in first.shell("ls /data/local/tmp").split()
        assert "only-on-2" not in first.shell("ls /data/local/tmp").split()
        assert second.shell("ls /data/local/tmp/only-on-1") == (
            "ls: /data/local/tmp/only-on-1: No such file or directory\n"
        )
    assert (sim.sandbox(DEVICE_1) / "data/local/tmp/only-on-1").is_file()
    assert (sim.sandbox(DEVICE_2) / "data/local/tmp/only-on-2").is_file()
    assert not (sim.sandbox(DEVICE_2) / "data/local/tmp/only-on-1").exists()


LOG_LINE = re.compile(r"\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ ([DIWEF]) [0-9A-F]{6}/(\w+): .+\n")


def _read_log(sim: Simulation, command: str) -> tuple[int, list[re.Match[str]]]:
    """Number of reply packets, and every log line parsed into (level, tag)."""
    with Channel(sim.port) as channel:
        replies = channel.until_empty(command)
        channel.assert_in_sync()
    parsed = []
    for line in "".join(replies).splitlines(keepends=True):
        match = LOG_LINE.fullmatch(line)
        assert match, line
        parsed.append(match)
    return len(replies), parsed


def test_hilog_without_filters_streams_the_whole_log(sim: Simulation) -> None:
    packets, lines = _read_log(sim, "hilog")
    assert packets > 1
    assert len(lines) >= 20
    assert {"SimTag", "AbilityManager", "MyTag"} <= {line[2] for line in lines}


@pytest.mark.parametrize(
    "args, tags, levels, found",
    [
        ("-t SimTag", {"SimTag"}, None, True),
        ("-x -t MyTag", {"MyTag"}, None, True),
        ("-tAbilityManager", {"AbilityManager"}, None, True),
        ("-t SimTag,MyTag", {"SimTag", "MyTag"}, None, True),
        ("-t SimTag -z 100 -t AbilityManager", {"SimTag", "AbilityManager"}, None, True),
        ("-L E,F", None, {"E", "F"}, True),
        ("-t MyTag -L W", {"MyTag"}, {"W"}, True),
        ("-t NoSuchTag", {"NoSuchTag"}, None, False),
    ],
)
def test_hilog_filters(sim: Simulation, args: str, tags: set[str] | None, levels: set[str] | None, found: bool) -> None:
    _, everything = _read_log(sim, "hilog")
    _, filtered = _read_log(sim, f"hilog {args}")
    expected = [
        line[0] for line in everything if (tags is None or line[2] in tags) and (levels is None or line[1] in levels)
    ]
    assert [line[0] for line in filtered] == expected
    assert bool(expected) == found


def test_hilog_tag_option_needs_a_value(sim: Simulation) -> None:
    with Channel(sim.port) as channel:
        assert channel.until_empty("hilog -t") == ["hilog: option requires an argument -- 't'\n"]


@pytest.mark.parametrize(
    "cmdline, output",
    [
        ("(echo a; exit 3); echo $?", "a\n3\n"),
        ("(\necho a # c\n)\necho $?", "a\n0\n"),
        ("(cd /data; pwd); pwd", "/data\n/\n"),
        ("(X=1); echo ${X}.", ".\n"),
        ("(false) || echo no", "no\n"),
        ("((echo nested))", "nested\n"),
        ("(echo a) | cat", "a\n"),
        ("echo a | (cat)", "sh: unsupported syntax: a subshell after |\n"),
        ("(echo a", "sh: syntax error: no closing )\n"),
        ("echo a)", "sh: syntax error: unexpected )\n"),
        ("(echo a) b", "sh: syntax error: unexpected word after )\n"),
        ("echo (a)", "sh: syntax error: unexpected (\n"),
        ("(echo a) > f", "sh: unsupported syntax: > after a subshell\n"),
        ("()", "sh: syntax error: unexpected )\n"),
    ],
)
def test_subshells(sim: Simulation, cmdline: str, output: str) -> None:
    with Channel(sim.port) as channel:
        assert channel.shell(cmdline) == output
