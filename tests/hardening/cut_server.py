"""A scripted HDC server that serves its connections side by side, run as a
process of its own (the module under test keeps the interpreter lock while it
waits, so a server inside the test process would never get to run).

    python cut_server.py SCRIPT_FILE RECORD_FILE

The scripts and steps are those of tests/vessik_py/fake_server.py, one script per
accepted connection in the order of arrival, plus:

    ("shutdown",)   half-close: send the end of the stream, then read packets
                    until the client closes its side

Unlike fake_server.py, each connection runs on a thread of its own, so a
client may hold one connection open while it works on the next one (as
fport_remove and connect_device do), and every connection is closed as soon as
its script is done or a wait has lasted fake_server.IO_LIMIT: a client never
waits on this server for ever. RECORD_FILE receives JSON, one entry per
connection in accept order: the packets read (hex), whether the client closed
its side, and whether a wait ran out of time.
"""

import ast
import json
import signal
import socket
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "vessik_py"))
import fake_server  # noqa: E402
from fake_server import EndOfStream, Polling, Stopped  # noqa: E402


def wait_for_close(conn, record):
    """Read packets until the client closes. A client that drops a connection
    with bytes of ours still unread resets it: that is its close too."""
    try:
        fake_server.run_script(conn, [("wait_eof",)], record)
    except ConnectionResetError:
        raise EndOfStream() from None


def run_connection(conn, script, record):
    try:
        for step in script:
            if step == ("shutdown",):
                conn.shutdown(socket.SHUT_WR)
                wait_for_close(conn, record)
            elif step == ("wait_eof",):
                wait_for_close(conn, record)
            else:
                fake_server.run_script(conn, [step], record)
    except EndOfStream:
        record["eof"] = True
    except (socket.timeout, Stopped):
        record["timed_out"] = True
    except OSError as error:
        record["error"] = str(error)
    finally:
        conn.close()


def main():
    script_file, record_file = sys.argv[1], sys.argv[2]
    scripts = ast.literal_eval(Path(script_file).read_text(encoding="utf-8"))

    def stop(signum, frame):
        Polling.stop_requested = True

    signal.signal(signal.SIGTERM, stop)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    listener.settimeout(fake_server.POLL)
    print(listener.getsockname()[1], flush=True)

    records, threads = [], []
    try:
        for script in scripts:
            conn, _ = Polling.wait(listener.accept)
            conn.settimeout(fake_server.POLL)
            record = {"packets": [], "eof": False, "timed_out": False, "error": None}
            records.append(record)
            thread = threading.Thread(target=run_connection, args=(conn, script, record))
            thread.start()
            threads.append(thread)
    except (Stopped, socket.timeout):
        pass
    finally:
        listener.close()
        for thread in threads:
            thread.join()
        Path(record_file).write_text(json.dumps(records), encoding="utf-8")


if __name__ == "__main__":
    main()
