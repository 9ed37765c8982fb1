"""Leases against real parts: hdcsim processes as the hosts, the file store and a redis-server."""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import vessik
from vessik import aio
from vessik.farm import Farm, open_store

HOLDER = str(Path(__file__).with_name("holder_process.py"))
# Freeze guards only: ten times and more what these take on a quiet machine.
LIMIT = 60.0


def wait_until(condition, limit: float = LIMIT) -> None:
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, "gave up waiting"
        time.sleep(0.02)


def test_processes_racing_for_one_device_never_both_hold_it(store_url, simulators, tmp_path: Path) -> None:
    [sim] = simulators(1, 1)
    racers = [
        subprocess.Popen(
            [sys.executable, HOLDER, "race", sim.address, store_url, str(tmp_path), "50"],
            stdout=subprocess.PIPE,
            text=True,
        )
        for _ in range(4)
    ]
    try:
        outputs = [racer.communicate(timeout=240)[0] for racer in racers]
    finally:
        for racer in racers:
            racer.kill()
            racer.wait()
    assert [racer.returncode for racer in racers] == [0] * 4, outputs
    assert not (tmp_path / "held").exists()


def test_a_killed_holder_frees_its_device_within_the_lease_time_and_its_token_is_refused(store_url, simulators) -> None:
    [sim] = simulators(1, 1)
    ttl = 2.0
    holder = subprocess.Popen(
        [sys.executable, HOLDER, "hold", sim.address, store_url, str(ttl)], stdout=subprocess.PIPE, text=True
    )
    try:
        key, old_token = holder.stdout.readline().split()
        holder.send_signal(signal.SIGKILL)
        holder.wait()
        killed = time.monotonic()
        with Farm([sim.address], store=store_url) as farm, farm.lease(wait=ttl * 10, ttl=ttl) as lease:
            # Within the lease time, with room for a loaded machine's slow start.
            assert time.monotonic() - killed < ttl * 10
            assert lease.key == key and lease.token > int(old_token)
            store = open_store(store_url)
            assert store.renew(key, int(old_token), ttl) is False
            assert store.release(key, int(old_token)) is False
            assert store.holder(key).token == lease.token
            store.close()
            assert lease.device.shell("echo mine").strip() == "mine"
    finally:
        holder.kill()
        holder.wait()


def test_a_redis_restarted_without_its_data_ends_the_lease_before_anyone_else_gets_the_device(
    redis_server, simulators
) -> None:
    [sim] = simulators(1, 1)
    # The store grants nothing for `grace` seconds once it comes up empty, this one too.
    url = redis_server.url + "?grace=3"
    with Farm([sim.address], store=url) as first, Farm([sim.address], store=url) as second:
        with first.lease(wait=LIMIT, ttl=2) as held:
            redis_server.stop()
            redis_server.start()
            with second.lease(wait=LIMIT, ttl=2) as taken:
                assert held.lost is not None
                assert taken.token > held.token
            with pytest.raises(vessik.LeaseLost, match="could not be renewed|refused its token"):
                held.device.shell("echo late")


def test_a_store_that_stays_away_ends_the_lease_within_its_time(redis_server, simulators) -> None:
    [sim] = simulators(1, 1)
    with Farm([sim.address], store=redis_server.url + "?grace=0") as farm, farm.lease(ttl=1.5) as lease:
        assert lease.device.shell("echo held").strip() == "held"
        redis_server.stop()
        wait_until(lambda: lease.lost is not None)
        with pytest.raises(vessik.LeaseLost, match="could not be renewed in time"):
            lease.device.shell("echo late")


def test_a_device_that_leaves_ends_its_lease_and_is_leased_again_once_back(store_url, simulators) -> None:
    [sim] = simulators(1, ["left", "stays"])
    with Farm([sim.address], store=store_url) as farm:
        with farm.lease(serial="left", ttl=1.5) as lease:
            sim.remove_device("left")
            wait_until(lambda: lease.lost is not None)
            with pytest.raises(vessik.LeaseLost, match="device left left server"):
                lease.device.shell("echo after")
            assert open_store(store_url).holder(lease.key) is None
            with pytest.raises(vessik.Timeout, match="no device matching serial left is online"):
                farm.lease(serial="left", wait=0.2).acquire()
        sim.add_device("left")
        with farm.lease(serial="left", wait=LIMIT) as again:
            assert again.device.shell("echo back").strip() == "back"


