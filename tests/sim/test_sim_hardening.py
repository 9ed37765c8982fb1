"""Abuse that a simulator on a shared CI machine must survive: each case keeps it serving others."""

from __future__ import annotations

import os
import resource
import select
import socket
import struct
import time
from collections.abc import Callable
from pathlib import Path

import pytest

from hdcsim import Simulation, running
from hdcsim.jobs.jobs import IDLE_CHILDREN
from hdcsim_client import (
    DEVICE_1,
    DEVICE_2,
    INSTALL_MARKERS,
    IO_LIMIT,
    TRANSFER_MARKERS,
    Channel,
    recv_exactly,
    state_directory,
    wait_until,
)

# A guard against a simulator that freezes, not a figure: on a quiet machine these answers
# and stops take tens of milliseconds, and a freeze would last until its cause went away.
PROMPT = 5.0
# Parsing 40,000 words and running the line takes about 0.3 s on a quiet machine: this only catches a freeze.
PARSE_FREEZE = 5.0


def answered_promptly(sim: Simulation) -> float:
    """Seconds another connection waits for "list targets"; it must not wait on anyone else."""
    started = time.monotonic()
    with Channel(sim.port) as channel:
        channel.assert_in_sync()
    return time.monotonic() - started


@pytest.mark.parametrize(
    "command",
    [
        "install " + "a " * 40_000,
        "install " + "/tmp/x " * 20_000 + "app.hap",
        "fport " + "tcp:1 " * 16_000,
        "rport tcp:1 " + "x " * 40_000,
        "file send " + "a " * 40_000,
        "file recv " + "/data/a " * 20_000,
        # Two commands: one command of more words than 32,768 is refused.
        "shell " + ("echo " + "'a' " * 20_000 + ";") * 2,
    ],
    ids=["install-words", "install-paths", "fport-nodes", "rport-words", "send-words", "recv-words", "shell-quotes"],
)
def test_many_words_are_parsed_in_one_pass(hdcsim_server: Simulation, command: str) -> None:
    with Channel(hdcsim_server.port) as channel:
        started = time.monotonic()
        channel.send(command.encode())
        reply = channel.read_reply()
        assert time.monotonic() - started < PARSE_FREEZE, command[:40]
        assert "Fail" in reply or "fail" in reply or "Installing" in reply or reply.startswith("a a")


def test_reading_a_large_file_neither_blocks_nor_buffers(hdcsim_server: Simulation) -> None:
    big = hdcsim_server.sandbox() / "data/local/tmp/big.bin"
    with open(big, "wb") as handle:
        handle.truncate(64 << 20)
    readers = [Channel(hdcsim_server.port) for _ in range(16)]
    try:
        for channel in readers:
            channel.send(b"shell cat /data/local/tmp/big.bin")
        # Every reply under way, then held up by its unread socket.
        wait_until(
            lambda: all(select.select([channel.sock], [], [], 0)[0] for channel in readers),
            what="output on every reader",
        )
        assert answered_promptly(hdcsim_server) < PROMPT
        # 16 unread 64 MiB replies: with back-pressure only socket buffers' worth is held.
        assert resident_mib(hdcsim_server) < 200
        channel = readers[0]
        total = 0
        while (payload := channel.read_packet()) != b"\x01\x00":
            total += len(payload) - 2
        assert total == 64 << 20
    finally:
        for channel in readers:
            channel.close()


def resident_mib(sim: Simulation) -> float:
    status = Path(f"/proc/{sim.process.pid}/status").read_text()
    (line,) = [line for line in status.splitlines() if line.startswith("VmRSS:")]
    return int(line.split()[1]) / 1024


@pytest.fixture
def fifo(tmp_path: Path) -> Path:
    path = tmp_path / "pipe"
    os.mkfifo(path)
    return path


@pytest.mark.parametrize(
    "source, reason",
    [
        ("/dev/zero", "outside the allowed host directories"),
        ("/etc/hostname", "outside the allowed host directories"),
        ("{fifo}", "not a regular file"),
        ("{tmp}", "is a directory"),
    ],
)
def test_send_refuses_what_is_not_a_regular_file_inside_the_host_roots(
    hdcsim_server: Simulation, fifo: Path, tmp_path: Path, source: str, reason: str
) -> None:
    source = source.format(fifo=fifo, tmp=tmp_path)
    with Channel(hdcsim_server.port) as channel:
        reply = channel.until_marker(f"file send {source} /data/local/tmp/x", TRANSFER_MARKERS)
        assert reply == [f"[Fail]Error opening file: {reason}, path:{source}"]
        channel.assert_in_sync()
    assert not (hdcsim_server.sandbox() / "data/local/tmp/x").exists()


