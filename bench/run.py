#!/usr/bin/env python3
"""Benchmark vessik_py against a raw C++ socket client on a fast fake server.

    python bench/run.py [--rounds N] [--quick] [--scenarios S ...] [--python PATH]

Scenarios (sizes in brackets are the defaults; --quick divides them by 10):
  rtt       list_targets round trips [20000], client and server on different CPUs
  rtt-1cpu  the same with client and server on one CPU, so the client's own cost
            per call shows and the machine's cross-CPU wake-up does not
  stream    one hilog of 256 MiB of ASCII log in max-size packets: MB/s and
            peak RSS growth as a multiple of the output
  connect   construction = connect + handshake + close [2000]

The server runs on the first usable CPU, every measurement in a child process of
its own on the second (rtt-1cpu: on the first). Contenders alternate within each
round, after one untimed warm-up pass. Standard library only; needs g++.

In the rtt scenarios two more contenders show the floor under any native
module: floor_module, an extension with no client logic at all (send, wait,
recv, split, list of str), once blocking in recv (floor-recv) and once on a
non-blocking socket that waits in poll first (floor-poll), as vessik_py's does.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = ("rtt", "rtt-1cpu", "stream", "connect")
# unit, the measurement's key in the child's JSON line, and which way is better
UNITS = {
    "rtt": ("us/call", "us_per_op", "lower"),
    "rtt-1cpu": ("us/call", "us_per_op", "lower"),
    "stream": ("MB/s", "mb_per_s", "higher"),
    "connect": ("us/connect", "us_per_op", "lower"),
}
# The floor contenders measure round trips only.
FLOOR_SCENARIOS = ("rtt", "rtt-1cpu")
FULL = {"rtt": 20000, "stream": 256 * 1024 * 1024, "connect": 2000}
WARMUP = {"rtt": 1000, "connect": 50}


def say(text):
    print(text, file=sys.stderr, flush=True)


def build_dir():
    own = os.path.join(HERE, "build")
    try:
        os.makedirs(own, exist_ok=True)
        if os.access(own, os.W_OK):
            return own
    except OSError:
        pass
    return os.path.join(tempfile.gettempdir(), "vessik-bench-build")


def compile_programs(out_dir):
    """Build fast_server and raw_client when missing or older than their source."""
    os.makedirs(out_dir, exist_ok=True)
    exes = {}
    for name in ("fast_server", "raw_client"):
        src = os.path.join(HERE, name + ".cpp")
        exe = os.path.join(out_dir, name)
        if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
            cmd = ["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-pthread", "-o", exe, src]
            say("compiling: " + " ".join(cmd))
            subprocess.run(cmd, check=True)
        exes[name] = exe
    return exes


def compile_floor_module(python, out_dir):
    """Build floor_module for `python`; None (and why) when that fails."""
    try:
        r = subprocess.run(
            [
                python,
                "-c",
                "import sysconfig; print(sysconfig.get_paths()['include']); "
                "print(sysconfig.get_config_var('EXT_SUFFIX'))",
            ],
            capture_output=True,
            text=True,
            timeout=60,
            check=True,
        )
    except (OSError, subprocess.SubprocessError) as e:
        return None, str(e)
    include, suffix = r.stdout.split()
    src = os.path.join(HERE, "floor_module.cpp")
    lib = os.path.join(out_dir, "floor_module" + suffix)
    if not os.path.exists(lib) or os.path.getmtime(lib) < os.path.getmtime(src):
        cmd = ["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-shared", "-fPIC", "-I" + include, "-o", lib, src]
        say("compiling: " + " ".join(cmd))
        if subprocess.run(cmd).returncode != 0:
            return None, "floor_module did not compile"
    return out_dir, None


def placement():
    """CPU sets for the server, for clients beside it and for clients on its CPU."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        say("only one usable CPU: nothing is pinned; rtt and rtt-1cpu measure the same thing")
        return None, {s: None for s in SCENARIOS}
    server, other = {cpus[0]}, {cpus[1]}
    return server, {"rtt": other, "rtt-1cpu": server, "stream": other, "connect": other}


def pin(cpus):
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


def machine_busy_seconds():
    """CPU time the whole machine spent busy (user, nice, system, irq, softirq)."""
    with open("/proc/stat") as f:
        ticks = [int(x) for x in f.readline().split()[1:]]
    return (ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6]) / os.sysconf("SC_CLK_TCK")


def own_seconds():
    t = os.times()
    return t.user + t.system + t.children_user + t.children_system


