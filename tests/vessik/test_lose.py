"""Device._lose(error): what vessik.farm relies on when a lease ends under a
device object that is still in use."""

import threading

import pytest

import hdcsim
import vessik


class Lost(vessik.HdcError):
    pass


def sent(sim: hdcsim.Simulation, text: str) -> bool:
    return any(text in command for command in sim.received())


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.shell("echo after"),
        lambda d: d.run("echo after"),
        lambda d: d.hilog("after"),
        lambda d: d.forward("tcp:1", "tcp:2"),
        lambda d: list(d.stream_shell("echo after")),
    ],
    ids=["shell", "run", "hilog", "forward", "stream_shell"],
)
def test_every_later_call_raises_the_error_and_sends_nothing(
    hdcsim_server: hdcsim.Simulation, device: vessik.Device, call
) -> None:
    device.shell("echo before")
    error = Lost("the lease ended")
    device._lose(error)
    for _ in range(2):
        with pytest.raises(Lost) as raised:
            call(device)
        assert raised.value is error
    assert not sent(hdcsim_server, "after")


def test_a_call_waiting_for_its_turn_raises_the_error(hdcsim_server: hdcsim.Simulation, device: vessik.Device) -> None:
    outcomes: dict[str, object] = {}

    def running() -> None:
        try:
            outcomes["running"] = device.shell("sleep 1; echo first")
        except Lost as error:
            outcomes["running"] = error

    def waiting() -> None:
        try:
            outcomes["waiting"] = device.shell("echo second")
        except Lost as error:
            outcomes["waiting"] = error

    first = threading.Thread(target=running)
    first.start()
    while not sent(hdcsim_server, "sleep 1"):
        first.join(0.02)
    second = threading.Thread(target=waiting)
    second.start()
    second.join(0.2)
    error = Lost("the lease ended")
    device._lose(error)
    first.join(30)
    second.join(30)
    assert not first.is_alive() and not second.is_alive()
    assert outcomes["waiting"] is error
    # The running call may end as it would have, or be cut short with the error.
    assert outcomes["running"] in ("first\n", error)
    assert not sent(hdcsim_server, "echo second")
    with pytest.raises(Lost):
        device.shell("echo third")


def test_lose_takes_an_exception(device: vessik.Device) -> None:
    with pytest.raises(TypeError):
        device._lose("not an exception")  # type: ignore[arg-type]
    assert device.shell("echo still").strip() == "still"
