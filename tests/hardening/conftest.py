import faulthandler
import json
import os
import socket
import subprocess
import sys
from pathlib import Path
from typing import NamedTuple

import pytest

from hdcsim import running

HERE = Path(__file__).resolve().parent
REPO_ROOT = HERE.parents[1]
CUT_SERVER = HERE / "cut_server.py"

# A call that never returns keeps the interpreter lock, so no Python-level
# timeout can fire; faulthandler's watchdog is a C thread that needs no lock.
HANG_LIMIT = float(os.environ.get("VESSIK_HANG_LIMIT", "300"))

sys.path.insert(0, str(REPO_ROOT / "tests" / "vessik_py"))


def pytest_configure(config):
    config.addinivalue_line("markers", "soak: long leak and stability runs, enabled by VESSIK_SOAK=1")


@pytest.fixture(autouse=True)
def hang_watchdog():
    faulthandler.dump_traceback_later(HANG_LIMIT, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


class Connection(NamedTuple):
    packets: list  # payloads the client sent, in order
    eof: bool  # the client closed its side
    timed_out: bool  # the server gave up waiting for the client


@pytest.fixture
def cut_server(tmp_path):
    """Starts cut_server.py with one script per expected connection; returns
    (address, received). received() waits until every script has run and
    returns one Connection per accepted connection."""
    processes = []

    def start(scripts):
        index = len(processes)
        script_file = tmp_path / f"cut-script{index}.txt"
        record_file = tmp_path / f"cut-record{index}.json"
        script_file.write_text(repr(list(scripts)), encoding="utf-8")
        process = subprocess.Popen(
            [sys.executable, str(CUT_SERVER), str(script_file), str(record_file)],
            stdout=subprocess.PIPE,
            text=True,
        )
        processes.append(process)
        port = int(process.stdout.readline())

        def received():
            process.wait(timeout=60)
            records = json.loads(record_file.read_text(encoding="utf-8"))
            assert [r["error"] for r in records] == [None] * len(records)
            return [Connection([bytes.fromhex(p) for p in r["packets"]], r["eof"], r["timed_out"]) for r in records]

        return f"127.0.0.1:{port}", received

    yield start
    for process in processes:
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdout.close()


@pytest.fixture(scope="module")
def hdcsim(tmp_path_factory):
    with running(root=tmp_path_factory.mktemp("sandboxes")) as sim:
        yield sim
        # The server must have come through the whole module unharmed.
        assert (sim.stop(), sim.errors) == (0, "")


@pytest.fixture
def unused_address():
    """An address on which nothing listens: the port stays bound, without a
    listener, for the whole test, so no other process (a parallel test's
    server) can take it, and a connection to it is refused."""
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        yield f"127.0.0.1:{holder.getsockname()[1]}"