def test_recv_writes_only_inside_the_host_roots(hdcsim_server: Simulation, tmp_path: Path) -> None:
    (hdcsim_server.sandbox() / "data/local/tmp/f.txt").write_text("device file\n")
    planted = tmp_path / "planted"
    planted.symlink_to("/etc/hdcsim-planted")
    with Channel(hdcsim_server.port) as channel:
        for local, reason in [
            ("/etc/hdcsim-planted", "outside the allowed host directories"),
            (str(planted), "no such file or directory"),
        ]:
            reply = channel.until_marker(f"file recv /data/local/tmp/f.txt {local}", TRANSFER_MARKERS)
            assert reply == [f"[Fail]Error opening file: {reason}, path:{local}"]
    assert not os.path.lexists("/etc/hdcsim-planted")


def test_host_roots_can_be_widened(tmp_path: Path) -> None:
    with running(host_roots=["/etc"]) as sim, Channel(sim.port) as channel:
        reply = channel.until_marker("file send /etc/hostname /data/local/tmp/", TRANSFER_MARKERS)
        assert reply[-1].startswith("FileTransfer finish")
        assert (sim.sandbox() / "data/local/tmp/hostname").read_bytes() == Path("/etc/hostname").read_bytes()


def test_install_reads_only_inside_the_host_roots(hdcsim_server: Simulation) -> None:
    with Channel(hdcsim_server.port) as channel:
        reply = channel.until_marker("install /etc/app.hap", INSTALL_MARKERS)[-1]
    assert "failed to install bundle. error: install file outside the allowed host directories." in reply


def test_stop_interrupts_a_long_copy(tmp_path: Path) -> None:
    huge = tmp_path / "huge.bin"
    with open(huge, "wb") as handle:
        handle.truncate(64 << 30)
    with running() as sim:
        channel = Channel(sim.port)
        channel.send(f"file send {huge} /data/local/tmp/huge.bin".encode())
        assert channel.read_reply() == "[Info]Transfer in progress 0%\n"
        copied = sim.sandbox() / "data/local/tmp/huge.bin"
        wait_until(lambda: copied.exists() and copied.stat().st_size > 0, what="the copy under way")
        started = time.monotonic()
        assert sim.stop() == 0
        assert time.monotonic() - started < PROMPT
        assert sim.errors == ""
        channel.close()


@pytest.mark.parametrize(
    "rule, command",
    [
        ({"command": "shell", "packet_size": 1, "pause": 60}, "shell echo hi"),
        ({"command": "shell", "latency": 60}, "shell echo hi"),
        ({"command": "install", "duration": 60}, "install /tmp/app.hap"),
        ({"command": "file recv", "duration": 60}, "file recv /data/local/tmp/f.txt {tmp}/back.txt"),
    ],
    ids=["pause", "latency", "install", "transfer"],
)
def test_stop_does_not_wait_for_a_rule(tmp_path: Path, rule: dict[str, object], command: str) -> None:
    command = command.format(tmp=tmp_path)
    # Used up once the server takes the command, which then waits on the rule.
    with running(scenario={"rules": [{**rule, "times": 1}]}) as sim:
        (sim.sandbox() / "data/local/tmp/f.txt").write_text("x")
        channel = Channel(sim.port)
        channel.send(command.encode())
        wait_until(lambda: sim.rules == [], what="the command taken")
        started = time.monotonic()
        assert sim.stop() == 0
        assert time.monotonic() - started < PROMPT
        assert sim.errors == ""
        channel.close()


BEHIND_SERVICE = "the service behind tcp:{device} is at a port of the simulator itself"


