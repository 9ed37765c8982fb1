"""pytest fixtures for tests against the simulator, loaded through the pytest11 entry point.

    def test_shell(hdcsim_server):
        client = HdcClient(hdcsim_server.address)

`hdcsim_server` is a fresh simulator per test; `hdcsim_session` one simulator
for the whole session. The marker `@pytest.mark.hdcsim(devices=..., scenario=...)`
or indirect parametrisation of `hdcsim_server` with a dict of the same
arguments sets up the per-test one. With `--hdcsim-strict` (or strict=True,
or a scenario's "strict"), a test whose simulator was sent an unknown command
or a shell command that is not found fails at teardown.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import pytest

from .launch.running import Simulation, running

MARKER = "hdcsim"


STRICT_OPTION = "--hdcsim-strict"


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        STRICT_OPTION,
        action="store_true",
        help="hdcsim fixtures fail a test whose simulator was sent an unknown command "
        "or a shell command that is not found",
    )


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        f"{MARKER}(devices=2, scenario=None, host_roots=(), options=(), strict=False): "
        "how the hdcsim_server fixture starts the simulator (the arguments of hdcsim.running)",
    )


def _settings(request: pytest.FixtureRequest) -> dict[str, Any]:
    settings: dict[str, Any] = {}
    marker = request.node.get_closest_marker(MARKER)
    if marker is not None:
        if marker.args:
            raise pytest.UsageError(f"@pytest.mark.{MARKER} takes keyword arguments only")
        settings.update(marker.kwargs)
    settings.update(getattr(request, "param", None) or {})
    if request.config.getoption(STRICT_OPTION):
        settings.setdefault("strict", True)
    return settings


def _finish(simulation: Simulation) -> None:
    # Strict mode: what the test sent that the simulator does not know fails it.
    simulation.check()
    code = simulation.stop()
    if code != 0:
        pytest.fail(f"hdcsim exited with status {code}: {simulation.errors}", pytrace=False)


@pytest.fixture
def hdcsim_server(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Iterator[Simulation]:
    """A simulator of its own for this test, stopped when the test ends."""
    root = tmp_path_factory.mktemp("hdcsim")
    with running(root=root, **_settings(request)) as simulation:
        yield simulation
        _finish(simulation)


@pytest.fixture(scope="session")
def hdcsim_session(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Iterator[Simulation]:
    """One simulator (two devices) shared by every test of the session that asks for it."""
    strict = request.config.getoption(STRICT_OPTION)
    with running(root=tmp_path_factory.mktemp("hdcsim-session"), strict=strict) as simulation:
        yield simulation
        _finish(simulation)
