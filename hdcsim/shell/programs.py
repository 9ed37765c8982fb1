"""Programs: shell commands a scenario adds by name, with a fixed answer or a Python function.

A handler is named "package.module:function". It runs in the process of its
command line, so whatever it does (raise SystemExit, loop, eat memory) is
that command's business; it is imported there too, when it is first called.
It is called with the words (its name first), the standard input as text
and an `hdcsim.DeviceView`, and returns the output and the exit status;
what it prints is output too, as on a device.
"""

from __future__ import annotations

import contextlib
import importlib
import io
import re
import sys
from collections.abc import Callable
from typing import Any

from .device_view import DeviceView
from ..errors import ScenarioError
from .command import Args, Command, Context, Input, Output, encode

PROGRAM_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.+-]{0,63}")
# A handler gets its standard input whole, so it is bounded.
INPUT_LIMIT = 8 << 20
FIELDS = {"output", "exit", "handler"}
INTERRUPTED_STATUS = 130


class _UserCode:
    """Whether this process ran a user's code (a handler, or the import of its module).

    Such code may change anything about its process (environment, umask,
    directory, signals, limits, threads, modules), so the process takes no
    other job: every job that follows starts in a fresh one.
    """

    ran = False


def user_code_ran() -> bool:
    return _UserCode.ran


def program(name: Any, entry: Any, check_import: bool = False) -> Command:
    """The shell command a program entry describes; ScenarioError when it is not one.

    `check_import`: the handler is imported, and must be callable. Only in a job:
    a module's import runs the user's code.
    """
    if not isinstance(name, str) or not PROGRAM_NAME.fullmatch(name):
        raise ScenarioError(f"bad program name {name!r}: 1 to 64 of A-Z a-z 0-9 _ . + -, not starting with . + -")
    if not isinstance(entry, dict) or not entry or set(entry) - FIELDS:
        raise ScenarioError(f"program {name}: an object with output and exit, or with handler, not {entry!r}")
    if "handler" in entry:
        if set(entry) != {"handler"}:
            raise ScenarioError(f"program {name}: a handler program has no output or exit of its own")
        target = entry["handler"]
        if not isinstance(target, str) or target.count(":") != 1 or not all(target.split(":")):
            raise ScenarioError(f'program {name}: handler must be "package.module:function", not {target!r}')
        if check_import:
            _UserCode.ran = True
            try:
                found = _import(target)
            except Exception as exc:  # whatever the import raised, the scenario is refused with it
                raise ScenarioError(f"program {name}: cannot import handler {target}: {exc}") from None
            if not callable(found):
                raise ScenarioError(f"program {name}: handler {target} is not callable")
        return Command(name, "[ARG...]", "a program of the scenario", _calling(name, target), None)
    output, status = entry.get("output", ""), entry.get("exit", 0)
    if not isinstance(output, str):
        raise ScenarioError(f"program {name}: output must be a text, not {output!r}")
    if isinstance(status, bool) or not isinstance(status, int) or not 0 <= status <= 255:
        raise ScenarioError(f"program {name}: exit must be an integer from 0 to 255, not {status!r}")
    return Command(name, "[ARG...]", "a program of the scenario", _answering(encode(output), status), None)


def _import(target: str) -> Any:
    module_name, attribute = target.split(":")
    found: Any = importlib.import_module(module_name)
    for part in attribute.split("."):
        found = getattr(found, part)
    return found


def _answering(output: bytes, status: int) -> Callable[[Args, Input, Context], Output]:
    def run(args: Args, stdin: Input, ctx: Context) -> Output:
        if output:
            yield output
        return status

    return run


def _exit_status(exc: SystemExit, ctx: Context) -> int:
    # As sys.exit does in a process: a number is the status, anything else is printed and means 1.
    if exc.code is None:
        return 0
    if isinstance(exc.code, int) and not isinstance(exc.code, bool):
        return exc.code & 0xFF
    ctx.error(str(exc.code))
    return 1


class _Failed:
    """A handler's failure: why, in words."""

    def __init__(self, why: str) -> None:
        self.why = why


def _calling(name: str, target: str) -> Callable[[Args, Input, Context], Output]:
    def run(args: Args, stdin: Input, ctx: Context) -> Output:
        data = stdin.read(INPUT_LIMIT)
        if data is None:
            ctx.error(f"{name}: standard input over {INPUT_LIMIT >> 20} MiB")
            return 1
        printed, errors = io.StringIO(), io.StringIO()
        _UserCode.ran = True
        try:
            with contextlib.redirect_stdout(printed), contextlib.redirect_stderr(errors):
                handler = _import(target)
                result = handler(
                    [name, *args.operands],
                    data.decode("utf-8", "replace"),
                    DeviceView(ctx.sandbox, ctx.view.store, ctx.view.services),
                )
        except SystemExit as exc:
            result = ("", _exit_status(exc, ctx))
        except KeyboardInterrupt:
            result = ("", INTERRUPTED_STATUS)
        except MemoryError:
            # The job's limit, not the handler's fault: the job ends as the limits say.
            raise
        except Exception as exc:  # the user's code: its failure is the command's, not the simulator's
            result = _Failed(f"{type(exc).__name__}: {exc}")
        if printed.getvalue():
            yield text_bytes(printed.getvalue())
        if errors.getvalue():
            ctx.error(errors.getvalue().rstrip("\n"))
        if not isinstance(result, _Failed) and (
            not isinstance(result, tuple)
            or len(result) != 2
            or not isinstance(result[0], (str, bytes))
            or isinstance(result[1], bool)
            or not isinstance(result[1], int)
        ):
            result = _Failed(f"handler returned {result!r:.200}, not (output, exit status)")
        if isinstance(result, _Failed):
            # Also on the simulator's stderr: a test that checks it sees its handler went wrong.
            print(f"hdcsim: program {name} failed: {result.why}", file=sys.__stderr__, flush=True)
            ctx.error(f"{name}: {result.why}")
            return 1
        output, status = result
        if output:
            yield text_bytes(output) if isinstance(output, str) else output
        return int(status) & 0xFF

    return run


def text_bytes(text: str) -> bytes:
    """UTF-8 of a handler's text; a lone surrogate (never valid UTF-8) becomes "?"."""
    try:
        return encode(text)
    except UnicodeEncodeError:
        return text.encode("utf-8", "replace")


def programs(data: dict[str, Any], check_import: bool = False) -> dict[str, Command]:
    return {name: program(name, entry, check_import) for name, entry in data.items()}