@pytest.mark.parametrize(
    "nodes, service, reason",
    [
        ("tcp:{free} tcp:{server}", None, "tcp:{server} is a port of the simulator itself"),
        ("tcp:{free} tcp:{forward}", None, "tcp:{forward} is a port of the simulator itself"),
        # A device port whose service is one of the simulator's ports, or the forward's own.
        ("tcp:{free} tcp:{device}", "server", BEHIND_SERVICE),
        ("tcp:{free} tcp:{device}", "forward", BEHIND_SERVICE),
        ("tcp:{free} tcp:{device}", "free", BEHIND_SERVICE),
    ],
)
def test_forwards_onto_the_simulators_own_ports_are_refused(
    hdcsim_server: Simulation, nodes: str, service: str | None, reason: str
) -> None:
    ports = {"free": free_port(), "server": hdcsim_server.port, "forward": free_port(), "device": free_port()}
    if service is not None:
        hdcsim_server.add_service(hdcsim_server.devices[0], ports["device"], f"127.0.0.1:{ports[service]}")
    with Channel(hdcsim_server.port) as channel:
        assert channel.ask(f"fport tcp:{ports['forward']} tcp:9") == "Forwardport result:OK"
        assert channel.ask(f"fport {nodes.format(**ports)}") == (f"[Fail]Forward port result: {reason.format(**ports)}")
        assert channel.ask("fport ls") == f"tcp:{ports['forward']} tcp:9    [Forward]\n"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


LONG = "n" * 300


@pytest.mark.parametrize(
    "command, reply",
    [
        (f"file send {{source}} /data/{LONG}/f", f"[Fail]Error opening file: file name too long, path:/data/{LONG}/f"),
        (f"file recv /data/{LONG} {{tmp}}/f", f"[Fail]Error opening file: file name too long, path:/data/{LONG}"),
        (
            f"file recv /data/local/tmp/f.txt {{tmp}}/{LONG}",
            f"[Fail]Error opening file: file name too long, path:{{tmp}}/{LONG}",
        ),
        (f"shell cat /data/{LONG}", f"cat: /data/{LONG}: File name too long\n"),
        (f"shell mkdir -p /data/{LONG}", f"mkdir: '/data/{LONG}': File name too long\n"),
        (f"shell touch /data/{LONG}", f"touch: '/data/{LONG}': File name too long\n"),
        (f"shell ls /data/{LONG}", f"ls: /data/{LONG}: No such file or directory\n"),
    ],
)
def test_file_system_errors_are_replies(hdcsim_server: Simulation, tmp_path: Path, command: str, reply: str) -> None:
    source = tmp_path / "source.txt"
    source.write_text("x")
    (hdcsim_server.sandbox() / "data/local/tmp/f.txt").write_text("device file\n")
    command, reply = command.format(source=source, tmp=tmp_path), reply.format(tmp=tmp_path)
    with Channel(hdcsim_server.port) as channel:
        if command.startswith("shell"):
            assert channel.until_empty(command) == [reply]
        else:
            assert channel.until_marker(command, TRANSFER_MARKERS) == [reply]
        channel.assert_in_sync()


def connect(port: int) -> socket.socket:
    return socket.create_connection(("127.0.0.1", port), timeout=IO_LIMIT)


def test_handshake_and_idle_time_limits() -> None:
    with running(options=["--handshake-timeout", "0.3", "--idle-timeout", "0.6"]) as sim:
        with connect(sim.port) as silent:
            started = time.monotonic()
            (size,) = struct.unpack(">I", recv_exactly(silent, 4))
            recv_exactly(silent, size)
            assert silent.recv(1) == b""
            assert 0.3 <= time.monotonic() - started < 0.3 + PROMPT
        with Channel(sim.port) as idle:
            # The server's idle clock starts when it answers, which may be before this
            # client takes the answer: start ours before asking.
            started = time.monotonic()
            idle.assert_in_sync()
            assert idle.sock.recv(1) == b""
            assert 0.6 <= time.monotonic() - started < 0.6 + PROMPT
        assert sim.stop() == 0 and sim.errors == ""


def test_connection_cap() -> None:
    with running(options=["--max-connections", "2"]) as sim:
        first, second = Channel(sim.port, DEVICE_1), Channel(sim.port, DEVICE_2)
        with connect(sim.port) as third:
            assert third.recv(1) == b""
        second.close()
        # The slot is free once the server has seen the close: a newcomer gets in then.
        wait_until(lambda: answers(sim), what="a free connection slot")
        first.assert_in_sync()
        first.close()


def answers(sim: Simulation) -> bool:
    try:
        with Channel(sim.port) as channel:
            channel.assert_in_sync()
    except (EOFError, ConnectionError):
        return False
    return True


