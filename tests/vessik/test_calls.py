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
    # A shell that exits, or a line ending in a separator, never prints the status.
    with pytest.raises(vessik.HdcError, match="exit status"):
        device.run("echo x &&")


def test_a_deadline_cuts_the_call_short_and_the_next_call_is_clean(device):
    start = time.monotonic()
    with pytest.raises(vessik.Timeout):
        device.shell("sleep 1; echo LEFTOVER", timeout=0.2)
    assert time.monotonic() - start < FREEZE
    # Nothing of the cut command reaches later calls, even after it would have printed.
    time.sleep(1.2)
    assert device.shell("echo next") == "next\n"
    assert device.run("echo again").output == "again\n"


def test_ctrl_c_cuts_the_call_short_and_the_next_call_is_clean(device):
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
