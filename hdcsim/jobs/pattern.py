"""A rule's pattern: compiled where the rule is added, matched in a job of its own."""

from __future__ import annotations

import re
from typing import Any

from ..errors import ScenarioError

PATTERN_LIMIT = 64 << 10


def compile_pattern(text: Any) -> re.Pattern[str]:
    """A rule's `match`; ScenarioError when it is not a regular expression the simulator takes."""
    if not isinstance(text, str):
        raise ScenarioError(f"match must be a regular expression text, not {text!r}")
    if len(text) > PATTERN_LIMIT:
        raise ScenarioError(f"match is longer than {PATTERN_LIMIT} characters")
    try:
        return re.compile(text)
    except re.error as exc:
        raise ScenarioError(f"match {text[:200]!r} is not a valid regular expression: {exc}") from None
    except RecursionError:
        raise ScenarioError("match is nested too deep") from None
