"""A process that forks after a host-name lookup, as multiprocessing does by
default on Linux: the child must be able to drop the instance it inherited and
to create, use and drop clients of its own, host-name lookups included."""

import multiprocessing

import pytest

from fake_server import handshake_answer
from test_concurrency import status_field
from vessik_py import HdcClient

CHILD_LIMIT = 30.0  # seconds; a child that hangs is killed after this


def run_child(inherited, port):
    inherited.clear()  # drops the parent's instance in this process
    client = HdcClient(f"localhost:{port}")
    assert client.list_targets() == ["CHILD"]
    del client


# Python 3.12+ warns of any fork in a process with threads; here the only
# other thread is the hang watchdog's (the test counts them).
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_child_of_a_fork_after_a_lookup_makes_uses_and_drops_its_own_clients(cut_server):
    address, received = cut_server(
        [
            [("handshake",), ("expect", 1), ("send", b"PARENT\n"), ("wait_eof",)],
            [("handshake",), ("expect", 1), ("send", b"CHILD\n"), ("wait_eof",)],
        ]
    )
    port = int(address.rsplit(":", 1)[1])
    threads = status_field("Threads")
    inherited = [HdcClient(f"localhost:{port}")]
    assert status_field("Threads") == threads, "a thread outlived its lookup"

    child = multiprocessing.get_context("fork").Process(target=run_child, args=(inherited, port))
    child.start()
    child.join(CHILD_LIMIT)
    if child.is_alive():
        child.kill()
        child.join()
        raise AssertionError(f"the child hung for {CHILD_LIMIT} s")
    assert child.exitcode == 0

    # The child's drop of its copy left the parent's connection alone.
    assert inherited[0].list_targets() == ["PARENT"]
    inherited.clear()
    assert received() == [
        ([handshake_answer(), b"list targets"], True, False),
        ([handshake_answer(), b"list targets"], True, False),
    ]
