#!/usr/bin/env python3
"""Writes the method reference of the documentation from the command catalogue.

    python scripts/method_reference.py           # writes docs/reference/commands.md
    python scripts/method_reference.py --check   # fails when the page is not what the catalogue makes

Every command once: its words on the wire, vessik_py's method, vessik's
method (the same on vessik.aio, awaited) with its signature and docstring,
and its stream where it has one. Run it with the interpreter the package is
installed in.
"""

from __future__ import annotations

import argparse
import inspect
import sys
from pathlib import Path

from vessik import _core

PAGE = Path(__file__).resolve().parents[1] / "docs" / "reference" / "commands.md"
BASES = {"Client": _core.ClientBase, "Device": _core.DeviceBase}


def signature(owner: str, name: str) -> str:
    text = str(inspect.signature(getattr(BASES[owner], name))).replace("self, /, ", "").replace("(self, /)", "()")
    return text.replace("self, ", "").replace("silence=Ellipsis", "silence=...")


def page() -> str:
    lines = [
        "# Commands",
        "",
        "<!-- Made by scripts/method_reference.py from vessik._core.catalogue(); do not edit. -->",
        "",
        "Every command of the server, once, with the method each face makes of it. vessik.aio's",
        "methods are the same as vessik's, awaited; its streams are async iterators.",
        "",
        "| command on the wire | vessik_py.HdcClient | vessik |",
        "|---|---|---|",
    ]
    for row in _core.catalogue():
        if row["managed"].startswith("_"):
            continue
        wire = f"`{row['wire']}`" if row["wire"] else "(none)"
        specified = f"`{row['specified']}`" if row["specified"] else "-"
        managed = f"`{row['owner']}.{row['managed']}`"
        if row["stream"]:
            managed += f", `{row['owner']}.{row['stream']}`"
        lines.append(f"| {wire} | {specified} | {managed} |")
    for row in _core.catalogue():
        if row["managed"].startswith("_"):
            continue
        lines += [
            "",
            f"## {row['owner']}.{row['managed']}",
            "",
            "```text",
            f"{row['managed']}{signature(row['owner'], row['managed'])}",
            "```",
            "",
            row["doc"],
        ]
        if row["stream"]:
            lines += [
                "",
                f"`{row['stream']}{signature(row['owner'], row['stream'])}`: the same output in pieces,",
                "one str per reply as it arrives.",
            ]
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="fail when the page is not up to date")
    made = page()
    if parser.parse_args().check:
        if not PAGE.exists() or PAGE.read_text() != made:
            print(f"{PAGE} is not what the catalogue makes: run python scripts/method_reference.py", file=sys.stderr)
            return 1
        return 0
    PAGE.parent.mkdir(parents=True, exist_ok=True)
    PAGE.write_text(made)
    return 0


if __name__ == "__main__":
    sys.exit(main())
