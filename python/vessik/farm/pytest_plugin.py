"""pytest: each worker leases a device of the farm of its own.

    pytest -n 4 --hdc-farm host1:8710,host2:8710 --hdc-farm-store redis://farm:6379/0

The fixture `vessik_farm_device` is one device leased for the worker's
session, released when the session ends; a test marked
``@pytest.mark.vessik_farm_lease(serial=..., where=..., ttl=...)`` gets a device
leased for that test alone instead. A worker that crashes holds nothing
longer than the lease's time to live (the file store: not at all).
`farm_device(request)` is what the fixture does, for other plugins' fixtures.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import pytest

MARKER = "vessik_farm_lease"


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("vessik farm")
    group.addoption(
        "--hdc-farm", metavar="SERVER,...", default=None, help="lease each worker's device from these HDC servers"
    )
    group.addoption(
        "--hdc-farm-store",
        metavar="URL",
        default=None,
        help="the lease store: file://PATH or redis://HOST:PORT/DB (default: a file store in the user's cache)",
    )
    group.addoption("--hdc-farm-labels", metavar="FILE", default=None, help="labels per device (JSON or TOML)")
    group.addoption(
        "--hdc-farm-where",
        metavar="NAME=VALUE",
        action="append",
        default=[],
        help="a label every leased device must have (repeatable)",
    )
    group.addoption(
        "--hdc-farm-wait",
        metavar="SECONDS",
        type=float,
        default=None,
        help="how long a worker waits for a free device (default: as long as it takes)",
    )
    group.addoption(
        "--hdc-farm-ttl", metavar="SECONDS", type=float, default=30.0, help="the leases' time to live (default: 30)"
    )


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        f"{MARKER}(serial=None, where=None, wait=None, ttl=None): lease a device of the farm for this test alone",
    )


def _where(pairs: list[str]) -> dict[str, Any] | None:
    from .cli import _where as parse

    return parse(pairs)


@pytest.fixture(scope="session")
def vessik_farm(request: pytest.FixtureRequest) -> Iterator[Any]:
    """The farm named by --hdc-farm (the test is skipped without it)."""
    servers = request.config.getoption("--hdc-farm")
    if not servers:
        pytest.skip("no device farm given (--hdc-farm SERVER,...)")
    from .farm import Farm

    farm = Farm(
        [part for part in servers.split(",") if part],
        store=request.config.getoption("--hdc-farm-store"),
        labels=request.config.getoption("--hdc-farm-labels"),
    )
    yield farm
    farm.close()


def _lease(request: pytest.FixtureRequest, farm: Any, **given: Any) -> Any:
    config = request.config
    wanted = {
        "serial": None,
        "where": _where(config.getoption("--hdc-farm-where")),
        "wait": config.getoption("--hdc-farm-wait"),
        "ttl": config.getoption("--hdc-farm-ttl"),
    }
    wanted.update({name: value for name, value in given.items() if value is not None})
    return farm.lease(**wanted).acquire()


@pytest.fixture(scope="session")
def vessik_farm_session_lease(request: pytest.FixtureRequest, vessik_farm: Any) -> Iterator[Any]:
    """The worker's lease for its whole session."""
    lease = _lease(request, vessik_farm)
    yield lease
    lease.release()


def farm_device(request: pytest.FixtureRequest) -> Any:
    """The device for the test `request` is for: its own lease when the test is
    marked vessik_farm_lease (released after it), else the session's."""
    marker = request.node.get_closest_marker(MARKER)
    farm = request.getfixturevalue("vessik_farm")
    if marker is None:
        return request.getfixturevalue("vessik_farm_session_lease").device
    lease = _lease(request, farm, **marker.kwargs)
    request.addfinalizer(lease.release)
    return lease.device


@pytest.fixture
def vessik_farm_device(request: pytest.FixtureRequest) -> Any:
    """A vessik.Device nobody else drives while the test runs."""
    return farm_device(request)
