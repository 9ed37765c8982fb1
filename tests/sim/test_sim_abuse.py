"""Every abuse case of tests/sim/attacks_*.py, each against a simulator of its own, under watch."""

from __future__ import annotations

import importlib
from pathlib import Path

import pytest

from abuse import Attack, run_attack


def collected_attacks() -> list[Attack]:
    attacks: list[Attack] = []
    for module in sorted(Path(__file__).parent.glob("attacks_*.py")):
        attacks.extend(importlib.import_module(module.stem).ATTACKS)
    return attacks


ATTACKS = collected_attacks()


@pytest.mark.parametrize("attack", ATTACKS, ids=[attack.name for attack in ATTACKS])
def test_attack_leaves_the_simulator_serving_bounded_and_confined(attack: Attack, tmp_path: Path) -> None:
    run_attack(attack, tmp_path)
