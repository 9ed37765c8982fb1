"""The trace through logging: one DEBUG record per call on "vessik", one per
packet on "vessik.wire", and nothing made while they are off."""

from __future__ import annotations

import logging

import pytest
import vessik
import vessik.trace


def test_a_call_makes_one_debug_record_with_its_command_and_outcome(device, caplog):
    with caplog.at_level(logging.DEBUG, logger="vessik"):
        device.shell("echo traced")
    records = [r for r in caplog.records if r.name == "vessik"]
    assert len(records) == 1
    record = records[0]
    assert record.levelno == logging.DEBUG
    assert record.vessik_object == device.serial
    assert record.vessik_command == "shell echo traced"
    assert record.vessik_outcome == "ok"
    assert record.vessik_seconds >= 0
    # The wire logger is left at its level: no packet records.
    assert not [r for r in caplog.records if r.name == "vessik.wire"]


def test_a_failed_call_records_its_error(device, caplog):
    with caplog.at_level(logging.DEBUG, logger="vessik"), pytest.raises(vessik.CommandFailed):
        device.push("/no/such/file/anywhere", "/data/local/tmp/x")
    (record,) = [r for r in caplog.records if r.name == "vessik"]
    assert record.vessik_outcome.startswith("CommandFailed(")
    assert record.vessik_command.startswith("file send /no/such/file/anywhere ")


def test_the_wire_logger_records_every_packet(device, caplog):
    with caplog.at_level(vessik.trace.WIRE, logger="vessik"):
        device.shell("echo a; echo b")
    packets = [(r.vessik_direction, r.getMessage()) for r in caplog.records if r.name == "vessik.wire"]
    assert packets[0][0] == "sent" and "'shell echo a; echo b'" in packets[0][1]
    assert {direction for direction, _ in packets[1:]} == {"received"}
    # The last packet is the empty reply that ends the output.
    assert packets[-1][1].endswith("0 bytes: ''")


def test_nothing_is_recorded_while_the_loggers_are_off(device, caplog):
    with caplog.at_level(logging.INFO, logger="vessik"):
        device.shell("echo quiet")
    assert not [r for r in caplog.records if r.name.startswith("vessik")]


def test_the_library_configures_only_a_null_handler():
    logger = logging.getLogger("vessik")
    assert [type(h) for h in logger.handlers] == [logging.NullHandler]
    assert logger.level == logging.NOTSET
