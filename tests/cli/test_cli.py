"""The command line, run as a subprocess against the simulator: statuses,
--json, errors as one line, following commands stopped with Ctrl-C."""

import json
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import hdcsim
from vessik import cli

DEVICE = "DEV0000000000001"
TMP = "/data/local/tmp"


@pytest.fixture
def sim(hdcsim_server: hdcsim.Simulation) -> hdcsim.Simulation:
    return hdcsim_server


def vessik_cli(
    sim: hdcsim.Simulation | None, *args: str, env: dict[str, str] | None = None, cwd: Path | None = None
) -> subprocess.CompletedProcess[str]:
    environment = {k: v for k, v in os.environ.items() if not k.startswith("VESSIK_")}
    if sim is not None:
        environment["VESSIK_ADDRESS"] = sim.address
    environment.update(env or {})
    return subprocess.run(
        [sys.executable, "-m", "vessik", *args], env=environment, capture_output=True, text=True, timeout=120, cwd=cwd
    )


@pytest.mark.parametrize(
    "args, status, stdout",
    [
        (["targets"], 0, f"{DEVICE}\nDEV0000000000002\n"),
        (["--json", "targets"], 0, json.dumps([DEVICE, "DEV0000000000002"]) + "\n"),
        (["shell", "echo", "hi;", "false"], 1, "hi\n"),
        (["shell", "echo hi; exit 3"], 3, "hi\n"),
        (["-t", "DEV0000000000002", "shell", "param get ohos.boot.sn"], 0, "DEV0000000000002\n"),
        (["run", "--", "echo", "a b", "$(id);", "-n"], 0, "a b $(id); -n\n"),
        (
            ["run", "--json", "cat", "/nope"],
            1,
            json.dumps({"output": "cat: /nope: No such file or directory\n", "exit_status": 1}) + "\n",
        ),
        (["shell", "--json", "true"], 0, json.dumps({"output": "", "exit_status": 0}) + "\n"),
        (["log", "--", "-T", "MyTag", "-z", "1"], 0, None),
    ],
)
def test_commands_and_their_statuses(sim: hdcsim.Simulation, args: list[str], status: int, stdout: str | None) -> None:
    done = vessik_cli(sim, *args)
    assert (done.returncode, done.stderr) == (status, "")
    if stdout is not None:
        assert done.stdout == stdout
    else:
        assert done.stdout.count("\n") == 1 and "MyTag" in done.stdout


@pytest.mark.parametrize(
    "args, env, status, message",
    [
        (["--address", "127.0.0.1:1", "targets"], {}, cli.UNREACHABLE, "Connection refused"),
        (["targets"], {"VESSIK_ADDRESS": "127.0.0.1:1"}, cli.UNREACHABLE, "Connection refused"),
        (["-t", "NOPE", "shell", "true"], {}, cli.FAILED, "device NOPE is not online"),
        (["shell", "true"], {"VESSIK_SERIAL": "NOPE"}, cli.FAILED, "device NOPE is not online"),
        (["pull", f"{TMP}/missing", "x"], {}, cli.FAILED, "no such file or directory on the device"),
        (["install", "/nope/missing.hap"], {}, cli.FAILED, "failed to install bundle"),
        (["--timeout", "0.3", "shell", "sleep 5"], {}, cli.TIMED_OUT, "timed out"),
        (["shell"], {}, cli.FAILED, "a command is needed"),
        (["nosuch"], {}, cli.USAGE, "invalid choice"),
        (["targets", "extra"], {}, cli.USAGE, "unrecognized arguments"),
    ],
)
def test_errors_are_one_line_and_a_status(
    sim: hdcsim.Simulation, args: list[str], env: dict[str, str], status: int, message: str
) -> None:
    done = vessik_cli(sim, *args, env=env)
    assert done.returncode == status
    assert message in done.stderr.splitlines()[-1]
    if status != cli.USAGE:
        assert done.stderr.count("\n") == 1 and done.stderr.startswith("vessik: error: ")


def test_push_and_pull_of_files_and_trees(sim: hdcsim.Simulation, tmp_path: Path) -> None:
    (tmp_path / "out" / "sub").mkdir(parents=True)
    (tmp_path / "out" / "one.txt").write_text("one")
    (tmp_path / "out" / "sub" / "two.txt").write_text("two")
    done = vessik_cli(sim, "--json", "push", str(tmp_path / "out"), f"{TMP}/tree")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "local": str(tmp_path / "out"),
        "remote": f"{TMP}/tree",
        "directories": ["sub"],
        "files": ["one.txt", "sub/two.txt"],
    }
    done = vessik_cli(sim, "pull", f"{TMP}/tree", str(tmp_path / "back"))
    assert (done.returncode, done.stdout) == (0, f"2 files and 1 directories pulled to {tmp_path / 'back'}\n")
    assert (tmp_path / "back" / "sub" / "two.txt").read_text() == "two"
    done = vessik_cli(sim, "--json", "pull", f"{TMP}/tree/one.txt", str(tmp_path / "one.txt"))
    assert done.returncode == 0 and "FileTransfer finish" in json.loads(done.stdout)["reply"]
    assert (tmp_path / "one.txt").read_text() == "one"
    (tmp_path / "out" / "bad name").write_text("x")
    done = vessik_cli(sim, "push", str(tmp_path / "out"), f"{TMP}/tree2")
    assert done.returncode == cli.FAILED and "bad name" in done.stderr