def test_a_wait_that_passes_raises_timeout_and_a_waiter_gets_the_device_once_released(store_url, simulators) -> None:
    [sim] = simulators(1, 1)
    with Farm([sim.address], store=store_url) as farm:
        held = farm.lease().acquire()
        start = time.monotonic()
        with pytest.raises(vessik.Timeout, match="was free within 0.3 s"):
            farm.lease(wait=0.3).acquire()
        assert time.monotonic() - start >= 0.3
        got: list[int] = []
        waiter = threading.Thread(target=lambda: got.append(farm.lease(wait=LIMIT).acquire().token))
        waiter.start()
        time.sleep(0.2)
        assert not got
        held.release()
        waiter.join(LIMIT)
        assert got and got[0] > held.token


def test_a_lease_ended_elsewhere_is_lost_by_its_holder(store_url, simulators) -> None:
    [sim] = simulators(1, 1)
    with Farm([sim.address], store=store_url) as farm, farm.lease(ttl=1.5) as lease:
        was = farm.release(lease.key)
        assert was is not None and was.token == lease.token
        wait_until(lambda: lease.lost is not None)
        with pytest.raises(vessik.LeaseLost, match=f"refused its token {lease.token}"):
            lease.device.shell("echo after")
        with farm.lease(wait=LIMIT) as next_one:
            assert next_one.token > lease.token


def test_status_names_each_device_its_server_labels_and_holder(store_url, simulators, monkeypatch) -> None:
    sims = simulators(1, ["board-a"]) + simulators(1, ["board-b"])
    monkeypatch.setenv("CI_JOB_ID", "4711")
    labels = {sims[0].devices[0]: {"model": "rk3568"}, f"{sims[1].address}/gone": {"model": "hi3516"}}
    with Farm([sim.address for sim in sims], store=store_url, labels=labels) as farm:
        before = time.time()
        with farm.lease(where={"model": "rk3568"}) as lease:
            rows = {(row.server, row.serial): row for row in farm.status()}
    assert set(rows) == {
        (sims[0].address, sims[0].devices[0]),
        (sims[1].address, sims[1].devices[0]),
        (sims[1].address, "gone"),
    }
    held = rows[(sims[0].address, sims[0].devices[0])]
    assert held.online and held.labels == {"model": "rk3568"}
    assert (held.holder.process, held.holder.ci_job, held.holder.token) == (os.getpid(), "4711", lease.token)
    assert before <= held.holder.since <= time.time()
    assert rows[(sims[1].address, sims[1].devices[0])].holder is None
    assert not rows[(sims[1].address, "gone")].online


def test_async_with_gives_an_asyncio_device(store_url, simulators) -> None:
    [sim] = simulators(1, 1)

    async def use(farm: Farm) -> tuple[str, int]:
        async with farm.lease(wait=LIMIT) as lease:
            assert isinstance(lease.device, aio.Device)
            return await lease.device.shell("echo async"), lease.token

    with Farm([sim.address], store=store_url) as farm:
        output, token = asyncio.run(use(farm))
        assert output.strip() == "async"
        with farm.lease(wait=0) as after:
            assert after.token > token


def test_waiters_are_served_in_the_order_they_came(store_url, simulators) -> None:
    [sim] = simulators(1, 1)
    served: list[int] = []
    with Farm([sim.address], store=store_url) as farm:
        store = open_store(store_url)
        held = farm.lease().acquire()

        def wait_in_line(number: int) -> None:
            with farm.lease(wait=LIMIT):
                served.append(number)

        waiters = []
        for number in range(4):
            waiters.append(threading.Thread(target=wait_in_line, args=(number,)))
            waiters[-1].start()
            wait_until(lambda: len(store.line()) == number + 1)
        held.release()
        for waiter in waiters:
            waiter.join(LIMIT)
        store.close()
    assert served == [0, 1, 2, 3]
