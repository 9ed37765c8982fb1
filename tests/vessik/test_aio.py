"""vessik.aio: calls driven by the running loop; cancelling a task or a time
limit cuts its call short, and the next call is clean."""

import asyncio
import threading

import pytest

import vessik
import vessik.aio


def run(coroutine):
    return asyncio.run(coroutine)


async def open_device(sim):
    client = await vessik.aio.Client(sim.address)
    return client, await client.device(sim.devices[0])


def test_cancelling_a_task_cuts_its_call_short(hdcsim_server):
    async def main():
        client, dev = await open_device(hdcsim_server)
        task = asyncio.create_task(dev.shell("sleep 1; echo LEFTOVER"))
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await asyncio.sleep(1.0)
        assert await dev.shell("echo next") == "next\n"
        await dev.close()
        await client.close()

    run(main())


@pytest.mark.parametrize("how", ["asyncio.timeout", "timeout="])
def test_a_time_limit_cuts_the_call_short(hdcsim_server, how):
    async def main():
        client, dev = await open_device(hdcsim_server)
        if how == "asyncio.timeout":
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(0.2):
                    await dev.shell("sleep 1; echo LEFTOVER")
        else:
            with pytest.raises(vessik.Timeout):
                await dev.shell("sleep 1; echo LEFTOVER", timeout=0.2)
        await asyncio.sleep(1.0)
        assert (await dev.run("echo next")).output == "next\n"
        await client.close()

    run(main())


@pytest.mark.hdcsim(devices=4)
def test_calls_overlap_on_one_thread(hdcsim_server):
    async def main():
        async with vessik.aio.Client(hdcsim_server.address) as client:
            assert await client.targets() == hdcsim_server.devices
            devices = [await client.device(serial) for serial in hdcsim_server.devices]
            inside = 0
            most = 0

            async def work(dev):
                nonlocal inside, most
                inside += 1
                most = max(most, inside)
                out = await dev.shell("sleep 0.5; echo $?")
                inside -= 1
                return out

            threads_before = threading.active_count()
            assert await asyncio.gather(*(work(dev) for dev in devices)) == ["0\n"] * len(devices)
            assert threading.active_count() == threads_before
            assert most == len(devices)

    run(main())


def test_async_streams_and_failures(hdcsim_server):
    async def main():
        async with vessik.aio.Client(hdcsim_server.address) as client:
            async with await client.wait_for_device() as dev:
                async with dev.stream_shell("echo one; sleep 0.2; echo two") as pieces:
                    assert [piece async for piece in pieces] == ["one\n", "two\n"]
                stream = dev.stream_shell("echo a; sleep 5; echo LEFTOVER")
                assert await stream.__anext__() == "a\n"
                await stream.aclose()
                with pytest.raises(vessik.ShellFailed):
                    await dev.run("false", check=True)
                with pytest.raises(vessik.CommandFailed):
                    await dev.remove_forward("tcp:1 tcp:1")
                assert await dev.shell("echo next") == "next\n"

    run(main())
