"""How the examples' finder reads a page: which blocks it takes, and as what."""

import pytest

from markdown_examples import Example, examples

CASES = [
    ("a plain block is a script", "text\n\n```python\nprint(1)\n```\n", [Example(3, "script", "print(1)\n")]),
    (
        "a marker on the line before",
        "<!-- example: pytest -->\n```python\ndef test_x(): pass\n```\n",
        [Example(2, "pytest", "def test_x(): pass\n")],
    ),
    (
        "a blank line and another comment between",
        "<!-- example: skip (a part) -->\n\n<!-- other -->\n```python\nx\n```\n",
        [Example(4, "skip", "x\n")],
    ),
    (
        "lines that use a running simulator",
        "<!-- example: with sim -->\n```python\nsim.stop()\n```\n",
        [Example(2, "with sim", "sim.stop()\n")],
    ),
    (
        "a marker does not reach past prose",
        "<!-- example: skip -->\nsome words\n```python\nx\n```\n",
        [Example(3, "script", "x\n")],
    ),
    (
        "a marker applies to one block",
        "<!-- example: skip -->\n```python\na\n```\n```python\nb\n```\n",
        [Example(2, "skip", "a\n"), Example(5, "script", "b\n")],
    ),
    ("other languages are not examples", "```sh\nls\n```\n```{include} x.md\n```\n", []),
    ("a python fence inside a longer fence is text", "````text\n```python\nx\n```\n````\n", []),
]


@pytest.mark.parametrize(("text", "expected"), [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_examples(text, expected):
    assert examples(text) == expected


def test_an_unclosed_block_is_an_error():
    with pytest.raises(ValueError, match="never closed"):
        examples("```python\nx\n")
