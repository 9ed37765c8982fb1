"""Calls on a shared Device are served first come, first served."""

import threading

import pytest


@pytest.mark.hdcsim(devices=1)
def test_a_waiting_call_is_served_before_back_to_back_calls(hdcsim_server, device):
    """Fault 6: another thread's call is served before a busy thread makes more than 2 further calls."""
    lock = threading.Lock()
    log = []
    b_done = threading.Event()
    under_way = threading.Event()

    def record(event):
        with lock:
            log.append(event)

    def busy():
        for number in range(40):
            if b_done.is_set():
                return
            device.shell("sleep 0.05")
            record(("A done", number))
            if number == 2:
                under_way.set()

    outcome = {}

    def waiter():
        under_way.wait(30)
        record(("B waits",))
        try:
            outcome["result"] = device.shell("echo b", timeout=5)
        except BaseException as error:  # noqa: BLE001 - the test looks at it
            outcome["error"] = error
        record(("B done",))
        b_done.set()

    threads = [threading.Thread(target=busy, daemon=True), threading.Thread(target=waiter, daemon=True)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads), "the calls froze"
    assert outcome == {"result": "b\n"}, outcome
    waited = log[log.index(("B waits",)) + 1 : log.index(("B done",))]
    # FIFO lets the call running when B came, and one that slipped in before B
    # queued, finish first.
    assert len([event for event in waited if event[0] == "A done"]) <= 2, log
