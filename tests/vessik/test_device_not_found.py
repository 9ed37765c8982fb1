"""A device the server does not know, or one unplugged, raises DeviceNotFound."""

import pytest

import vessik

CALLS = {
    "shell": lambda d: d.shell("echo"),
    "run": lambda d: d.run("echo"),
    "hilog": lambda d: d.hilog(),
}


def test_device_not_found_is_a_command_failed():
    """Fault 9: vessik.DeviceNotFound exists and is a CommandFailed."""
    assert issubclass(vessik.DeviceNotFound, vessik.CommandFailed)


@pytest.mark.hdcsim(devices=1)
def test_client_device_of_an_unknown_serial_raises(hdcsim_server):
    """Fault 9: client.device("NOPE") raises DeviceNotFound."""
    with vessik.Client(hdcsim_server.address) as client, pytest.raises(vessik.DeviceNotFound):
        client.device("NOPE")


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.hdcsim(devices=1)
def test_calls_on_an_unknown_serial_raise(hdcsim_server, call):
    """Fault 9: shell, run and hilog on Device(address, "NOPE") raise DeviceNotFound."""
    with vessik.Device(hdcsim_server.address, "NOPE") as device, pytest.raises(vessik.DeviceNotFound):
        call(device)


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.hdcsim(devices=2)
def test_calls_on_an_unplugged_device_raise(hdcsim_server, call):
    """Fault 9: after sim.remove_device, the next call on its Device raises DeviceNotFound."""
    serial = hdcsim_server.devices[0]
    with vessik.Device(hdcsim_server.address, serial) as device:
        assert device.shell("echo here") == "here\n"
        hdcsim_server.remove_device(serial)
        with pytest.raises(vessik.DeviceNotFound):
            call(device)
