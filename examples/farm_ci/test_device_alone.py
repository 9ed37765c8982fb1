"""A CI job's device tests: each test leases a device of the farm for itself
(the marker), leaves a mark on it and checks that the mark is alone there.
With FARM_LOG set, each test appends when it held which device."""

import json
import os
import time

import pytest

pytestmark = pytest.mark.vessik_farm_lease(ttl=5)
MARKS = "ci-marks"


@pytest.mark.parametrize("number", range(16))
def test_device_is_mine_alone(vessik_farm_device, number: int) -> None:
    device = vessik_farm_device
    me = f"{os.environ.get('CI_JOB_ID', 'local')}-{os.environ.get('PYTEST_XDIST_WORKER', 'main')}-{number}"
    start = time.time()
    device.shell(f"mkdir -p {MARKS}; touch {MARKS}/{me}")
    time.sleep(0.2)  # the device's work
    seen = device.shell(f"ls {MARKS}").split()
    device.shell(f"rm {MARKS}/{me}")
    end = time.time()
    if os.environ.get("FARM_LOG"):
        with open(os.environ["FARM_LOG"], "a") as log:
            log.write(
                json.dumps({"device": f"{device.address}/{device.serial}", "test": me, "start": start, "end": end})
                + "\n"
            )
    assert seen == [me]
