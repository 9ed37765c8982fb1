"""Abuse by what users bring: handlers, patterns in rules, canned replies."""

from __future__ import annotations

import textwrap
import threading

from abuse import FREE_THREADED, Attack, AttackContext

# Short limits, so that what overruns them is seen to end.
SHORT = {"limits": {"seconds": 2}}
CANNED = 4 << 20
HANDLER_OUTPUT = 64 << 20

HANDLERS = """
import sys

def exits(argv, stdin, device):
    sys.exit(2)

def interrupted(argv, stdin, device):
    raise KeyboardInterrupt

def prints(argv, stdin, device):
    print("printed", device.serial)
    print("to stderr", file=sys.stderr)
    return "returned\\n", 0

def surrogate(argv, stdin, device):
    return "bad \\ud800 text\\n", 0

def forever(argv, stdin, device):
    while True:
        pass

def large(argv, stdin, device):
    return b"x" * int(argv[1]), 0

def live(argv, stdin, device):
    device.write_file("/data/local/tmp/by-handler", device.read_file("/data/local/tmp/in") + b"!")
    return device.properties.get("persist.sim.mode", "unset") + " " + ",".join(device.bundles) + "\\n", 0
"""


def _handlers(ctx: AttackContext, module: str, source: str, names: list[str]) -> None:
    (ctx.host / f"{module}.py").write_text(textwrap.dedent(source))
    for name in names:
        ctx.sim.add_program(name, handler=f"{module}:{name}")


def misbehaving_handlers(ctx: AttackContext) -> None:
    """SystemExit, KeyboardInterrupt, print(), a lone surrogate, a loop: each the command's business."""
    _handlers(ctx, "rude_handlers", HANDLERS, ["exits", "interrupted", "prints", "surrogate", "forever"])
    with ctx.channel() as channel:
        assert channel.shell("exits; echo $?") == "2\n"
        assert channel.shell("interrupted; echo $?") == "130\n"
        assert channel.shell("prints | grep -c printed") == "to stderr\n1\n"
        assert channel.shell("prints") == "printed DEV0000000000001\nto stderr\nreturned\n"
        assert channel.shell("surrogate") == "bad ? text\n"
        assert channel.shell("forever") == "sh: over its limit of 2 s\n"
        assert channel.shell("echo after") == "after\n"


def handler_reading_live_state(ctx: AttackContext) -> None:
    """A handler sees parameters set and bundles installed just before, and the device's files."""
    _handlers(ctx, "live_handlers", HANDLERS, ["live"])
    package = ctx.host / "live.hap"
    package.write_text("bundleName=com.example.live\n")
    (ctx.sim.sandbox() / "data/local/tmp/in").write_bytes(b"input")
    with ctx.channel() as channel:
        assert channel.shell("live") == "unset \n"
        assert "successfully" in channel.until_marker(f"install {package}", ("AppMod finish",))[-1]
        assert channel.shell("param set persist.sim.mode fast; live") == (
            "Set parameter persist.sim.mode fast success\nfast com.example.live\n"
        )
    assert (ctx.sim.sandbox() / "data/local/tmp/by-handler").read_bytes() == b"input!"


def slow_handler_import(ctx: AttackContext) -> None:
    """A handler's module that takes 1.5 s to import: only its own command waits for it."""
    _handlers(
        ctx,
        "slow_import",
        "import time\ntime.sleep(1.5)\n\ndef run(argv, stdin, device):\n    return 'imported\\n', 0\n",
        ["run"],
    )
    with ctx.channel() as channel:
        assert channel.shell("run") == "imported\n"


def handler_returning_much(ctx: AttackContext) -> None:
    """64 MiB returned by a handler reach the client as fast as a file would."""
    _handlers(ctx, "large_handlers", HANDLERS, ["large"])
    with ctx.channel() as channel:
        assert channel.shell(f"large {HANDLER_OUTPUT} | wc -c") == f"{HANDLER_OUTPUT}\n"
        channel.send(f"shell large {HANDLER_OUTPUT}".encode())
        received = 0
        while reply := channel.read_reply():
            received += len(reply)
        assert received == HANDLER_OUTPUT
        # Beyond the job's memory limit: the job ends as the limits say, and the next one runs. A
        # free-threaded CPython's allocator reserved its arenas before the job's process was forked,
        # and an address-space limit does not bound what fits them (the simulator's README says so).
        answer = channel.shell(f"large {160 << 20}")
        out_of_memory = "sh: out of memory (its limit is 128 MiB)\n"
        if FREE_THREADED:
            assert answer in (out_of_memory, "x" * (160 << 20))
        else:
            assert answer == out_of_memory
        assert channel.shell("echo after") == "after\n"


def backtracking_rule_pattern(ctx: AttackContext) -> None:
    """A rule's pattern that backtracks for minutes: only the command it is tried on waits, and fails."""
    with ctx.channel() as channel:
        replies = channel.until_empty("shell " + "a" * 30 + "!")
        assert replies[0].startswith("[Fail]hdcsim: the rule patterns failed on this command: over its limit")
        assert channel.shell("echo fine") == "matched\n"
        assert channel.shell("echo fine!") == "fine!\n"


def large_canned_reply(ctx: AttackContext) -> None:
    """4 MiB of canned reply in 512-byte packets."""
    with ctx.channel() as channel:
        replies = channel.until_empty("shell big")
        assert len(replies) == CANNED // 512 and "".join(replies) == "r" * CANNED


def control_lines_that_are_not_requests(ctx: AttackContext) -> None:
    """A control line that is not a JSON object gets an error, and the controls go on."""
    process = ctx.sim.process
    assert process.stdin is not None and process.stdout is not None
    for line in ["[1]", "1", '"text"', "{not json"]:
        process.stdin.write(line + "\n")
        process.stdin.flush()
        assert '"ok": false' in process.stdout.readline()
    assert ctx.sim.devices


def many_connections_each_long(ctx: AttackContext) -> None:
    """16 connections at once, each a command line of 30,000 commands."""
    failures: list[BaseException] = []

    def one() -> None:
        try:
            with ctx.channel() as channel:
                assert channel.shell("true;" * 30_000 + "echo done") == "done\n"
        except BaseException as exc:
            failures.append(exc)

    threads = [threading.Thread(target=one) for _ in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, failures[0]


ATTACKS = [
    Attack("user code: misbehaving handlers", misbehaving_handlers, SHORT),
    Attack("user code: a handler reading live state and files", handler_reading_live_state),
    Attack("user code: a handler's module slow to import", slow_handler_import),
    Attack("user code: a handler returning 64 MiB", handler_returning_much),
    Attack(
        "user code: a rule pattern that backtracks",
        backtracking_rule_pattern,
        {
            "rules": [
                {"command": "shell", "match": r"shell (\w+\s?)+", "reply": "matched\n", "device": "DEV0000000000001"}
            ]
        },
    ),
    Attack(
        "user code: a 4 MiB canned reply in 512-byte packets",
        large_canned_reply,
        {"rules": [{"command": "shell big", "reply": "r" * CANNED, "packet_size": 512}]},
    ),
    Attack("user code: control lines that are not requests", control_lines_that_are_not_requests),
    Attack("shell: 16 connections of 30,000 commands each", many_connections_each_long),
]
