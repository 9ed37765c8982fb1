"""Run by test_pytest_plugin.py in a pytest of its own with -n 8 and --hdc-farm:
each test leases a device (the marker), leaves a mark on it and checks that
its mark is alone there, and logs when it held which device."""

import json
import os
import time

import pytest

pytestmark = pytest.mark.vessik_farm_lease(ttl=10)
MARKS = "farm-marks"


@pytest.mark.parametrize("number", range(24))
def test_alone_on_its_device(vessik_farm_device, number: int) -> None:
    device = vessik_farm_device
    me = f"{os.environ.get('PYTEST_XDIST_WORKER', 'main')}-{number}"
    start = time.time()
    device.shell(f"mkdir -p {MARKS}; touch {MARKS}/{me}")
    time.sleep(0.1)
    seen = device.shell(f"ls {MARKS}").split()
    device.shell(f"rm {MARKS}/{me}")
    end = time.time()
    with open(os.environ["FARM_LOG"], "a") as log:
        log.write(
            json.dumps({"device": f"{device.address}/{device.serial}", "test": me, "start": start, "end": end}) + "\n"
        )
    assert seen == [me]
