"""How soon Ctrl-C ends a vessik call that waits on a device.

    python bench/interrupt_latency.py [--trials 20]

SIGINT is sent while the main thread waits in `Device.shell("sleep 5")`:
once to the process (the kernel hands it to the main thread, whose wait
wakes at once) and once to another thread of the process (the main thread
then notices at its next slice of the wait). Prints the median and the
worst time from the signal to KeyboardInterrupt.
"""

import argparse
import os
import signal
import statistics
import threading
import time

import hdcsim
import vessik


def one(device, send):
    sent = []
    ready = threading.Event()

    def fire():
        ready.wait()
        time.sleep(0.1)
        sent.append(time.perf_counter())
        send()

    thread = threading.Thread(target=fire)
    thread.start()
    try:
        ready.set()
        started = time.perf_counter()
        output = device.shell("sleep 5")
    except KeyboardInterrupt:
        caught = time.perf_counter()
    else:
        raise SystemExit(
            f"the call was not interrupted: it returned {output!r} after {time.perf_counter() - started:.3f} s"
        )
    thread.join()
    return caught - sent[0]


def main(trials):
    # Started in the background by a shell without job control, a process begins
    # with SIGINT ignored and Python installs no handler: install it, as a terminal has it.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    with hdcsim.running(devices=1) as sim, vessik.Client(sim.address) as client:
        device = client.device(sim.devices[0])
        ways = {
            "to the process": lambda: os.kill(os.getpid(), signal.SIGINT),
            "to another thread": lambda: signal.pthread_kill(threading.get_ident(), signal.SIGINT),
        }
        for name, send in ways.items():
            times = [one(device, send) for _ in range(trials)]
            print(
                f"SIGINT {name:<18}: median {statistics.median(times) * 1000:6.1f} ms, "
                f"worst {max(times) * 1000:6.1f} ms ({trials} trials)"
            )
        device.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--trials", type=int, default=20)
    main(parser.parse_args().trials)
