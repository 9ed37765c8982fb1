#!/usr/bin/env python3
"""Instructions per list_targets call, counted by callgrind.

    python bench/profile.py [--python PATH] [--module-dir DIR] [--calls N] [--top K]

Starts fast_server, runs N list_targets calls under valgrind's callgrind in
the given interpreter and prints the instructions per call spent inside the
method call (everything below CPython's call of the method: binding, the
client, the system call wrappers, the list and its str), then the K
functions of the module that cost the most per call on their own. Counts are
stable from run to run, unlike times on a shared machine. Function names need
a module with symbols: the installed wheel is stripped, the one in
build/<wheel tag>/python is not (--module-dir). Needs valgrind.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402  (the same server and build as the benchmark)

DRIVER = """
import sys
from vessik_py import HdcClient

def calls(n):
    list_targets = HdcClient(sys.argv[1]).list_targets
    for _ in range(n):
        list_targets()

calls(int(sys.argv[2]))
"""
# The frame CPython uses to call a METH_NOARGS method.
CALL_FRAME = "cfunction_vectorcall_NOARGS"


def per_call(line, calls):
    return int(line.split()[0].replace(",", "")) / calls


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--python", default=sys.executable)
    ap.add_argument("--module-dir", help="import vessik_py from here (e.g. an unstripped build)")
    ap.add_argument("--calls", type=int, default=20000)
    ap.add_argument("--top", type=int, default=15)
    opts = ap.parse_args()

    exes = run.compile_programs(run.build_dir())
    server_cpus, _ = run.placement()
    server = run.FakeServer(exes["fast_server"], 1 << 20, server_cpus)
    env = dict(os.environ)
    if opts.module_dir:
        env["PYTHONPATH"] = os.path.abspath(opts.module_dir)
    with tempfile.TemporaryDirectory() as tmp:
        driver = os.path.join(tmp, "driver.py")
        out = os.path.join(tmp, "callgrind.out")
        with open(driver, "w") as f:
            f.write(DRIVER)
        try:
            subprocess.run(
                [
                    "valgrind",
                    "--tool=callgrind",
                    "--callgrind-out-file=" + out,
                    opts.python,
                    driver,
                    server.addr,
                    str(opts.calls),
                ],
                env=env,
                check=True,
                capture_output=True,
                text=True,
            )
        finally:
            server.stop()
        inclusive = subprocess.run(
            ["callgrind_annotate", "--inclusive=yes", out], capture_output=True, text=True, check=True
        ).stdout.splitlines()
        own = subprocess.run(
            ["callgrind_annotate", out], capture_output=True, text=True, check=True
        ).stdout.splitlines()

    frame = [l for l in inclusive if re.search(CALL_FRAME + r" \[", l)]
    if not frame:
        raise SystemExit(f"{CALL_FRAME} not in the profile: is the interpreter built with symbols?")
    print(f"{per_call(frame[0], opts.calls):8.0f}  instructions per list_targets call, all included")
    module_lines = [l for l in own if "vessik_py" in l and re.match(r"\s*[\d,]+ ", l)]
    if module_lines and all(re.search(r"\?\?\?:0x[0-9a-f]+ ", l) for l in module_lines):
        print("(the module has no symbols: give --module-dir build/<wheel tag>/python for names)")
    elif module_lines:
        print("\nthe module's own costliest functions (instructions per call, self):")
        for line in module_lines[: opts.top]:
            name = line.split(")", 1)[1].strip() if "%)" in line else line.split(None, 1)[1]
            name = re.sub(r" \[[^\]]*\]$", "", re.sub(r"^\?\?\?:", "", name))
            print(f"{per_call(line, opts.calls):8.0f}  {name[:110]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
