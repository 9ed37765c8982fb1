"""Shell output of every str kind comes back equal to what the device printed.

Output that is not ASCII is collected as UTF-8 and decoded once into a str
made at its final size and kind; a str of the wrong kind would compare
unequal to the same text made by Python. Long runs cross the first ASCII
storage's size and the switch from ASCII to the rest.
"""

from __future__ import annotations

import pytest

from hdcsim import Simulation
from vessik_py import HdcClient

TEXTS = [
    "é",  # Latin-1: one byte per character
    "ÿ\u0080",
    "Ā漢\uffff",  # the basic plane: two bytes
    "😀\U0010ffff\u07ff\u0800",  # beyond it: four bytes
    "a" * 70000 + "é",  # ASCII first, then the switch
    "é" * 70000 + "😀",
    "line one\nзвезда\n" * 500,
]


@pytest.mark.parametrize("text", TEXTS, ids=range(len(TEXTS)))
def test_output_equals_the_printed_text(hdcsim_server: Simulation, text: str) -> None:
    client = HdcClient(hdcsim_server.address)
    expected = text + "\n"
    output = client.shell(f"echo '{text}'")
    assert output == expected
    assert len(output) == len(expected)
