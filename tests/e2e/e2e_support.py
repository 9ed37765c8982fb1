"""Launching and stopping the helper subprocesses of the end-to-end tests."""

from __future__ import annotations

import selectors
import signal
import subprocess
from pathlib import Path

ECHO_SERVICE = Path(__file__).with_name("echo_service.py")
START_LIMIT = 10.0
STOP_LIMIT = 10.0


def first_line(process: subprocess.Popen[str]) -> str:
    assert process.stdout is not None
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        ready = selector.select(START_LIMIT)
    return process.stdout.readline() if ready else ""


def stop(process: subprocess.Popen[str]) -> tuple[int, str, str]:
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        stdout, stderr = process.communicate(timeout=STOP_LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        stdout, stderr = process.communicate()
    return process.returncode, stdout, stderr
