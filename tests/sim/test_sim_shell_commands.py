"""The shell's pipes, redirections and variables, its command table, and programs a scenario adds."""

from __future__ import annotations

import os
import re
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from hdcsim import Simulation, SimulatorError, running
from hdcsim_client import DEVICE_1, Channel

TMP = "/data/local/tmp"


@pytest.fixture
def work(sim: Simulation) -> Iterator[str]:
    """A fresh device directory with a three-line file, removed afterwards."""
    name = f"{TMP}/work{os.getpid()}_{time.monotonic_ns()}"
    host = sim.sandbox() / name.lstrip("/")
    host.mkdir()
    (host / "lines.txt").write_text("banana\nApple\ncherry\n")
    yield name
    with Channel(sim.port) as channel:
        assert channel.shell(f"rm -r {name}") == ""


@pytest.mark.parametrize(
    "cmdline, output",
    [
        ("cat lines.txt | grep an", "banana\n"),
        ("cat lines.txt | sort | head -n 2", "Apple\nbanana\n"),
        ("grep -c a lines.txt | wc -l", "1\n"),
        ("echo one > out.txt; echo two >> out.txt; cat out.txt", "one\ntwo\n"),
        ("echo one >out.txt; echo two >out.txt; cat out.txt", "two\n"),
        ("wc -l < lines.txt", "3\n"),
        ("cat nothing 2>/dev/null; echo $?", "1\n"),
        ("cat nothing 2>&1 | grep -c 'No such'", "1\n"),
        ("cat nothing 2>err.txt; cat err.txt", "cat: nothing: No such file or directory\n"),
        ("cat nothing >all.txt 2>&1; wc -l all.txt", "1 all.txt\n"),
        ("cat nothing 2>&1 >only.txt | wc -l", "1\n"),
        ("echo to-errors >&2 2>/dev/null", "to-errors\n"),
        ("echo hidden >/dev/null; echo $?", "0\n"),
        ("> empty.txt; wc -c empty.txt", "0 empty.txt\n"),
        ("echo x > no/such/dir.txt; echo $?", "sh: no/such/dir.txt: No such file or directory\n1\n"),
        ("cat lines.txt >> lines.txt", "cat: lines.txt: input file is output file\n"),
        ("false | true; echo $?", "0\n"),
        ("true | false; echo $?", "1\n"),
        ("nosuch | wc -l", "sh: nosuch: not found\n0\n"),
        ("cd / ; pwd; cd data/local; pwd; cd ..; pwd; cd /../..; pwd", "/\n/data/local\n/data\n/\n"),
        ("cd nowhere; echo $?", "cd: nowhere: No such file or directory\n1\n"),
        ("cd lines.txt", "cd: lines.txt: Not a directory\n"),
        ("cd / | true; pwd", "WORK\n"),
        ("X=1; echo $X ${X}2 \"[$X]\" '$X' \\$X $UNSET.", "1 12 [1] $X $X .\n"),
        ('X=1 Y="a b"; echo $Y$X', "a b1\n"),
        ("X=2 echo $X.", ".\n"),
        ("export A=1 B; export", "export A='1'\nexport B=''\n"),
        ("export 1A=2; echo $?", "export: '1A=2': not a valid identifier\n1\n"),
        ("echo ${BAD", "sh: syntax error: bad substitution\n"),
        ("echo a |", "sh: syntax error: unexpected end of line\n"),
        ("| echo a", "sh: syntax error: unexpected |\n"),
        ("echo a > ; echo b", "sh: syntax error: unexpected ;\n"),
        ("echo a >", "sh: syntax error: unexpected end of line\n"),
    ],
)
def test_pipes_redirections_and_variables(sim: Simulation, work: str, cmdline: str, output: str) -> None:
    with Channel(sim.port) as channel:
        assert channel.shell(f"cd {work}; {cmdline}") == output.replace("WORK", work)


