"""Calls that let other threads run, that a time limit or Ctrl-C cuts short
(the next call then goes out clean), and shell and run against the simulator."""

import os
import signal
import threading
import time

import pytest

import vessik

# A freeze, not a figure: ten times the quiet machine's time and more.
FREEZE = 10.0


def test_shell_waits_for_the_end_of_a_command_that_pauses(device):
    # Longer than vessik_py's 100 ms follow-up read.
    assert device.shell("echo start; sleep 0.5; echo done") == "start\ndone\n"


@pytest.mark.hdcsim(devices=1, scenario={"rules": [{"command": "shell", "packet_size": 4, "pause": 0.15}]})
def test_shell_waits_through_pauses_between_replies(device):
    assert device.shell("echo 0123456789abcdef") == "0123456789abcdef\n"


RUNS = [
    ("success", "echo hi", "hi\n", 0),
    ("a failing command", "ls /missing", "ls: /missing: No such file or directory\n", 1),
    ("the status of the last command", "false; echo still", "still\n", 0),
    ("output without a newline", "echo -n abc; false", "abc", 1),
    ("no output", "true", "", 0),
    ("an unknown command", "nosuchcommand", "sh: nosuchcommand: not found\n", 127),
    ("a pipeline", "echo x | grep y", "", 1),
]


@pytest.mark.parametrize("command, output, status", [r[1:] for r in RUNS], ids=[r[0] for r in RUNS])
def test_run_gives_output_and_exit_status(device, command, output, status):
    done = device.run(command)
    assert (done.output, done.exit_status) == (output, status)


def test_run_with_check(device):
    assert device.run("echo ok", check=True) == vessik.Completed("ok\n", 0)
    with pytest.raises(vessik.ShellFailed) as raised:
        device.run("echo partial; false", check=True)
    assert (raised.value.output, raised.value.exit_status) == ("partial\n", 1)


def test_a_run_that_never_reaches_its_status_says_so(device):
    # A line the shell cannot read (an open quote swallows the status echo) never prints the status.
    with pytest.raises(vessik.HdcError, match="exit status"):
        device.run("echo 'x")


def test_a_deadline_cuts_the_call_short_and_the_next_call_is_clean(device):
    start = time.monotonic()
    with pytest.raises(vessik.Timeout):
        device.shell("sleep 1; echo LEFTOVER", timeout=0.2)
    assert time.monotonic() - start < FREEZE
    # Nothing of the cut command reaches later calls, even after it would have printed.
    time.sleep(1.2)
    assert device.shell("echo next") == "next\n"
    assert device.run("echo again").output == "again\n"


def test_ctrl_c_cuts_the_call_short_and_the_next_call_is_clean(device, ctrl_c):
    # From another thread, as a terminal's signal reaches any thread.
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        device.shell("sleep 3; echo LEFTOVER")
    timer.join()
    assert time.monotonic() - start < 3
    assert device.shell("echo next") == "next\n"


def test_a_signal_handler_runs_while_a_call_waits(device):
    seen = []
    previous = signal.signal(signal.SIGUSR1, lambda number, frame: seen.append(number))
    try:
        timer = threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGUSR1))
        timer.start()
        assert device.shell("sleep 0.5; echo done") == "done\n"
        timer.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert seen == [signal.SIGUSR1]


@pytest.mark.hdcsim(devices=4)
def test_calls_on_different_devices_overlap(hdcsim_server):
    with vessik.Client(hdcsim_server.address) as client:
        devices = [client.device(serial) for serial in hdcsim_server.devices]
        inside = []
        most = []
        lock = threading.Lock()

        def work(dev):
            with lock:
                inside.append(dev)
                most.append(len(inside))
            dev.shell("sleep 0.5")
            with lock:
                inside.remove(dev)

        threads = [threading.Thread(target=work, args=(dev,)) for dev in devices]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        # Every thread was in its call while the others were: the waits let them all run.
        assert max(most) == len(devices)
        for dev in devices:
            dev.close()