class FakeServer:
    def __init__(self, exe, hilog_bytes, cpus):
        self.proc = subprocess.Popen(
            [exe, "--hilog-bytes", str(hilog_bytes), "--idle", "120"],
            stdout=subprocess.PIPE,
            text=True,
            preexec_fn=pin(cpus),
        )
        port = self.proc.stdout.readline().strip()
        if not port.isdigit():
            self.stop()
            raise SystemExit("fast_server did not print its port")
        self.addr = "127.0.0.1:" + port

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def vessik_missing(python):
    """None when `python` imports vessik_py, else why not."""
    try:
        r = subprocess.run(
            [python, "-c", "from vessik_py import HdcClient"], capture_output=True, text=True, timeout=60, cwd=HERE
        )
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    if r.returncode == 0:
        return None
    return (r.stderr.strip().splitlines() or [f"exit status {r.returncode}"])[-1]


def takes_part(name, scenario):
    if name == "vessik-face":
        return scenario != "stream"
    return not name.startswith("floor-") or scenario in FLOOR_SCENARIOS


def measure(cmd, addr, scenario, sizes, cpus, timeout):
    """Run one child; return (result dict, None) or (None, error text)."""
    kind = "rtt" if scenario == "rtt-1cpu" else scenario
    args = [addr, kind, str(sizes[kind])]
    if kind == "stream":
        args += ["--prefault", str(sizes["prefault"])]
    else:
        args += ["--warmup", str(sizes[kind + "_warmup"])]
    try:
        r = subprocess.run(cmd + args, capture_output=True, text=True, timeout=timeout, preexec_fn=pin(cpus), cwd=HERE)
    except subprocess.TimeoutExpired:
        return None, f"no result within {timeout} s"
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    if r.returncode != 0 or not lines:
        return None, (r.stderr.strip().splitlines() or [f"exit status {r.returncode}"])[-1]
    return json.loads(lines[-1]), None


def fmt(v):
    return f"{v:.0f}" if v >= 1000 else f"{v:.1f}" if v >= 10 else f"{v:.2f}"


