"""Programs: shell commands a scenario adds by name, with a fixed answer or a Python function.

A handler is named "package.module:function" and imported in the simulator's
process; it is called with the words (its name first), the standard input as
text and the device, and returns the output and the exit status.
"""

from __future__ import annotations

import importlib
import re
import sys
from collections.abc import Callable
from typing import Any

from .scenario import ScenarioError
from .shell import Args, Command, Context, Input, Output, encode

PROGRAM_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.+-]{0,63}")
# A handler gets its standard input whole, so it is bounded.
INPUT_LIMIT = 8 << 20
FIELDS = {"output", "exit", "handler"}

Handler = Callable[[list[str], str, Any], Any]


def program(name: Any, entry: Any) -> Command:
    """The shell command a program entry describes; ScenarioError when it is not one."""
    if not isinstance(name, str) or not PROGRAM_NAME.fullmatch(name):
        raise ScenarioError(f"bad program name {name!r}: 1 to 64 of A-Z a-z 0-9 _ . + -, not starting with . + -")
    if not isinstance(entry, dict) or not entry or set(entry) - FIELDS:
        raise ScenarioError(f"program {name}: an object with output and exit, or with handler, not {entry!r}")
    if "handler" in entry:
        if set(entry) != {"handler"}:
            raise ScenarioError(f"program {name}: a handler program has no output or exit of its own")
        return Command(name, "[ARG...]", "a program of the scenario", _calling(name, _import(name, entry["handler"])),
                       None)
    output, status = entry.get("output", ""), entry.get("exit", 0)
    if not isinstance(output, str):
        raise ScenarioError(f"program {name}: output must be a text, not {output!r}")
    if isinstance(status, bool) or not isinstance(status, int) or not 0 <= status <= 255:
        raise ScenarioError(f"program {name}: exit must be an integer from 0 to 255, not {status!r}")
    return Command(name, "[ARG...]", "a program of the scenario", _answering(encode(output), status), None)


def _import(name: str, target: Any) -> Handler:
    if not isinstance(target, str) or target.count(":") != 1:
        raise ScenarioError(f"program {name}: handler must be \"package.module:function\", not {target!r}")
    module_name, attribute = target.split(":")
    try:
        found: Any = importlib.import_module(module_name)
        for part in attribute.split("."):
            found = getattr(found, part)
    except Exception as exc:  # whatever the import raised, the scenario is refused with it
        raise ScenarioError(f"program {name}: cannot import handler {target}: {exc!r}") from None
    if not callable(found):
        raise ScenarioError(f"program {name}: handler {target} is not callable")
    handler: Handler = found
    return handler


def _answering(output: bytes, status: int) -> Callable[[Args, Input, Context], Output]:
    def run(args: Args, stdin: Input, ctx: Context) -> Output:
        if output:
            yield output
        return status
    return run


def _calling(name: str, handler: Handler) -> Callable[[Args, Input, Context], Output]:
    def run(args: Args, stdin: Input, ctx: Context) -> Output:
        data = stdin.read(INPUT_LIMIT)
        if data is None:
            ctx.error(f"{name}: standard input over {INPUT_LIMIT >> 20} MiB")
            return 1
        try:
            result = handler([name, *args.operands], data.decode("utf-8", "replace"), ctx.view)
        except Exception as exc:  # the user's code: its failure is the command's, not the connection's
            return _failed(ctx, name, f"{type(exc).__name__}: {exc}")
        if (not isinstance(result, tuple) or len(result) != 2 or not isinstance(result[0], (str, bytes))
                or isinstance(result[1], bool) or not isinstance(result[1], int)):
            return _failed(ctx, name, f"handler returned {result!r:.200}, not (output, exit status)")
        output, status = result
        if output:
            yield encode(output) if isinstance(output, str) else output
        return int(status) & 0xFF
    return run


def _failed(ctx: Context, name: str, why: str) -> int:
    # Also on the simulator's stderr: a test that checks it sees its handler went wrong.
    print(f"hdcsim: program {name} failed: {why}", file=sys.stderr, flush=True)
    ctx.error(f"{name}: {why}")
    return 1


def programs(data: dict[str, Any]) -> dict[str, Command]:
    return {name: program(name, entry) for name, entry in data.items()}
