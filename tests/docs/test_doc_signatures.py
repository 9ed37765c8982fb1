"""The signatures the pages write out by hand are the code's: hdcsim.running's,
and the hdcsim marker's as the plugin registers it."""

from __future__ import annotations

import inspect
import re

import pytest

import hdcsim
import hdcsim.pytest_plugin
from docs_pages import DOCS, INCLUDED, name


def plain_signature(function) -> str:
    """`running(devices=None, ...)`: the parameters with their defaults, without annotations."""
    parameters = [
        parameter.replace(annotation=inspect.Parameter.empty)
        for parameter in inspect.signature(function).parameters.values()
    ]
    return f"{function.__name__}({', '.join(str(parameter) for parameter in parameters)})"


RUNNING = plain_signature(hdcsim.running)


def registered_marker() -> str:
    """`hdcsim(devices=2, ...)`, the line the plugin gives pytest's list of markers."""
    lines = []

    class Config:
        def addinivalue_line(self, name: str, line: str) -> None:
            lines.append(line)

    hdcsim.pytest_plugin.pytest_configure(Config())
    (line,) = lines
    return line.split(":", 1)[0]


PAGES = [DOCS / "guides" / "simulator.md", *INCLUDED]


@pytest.mark.parametrize("page", PAGES, ids=name)
def test_every_running_signature_on_the_page_is_the_code(page) -> None:
    written = re.findall(r"`(?:hdcsim\.)?(running\([^`]*=[^`]*\))`", page.read_text(encoding="utf-8"))
    assert written and all(signature == RUNNING for signature in written), (written, RUNNING)


def test_the_marker_names_every_argument_in_the_guide() -> None:
    marker = registered_marker()
    assert re.fullmatch(r"hdcsim\(.*strict=False\)", marker), marker
    assert f"`@pytest.mark.{marker}`" in (DOCS / "guides" / "simulator.md").read_text(encoding="utf-8")
