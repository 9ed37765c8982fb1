"""Run by test_pytest_plugin.py with -n 2 and --hdc-farm: vessik_device, unmarked, is
the session lease of its worker; each test logs which device it was given."""

import json
import os
import time

import pytest


@pytest.mark.parametrize("number", range(6))
def test_uses_the_session_device(vessik_device, number: int) -> None:
    start = time.time()
    assert vessik_device.shell("sleep 0.1; echo here").strip() == "here"
    with open(os.environ["FARM_LOG"], "a") as log:
        log.write(
            json.dumps(
                {
                    "worker": os.environ.get("PYTEST_XDIST_WORKER"),
                    "start": start,
                    "end": time.time(),
                    "device": f"{vessik_device.address}/{vessik_device.serial}",
                }
            )
            + "\n"
        )
