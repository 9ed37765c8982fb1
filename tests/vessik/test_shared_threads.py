"""One Client or Device shared by many threads: every call gets its own
answer, a stream is read by one thread at a time, and a close ends every
thread's call. On a free-threaded CPython these threads run at once."""

import subprocess
import sys
import sysconfig
import threading

import pytest

import vessik

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
THREADS = 8
JOIN = 60  # a freeze guard only: the calls take well under a second


def run_threads(target, count=THREADS):
    """Runs target(n) on `count` threads started together; returns what each returned or raised."""
    start = threading.Barrier(count)
    outcomes = [None] * count

    def body(n):
        start.wait(JOIN)
        try:
            outcomes[n] = target(n)
        except BaseException as error:  # noqa: BLE001 - the test looks at it
            outcomes[n] = error

    threads = [threading.Thread(target=body, args=(n,), daemon=True) for n in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN)
    assert not any(thread.is_alive() for thread in threads), "a thread's call froze"
    return outcomes


@pytest.mark.skipif(not FREE_THREADED, reason="a free-threaded CPython only")
def test_importing_both_modules_leaves_the_interpreter_lock_off():
    code = "import vessik, vessik.aio, vessik_py, sys; print(sys._is_gil_enabled())"
    done = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True, timeout=JOIN)
    assert (done.returncode, done.stdout, done.stderr) == (0, "False\n", "")


def test_threads_sharing_a_device_each_get_their_own_output(device):
    def calls(n):
        return [device.shell(f"echo {n}-{i}") for i in range(10)]

    assert run_threads(calls) == [[f"{n}-{i}\n" for i in range(10)] for n in range(THREADS)]


@pytest.mark.hdcsim(devices=2)
def test_threads_with_devices_and_a_client_of_their_own(hdcsim_server):
    # The device list from the server itself: the fixture's own asks are not
    # for threads (pytest-run-parallel runs this test on several at once).
    with vessik.Client(hdcsim_server.address) as client:
        serials = client.targets()

    def calls(n):
        with vessik.Client(hdcsim_server.address) as client, client.device(serials[n % 2]) as device:
            return client.targets(), device.shell(f"echo {n}")

    assert run_threads(calls) == [(serials, f"{n}\n") for n in range(THREADS)]


def test_a_stream_is_read_by_one_thread_at_a_time(device):
    """Another thread's next() while one waits in the stream is refused; every piece reaches exactly one thread."""
    lines = 40
    command = "; ".join(f"echo {i}; sleep 0.01" for i in range(1, lines + 1))
    with device.stream_shell(command) as stream:

        def read(_):
            pieces, refusals = [], 0
            while True:
                try:
                    pieces.append(next(stream))
                except StopIteration:
                    return pieces, refusals
                except ValueError as error:
                    assert str(error) == "the stream is being read by another thread"
                    refusals += 1
                    if refusals > 10_000:
                        return pieces, refusals

        outcomes = run_threads(read, 4)
    assert all(isinstance(outcome, tuple) for outcome in outcomes), outcomes
    text = "".join(piece for pieces, _ in outcomes for piece in pieces)
    assert sorted(text.split(), key=int) == [str(i) for i in range(1, lines + 1)]


@pytest.mark.hdcsim(devices=1)
def test_a_close_ends_every_threads_call(hdcsim_server):
    with vessik.Client(hdcsim_server.address) as client:
        serial = client.targets()[0]
    device = vessik.Device(hdcsim_server.address, serial)
    closing = threading.Barrier(THREADS + 1)

    def calls(n):
        closing.wait(JOIN)
        while True:  # until the close: only an error ends it
            assert device.shell(f"echo {n}; sleep 0.01") == f"{n}\n"

    closer = threading.Thread(target=lambda: (closing.wait(JOIN), device.close()), daemon=True)
    closer.start()
    outcomes = run_threads(calls)
    closer.join(JOIN)
    # The close ends each thread's call, whether it came while that call ran,
    # waited for its turn or began.
    for outcome in outcomes:
        assert isinstance(outcome, vessik.ConnectionLost), outcome
    with pytest.raises(vessik.ConnectionLost):
        device.shell("echo after")
