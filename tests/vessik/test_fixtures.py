"""vessik's pytest plugin, run by pytester: the simulator by default, a
server named by --hdc-address, a skip that says why, and the asyncio forms."""

import pytest

import hdcsim

pytest_plugins = ["pytester"]

USER_TESTS = """
import pytest
import vessik
import vessik.aio

def test_blocking(vessik_client, vessik_device):
    assert isinstance(vessik_client, vessik.Client) and isinstance(vessik_device, vessik.Device)
    assert vessik_device.serial in vessik_client.targets()
    print("SERIAL", vessik_device.serial)

@pytest.mark.asyncio
async def test_asyncio(vessik_aio_client, vessik_aio_device):
    assert isinstance(vessik_aio_device, vessik.aio.Device)
    assert await vessik_aio_device.shell("echo hi") == "hi\\n"
    assert vessik_aio_device.serial in await vessik_aio_client.targets()
"""


@pytest.fixture
def user(pytester: pytest.Pytester) -> pytest.Pytester:
    pytester.makeini("[pytest]\nasyncio_default_fixture_loop_scope = function\n")
    pytester.makepyfile(USER_TESTS)
    return pytester


def test_the_fixtures_use_a_simulator_of_their_own(user: pytest.Pytester) -> None:
    result = user.runpytest("-s", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=2)
    result.stdout.fnmatch_lines(["*SERIAL DEV0000000000001*"])


def test_hdc_address_names_the_server(user: pytest.Pytester) -> None:
    with hdcsim.running(devices=["REAL1"]) as server:
        result = user.runpytest("-s", "-p", "no:cacheprovider", "--hdc-address", server.address)
    result.assert_outcomes(passed=2)
    result.stdout.fnmatch_lines(["*SERIAL REAL1*"])


def test_no_device_online_skips_saying_why(user: pytest.Pytester) -> None:
    with hdcsim.running(devices=0) as server:
        result = user.runpytest("-rs", "-p", "no:cacheprovider", "--hdc-address", server.address)
    result.assert_outcomes(skipped=2)
    result.stdout.fnmatch_lines([f"*no device online at {server.address}*"])
