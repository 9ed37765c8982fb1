"""One HdcClient shared by threads: a call while another runs on the same
instance is refused with "Already borrowed", never queued. With the
interpreter lock only a call from inside a call could meet that; on a
free-threaded CPython another thread's call can."""

import threading

import pytest
from vessik_py import HdcClient

THREADS = 8
JOIN = 60  # a freeze guard only


@pytest.mark.hdcsim(devices=1)
def test_threads_sharing_an_instance_are_answered_or_refused(hdcsim_server):
    client = HdcClient(hdcsim_server.address)
    # The device list from the server itself: the fixture's own asks are not
    # for threads (pytest-run-parallel runs this test on several at once).
    client.connect_device(client.list_targets()[0])
    start = threading.Barrier(THREADS)
    outcomes = [[] for _ in range(THREADS)]

    def calls(n):
        start.wait(JOIN)
        for i in range(20):
            try:
                outcomes[n].append(client.shell(f"echo {n}-{i}") == f"{n}-{i}\n")
            except RuntimeError as error:
                outcomes[n].append(str(error))

    threads = [threading.Thread(target=calls, args=(n,), daemon=True) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN)
    assert not any(thread.is_alive() for thread in threads), "a call froze"
    seen = {outcome for thread_outcomes in outcomes for outcome in thread_outcomes}
    # Whichever thread finds the instance free is answered, the others refused at once.
    assert seen <= {True, "Already borrowed"}, seen
    assert True in seen
    assert client.shell("echo after") == "after\n"


@pytest.mark.hdcsim(devices=1)
def test_threads_with_an_instance_each_are_all_answered(hdcsim_server):
    serial = HdcClient(hdcsim_server.address).list_targets()[0]
    start = threading.Barrier(THREADS)
    outcomes = [None] * THREADS

    def calls(n):
        start.wait(JOIN)
        try:
            client = HdcClient(hdcsim_server.address)
            client.connect_device(serial)
            outcomes[n] = [client.shell(f"echo {n}-{i}") for i in range(10)]
        except Exception as error:  # noqa: BLE001 - the test looks at it
            outcomes[n] = error

    threads = [threading.Thread(target=calls, args=(n,), daemon=True) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN)
    assert outcomes == [[f"{n}-{i}\n" for i in range(10)] for n in range(THREADS)]
