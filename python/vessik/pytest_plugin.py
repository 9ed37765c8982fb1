"""pytest fixtures for tests that drive devices with vessik, loaded through
the pytest11 entry point beside the simulator's.

- ``vessik_client``: a ``vessik.Client`` on the simulator of the test
  (``hdcsim_server``, so ``@pytest.mark.hdcsim(...)`` sets it up), or on the
  server that ``--hdc-address HOST:PORT`` names;
- ``vessik_device``: a ``vessik.Device``, the first device online; the test is
  skipped, saying why, when there is none;
- ``vessik_aio_client`` and ``vessik_aio_device``: the same from
  ``vessik.aio``, for ``async def`` tests under pytest-asyncio (an optional
  test dependency: without it these fixtures skip their test).

vessik is imported when a fixture is first used, not when pytest starts.
"""

from __future__ import annotations

from collections.abc import AsyncIterator, Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any

import pytest

if TYPE_CHECKING:
    import vessik
    import vessik.aio

ADDRESS_OPTION = "--hdc-address"
# How long opening the client or the device may take before the test fails.
OPEN_TIMEOUT = 30.0


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        ADDRESS_OPTION,
        metavar="HOST:PORT",
        default=None,
        help="vessik fixtures connect to this HDC server instead of a simulator of the test's own",
    )


@pytest.fixture
def vessik_address(request: pytest.FixtureRequest) -> str:
    """The server the vessik fixtures connect to: --hdc-address, else the test's simulator."""
    address = request.config.getoption(ADDRESS_OPTION)
    if address:
        return str(address)
    return str(request.getfixturevalue("hdcsim_server").address)


@pytest.fixture
def vessik_client(vessik_address: str) -> Iterator[vessik.Client]:
    import vessik

    with vessik.Client(vessik_address, timeout=OPEN_TIMEOUT) as client:
        yield client


def pick_serial(serials: list[str], address: str) -> str:
    """Which device a test gets: the first one online; none skips the test."""
    if not serials:
        pytest.skip(f"no device online at {address}")
    return serials[0]


@contextmanager
def acquire_device(request: pytest.FixtureRequest, client: vessik.Client) -> Iterator[vessik.Device]:
    """The device a test gets, held for the test (the one place that decides it)."""
    serial = pick_serial(client.targets(timeout=OPEN_TIMEOUT), client.address)
    with client.device(serial, timeout=OPEN_TIMEOUT) as device:
        yield device


@pytest.fixture
def vessik_device(request: pytest.FixtureRequest) -> Iterator[vessik.Device]:
    """A device for the test: with --hdc-farm, one leased for this worker (or
    this test, with the vessik_farm_lease marker) that nobody else drives
    meanwhile; else the first one online of the simulator or --hdc-address."""
    if request.config.getoption("--hdc-farm", default=None):
        from .farm.pytest_plugin import farm_device

        yield farm_device(request)
        return
    with acquire_device(request, request.getfixturevalue("vessik_client")) as device:
        yield device


_pytest_asyncio_fixture: Any
try:
    import pytest_asyncio

    _pytest_asyncio_fixture = pytest_asyncio.fixture
except ImportError:
    _pytest_asyncio_fixture = None


def _asyncio_fixture(function: Any) -> Any:
    """A pytest-asyncio fixture; without pytest-asyncio, one that skips its test saying so."""
    if _pytest_asyncio_fixture is not None:
        return _pytest_asyncio_fixture(function)

    def missing() -> None:
        pytest.skip("the vessik.aio fixtures need pytest-asyncio (pip install pytest-asyncio)")

    return pytest.fixture(name=function.__name__)(missing)


@_asyncio_fixture
async def vessik_aio_client(vessik_address: str) -> AsyncIterator[vessik.aio.Client]:
    import vessik.aio

    async with vessik.aio.Client(vessik_address, timeout=OPEN_TIMEOUT) as client:
        yield client


@_asyncio_fixture
async def vessik_aio_device(vessik_aio_client: vessik.aio.Client) -> AsyncIterator[vessik.aio.Device]:
    serial = pick_serial(await vessik_aio_client.targets(timeout=OPEN_TIMEOUT), vessik_aio_client.address)
    async with await vessik_aio_client.device(serial, timeout=OPEN_TIMEOUT) as device:
        yield device