def parse_scenarios(items):
    names = [s for item in items for s in item.split(",") if s]
    unknown = [s for s in names if s not in SCENARIOS]
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown scenario {unknown[0]!r}; choose from {', '.join(SCENARIOS)}")
    return list(dict.fromkeys(names))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5, help="timed rounds per contender (default 5)")
    ap.add_argument("--quick", action="store_true", help="sizes 10x smaller")
    ap.add_argument(
        "--scenarios",
        nargs="+",
        default=list(SCENARIOS),
        metavar="S",
        help="subset of " + " ".join(SCENARIOS) + " (spaces or commas)",
    )
    ap.add_argument("--python", default=sys.executable, help="interpreter that imports vessik_py (default: this one)")
    ap.add_argument(
        "--prefault",
        type=float,
        default=2.0,
        help="before a stream each child touches and frees this multiple of the output",
    )
    ap.add_argument("--json", metavar="FILE", help="also write every measurement to FILE")
    opts = ap.parse_args()
    if opts.rounds < 1:
        ap.error("--rounds must be at least 1")
    # Children run in this folder: a relative interpreter path must not change meaning.
    if os.sep in opts.python:
        opts.python = os.path.abspath(opts.python)
    try:
        scenarios = parse_scenarios(opts.scenarios)
    except argparse.ArgumentTypeError as e:
        ap.error(str(e))

    div = 10 if opts.quick else 1
    sizes = {k: v // div for k, v in FULL.items()}
    sizes.update({k + "_warmup": v // div for k, v in WARMUP.items()}, prefault=opts.prefault)
    warm_sizes = dict(sizes, rtt=200, connect=20, rtt_warmup=20, connect_warmup=2)
    timeout = 60 if opts.quick else 300

    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    t_start, busy_start, own_start = time.monotonic(), machine_busy_seconds(), own_seconds()

    exes = compile_programs(build_dir())
    server_cpus, client_cpus = placement()
    contenders = [("raw", [exes["raw_client"]])]
    why = vessik_missing(opts.python)
    if why is None:
        contenders.append(("vessik", [opts.python, os.path.join(HERE, "vessik_client.py")]))
        # The vessik package's face over the same core (no stream: a Client reads no log).
        contenders.append(("vessik-face", [opts.python, os.path.join(HERE, "vessik_client.py"), "--face", "vessik"]))
    else:
        say(f"vessik_py is not importable with {opts.python}: {why}; measuring raw only")
    if any(s in FLOOR_SCENARIOS for s in scenarios):
        floor_dir, why = compile_floor_module(opts.python, build_dir())
        if floor_dir:
            for wait in ("recv", "poll"):
                contenders.append(
                    (
                        "floor-" + wait,
                        [opts.python, os.path.join(HERE, "floor_client.py"), "--module-dir", floor_dir, "--wait", wait],
                    )
                )
        else:
            say(f"no floor contenders: {why}")

    server = FakeServer(exes["fast_server"], sizes["stream"], server_cpus)
    results = {(s, n): [] for s in scenarios for n, _ in contenders if takes_part(n, s)}
    errors = {}
    try:
        for name, cmd in contenders:
            for s in scenarios:
                if not takes_part(name, s):
                    continue
                _, err = measure(cmd, server.addr, s, warm_sizes, client_cpus[s], timeout)
                if err:
                    say(f"warm-up {s} {name}: {err}")
        for rnd in range(opts.rounds):
            say(f"round {rnd + 1}/{opts.rounds}")
            for s in scenarios:
                order = contenders if rnd % 2 == 0 else contenders[::-1]
                for name, cmd in order:
                    if not takes_part(name, s):
                        continue
                    if not server.running():
                        raise SystemExit("fast_server exited during the run")
                    res, err = measure(cmd, server.addr, s, sizes, client_cpus[s], timeout)
                    if err:
                        errors.setdefault((s, name), []).append(err)
                        say(f"  {s:8} {name:10} FAILED: {err}")
                        continue
                    results[(s, name)].append(res)
                    key = UNITS[s][1]
                    say(f"  {s:8} {name:10} {fmt(res[key]):>8} {UNITS[s][0]}")
    finally:
        server.stop()

    elapsed = time.monotonic() - t_start
    foreign = (machine_busy_seconds() - busy_start) - (own_seconds() - own_start)
    ncpu = len(os.sched_getaffinity(0)) or 1

    print()
    print(f"{'scenario':9} {'client':10} {'median':>8} {'min':>8} {'max':>8}  {'unit':11} runs  client CPU / notes")
    medians = {}
    for s in scenarios:
        unit, key, _ = UNITS[s]
        for name, _ in contenders:
            if not takes_part(name, s):
                continue
            runs = results[(s, name)]
            if not runs:
                print(f"{s:9} {name:10} {'-':>8} {'-':>8} {'-':>8}  {unit:11} 0     failed: {errors[(s, name)][-1]}")
                continue
            vals = [r[key] for r in runs]
            m = medians[(s, name)] = statistics.median(vals)
            cpu = statistics.median(r["cpu_seconds"] for r in runs)
            if s == "stream":
                wall = statistics.median(r["seconds"] for r in runs)
                rss = statistics.median(r["rss_growth_x"] for r in runs)
                note = f"CPU {cpu / wall * 100:.0f}% of wall; peak RSS growth {rss:.2f}x output"
            else:
                note = f"CPU {cpu * 1e6 / runs[0]['n']:.1f} us/op"
            if (s, name) in errors:
                note += f"; {len(errors[(s, name)])} failed: {errors[(s, name)][-1]}"
            print(
                f"{s:9} {name:10} {fmt(m):>8} {fmt(min(vals)):>8} {fmt(max(vals)):>8}  {unit:11} {len(vals):<5} {note}"
            )
    print()
    print(
        f"sizes: rtt {sizes['rtt']} calls, stream {sizes['stream']} bytes, "
        f"connect {sizes['connect']}; {opts.rounds} round{'s' if opts.rounds > 1 else ''}; "
        f"python {opts.python}"
    )
    if server_cpus:
        print(
            f"placement: server CPU {min(server_cpus)}, clients CPU {min(client_cpus['rtt'])} "
            f"(rtt-1cpu: CPU {min(client_cpus['rtt-1cpu'])})"
        )
    print(
        f"load average at start {load}; other processes used {foreign:.1f} CPU-s "
        f"({foreign / (elapsed * ncpu) * 100:.0f}% of the machine) over {elapsed:.0f} s"
    )
    if foreign > 0.05 * elapsed * ncpu:
        print("WARNING: something else was busy during the run; treat the figures as disturbed")
    for s in scenarios:
        unit, _, better = UNITS[s]
        if "vessik" not in dict(contenders):
            ratio = "n/a (vessik_py not importable)"
        elif (s, "vessik") in medians and (s, "raw") in medians:
            ratio = f"{medians[(s, 'vessik')] / medians[(s, 'raw')]:.2f}"
        else:
            ratio = "n/a (no successful run)"
        print(f"{s:9} ({unit}, {better} is better): ratio vessik/raw = {ratio}")
        floors = [
            f"{n}/raw = {medians[(s, n)] / medians[(s, 'raw')]:.2f}"
            for n in ("floor-recv", "floor-poll")
            if (s, n) in medians and (s, "raw") in medians
        ]
        if floors:
            print(f"{'':9} floor: {', '.join(floors)}")

    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(
                {
                    "sizes": sizes,
                    "rounds": opts.rounds,
                    "python": opts.python,
                    "results": [dict(r, scenario=s, contender=n) for (s, n), runs in results.items() for r in runs],
                    "errors": {f"{s}/{n}": e for (s, n), e in errors.items()},
                },
                f,
                indent=1,
            )
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