@pytest.mark.parametrize(
    "cmdline, output",
    [
        ("grep an lines.txt", "banana\n"),
        ("grep -v an lines.txt", "Apple\ncherry\n"),
        ("grep -i apple lines.txt", "Apple\n"),
        ("grep -n rr lines.txt", "3:cherry\n"),
        ("grep -c a lines.txt", "1\n"),
        ("grep -E 'an+a$|^ch' lines.txt", "banana\ncherry\n"),
        ("grep 'an+a' lines.txt; echo $?", "1\n"),
        ("grep 'a\\(na\\)\\{2\\}' lines.txt", "banana\n"),
        ("grep '[[:upper:]]' lines.txt", "Apple\n"),
        ("grep x lines.txt nothing; echo $?", "grep: nothing: No such file or directory\n2\n"),
        (
            "grep -E '(' lines.txt; echo $?",
            "grep: bad regex '(': missing ), unterminated subpattern at position 0\n2\n",
        ),
        ("grep -q a lines.txt", "grep: invalid option -- 'q'\ngrep: usage: grep [-Eicnv] PATTERN [FILE...]\n"),
        ("head -n 1 lines.txt", "banana\n"),
        ("head -n1 lines.txt lines.txt", "==> lines.txt <==\nbanana\n\n==> lines.txt <==\nbanana\n"),
        ("tail -n 2 lines.txt", "Apple\ncherry\n"),
        ("head -n x lines.txt", "head: invalid number 'x'\n"),
        ("head -n", "head: option requires an argument -- 'n'\nhead: usage: head [-n NUMBER] [FILE...]\n"),
        ("wc lines.txt", "3 3 20 lines.txt\n"),
        ("wc -l -c lines.txt", "3 20 lines.txt\n"),
        ("sort lines.txt", "Apple\nbanana\ncherry\n"),
        ("sort -r lines.txt", "cherry\nbanana\nApple\n"),
        ("echo 10 9 100 | tr", "sh: tr: not found\n"),
        ("cp lines.txt copy.txt; cat copy.txt | wc -l", "3\n"),
        ("mkdir d; touch b.txt; cp lines.txt b.txt d; ls d", "b.txt\nlines.txt\n"),
        ("cp lines.txt lines.txt", "cp: 'lines.txt' and 'lines.txt' are the same file\n"),
        ("mkdir d; cp d e", "cp: -r not specified; omitting directory 'd'\n"),
        ("cp lines.txt", "cp: usage: cp SOURCE... TARGET\n"),
        ("mv lines.txt moved.txt; ls", "moved.txt\n"),
        ("mkdir d; mv lines.txt d; ls d", "lines.txt\n"),
        ("mv nothing x", "mv: nothing: No such file or directory\n"),
        ("chmod 600 lines.txt; ls -l lines.txt | grep -c '^-rw------- '", "1\n"),
        ("chmod 644 lines.txt; chmod u+x,go-r lines.txt; ls -l lines.txt | grep -c '^-rwx------ '", "1\n"),
        ("chmod bad lines.txt", "chmod: invalid mode 'bad'\n"),
        ("mkdir -p a/b; touch a/b/c.txt; find a", "a\na/b\na/b/c.txt\n"),
        ("mkdir -p a/b; touch a/b/c.txt a/x.txt; find . -name '*.txt'", "./lines.txt\n./a/x.txt\n./a/b/c.txt\n"),
        ("mkdir -p a/b; find . -type d", ".\n./a\n./a/b\n"),
        ("find nothing; echo $?", "find: nothing: No such file or directory\n1\n"),
        (
            "find . -size 1",
            "find: unknown option '-size'\nfind: usage: find [PATH...] [-name PATTERN] [-type f|d|l] [-maxdepth N]\n",
        ),
        ("mkdir -p a/b/c; touch a/x a/b/y; find a -maxdepth 1", "a\na/x\na/b\n"),
        ("mkdir -p a/b; touch a/b/y; find a -maxdepth 0; find a -maxdepth 2 -type f", "a\na/b/y\n"),
        ("find . -maxdepth x", "find: bad -maxdepth 'x'\n"),
        ("date +%Y | grep -c '^20[0-9][0-9]$'", "1\n"),
        ("date 0101", "date: cannot set date: Operation not permitted\n"),
        ("sleep x", "sleep: invalid number 'x'\n"),
        ("sleep 0.1 && echo $?", "0\n"),
        ("param set sim.test.value 42; param get sim.test.value", "Set parameter sim.test.value 42 success\n42\n"),
        ("param set const.product.model X; echo $?", "param set: const.product.model: read-only parameter\n1\n"),
        ("pidof hdcd init", "1 537\n"),
        ("pidof nothing; echo $?", "1\n"),
        ("ps -ef | head -n 1", "UID            PID  PPID C STIME TTY          TIME CMD\n"),
        ("ps -ef | grep -c init", "1\n"),
        ("ps -x", "ps: invalid option -- 'x'\nps: usage: ps [-Aef]\n"),
        ("kill 1", "kill: 1: Operation not permitted\n"),
        ("kill 77777; echo $?", "kill: 77777: No such process\n1\n"),
        ("kill -FOO 1", "kill: unknown signal 'FOO'\n"),
        ("test -f lines.txt; echo $?; test -d lines.txt; echo $?; test -e nothing; echo $?", "0\n1\n1\n"),
        ("test ! -e nothing && test -d . && test -s lines.txt && echo yes", "yes\n"),
        ("test -n '' ; echo $?; test a != b; echo $?; test; echo $?", "1\n0\n1\n"),
        ("test -q x; echo $?", "test: unknown expression: -q x\n2\n"),
        ("chmod 640 lines.txt; stat -c '%s %a %F %n %%' lines.txt", "20 640 regular file lines.txt %\n"),
        ("mkdir 'a b'; stat -c '%f %F|%A' 'a b'", "41ed directory|drwxr-xr-x\n"),
        ("stat -c '%q' lines.txt", "?\n"),
        ("stat nothing; echo $?", "stat: 'nothing': No such file or directory\n1\n"),
        ("stat", "stat: usage: stat [-c FORMAT] PATH...\n"),
    ],
)
def test_commands(sim: Simulation, work: str, cmdline: str, output: str) -> None:
    with Channel(sim.port) as channel:
        assert channel.shell(f"cd {work}; {cmdline}") == output


