"""How the server hands children to jobs, against a worker played by the test: which job gets a
free child, and which jobs start with a CPU budget at the server's priority."""

from __future__ import annotations

import asyncio
import json
import os
import socket
import struct
from typing import Any

from hdcsim.jobs.jobs import FRESH_JOBS, Jobs
from hdcsim.jobs.worker import END, HOG_SECONDS, MESSAGE_LIMIT, NEW_WORKER, REQUEST_END, JobLimits

# Only catches a job that never reaches its child.
FREEZE = 5.0


class FakeWorker:
    """The worker's end of the control socket, sent as a keeper sends it: it announces children the test makes."""

    def __init__(self) -> None:
        # The server's end of the keeper's socket, and the keeper's.
        self.server_end, self.keeper_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        control, self.worker_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        socket.send_fds(self.keeper_end, [NEW_WORKER], [control.fileno()])
        control.close()
        self.children: list[socket.socket] = []

    def announce(self) -> socket.socket:
        """A new child: the server gets one end of its pair, the test keeps the other."""
        server_end, child_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        socket.send_fds(self.worker_end, [struct.pack("<i", os.getpid())], [server_end.fileno()])
        server_end.close()
        child_end.setblocking(False)
        self.children.append(child_end)
        return child_end

    def close(self) -> None:
        for sock in [self.worker_end, self.keeper_end, *self.children]:
            sock.close()


async def _request(child: socket.socket) -> dict[str, Any]:
    """The request a child gets (the test's jobs are small: one message)."""
    message = await asyncio.wait_for(asyncio.get_running_loop().sock_recv(child, MESSAGE_LIMIT + 1), FREEZE)
    assert message[:1] == REQUEST_END
    fields: dict[str, Any] = json.loads(message[1:].partition(b"\n")[0])
    return fields


async def _children_by_device() -> list[tuple[str, float]]:
    """Jobs of device A wait for children, then one of device B: who gets each child, with what budget."""
    worker = FakeWorker()
    jobs = Jobs(os.getpid(), worker.server_end, JobLimits())
    crowd = [asyncio.ensure_future(jobs.run({"op": "shell", "device": "A"})) for _ in range(FRESH_JOBS + 1)]
    await asyncio.sleep(0)
    got = []
    children = []
    for number in range(FRESH_JOBS + 2):
        if number == FRESH_JOBS:
            # Device A has FRESH_JOBS jobs under way and one more waiting when B's first job comes.
            crowd.append(asyncio.ensure_future(jobs.run({"op": "shell", "device": "B"})))
            await asyncio.sleep(0)
        children.append(worker.announce())
        request = await _request(children[-1])
        got.append((request["device"], request["cpu_budget"]))
    for child in children:
        child.send(END + json.dumps({"result": None, "retire": False}).encode())
    ends = await asyncio.wait_for(asyncio.gather(*crowd), FREEZE)
    assert [end.failure for end in ends] == [None] * len(crowd)
    jobs.close()
    worker.close()
    return got


def test_a_free_child_goes_to_the_device_with_fewest_jobs_and_only_a_few_start_at_full_priority() -> None:
    got = asyncio.run(_children_by_device())
    # B's job came last, yet takes the first child free after it; A's third job starts at the lower priority.
    assert got == [("A", HOG_SECONDS)] * FRESH_JOBS + [("B", HOG_SECONDS), ("A", 0.0)]
