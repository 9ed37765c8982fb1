"""What the record of received commands keeps: the newest texts, bounded by their number and by their characters."""

from __future__ import annotations

import pytest

from hdcsim.record import RECORD_ENTRIES, RECORD_LIMIT, Record


@pytest.mark.parametrize("texts, kept", [
    # A flood of tiny commands: bounded by their number.
    (["ab"] * (RECORD_ENTRIES + 10) + ["last"], RECORD_ENTRIES),
    # A few huge ones: bounded by their characters.
    (["x" * (RECORD_LIMIT // 4)] * 6 + ["last"], 4),
    (["one", "last"], 2),
])
def test_the_record_keeps_the_newest_texts_within_its_bounds(texts: list[str], kept: int) -> None:
    record = Record()
    for text in texts:
        record.add("", text)
    assert len(record.texts(None)) == kept
    assert record.texts(None)[-1] == "last"
    assert record.size == sum(map(len, record.texts(None)))