def test_apps_started_are_processes_until_ended(tmp_path: Path) -> None:
    package = tmp_path / "demo.hap"
    package.write_text("bundleName=com.example.demo\n")
    with running(devices=1, host_roots=[tmp_path]) as sim, Channel(sim.port) as channel:
        assert "successfully" in channel.until_marker(f"install {package}", ("AppMod finish",))[-1]
        assert channel.shell("pidof com.example.demo; echo $?") == "1\n"
        assert channel.shell("aa start -a EntryAbility -b com.example.demo") == "start ability successfully.\n"
        pid = channel.shell("pidof com.example.demo").strip()
        assert re.fullmatch(r"\d+", pid)
        assert re.search(rf"^u0_a100 +{pid} +590 .* com\.example\.demo$", channel.shell("ps -ef"), re.M)
        assert channel.shell(f"kill -9 {pid}; pidof com.example.demo; echo $?") == "1\n"
        channel.shell("aa start -a EntryAbility -b com.example.demo")
        assert channel.shell("aa force-stop -b com.example.demo") == "force stop process successfully.\n"
        assert channel.shell("ps -ef | grep -c com.example") == "0\n"
        assert channel.shell("bm dump -n com.example.demo | head -n 2") == ("com.example.demo:\n{\n")
        assert channel.shell("bm dump -n com.example.none; echo $?") == (
            "error: failed to get information and the parameters may be wrong.\n1\n"
        )


def test_bm_clean_empties_an_apps_cache_or_data(tmp_path: Path) -> None:
    package = tmp_path / "demo.hap"
    package.write_text("bundleName=com.example.demo\n")
    data = "/data/app/el2/100/base/com.example.demo"
    with running(devices=1, host_roots=[tmp_path]) as sim, Channel(sim.port) as channel:
        channel.until_marker(f"install {package}", ("AppMod finish",))
        assert channel.shell(f"mkdir -p {data}/cache/d; touch {data}/cache/d/x {data}/keep") == ""
        assert channel.shell("bm clean -n com.example.demo -c; echo $?") == (
            "clean bundle cache files successfully.\n0\n"
        )
        assert channel.shell(f"find {data}") == f"{data}\n{data}/keep\n{data}/cache\n"
        assert channel.shell("bm clean -n com.example.demo -d") == "clean bundle data files successfully.\n"
        assert channel.shell(f"find {data}") == f"{data}\n"
        assert channel.shell("bm clean -n com.example.none -d; echo $?") == (
            "error: failed to clean bundle data files.\n1\n"
        )
        assert channel.shell("bm clean -n com.example.demo; echo $?") == (
            "bm: usage: bm dump -a | dump -n BUNDLE | clean -n BUNDLE -c|-d\n1\n"
        )


def test_sleep_really_waits_and_a_stop_ends_it() -> None:
    with running(devices=1) as sim, Channel(sim.port) as channel:
        started = time.monotonic()
        assert channel.shell("sleep 0.3; echo done") == "done\n"
        assert time.monotonic() - started >= 0.3
        channel.send(b"shell sleep 600")
        time.sleep(0.2)
        started = time.monotonic()
        assert sim.stop() == 0
        assert time.monotonic() - started < 3


HANDLERS = """
def reverse(words, stdin, device):
    return "".join(reversed(stdin)) + " ".join(words[1:]) + "\\n", 3

def device_id(words, stdin, device):
    return device.properties["ohos.boot.sn"] + "\\n", 0

def broken(words, stdin, device):
    raise RuntimeError("out of order")

def wrong(words, stdin, device):
    return "no status"

def nothing(words, stdin, device):
    return None

def yes(words, stdin, device):
    return True

def short(words, stdin, device):
    return ("x",)

calls = 0

def count(words, stdin, device):
    global calls
    calls += 1
    return f"{calls}\\n", 0
"""


@pytest.fixture
def handlers(handler_module: Callable[[str], str]) -> str:
    """A module of handlers the simulator's process can import; its name."""
    return handler_module(HANDLERS)


