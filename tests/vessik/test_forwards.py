"""Device.forwards(): the server's forward list, in the form remove_forward takes."""

import asyncio
import socket

import pytest

import vessik.aio


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.hdcsim(devices=1)
def test_a_listed_forward_can_be_removed(hdcsim_server, device):
    """Issue 31 (forward list): forwards() lists a new forward in a form remove_forward accepts."""
    local, remote = f"tcp:{_free_port()}", f"tcp:{_free_port()}"
    device.forward(local, remote)
    entries = [entry for entry in device.forwards() if local in entry and remote in entry]
    assert len(entries) == 1, entries
    device.remove_forward(entries[0])
    assert not [entry for entry in device.forwards() if local in entry]


@pytest.mark.hdcsim(devices=1)
def test_a_listed_forward_can_be_removed_in_asyncio(hdcsim_server):
    """Issue 31 (forward list): vessik.aio's forwards() lists a forward that remove_forward then removes."""

    async def main():
        async with vessik.aio.Client(hdcsim_server.address) as client:
            device = await client.device(hdcsim_server.devices[0])
            try:
                local, remote = f"tcp:{_free_port()}", f"tcp:{_free_port()}"
                await device.forward(local, remote)
                entries = [entry for entry in await device.forwards() if local in entry and remote in entry]
                assert len(entries) == 1, entries
                await device.remove_forward(entries[0])
                assert not [entry for entry in await device.forwards() if local in entry]
            finally:
                await device.close()

    asyncio.run(main())
