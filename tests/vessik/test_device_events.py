"""Device events from scripted plugs and unplugs, and the wait for one device."""

import asyncio
import threading
import time

import pytest

import hdcsim
import vessik
import vessik.aio

P, A, R = vessik.EventKind.PRESENT, vessik.EventKind.ADDED, vessik.EventKind.REMOVED
INTERVAL = 0.05
# Steps: a device plugged (+ID) or unplugged (-ID), each after the watch has had time to see the last.
SEQUENCES = [
    ([], []),
    (["+W1"], [("W1", A)]),
    (["-DEV0000000000001"], [("DEV0000000000001", R)]),
    (["+W1", "-W1", "+W1"], [("W1", A), ("W1", R), ("W1", A)]),
    (["+W1", "+W2", "-DEV0000000000001", "-W1"], [("W1", A), ("W2", A), ("DEV0000000000001", R), ("W1", R)]),
]


def until_seen(sim: hdcsim.Simulation, client: vessik.Client, want: list[str]) -> None:
    deadline = time.monotonic() + 30
    while sorted(client.targets()) != sorted(want):
        assert time.monotonic() < deadline
        time.sleep(0.01)
    # Two intervals: the watch has listed what there is now.
    time.sleep(4 * INTERVAL)


def play(sim: hdcsim.Simulation, client: vessik.Client, steps: list[str]) -> None:
    online = list(sim.devices)
    for step in steps:
        serial = step[1:]
        if step[0] == "+":
            sim.add_device(serial)
            online.append(serial)
        else:
            sim.remove_device(serial)
            online.remove(serial)
        until_seen(sim, client, online)


@pytest.mark.hdcsim(devices=1)
@pytest.mark.parametrize("steps, expected", SEQUENCES)
def test_scripted_plugs_and_unplugs(
    steps: list[str],
    expected: list[tuple[str, vessik.EventKind]],
    vessik_client: vessik.Client,
    hdcsim_server: hdcsim.Simulation,
) -> None:
    seen: list[vessik.DeviceEvent] = []
    with vessik_client.watch(interval=INTERVAL) as watch:
        seen.append(next(watch))
        thread = threading.Thread(target=lambda: seen.extend(watch))
        thread.start()
        play(hdcsim_server, vessik_client, steps)
        watch.close()
        thread.join(30)
    assert not thread.is_alive()
    assert seen == [vessik.DeviceEvent(serial, kind) for serial, kind in [("DEV0000000000001", P)] + expected]


@pytest.mark.hdcsim(devices=0)
def test_a_watch_closed_before_any_device(vessik_client: vessik.Client) -> None:
    watch = vessik_client.watch(interval=10)
    timer = threading.Timer(0.2, watch.close)
    timer.start()
    started = time.monotonic()
    assert list(watch) == []
    assert time.monotonic() - started < 9
    with pytest.raises(ValueError):
        vessik_client.watch(interval=0)


def test_a_failed_device_list_ends_the_watch() -> None:
    with hdcsim.running(devices=1) as sim, vessik.Client(sim.address) as client, client.watch() as watch:
        next(watch)
        sim.stop()
        with pytest.raises(vessik.ConnectionLost):
            next(watch)
        assert list(watch) == []


@pytest.mark.hdcsim(devices=1)
def test_waiting_for_a_given_device(vessik_client: vessik.Client, hdcsim_server: hdcsim.Simulation) -> None:
    threading.Timer(0.3, hdcsim_server.add_device, ("LATE1",)).start()
    with vessik_client.wait_for_device("LATE1", timeout=30) as device:
        assert device.serial == "LATE1" and device.shell("echo hi") == "hi\n"
    with pytest.raises(vessik.Timeout, match="NEVER"):
        vessik_client.wait_for_device("NEVER", timeout=0.3)
    assert vessik_client.wait_for_device(timeout=30).serial == "DEV0000000000001"


@pytest.mark.hdcsim(devices=1)
@pytest.mark.asyncio
async def test_asyncio_events_and_wait(vessik_aio_client: vessik.aio.Client, hdcsim_server: hdcsim.Simulation) -> None:
    async with vessik_aio_client.watch(interval=INTERVAL) as watch:
        assert await anext(watch) == vessik.DeviceEvent("DEV0000000000001", P)
        await asyncio.to_thread(hdcsim_server.add_device, "W1")
        assert await anext(watch) == vessik.DeviceEvent("W1", A)
        await asyncio.to_thread(hdcsim_server.remove_device, "W1")
        assert await anext(watch) == vessik.DeviceEvent("W1", R)
    assert [event async for event in watch] == []
    asyncio.get_running_loop().call_later(0.3, hdcsim_server.add_device, "LATE1")
    device = await vessik_aio_client.wait_for_device("LATE1", timeout=30)
    assert device.serial == "LATE1"
    await device.close()
    with pytest.raises(vessik.Timeout):
        await vessik_aio_client.wait_for_device("NEVER", timeout=0.3)
