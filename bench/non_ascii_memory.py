"""Peak memory of one shell call whose output is non-ASCII text.

    python bench/non_ascii_memory.py [--mib 1024] [--char 漢]

A server in a child process answers the call with MIB MiB of CHAR (UTF-8) in
max-size packets, then the empty reply. This process, fresh, measures its
peak resident memory (VmHWM, reset just before the call) over what it held
before the call, and prints it as a multiple of the bytes received. Needs a
Python that imports vessik_py.
"""

import argparse
import json
import socket
import struct
import subprocess
import sys
import time

MAX_PAYLOAD = 523264
CODE = b"\x01\x00"


def read_exactly(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise SystemExit("client closed the connection")
        data += chunk
    return bytes(data)


def read_packet(sock):
    (length,) = struct.unpack(">I", read_exactly(sock, 4))
    return read_exactly(sock, length)


def serve(total, char):
    encoded = char.encode()
    per_packet = (MAX_PAYLOAD - len(CODE)) // len(encoded)
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    record = b"OHOS HDC" + bytes(36)
    conn.sendall(struct.pack(">I", len(record)) + record)
    read_packet(conn)  # the handshake's answer
    command = read_packet(conn)
    if not command.startswith(b"shell "):
        raise SystemExit(f"unexpected command {command!r}")
    full = CODE + encoded * per_packet
    full_packet = struct.pack(">I", len(full)) + full
    left = total
    while left >= per_packet:
        conn.sendall(full_packet)
        left -= per_packet
    if left:
        tail = CODE + encoded * left
        conn.sendall(struct.pack(">I", len(tail)) + tail)
    conn.sendall(struct.pack(">I", len(CODE)) + CODE)
    conn.recv(1)  # until the client closes
    conn.close()


def status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name == field:
                return int(rest.split()[0]) * 1024
    raise SystemExit(f"no {field} in /proc/self/status")


def measure(mib, char):
    from vessik_py import HdcClient

    count = mib * 1024 * 1024 // len(char.encode())
    server = subprocess.Popen(
        [sys.executable, __file__, "--serve", str(count), "--char", char], stdout=subprocess.PIPE, text=True
    )
    try:
        port = int(server.stdout.readline())
        client = HdcClient(f"127.0.0.1:{port}")
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM: the peak below belongs to the call
        before = status_bytes("VmRSS")
        start = time.perf_counter()
        text = client.shell("cat big")
        seconds = time.perf_counter() - start
        peak = status_bytes("VmHWM")
        received = count * len(char.encode())
        if len(text) != count or text[0] != char or text[-1] != char:
            raise SystemExit("the output is not what the server sent")
        del client
    finally:
        server.wait(timeout=60)
    print(
        json.dumps(
            {
                "received_bytes": received,
                "characters": count,
                "seconds": round(seconds, 3),
                "peak_growth_bytes": peak - before,
                "peak_growth_x": round((peak - before) / received, 3),
            }
        )
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--char", default="漢")
    parser.add_argument("--serve", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.serve is not None:
        serve(options.serve, options.char)
    else:
        measure(options.mib, options.char)


if __name__ == "__main__":
    main()
