"""The simulator runs as a subprocess, started by hdcsim.running; tests speak raw HDC packets to it."""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from hdcsim import Simulation, running


@pytest.fixture(scope="module")
def sim(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Simulation]:
    """One simulator per test module; tests that change its devices or rules use their own."""
    with running(root=tmp_path_factory.mktemp("sandboxes")) as simulation:
        yield simulation
        # A clean exit and a quiet stderr: no test may have upset the server.
        assert (simulation.stop(), simulation.errors) == (0, "")


@pytest.fixture(scope="module")
def outside(sim: Simulation, tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A host directory outside the sandbox, reachable from device 1 only through planted links."""
    target = tmp_path_factory.mktemp("outside")
    (target / "secret.txt").write_text("host secret\n")
    device_tmp = sim.sandbox() / "data" / "local" / "tmp"
    (device_tmp / "outside").symlink_to(target, target_is_directory=True)
    (device_tmp / "secret-link").symlink_to(target / "secret.txt")
    return target


@pytest.fixture
def handler_module(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Callable[[str], str]:
    """Writes a module of handlers the simulator's process can import; gives its name."""

    def write(source: str) -> str:
        module = f"simhandlers_{os.getpid()}_{time.monotonic_ns()}"
        (tmp_path / f"{module}.py").write_text(source)
        monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")])))
        return module

    return write
