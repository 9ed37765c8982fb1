"""Labels per device, and the filters (`where`) that choose devices by them.

Labels are given as a mapping, or as a JSON or TOML file holding one: keys are
a serial, or "SERVER/SERIAL" for a device of one server only (which wins),
values are tables of labels: {"model": "rk3568", "revision": 2}.
"""

from __future__ import annotations

import json
import os
import tomllib
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any, Union

Labels = Mapping[str, Any]
Where = Union[Mapping[str, Any], Callable[[Labels], bool], None]
LabelSource = Union[Mapping[str, Labels], str, os.PathLike[str], None]


def load_labels(source: LabelSource) -> dict[str, dict[str, Any]]:
    if source is None:
        return {}
    if isinstance(source, Mapping):
        table: Any = source
    else:
        path = Path(source)
        text = path.read_text(encoding="utf-8")
        table = tomllib.loads(text) if path.suffix == ".toml" else json.loads(text)
    if not isinstance(table, Mapping) or not all(isinstance(v, Mapping) for v in table.values()):
        raise ValueError(f"labels must map each device to a table of labels: {source!r}")
    return {str(device): dict(labels) for device, labels in table.items()}


def labels_of(table: Mapping[str, Mapping[str, Any]], server: str, serial: str) -> dict[str, Any]:
    return dict(table.get(f"{server}/{serial}", table.get(serial, {})))


def matches(labels: Labels, where: Where) -> bool:
    """Whether a device's labels pass `where`: every label named has the value
    given (a list or set of values: any of them), or the callable says so."""
    if where is None:
        return True
    if callable(where):
        return bool(where(labels))
    for name, wanted in where.items():
        if name not in labels:
            return False
        if isinstance(wanted, (list, tuple, set, frozenset)):
            if labels[name] not in wanted:
                return False
        elif labels[name] != wanted:
            return False
    return True
