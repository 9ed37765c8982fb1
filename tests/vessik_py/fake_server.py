"""A scripted stand-in for the HDC server, run as a process of its own.

The module under test keeps the interpreter lock while it waits on the
network, so this server must never run inside the test process.

    python fake_server.py SCRIPT_FILE RECORD_FILE

SCRIPT_FILE holds a Python literal: a list with one script per accepted
connection, in the order the connections arrive. A script is a list of steps:

    ("handshake", {"long": False, "channel_id": 7})
        send the server's handshake record, then read the client's answer
    ("send", b"...")    send one packet carrying these bytes
    ("raw", b"...")     send these bytes unframed
    ("expect", n)       read n packets
    ("sleep", seconds)
    ("close",)          close the connection
    ("wait_eof",)       read packets until the client closes the connection

The listening port is the first line printed. Once every script has run (or
SIGTERM arrives), RECORD_FILE receives JSON: for each connection, the packets
read from the client (hex, in order) and whether it saw the end of the stream.
Connections stay open until the server exits unless a script closes them.
"""

import ast
import json
import signal
import socket
import struct
import sys
import time

BANNER = b"OHOS HDC"
IO_LIMIT = 20.0  # a client that stays silent this long has failed its test
POLL = 0.05


class Stopped(Exception):
    """SIGTERM arrived and nothing more is waiting to be read."""


class EndOfStream(Exception):
    pass


class Polling:
    """Socket waits are cut into short polls so that a stop request is seen
    promptly, but only once the data already sent by the client is read."""

    stop_requested = False

    @classmethod
    def wait(cls, operation):
        deadline = time.monotonic() + IO_LIMIT
        while True:
            try:
                return operation()
            except socket.timeout:
                if cls.stop_requested:
                    raise Stopped() from None
                if time.monotonic() > deadline:
                    raise


def handshake_record(long=False, channel_id=7, banner=BANNER):
    record = banner + b"\x00" * 4 + struct.pack(">I", channel_id) + b"\x00" * 28
    return record + bytes(range(64)) if long else record


def handshake_answer(key=b"", long=False):
    """What a client answers to handshake_record(long=long), given its connect key."""
    record = handshake_record(long=long)
    return record[:12] + key[:32].ljust(32, b"\x00") + record[44:]


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        chunk = Polling.wait(lambda: conn.recv(size - len(data)))
        if not chunk:
            raise EndOfStream()
        data += chunk
    return data


def read_packet(conn):
    (size,) = struct.unpack(">I", read_exactly(conn, 4))
    return read_exactly(conn, size)


def send_packet(conn, payload):
    conn.sendall(struct.pack(">I", len(payload)) + payload)


def run_script(conn, script, record):
    for step in script:
        action, *arguments = step
        if action == "handshake":
            options = arguments[0] if arguments else {}
            send_packet(conn, handshake_record(**options))
            record["packets"].append(read_packet(conn).hex())
        elif action == "send":
            send_packet(conn, arguments[0])
        elif action == "raw":
            conn.sendall(arguments[0])
        elif action == "expect":
            for _ in range(arguments[0]):
                record["packets"].append(read_packet(conn).hex())
        elif action == "sleep":
            time.sleep(arguments[0])
        elif action == "close":
            conn.close()
        elif action == "wait_eof":
            while True:
                record["packets"].append(read_packet(conn).hex())
        else:
            raise ValueError(f"unknown step {action!r}")


def serve(listener, scripts, records):
    held = []
    for script in scripts:
        conn, _ = Polling.wait(listener.accept)
        conn.settimeout(POLL)
        held.append(conn)
        record = {"packets": [], "eof": False, "timed_out": False}
        records.append(record)
        try:
            run_script(conn, script, record)
        except (EndOfStream, ConnectionResetError, BrokenPipeError):
            # A client that closed while output was still going out has ended the stream too.
            record["eof"] = True
        except socket.timeout:
            record["timed_out"] = True
    for conn in held:
        conn.close()


def main():
    script_file, record_file = sys.argv[1], sys.argv[2]
    with open(script_file, encoding="utf-8") as source:
        scripts = ast.literal_eval(source.read())

    def stop(signum, frame):
        Polling.stop_requested = True

    signal.signal(signal.SIGTERM, stop)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(POLL)
    print(listener.getsockname()[1], flush=True)

    records = []
    try:
        serve(listener, scripts, records)
    except (Stopped, socket.timeout):
        pass
    finally:
        with open(record_file, "w", encoding="utf-8") as sink:
            json.dump(records, sink)


if __name__ == "__main__":
    main()