def test_programs_given_three_ways_work_like_builtins(handlers: str) -> None:
    scenario = {
        "devices": [DEVICE_1],
        "programs": {
            "getmode": {"output": "fast\n"},
            "failing": {"output": "no\n", "exit": 4},
            "rev": {"handler": f"{handlers}:reverse"},
            "sn": {"handler": f"{handlers}:device_id"},
        },
    }
    with running(scenario=scenario) as sim, Channel(sim.port) as channel:
        assert channel.shell("getmode; failing; echo $?") == "fast\nno\n4\n"
        assert channel.shell("failing || echo fallback") == "no\nfallback\n"
        assert channel.shell("echo abc | rev x y; echo $?") == "\ncbax y\n3\n"
        assert channel.shell("getmode | grep -c fast") == "1\n"
        assert channel.shell(f"sn > {TMP}/sn.txt; cat {TMP}/sn.txt") == f"{DEVICE_1}\n"
        sim.add_program("getmode", output="slow\n")
        sim.add_program("later", handler=f"{handlers}:reverse")
        assert channel.shell("getmode; echo hi | later") == "slow\n\nih\n"
        sim.add_program("echo", output="replaced\n", exit=0)
        assert channel.shell("echo anything") == "replaced\n"
        assert (sim.stop(), sim.errors) == (0, "")


def test_a_handlers_state_does_not_reach_the_next_command_line(handlers: str) -> None:
    with (
        running(scenario={"programs": {"count": {"handler": f"{handlers}:count"}}}) as sim,
        Channel(sim.port) as channel,
    ):
        assert [channel.shell("count") for _ in range(6)] == ["1\n"] * 6
        assert channel.shell("count; count") == "1\n2\n"


@pytest.mark.parametrize(
    "name, reason",
    [
        ("broken", "RuntimeError: out of order"),
        ("wrong", "handler returned 'no status', not (output, exit status)"),
        ("nothing", "handler returned None, not (output, exit status)"),
        ("yes", "handler returned True, not (output, exit status)"),
        ("short", "handler returned ('x',), not (output, exit status)"),
    ],
)
def test_a_failing_handler_fails_its_command_only(handlers: str, name: str, reason: str) -> None:
    with running(scenario={"programs": {name: {"handler": f"{handlers}:{name}"}}}) as sim, Channel(sim.port) as channel:
        assert channel.shell(f"{name}; echo $?") == f"{name}: {reason}\n1\n"
        channel.assert_in_sync()
        sim.stop()
        assert f"program {name} failed: {reason}" in sim.errors


@pytest.mark.parametrize(
    "programs, reason",
    [
        ({"bad name": {"output": ""}}, "bad program name 'bad name'"),
        ({"p": {"output": 1}}, "program p: output must be a text"),
        ({"p": {"exit": 256}}, "program p: exit must be an integer from 0 to 255"),
        ({"p": {"handler": "nosuchmodule_xyz:f"}}, "program p: cannot import handler nosuchmodule_xyz:f"),
        ({"p": {"handler": "os.path"}}, 'program p: handler must be "package.module:function"'),
        ({"p": {"handler": "os:sep"}}, "program p: handler os:sep is not callable"),
        ({"p": {"handler": "os:getcwd", "exit": 1}}, "program p: a handler program has no output or exit"),
        ({"p": {"stdout": "x"}}, "program p: an object with output and exit, or with handler"),
    ],
)
def test_bad_programs_are_refused_at_start_and_when_added(programs: dict[str, object], reason: str) -> None:
    with pytest.raises(SimulatorError, match=re.escape(reason)):
        with running(scenario={"programs": programs}):
            pass
    ((name, entry),) = programs.items()
    assert isinstance(entry, dict)
    if set(entry) <= {"output", "exit", "handler"}:
        with running(devices=1) as sim:
            with pytest.raises(ValueError, match=re.escape(reason)):
                sim.add_program(name, **entry)
            assert sim.stop() == 0


def test_a_deep_tree_is_cleaned_up_at_exit() -> None:
    deep = "/data/local/tmp/" + "d/" * 5_000
    with running(devices=1) as sim, Channel(sim.port) as channel:
        assert channel.shell(f"mkdir -p {deep} && echo made") == "made\n"
        work = sim.root.parent
    assert (sim.returncode, sim.errors) == (0, "")
    assert not work.exists()


def test_the_readme_lists_every_command_with_its_usage_line() -> None:
    from hdcsim.shell.commands import SHELL_COMMANDS

    readme = (Path(__file__).resolve().parents[2] / "hdcsim" / "README.md").read_text()
    for command in SHELL_COMMANDS.values():
        usage = f"{command.name} {command.usage}".strip().replace("|", "\\|")
        assert f"| `{usage}` | {command.summary.replace('|', chr(92) + '|')} |" in readme, command.name
