"""Who may start a job: a place's own bound, the simulator's cap, and the reserve for places with none running."""

from __future__ import annotations

import pytest

from hdcsim.jobs.places import fits


@pytest.mark.parametrize(
    "running, total, expected",
    [
        (0, 0, True),
        (3, 7, True),
        # A place at its own bound waits, however few run in all.
        (4, 4, False),
        # At the cap, only a place with none running starts, into the reserve.
        (1, 8, False),
        (0, 8, True),
        (0, 9, True),
        # The reserve used up: everyone waits.
        (0, 10, False),
    ],
)
def test_a_job_starts_within_its_places_bound_the_cap_and_the_reserve(running: int, total: int, expected: bool) -> None:
    assert fits(running, total, per_place=4, cap=8, reserve=2) is expected
