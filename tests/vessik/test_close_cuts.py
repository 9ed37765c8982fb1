"""close() from another thread cuts the running call short: it raises
ConnectionLost at once, and nothing of it reaches a later call."""

import threading
import time

import pytest

import hdcsim
import vessik
from scripted_server import finishes_within

PROMISE = 0.1  # close() ends the running call within this
BOUND = 10 * PROMISE


def test_close_from_another_thread_cuts_the_running_call():
    """Fault 10: close() during shell("sleep 30") returns within 1 s and the call raises ConnectionLost."""
    # A simulator of the test's own: leaving the block stops it, which also
    # ends a call (and a close waiting for it) that froze.
    with hdcsim.running(devices=1) as sim:
        serial = sim.devices[0]
        device = vessik.Device(sim.address, serial)
        outcome = {}

        def call():
            try:
                outcome["result"] = device.shell("sleep 30")
            except BaseException as error:  # noqa: BLE001 - the test looks at it
                outcome["error"] = error
            outcome["ended"] = time.monotonic()

        caller = threading.Thread(target=call, daemon=True)
        caller.start()
        time.sleep(0.5)  # the call is under way on the device
        closing = time.monotonic()
        closed, _ = finishes_within(10 * BOUND, device.close)
        closed_after = time.monotonic() - closing
        assert closed, f"close() froze for {closed_after:.1f} s behind the running call"
        caller.join(10 * BOUND)
        assert not caller.is_alive(), "the call froze after close()"
        assert closed_after < BOUND, f"close() took {closed_after:.2f} s"
        assert isinstance(outcome.get("error"), vessik.ConnectionLost), outcome
        assert outcome["ended"] - closing < BOUND, f"the call ended {outcome['ended'] - closing:.2f} s after close()"

        with pytest.raises(vessik.ConnectionLost):
            device.shell("echo late")
        with vessik.Device(sim.address, serial) as fresh:
            assert fresh.shell("echo fresh") == "fresh\n"
