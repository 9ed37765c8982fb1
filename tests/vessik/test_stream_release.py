"""Streams left early free their device at once, by any road; a call on a
device whose stream is still open in the same thread says so instead of
waiting; a stream's time limit covers its wait for the device."""

import asyncio
import gc

import pytest

import vessik
import vessik.aio
from scripted_server import finishes_within

FREEZE = 5.0  # a call after a stream takes well under 0.5 s
BIG = "/data/local/tmp/big"  # no line end: its output comes in slow pieces until the test is long over

SLOW_PIECES = {
    "rules": [
        {"command": "hilog", "packet_size": 64, "pause": 0.2},
        {"command": f"shell cat {BIG}", "packet_size": 64, "pause": 0.2},
    ]
}


@pytest.fixture
def slow_sim(hdcsim_server):
    (hdcsim_server.sandbox() / BIG.lstrip("/")).write_text("x" * 20000)
    return hdcsim_server


STREAMS = {
    "stream_hilog": lambda device: device.stream_hilog(),
    "stream_shell": lambda device: device.stream_shell(f"cat {BIG}"),
}


async def _leave_by_break(stream_of):
    async for _ in stream_of():
        break


async def _leave_by_exception(stream_of):
    with pytest.raises(LookupError):
        async for _ in stream_of():
            raise LookupError("from the loop body")


async def _leave_by_dropping(stream_of):
    stream = stream_of()
    await anext(stream)
    del stream
    gc.collect()


LEAVE = {"break": _leave_by_break, "exception": _leave_by_exception, "drop": _leave_by_dropping}


@pytest.mark.parametrize("leave", LEAVE.values(), ids=LEAVE.keys())
@pytest.mark.parametrize("make", STREAMS.values(), ids=STREAMS.keys())
@pytest.mark.hdcsim(devices=1, scenario=SLOW_PIECES)
def test_an_async_stream_left_early_frees_the_device(slow_sim, make, leave):
    """Fault 1: after leaving `async for` early, the next call and close() on the device return."""

    async def main():
        async with vessik.aio.Client(slow_sim.address) as client:
            device = await client.device(slow_sim.devices[0])
            await leave(lambda: make(device))

            async def next_call_then_close():
                assert await device.shell("echo next") == "next\n"
                await device.close()

            # One freeze guard for both: either waits for ever behind a stream still held.
            await asyncio.wait_for(next_call_then_close(), FREEZE)

    asyncio.run(main())


@pytest.mark.hdcsim(devices=1, scenario=SLOW_PIECES)
def test_a_call_beside_an_open_stream_in_the_same_thread_names_it(slow_sim):
    """Fault 2: shell() while this thread's named stream is open raises HdcError naming the stream."""
    device = vessik.Device(slow_sim.address, slow_sim.devices[0])
    held = {}

    def beside_the_stream():
        held["stream"] = stream = device.stream_shell(f"cat {BIG}")
        for _ in stream:
            break
        with pytest.raises(vessik.HdcError, match="(?i)stream"):
            device.shell("echo next")
        stream.close()
        return device.shell("echo next")

    try:
        done, outcome = finishes_within(FREEZE, beside_the_stream)
        if not done and "stream" in held:
            held["stream"].close()  # lets the frozen call go
    finally:
        device.close()
    assert done, "shell() froze behind the same thread's open stream"
    assert outcome == "next\n", outcome


@pytest.mark.hdcsim(devices=1, scenario=SLOW_PIECES)
def test_a_call_after_breaking_out_of_an_unnamed_stream_works(slow_sim):
    """Fault 2: `for p in d.stream_shell(cmd): break` then d.shell() returns at once."""
    device = vessik.Device(slow_sim.address, slow_sim.devices[0])

    def after_the_stream():
        for _ in device.stream_shell(f"cat {BIG}"):
            break
        return device.shell("echo next")

    try:
        done, outcome = finishes_within(FREEZE, after_the_stream)
    finally:
        device.close()
    assert done, "shell() froze after the stream"
    assert outcome == "next\n", outcome


@pytest.mark.hdcsim(devices=1)
def test_an_async_streams_limit_covers_its_wait_for_the_device(hdcsim_server):
    """Fault 7: stream_shell(timeout=0.5) queued behind shell("sleep 10") raises Timeout before the blocker ends."""

    async def main():
        loop = asyncio.get_running_loop()
        async with vessik.aio.Client(hdcsim_server.address) as client:
            device = await client.device(hdcsim_server.devices[0])
            blocker = asyncio.create_task(device.shell("sleep 10"))
            await asyncio.sleep(0.3)
            start = loop.time()
            try:
                with pytest.raises(vessik.Timeout):
                    async with device.stream_shell("echo x", timeout=0.5) as stream:
                        async for _ in stream:
                            pass
                assert loop.time() - start < 8
            finally:
                blocker.cancel()
                await asyncio.gather(blocker, return_exceptions=True)
                await asyncio.wait_for(device.close(), FREEZE)

    asyncio.run(main())