def test_install_uninstall_and_forward(sim: hdcsim.Simulation, tmp_path: Path) -> None:
    package = tmp_path / "demo.hap"
    package.write_text("bundleName=com.example.demo\n")
    done = vessik_cli(sim, "--json", "install", str(package))
    assert done.returncode == 0 and "install bundle successfully" in json.loads(done.stdout)["reply"]
    assert "uninstall bundle successfully" in vessik_cli(sim, "uninstall", "com.example.demo").stdout
    done = vessik_cli(sim, "forward", "tcp:0", "tcp:1")
    assert done.returncode == cli.FAILED and done.stderr.startswith("vessik: error: [Fail]")


def test_forwards_lists_the_tasks(sim: hdcsim.Simulation) -> None:
    assert vessik_cli(sim, "forward", "tcp:38711", "tcp:38712").returncode == 0
    done = vessik_cli(sim, "--json", "forwards")
    assert (done.returncode, json.loads(done.stdout)) == (0, ["tcp:38711 tcp:38712"])


def follow(sim: hdcsim.Simulation, *args: str) -> subprocess.Popen[str]:
    environment = dict(os.environ, VESSIK_ADDRESS=sim.address)
    return subprocess.Popen(
        [sys.executable, "-m", "vessik", *args],
        env=environment,
        text=True,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )


def interrupted(process: subprocess.Popen[str]) -> tuple[int, str, str]:
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=60)
    return process.returncode, out, err


@pytest.mark.hdcsim(devices=1)
def test_watch_reports_devices_until_ctrl_c(sim: hdcsim.Simulation) -> None:
    process = follow(sim, "--json", "watch", "--interval", "0.05")
    assert process.stdout is not None
    assert json.loads(process.stdout.readline()) == {"serial": DEVICE, "kind": "present"}
    sim.add_device("NEW1")
    assert json.loads(process.stdout.readline()) == {"serial": "NEW1", "kind": "added"}
    sim.remove_device("NEW1")
    assert json.loads(process.stdout.readline()) == {"serial": "NEW1", "kind": "removed"}
    assert interrupted(process) == (cli.INTERRUPTED, "", "")


@pytest.mark.hdcsim(devices=1, scenario={"rules": [{"command": "hilog", "pause": 2}]})
def test_log_follows_until_ctrl_c(sim: hdcsim.Simulation) -> None:
    # Packets of 8 lines, 2 s apart: the log is still coming when Ctrl-C ends it.
    process = follow(sim, "log")
    assert process.stdout is not None
    first = process.stdout.readline()
    assert re.match(r"\d\d-\d\d \d\d:\d\d:\d\d\.\d+ ", first), first
    status, rest, err = interrupted(process)
    assert (status, err) == (cli.INTERRUPTED, "")
    assert 1 + rest.count("\n") < 20, "the whole log came before Ctrl-C: nothing was followed"


@pytest.mark.parametrize(
    "command",
    ["targets", "watch", "shell", "run", "push", "pull", "install", "uninstall", "forward", "forwards", "log"],
)
def test_every_command_has_help_with_its_json_shape(command: str) -> None:
    done = vessik_cli(None, command, "--help")
    assert done.returncode == 0 and f"usage: vessik {command}" in done.stdout
    assert "--json:" in " ".join(done.stdout.split())


def test_the_console_script(sim: hdcsim.Simulation) -> None:
    script = Path(sys.executable).parent / "vessik"
    done = subprocess.run(
        [str(script), "--json", "targets"],
        env=dict(os.environ, VESSIK_ADDRESS=sim.address),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (done.returncode, json.loads(done.stdout)) == (0, [DEVICE, "DEV0000000000002"])


def test_another_module_adds_a_group_of_commands(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    (tmp_path / "cli_group_example.py").write_text(
        "def hello(run):\n"
        "    run.emit({'hello': run.args.who}, 'hello ' + run.args.who + '\\n')\n"
        "    return 7\n"
        "def register(subparsers):\n"
        "    parser = subparsers.add_parser('hello')\n"
        "    parser.add_argument('who')\n"
        "    parser.set_defaults(handler=hello)\n"
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(cli, "GROUP_MODULES", ("cli_group_example",))
    assert cli.main(["--json", "hello", "you"]) == 7
    assert capsys.readouterr().out == '{"hello": "you"}\n'
