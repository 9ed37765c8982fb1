"""rtt through floor_module: the cost of the Python call and of the socket
wait alone, with no client logic, as a floor for vessik_py's rtt figures.

    python floor_client.py ADDR rtt N [--warmup W] --wait {recv,poll} --module-dir DIR

--wait recv blocks in recv; --wait poll makes the socket non-blocking and waits
in poll before the recv, as any client of a non-blocking socket must. The
handshake is done in Python before the timed part. Prints one JSON line of the
same form as raw_client.
"""

import argparse
import json
import socket
import struct
import sys
import time

EXPECTED_TARGETS = ["DEV0000000000001"]


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise SystemExit("server closed the connection during the handshake")
        data += chunk
    return data


def connect(addr):
    host, _, port = addr.rpartition(":")
    sock = socket.create_connection((host, int(port)))
    (length,) = struct.unpack(">I", read_exactly(sock, 4))
    record = read_exactly(sock, length)
    # The answer is the record itself, with no connect key.
    sock.sendall(struct.pack(">I", len(record)) + record[:12] + bytes(32) + record[44:])
    return sock


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("addr")
    ap.add_argument("scenario", choices=("rtt",))
    ap.add_argument("count", type=int)
    ap.add_argument("--warmup", type=int, default=0)
    ap.add_argument("--wait", choices=("recv", "poll"), required=True)
    ap.add_argument("--module-dir", required=True, help="where run.py built floor_module")
    opts = ap.parse_args()
    sys.path.insert(0, opts.module_dir)
    import floor_module

    sock = connect(opts.addr)
    client = floor_module.Floor(sock.fileno(), opts.wait == "poll")
    list_targets = client.list_targets
    for _ in range(opts.warmup):
        if list_targets() != EXPECTED_TARGETS:
            raise SystemExit("unexpected list_targets result")
    cpu0, t0 = time.process_time(), time.perf_counter()
    for _ in range(opts.count):
        if list_targets() != EXPECTED_TARGETS:
            raise SystemExit("unexpected list_targets result")
    secs, cpu = time.perf_counter() - t0, time.process_time() - cpu0
    print(
        json.dumps(
            {
                "client": "floor-" + opts.wait,
                "scenario": "rtt",
                "n": opts.count,
                "seconds": round(secs, 6),
                "us_per_op": round(secs * 1e6 / opts.count, 6),
                "cpu_seconds": round(cpu, 6),
            }
        ),
        flush=True,
    )
    sock.close()


if __name__ == "__main__":
    sys.exit(main())
