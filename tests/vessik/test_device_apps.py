"""App and parameter helpers against the simulator's bm, aa and param."""

from pathlib import Path

import pytest

import hdcsim
import vessik
import vessik.aio

BUNDLE = "com.example.demo"
pytestmark = pytest.mark.hdcsim(devices=1, strict=True)


@pytest.fixture
def installed(vessik_device: vessik.Device, tmp_path: Path) -> vessik.Device:
    package = tmp_path / "demo.hap"
    package.write_text(f"bundleName={BUNDLE}\n")
    vessik_device.install(package)
    return vessik_device


def running(sim: hdcsim.Simulation, device: vessik.Device) -> bool:
    return device.run(f"pidof {BUNDLE}").exit_status == 0


def test_an_app_started_stopped_and_cleared(installed: vessik.Device, hdcsim_server: hdcsim.Simulation) -> None:
    assert installed.apps() == [BUNDLE]
    info = installed.app_info(BUNDLE)
    assert info.bundle == BUNDLE and info.version_name and info.version_code >= 0
    installed.start(BUNDLE, "EntryAbility")
    assert running(hdcsim_server, installed)
    assert f"start ability: {BUNDLE}/EntryAbility" in installed.hilog("-T AbilityManager")
    installed.stop(BUNDLE)
    assert not running(hdcsim_server, installed)
    data = f"/data/app/el2/100/base/{BUNDLE}"
    installed.makedirs(f"{data}/cache")
    installed.write_text(f"{data}/cache/c", "c")
    installed.write_text(f"{data}/kept", "k")
    installed.clear(BUNDLE, cache_only=True)
    assert installed.listdir(data) == ["cache", "kept"] and installed.listdir(f"{data}/cache") == []
    installed.clear(BUNDLE)
    assert installed.listdir(data) == []


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.app_info("com.example.none"),
        lambda d: d.start("com.example.none", "EntryAbility"),
        lambda d: d.stop("com.example.none"),
        lambda d: d.clear("com.example.none"),
    ],
)
def test_a_bundle_that_is_not_installed(call, vessik_device: vessik.Device) -> None:
    with pytest.raises(vessik.BundleNotInstalled) as raised:
        call(vessik_device)
    assert raised.value.bundle == "com.example.none" and raised.value.exit_status == 1


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.start("com.example.demo; reboot", "EntryAbility"),
        lambda d: d.start(BUNDLE, "-b"),
        lambda d: d.stop("$(id)"),
        lambda d: d.get_param("a b"),
        lambda d: d.set_param("-x", "1"),
    ],
)
def test_names_that_are_no_names_are_refused_before_anything_is_sent(
    call, vessik_device: vessik.Device, hdcsim_server: hdcsim.Simulation
) -> None:
    hdcsim_server.clear_received()
    with pytest.raises(ValueError):
        call(vessik_device)
    assert hdcsim_server.received() == []


def test_parameters(vessik_device: vessik.Device) -> None:
    assert vessik_device.get_param("const.product.model") == "SimPhone"
    value = "a b; $(touch x) 'q'"
    vessik_device.set_param("sim.test.value", value)
    assert vessik_device.get_param("sim.test.value") == value
    assert vessik_device.params()["sim.test.value"] == value
    with pytest.raises(vessik.ParamFailed) as raised:
        vessik_device.get_param("sim.none")
    assert raised.value.exit_status == 1 and raised.value.name == "sim.none"
    with pytest.raises(vessik.ParamFailed, match="read-only"):
        vessik_device.set_param("const.product.model", "X")


@pytest.mark.asyncio
async def test_the_asyncio_device_has_the_same_helpers(vessik_aio_device: vessik.aio.Device) -> None:
    assert await vessik_aio_device.apps() == []
    await vessik_aio_device.set_param("sim.async", "1")
    assert (await vessik_aio_device.params())["sim.async"] == "1"
    with pytest.raises(vessik.BundleNotInstalled):
        await vessik_aio_device.start(BUNDLE, "EntryAbility")
