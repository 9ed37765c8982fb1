"""Calls on a shared Device are served first come, first served."""

import threading

import pytest


@pytest.mark.hdcsim(devices=1)
def test_a_waiting_call_is_served_before_back_to_back_calls(hdcsim_server, device):
    """Fault 6: another thread's call is served before a busy thread makes more than 2 further calls."""
    lock = threading.Lock()
    done = []  # the busy thread's finished calls
    b_done = threading.Event()
    under_way = threading.Event()
    outcome = {}

    def busy():
        for number in range(40):
            if b_done.is_set():
                return
            device.shell("sleep 0.05")
            with lock:
                done.append(number)
            if number == 2:
                under_way.set()

    def waiter():
        under_way.wait(30)
        with lock:
            outcome["done when B began waiting"] = len(done)
        try:
            outcome["result"] = device.shell("echo b", timeout=5)
        except BaseException as error:  # noqa: BLE001 - the test looks at it
            outcome["result"] = error
        b_done.set()

    threads = [threading.Thread(target=busy, daemon=True), threading.Thread(target=waiter, daemon=True)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads), "the calls froze"
    assert outcome["result"] == "b\n", outcome
    # The order the server saw them in. First come, first served lets the call
    # running when B began waiting, and one that slipped in before B queued, go first.
    order = [text for text in hdcsim_server.received() if text in ("shell sleep 0.05", "shell echo b")]
    served_before_b = order.index("shell echo b")
    assert served_before_b <= outcome["done when B began waiting"] + 2, (outcome, order)
