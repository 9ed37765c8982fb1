"""A holder in a process of its own, for the tests that race or kill holders.

python holder_process.py race SERVER STORE MARKERS ROUNDS
    takes the one device ROUNDS times; while holding it, it owns MARKERS/held
    (made with O_EXCL, so a second holder at the same time fails loudly)
python holder_process.py hold SERVER STORE TTL
    takes a device, prints "KEY TOKEN" and holds it until killed
"""

import os
import sys
import time

from vessik.farm import Farm


def race(server: str, store: str, markers: str, rounds: int) -> int:
    marker = os.path.join(markers, "held")
    with Farm([server], store=store) as farm:
        for _ in range(rounds):
            with farm.lease(wait=120, ttl=10) as lease:
                try:
                    fd = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
                except FileExistsError:
                    print(f"two holders at once (token {lease.token})", flush=True)
                    return 1
                os.write(fd, str(lease.token).encode())
                lease.device.shell("echo held")
                os.close(fd)
                os.unlink(marker)
    return 0


def hold(server: str, store: str, ttl: float) -> int:
    with Farm([server], store=store) as farm, farm.lease(wait=60, ttl=ttl) as lease:
        print(lease.key, lease.token, flush=True)
        while True:
            time.sleep(1)


if __name__ == "__main__":
    what, *args = sys.argv[1:]
    if what == "race":
        sys.exit(race(args[0], args[1], args[2], int(args[3])))
    sys.exit(hold(args[0], args[1], float(args[2])))