def test_calls_on_one_device_wait_for_each_other(device):
    results = []

    def work(word):
        results.append(device.shell(f"echo {word}; sleep 0.1; echo {word}"))

    threads = [threading.Thread(target=work, args=(word,)) for word in ("a", "b", "c", "d")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # Whatever the order, no call's output is mixed with another's.
    assert sorted(results) == ["a\na\n", "b\nb\n", "c\nc\n", "d\nd\n"]


def busy(device, seconds):
    """A thread whose call holds `device` for about `seconds`; started once it is in its call."""
    started = threading.Event()
    results = []

    def work():
        started.set()
        results.append(device.shell(f"sleep {seconds}; echo held"))

    thread = threading.Thread(target=work)
    thread.start()
    started.wait()
    time.sleep(0.2)  # the shell call has the device by now
    return thread, results


def test_the_wait_for_another_threads_call_counts_in_the_time_limit(device):
    thread, results = busy(device, 1.5)
    start = time.monotonic()
    with pytest.raises(vessik.Timeout):
        device.shell("echo mine", timeout=0.2)
    assert time.monotonic() - start < 1.5
    thread.join()
    assert results == ["held\n"]
    assert device.shell("echo mine") == "mine\n"


def test_ctrl_c_ends_the_wait_for_another_threads_call(device, ctrl_c):
    thread, results = busy(device, 2)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        device.shell("echo mine")
    timer.join()
    assert time.monotonic() - start < 2
    thread.join()
    assert results == ["held\n"]
    assert device.shell("echo mine") == "mine\n"


def test_an_open_stream_holds_the_device_until_it_ends(device):
    stream = device.stream_shell("echo a; sleep 0.3; echo b")
    assert next(stream) == "a\n"
    # Another thread's call waits for the stream; the stream's own thread is told instead.
    waited: list[BaseException] = []
    other = threading.Thread(target=lambda: waited.extend(_raised(lambda: device.shell("echo mine", timeout=0.1))))
    other.start()
    other.join(FREEZE)
    assert [type(e) for e in waited] == [vessik.Timeout]
    with pytest.raises(vessik.HdcError, match="stream_shell"):
        device.shell("echo mine", timeout=0.1)
    stream.close()
    assert device.shell("echo mine") == "mine\n"


def _raised(call) -> list[BaseException]:
    try:
        call()
    except BaseException as error:
        return [error]
    return []


ARGUMENTS = [
    # (id, call, expected output or the exception)
    ("shell by position", lambda d: d.shell("echo x"), "x\n"),
    ("shell by keyword", lambda d: d.shell(command="echo x", timeout=FREEZE), "x\n"),
    ("shell's timeout None", lambda d: d.shell("echo x", timeout=None), "x\n"),
    ("shell without command", lambda d: d.shell(), TypeError),
    ("shell with timeout by position", lambda d: d.shell("echo x", 5), TypeError),
    ("shell with command twice", lambda d: d.shell("echo x", command="echo y"), TypeError),
    ("shell with an unknown keyword", lambda d: d.shell("echo x", check=True), TypeError),
    ("shell of a non-str", lambda d: d.shell(b"echo x"), TypeError),
    ("shell with a non-number timeout", lambda d: d.shell("echo x", timeout="5"), TypeError),
    ("shell with a NaN timeout", lambda d: d.shell("echo x", timeout=float("nan")), ValueError),
    ("shell with an endless timeout", lambda d: d.shell("echo x", timeout=float("inf")), OverflowError),
    ("shell with a timeout past the clock", lambda d: d.shell("echo x", timeout=1e300), OverflowError),
    ("shell with a negative timeout", lambda d: d.shell("echo x", timeout=-1), vessik.Timeout),
]


@pytest.mark.parametrize("call, expected", [a[1:] for a in ARGUMENTS], ids=[a[0] for a in ARGUMENTS])
def test_shell_takes_its_arguments_as_written(device, call, expected):
    if isinstance(expected, str):
        assert call(device) == expected
    else:
        with pytest.raises(expected):
            call(device)
    assert device.shell("echo next") == "next\n"


def test_targets_takes_only_a_timeout(hdcsim_server):
    with vessik.Client(hdcsim_server.address) as client:
        assert client.targets(timeout=FREEZE) == client.targets() == hdcsim_server.devices
        for wrong in (lambda: client.targets(5), lambda: client.targets(serial="x")):
            with pytest.raises(TypeError):
                wrong()


def test_a_server_in_this_process_answers_while_a_call_waits(one_shot_server):
    # The greeting comes from a thread of this process, which only runs because
    # the call waiting for it lets go of the interpreter lock.
    address = one_shot_server(b"OHOS HDC" + bytes(36))
    vessik.Client(address, timeout=FREEZE).close()


def test_objects_name_their_address_and_device(hdcsim_server):
    with vessik.Client(hdcsim_server.address) as client:
        assert hdcsim_server.address in repr(client)
        assert client.targets() == hdcsim_server.devices
        with client.wait_for_device(timeout=FREEZE) as dev:
            assert dev.serial == hdcsim_server.devices[0]
            assert hdcsim_server.address in repr(dev) and dev.serial in repr(dev)


@pytest.mark.hdcsim(devices=0)
def test_wait_for_device_times_out(hdcsim_server):
    with vessik.Client(hdcsim_server.address) as client:
        with pytest.raises(vessik.Timeout):
            client.wait_for_device(timeout=0.3)
        assert client.targets() == []
