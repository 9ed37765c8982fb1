"""What the record of received commands keeps: the newest texts, bounded by their number and by their characters,
and of a very long text its start."""

from __future__ import annotations

import pytest

from hdcsim.server.record import RECORD_ENTRIES, RECORD_LIMIT, TEXT_KEPT, Record


@pytest.mark.parametrize(
    "texts, kept",
    [
        # A flood of tiny commands: bounded by their number.
        (["ab"] * (RECORD_ENTRIES + 10) + ["last"], RECORD_ENTRIES),
        # Many long ones: bounded by their characters.
        (["x" * TEXT_KEPT] * (RECORD_LIMIT // TEXT_KEPT + 2) + ["last"], RECORD_LIMIT // TEXT_KEPT),
        (["one", "last"], 2),
    ],
)
def test_the_record_keeps_the_newest_texts_within_its_bounds(texts: list[str], kept: int) -> None:
    record = Record()
    for text in texts:
        record.add("", text)
    assert len(record.texts(None)) == kept
    assert record.texts(None)[-1] == "last"
    assert record.size == sum(map(len, record.texts(None)))


@pytest.mark.parametrize(
    "text, kept",
    [
        ("y" * TEXT_KEPT, "y" * TEXT_KEPT),
        ("y" * (TEXT_KEPT + 1), "y" * TEXT_KEPT + f"... ({TEXT_KEPT + 1} characters)"),
        (
            "shell " + "z" * (RECORD_LIMIT // 4),
            "shell " + "z" * (TEXT_KEPT - 6) + f"... ({RECORD_LIMIT // 4 + 6} characters)",
        ),
    ],
)
def test_the_record_keeps_the_start_of_a_long_text_and_its_length(text: str, kept: str) -> None:
    record = Record()
    record.add("DEV1", text)
    assert record.texts("DEV1") == [kept]
    assert record.size == len(kept)
