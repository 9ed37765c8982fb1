"""Run by test_pytest_plugin.py with -n 2 and --hdc-farm: unmarked tests share
their worker's session lease; each logs which device it was given."""

import json
import os
import time

import pytest


@pytest.mark.parametrize("number", range(6))
def test_uses_the_session_device(vessik_farm_device, number: int) -> None:
    start = time.time()
    assert vessik_farm_device.shell("sleep 0.1; echo here").strip() == "here"
    with open(os.environ["FARM_LOG"], "a") as log:
        log.write(json.dumps({"worker": os.environ.get("PYTEST_XDIST_WORKER"), "start": start, "end": time.time(),
                              "device": f"{vessik_farm_device.address}/{vessik_farm_device.serial}"}) + "\n")