def _open_in_tree(pid: int, name: str) -> int:
    """How many descriptors of `pid` and the processes under it (its jobs) hold a file called `name`."""
    count, pending = 0, [pid]
    while pending:
        current = pending.pop()
        try:
            for task in os.listdir(f"/proc/{current}/task"):
                pending.extend(
                    int(child) for child in Path(f"/proc/{current}/task/{task}/children").read_text().split()
                )
            for fd in os.listdir(f"/proc/{current}/fd"):
                count += os.readlink(f"/proc/{current}/fd/{fd}").endswith("/" + name)
        except OSError:
            # Gone meanwhile: it holds nothing.
            continue
    return count


def test_one_command_line_holds_few_files_open(hdcsim_server: Simulation) -> None:
    tmp = hdcsim_server.sandbox() / "data/local/tmp"
    (tmp / "f.txt").write_text("x")
    with open(tmp / "big.bin", "wb") as handle:
        handle.truncate(8 << 20)
    with Channel(hdcsim_server.port) as channel:
        # Files are read one after the other: naming many of them, unread, holds one open.
        channel.send(("shell cat " + " ".join(["/data/local/tmp/big.bin"] * 200)).encode())
        channel.read_packet()
        time.sleep(0.2)
        assert _open_in_tree(hdcsim_server.process.pid, "big.bin") <= 1
    with Channel(hdcsim_server.port) as channel:
        assert channel.shell(f"cat {' '.join(['/data/local/tmp/f.txt'] * 200)}; echo $?") == "x" * 200 + "0\n"
        channel.assert_in_sync()


def _processes_under(pid: int) -> set[int]:
    """Every process below `pid`: the worker and the children that run jobs."""
    found: set[int] = set()
    pending = [pid]
    while pending:
        current = pending.pop()
        try:
            for task in os.listdir(f"/proc/{current}/task"):
                children = {int(child) for child in Path(f"/proc/{current}/task/{task}/children").read_text().split()}
                pending.extend(children - found)
                found |= children
        except OSError:
            continue
    return found


def test_command_lines_reuse_the_processes_they_run_in(tmp_path: Path) -> None:
    with running(root=tmp_path) as sim, Channel(sim.port) as channel:
        seen: set[int] = set()
        for number in range(40):
            assert channel.shell(f"echo {number}") == f"{number}\n"
            seen |= _processes_under(sim.process.pid)
        # A process forked for each command line would make this 40 and more.
        assert len(seen) < 20, len(seen)


def test_processes_kept_after_a_burst_end_once_idle(tmp_path: Path) -> None:
    with running(devices=16, root=tmp_path) as sim:
        # The keeper, the worker and the children it forks ahead.
        settled = 2 + IDLE_CHILDREN
        wait_until(lambda: len(_processes_under(sim.process.pid)) == settled, what="the children forked ahead")
        # A connection bound to each device: every job is its device's only one.
        channels = [Channel(sim.port, device) for device in sim.devices]
        try:
            for channel in channels:
                channel.send(b"shell sleep 0.5; echo done")
            for channel in channels:
                assert channel.read_reply() == "done\n"
                assert channel.read_reply() == ""
            # The burst's children wait for the next burst a while, then the pool is as it was.
            assert len(_processes_under(sim.process.pid)) > settled
            wait_until(lambda: len(_processes_under(sim.process.pid)) <= settled, what="the pool back to its size")
            for channel in channels:
                assert channel.shell("echo again") == "again\n"
        finally:
            for channel in channels:
                channel.close()


LOST = "sh: no process to run it: the simulator has no file descriptor free\n"


def _descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_a_child_lost_for_want_of_descriptors_fails_only_its_command() -> None:
    """The server runs out of descriptors as the worker hands it a new child: the command that
    would have run in it fails saying why, and once descriptors are free again commands run."""
    with running() as sim:
        pid = sim.process.pid
        # More than the children waiting idle: the last ones find none.
        sleepers = [Channel(sim.port) for _ in range(2 * IDLE_CHILDREN)]
        with Channel(sim.port) as channel:
            assert channel.shell("echo warm") == "warm\n"
            # The children forked ahead have arrived once the count holds still.
            counts = [-1]

            def steady() -> bool:
                counts.append(_descriptors(pid))
                time.sleep(0.1)
                return counts[-1] == counts[-2]

            wait_until(steady, what="a steady count of descriptors")
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (counts[-1], hard))
            # They take every child there is; the ones forked to replace them cannot arrive.
            for sleeper in sleepers:
                sleeper.send(b"shell echo started; sleep 30")
                assert sleeper.read_reply() in ("started\n", LOST)
            assert channel.shell("echo lost") == LOST
            channel.assert_in_sync()
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
            assert channel.shell("echo again") == "again\n"
            for sleeper in sleepers:
                sleeper.close()
            assert [channel.shell(f"echo {number}") for number in range(2 * IDLE_CHILDREN)] == [
                f"{number}\n" for number in range(2 * IDLE_CHILDREN)
            ]
        assert sim.stop() == 0 and sim.errors == ""


