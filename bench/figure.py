#!/usr/bin/env python3
"""Runs a benchmark or report command and writes what it printed into the
documentation, with the machine, the load and the command beside it, so that
no figure is copied into prose by hand.

    python bench/figure.py NAME COMMAND [ARGUMENT...]

writes docs/figures/NAME.md (a page the guides include) and prints the
command's output as it comes. The command runs from the repository's root;
its exit status is this script's, and a failed command writes nothing.
"""

import datetime
import os
import platform
import re
import shlex
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FIGURES = ROOT / "docs" / "figures"
NAME = re.compile(r"[a-z0-9][a-z0-9-]*")


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def cpus():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def page(command, output, seconds, load_before, load_after):
    shown = " ".join(shlex.quote(part) for part in command)
    fence = "````" if "```" in output else "```"
    return (
        f"`{shown}`, run {datetime.date.today().isoformat()} by `bench/figure.py` in {seconds:.0f} s, on "
        f"{cpus()} CPUs ({cpu_model()}), {platform.system()} {platform.release()}, "
        f"Python {platform.python_version()}; load average {load_before:.2f} before, {load_after:.2f} after:\n\n"
        f"{fence}text\n{output.rstrip()}\n{fence}\n"
    )


def main(argv):
    if len(argv) < 2 or not NAME.fullmatch(argv[0]):
        print(__doc__, file=sys.stderr)
        return 2
    name, command = argv[0], argv[1:]
    load_before = os.getloadavg()[0]
    start = time.monotonic()
    with subprocess.Popen(command, cwd=ROOT, stdout=subprocess.PIPE, text=True) as child:
        lines = []
        for line in child.stdout:
            sys.stdout.write(line)
            lines.append(line)
    if child.returncode != 0:
        print(f"{shlex.join(command)} failed with exit status {child.returncode}; nothing written", file=sys.stderr)
        return child.returncode
    FIGURES.mkdir(parents=True, exist_ok=True)
    text = page(command, "".join(lines), time.monotonic() - start, load_before, os.getloadavg()[0])
    (FIGURES / f"{name}.md").write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
