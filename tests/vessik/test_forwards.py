"""Device.forwards(): the server's forward list, in the form remove_forward takes."""

import socket

import pytest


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