# Far more than run at once for one place, within the connections a simulator takes: the
# rest wait a pattern's 2 s, round after round.
PATTERN_CROWD = 240
# The control's own check takes milliseconds; waiting behind the crowd takes 4 s and more.
CONTROL_FREEZE = 1.0


def test_the_control_channel_never_waits_behind_clients_jobs(handler_module: Callable[[str], str]) -> None:
    module = handler_module("def run(argv, stdin, device):\n    return 'ran\\n', 0\n")
    rules = [{"command": "shell", "match": r"shell (\w+\s?)+", "reply": "matched\n"}]
    with running(scenario={"rules": rules}, options=["--max-connections", str(PATTERN_CROWD + 8)]) as sim:
        crowd = [Channel(sim.port, "NOSUCHDEVICE") for _ in range(PATTERN_CROWD)]
        try:
            for channel in crowd:
                channel.send(b"shell " + b"a" * 30 + b"!")
            wait_until(lambda: len(sim.received()) == PATTERN_CROWD, what="the crowd's commands")
            started = time.monotonic()
            sim.add_program("quick", handler=f"{module}:run")
            assert time.monotonic() - started < CONTROL_FREEZE
        finally:
            for channel in crowd:
                channel.close()
        assert (sim.stop(), sim.errors) == (0, "")


def test_children_across_devices_stay_within_the_cap(tmp_path: Path) -> None:
    """120 clients on 24 devices each sleep: the jobs beyond the cap wait, and every one ends."""
    from hdcsim.jobs.places import CHILD_CAP, RESERVE

    with running(devices=24, root=tmp_path, options=["--max-connections", "140"]) as sim:
        channels = [Channel(sim.port, device) for device in sim.devices for _ in range(5)]
        try:
            for channel in channels:
                channel.send(b"shell sleep 1; echo slept")
            most = 0
            for channel in channels:
                most = max(most, len(_processes_under(sim.process.pid)))
                assert channel.read_reply() == "slept\n"
                assert channel.read_reply() == ""
        finally:
            for channel in channels:
                channel.close()
        # The keeper, the worker, the children forked ahead, and at most the cap and its reserve at work.
        assert most <= 2 + IDLE_CHILDREN + CHILD_CAP + RESERVE
        assert (sim.stop(), sim.errors) == (0, "")


@pytest.mark.parametrize("roots", [(), ("/",)], ids=["default-roots", "every-path-a-root"])
@pytest.mark.parametrize(
    "command",
    [
        "file send {state}/{third}/state.json /data/local/tmp/stolen",
        "file recv /data/local/tmp/forged {state}/{third}/state.json",
        "file recv /data/local/tmp/zero {state}/{own}/disk-used",
    ],
    ids=["read-another-devices-state", "forge-another-devices-state", "overwrite-own-ledger"],
)
def test_no_client_reaches_the_simulators_own_state(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, roots: tuple[str, ...], command: str
) -> None:
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    monkeypatch.setenv("TMPDIR", str(temporary))
    with running(devices=3, root=tmp_path / "sandboxes", host_roots=roots) as sim:
        own, third = sim.devices[1], sim.devices[2]
        state = state_directory(sim.process.pid, temporary)
        assert state.stat().st_mode & 0o777 == 0o700
        for name in ("forged", "zero"):
            (sim.sandbox(own) / "data/local/tmp" / name).write_text("0")
        with Channel(sim.port, third) as channel:
            assert channel.shell("param set persist.sim.secret 1") == "Set parameter persist.sim.secret 1 success\n"
        assert (state / third / "state.json").exists()
        before = {path: path.read_bytes() for path in state.rglob("*") if path.is_file()}
        with Channel(sim.port, own) as channel:
            reply = channel.until_marker(command.format(state=state, own=own, third=third), TRANSFER_MARKERS)[-1]
        assert "outside the allowed host directories" in reply
        assert not (sim.sandbox(own) / "data/local/tmp/stolen").exists()
        assert {path: path.read_bytes() for path in state.rglob("*") if path.is_file()} == before
