"""The command line: ``vessik`` (the console script) and ``python -m vessik``.

    vessik [--address HOST:PORT] [-t SERIAL] [--json] [--timeout S] COMMAND ...

The server's address comes from ``--address``, else VESSIK_ADDRESS, else
127.0.0.1:8710; the device from ``-t``, else VESSIK_SERIAL, else the first
device online. The common options go before or after the command's name.

Exit statuses: 0 done; for ``shell`` and ``run`` the device's exit status;
1 the server or the device reported a failure (a missing file, a refused
install...); 2 a usage error; 3 the server could not be reached or the
connection was lost; 4 a time limit passed; 130 Ctrl-C (``watch`` and ``log``
run until it). An error is one line on stderr: ``vessik: error: MESSAGE``.

Adding a group of commands from another module: name the module in
GROUP_MODULES; its ``register(subparsers)`` adds parsers with
``subparsers.add_parser(...)`` and gives each a handler with
``parser.set_defaults(handler=FUNCTION)``, where FUNCTION takes an Invocation
and returns the exit status.
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import shlex
import sys
from collections.abc import Callable, Sequence
from typing import Any

from .client import DEFAULT_ADDRESS, Client
from .device import Device
from .errors import ConnectionLost, HdcError, Timeout

# Modules that add command groups: each has register(subparsers).
GROUP_MODULES: tuple[str, ...] = ("vessik.farm.cli",)

FAILED, USAGE, UNREACHABLE, TIMED_OUT, INTERRUPTED = 1, 2, 3, 4, 130

Handler = Callable[["Invocation"], int]
SubParsers = Any  # argparse's _SubParsersAction, which it does not name publicly


class Invocation:
    """One run of the command line: its options, and the client and device it
    opens when first asked (closed when the command ends)."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.address: str = getattr(args, "address", None) or os.environ.get("VESSIK_ADDRESS") or DEFAULT_ADDRESS
        self.serial: str | None = getattr(args, "serial", None) or os.environ.get("VESSIK_SERIAL") or None
        self.json: bool = bool(getattr(args, "json", False))
        self.timeout: float | None = getattr(args, "timeout", None)
        self._client: Client | None = None
        self._device: Device | None = None

    def client(self) -> Client:
        if self._client is None:
            self._client = Client(self.address, timeout=self.timeout)
        return self._client

    def device(self) -> Device:
        if self._device is None:
            client = self.client()
            serial = self.serial
            if serial is None:
                online = client.targets(timeout=self.timeout)
                if not online:
                    raise CliError(f"no device online at {self.address}")
                serial = online[0]
            elif serial not in client.targets(timeout=self.timeout):
                raise CliError(f"device {serial} is not online at {self.address}")
            self._device = client.device(serial, timeout=self.timeout)
        return self._device

    def emit(self, data: object, text: str) -> None:
        """The result: `data` as one line of JSON with --json, else `text` as it is."""
        if self.json:
            print(json.dumps(data), flush=True)
        elif text:
            sys.stdout.write(text)
            sys.stdout.flush()

    def close(self) -> None:
        for held in (self._device, self._client):
            if held is not None:
                held.close()


class CliError(Exception):
    """A failure the command line reports itself, with status FAILED."""


def _line(text: str) -> str:
    return text if not text or text.endswith("\n") else text + "\n"


# The commands


def _targets(run: Invocation) -> int:
    serials = run.client().targets(timeout=run.timeout)
    run.emit(serials, "".join(f"{serial}\n" for serial in serials))
    return 0


def _watch(run: Invocation) -> int:
    with run.client().watch(interval=run.args.interval) as events:
        for event in events:
            run.emit({"serial": event.serial, "kind": str(event.kind)}, f"{event.kind} {event.serial}\n")
    return 0


def _shell_like(run: Invocation, command: str) -> int:
    if not run.args.command:
        raise CliError(f"{run.args.name}: a command is needed")
    done = run.device().run(command, timeout=run.timeout)
    run.emit({"output": done.output, "exit_status": done.exit_status}, done.output)
    return done.exit_status


def _shell(run: Invocation) -> int:
    return _shell_like(run, " ".join(run.args.command))


def _run(run: Invocation) -> int:
    words = run.args.command[1:] if run.args.command[:1] == ["--"] else run.args.command
    return _shell_like(run, shlex.join(words))


def _push(run: Invocation) -> int:
    local, remote = run.args.local, run.args.remote
    if os.path.isdir(local):
        tree = run.device().push_tree(local, remote, timeout=run.timeout)
        run.emit(
            {"local": local, "remote": remote, "directories": tree.directories, "files": tree.files},
            f"{len(tree.files)} files and {len(tree.directories)} directories pushed to {remote}\n",
        )
    else:
        reply = run.device().push(local, remote, timeout=run.timeout)
        run.emit({"local": local, "remote": remote, "reply": reply}, _line(reply))
    return 0


def _pull(run: Invocation) -> int:
    remote, local = run.args.remote, run.args.local
    device = run.device()
    if device.stat(remote, timeout=run.timeout).kind == "directory":
        tree = device.pull_tree(remote, local, timeout=run.timeout)
        run.emit(
            {"remote": remote, "local": local, "directories": tree.directories, "files": tree.files},
            f"{len(tree.files)} files and {len(tree.directories)} directories pulled to {local}\n",
        )
    else:
        reply = device.pull(remote, local, timeout=run.timeout)
        run.emit({"remote": remote, "local": local, "reply": reply}, _line(reply))
    return 0


def _install(run: Invocation) -> int:
    args = run.args
    reply = run.device().install(*args.packages, replace=args.replace, shared=args.shared, timeout=run.timeout)
    run.emit({"reply": reply}, _line(reply))
    return 0


def _uninstall(run: Invocation) -> int:
    args = run.args
    reply = run.device().uninstall(args.bundle, keep_data=args.keep_data, shared=args.shared, timeout=run.timeout)
    run.emit({"reply": reply}, _line(reply))
    return 0


def _forward(run: Invocation) -> int:
    device = run.device()
    if run.args.remove:
        reply = device.remove_forward(f"{run.args.local} {run.args.remote}", timeout=run.timeout)
    elif run.args.reverse:
        reply = device.reverse(run.args.local, run.args.remote, timeout=run.timeout)
    else:
        reply = device.forward(run.args.local, run.args.remote, timeout=run.timeout)
    run.emit({"reply": reply}, _line(reply))
    return 0


def _forwards(run: Invocation) -> int:
    listing = getattr(run.device(), "forwards", None)
    if listing is None:
        raise CliError("forwards: this vessik has no Device.forwards()")
    tasks = listing(timeout=run.timeout)
    run.emit(list(tasks), "".join(f"{task}\n" for task in tasks))
    return 0


def _log(run: Invocation) -> int:
    device = run.device()
    words = list(run.args.args)
    if "--" in words:
        words.remove("--")
    args = shlex.join(words) or None
    # The log is followed for as long as the user wants: no limit on silence.
    with device.stream_hilog(args, silence=None) as pieces:
        for piece in pieces:
            run.emit({"text": piece}, piece)
    return 0


def _add_common(parser: argparse.ArgumentParser, default: Any) -> None:
    parser.add_argument(
        "--address",
        metavar="HOST:PORT",
        default=default,
        help=f"the HDC server (default: $VESSIK_ADDRESS, else {DEFAULT_ADDRESS})",
    )
    parser.add_argument(
        "-t",
        "--target",
        dest="serial",
        metavar="SERIAL",
        default=default,
        help="the device (default: $VESSIK_SERIAL, else the first device online)",
    )
    parser.add_argument("--json", action="store_true", default=default, help="results as JSON (see each command)")
    parser.add_argument(
        "--timeout", type=float, metavar="S", default=default, help="time limit of each call to the server, in seconds"
    )


def register(subparsers: SubParsers) -> None:
    """The built-in commands."""

    def command(name: str, handler: Handler, summary: str, json_shape: str) -> argparse.ArgumentParser:
        parser: argparse.ArgumentParser = subparsers.add_parser(
            name, help=summary, description=f"{summary}. --json: {json_shape}."
        )
        _add_common(parser, argparse.SUPPRESS)
        parser.set_defaults(handler=handler)
        return parser

    command("targets", _targets, "the serials of the devices online, one a line", '["SERIAL", ...]')
    watch = command(
        "watch",
        _watch,
        "device events until Ctrl-C: 'present', then 'added' or 'removed', and the serial",
        'one line per event, {"serial": SERIAL, "kind": KIND}',
    )
    watch.add_argument(
        "--interval",
        type=float,
        default=0.5,
        metavar="S",
        help="seconds between two looks at the device list (default 0.5)",
    )
    shell = command(
        "shell",
        _shell,
        "run a command line on the device (its words joined by blanks); exit with its exit status",
        '{"output": TEXT, "exit_status": N}',
    )
    shell.add_argument("command", nargs=argparse.REMAINDER, help="the command line")
    run = command(
        "run",
        _run,
        "run a program with arguments, each quoted for the device shell; exit with its exit status",
        '{"output": TEXT, "exit_status": N}',
    )
    run.add_argument("command", nargs=argparse.REMAINDER, help="the program and its arguments")
    push = command(
        "push",
        _push,
        "send a file, or a directory tree file by file, to the device",
        '{"local", "remote", "reply"} for a file, {"local", "remote", "directories", "files"} for a tree',
    )
    push.add_argument("local")
    push.add_argument("remote")
    pull = command(
        "pull",
        _pull,
        "receive a file, or a directory tree file by file, from the device",
        '{"remote", "local", "reply"} for a file, {"remote", "local", "directories", "files"} for a tree',
    )
    pull.add_argument("remote")
    pull.add_argument("local")
    install = command("install", _install, "install packages (.hap or .hsp)", '{"reply": TEXT}')
    install.add_argument("packages", nargs="+")
    install.add_argument("-r", "--replace", action="store_true", help="replace an installed app")
    install.add_argument("-s", "--shared", action="store_true", help="install a shared bundle")
    uninstall = command("uninstall", _uninstall, "uninstall a bundle", '{"reply": TEXT}')
    uninstall.add_argument("bundle")
    uninstall.add_argument("-k", "--keep-data", action="store_true", help="keep the app's data and cache")
    uninstall.add_argument("-s", "--shared", action="store_true", help="remove a shared bundle")
    forward = command(
        "forward", _forward, "forward a host port to the device (or back with --reverse)", '{"reply": TEXT}'
    )
    forward.add_argument("local", help="e.g. tcp:8080")
    forward.add_argument("remote", help="e.g. tcp:9090")
    forward.add_argument("--reverse", action="store_true", help="from the device to the host (rport)")
    forward.add_argument("--remove", action="store_true", help="remove the forward named by the two nodes")
    command("forwards", _forwards, "the forward tasks, one a line", '["TASK", ...]')
    log = command(
        "log",
        _log,
        "follow the device log until Ctrl-C (hilog options may follow)",
        'one line per piece of the log, {"text": TEXT}',
    )
    log.add_argument(
        "args",
        nargs=argparse.REMAINDER,
        help="hilog options, after -- when one is also vessik's (-t): vessik log -- -t app",
    )
    log.set_defaults(takes_rest=True)


def parser() -> argparse.ArgumentParser:
    main = argparse.ArgumentParser(prog="vessik", description="Drive HDC devices from the shell.")
    _add_common(main, None)
    subparsers = main.add_subparsers(dest="name", metavar="COMMAND", required=True)
    register(subparsers)
    for module in GROUP_MODULES:
        importlib.import_module(module).register(subparsers)
    return main


def _status(error: BaseException) -> int:
    if isinstance(error, Timeout):
        return TIMED_OUT
    if isinstance(error, ConnectionLost):
        return UNREACHABLE
    return FAILED


def main(argv: Sequence[str] | None = None) -> int:
    command_line = parser()
    args, rest = command_line.parse_known_args(argv)
    if rest:
        if not getattr(args, "takes_rest", False):
            command_line.error(f"unrecognized arguments: {' '.join(rest)}")
        args.args = rest + args.args
    invocation = Invocation(args)
    handler: Handler = args.handler
    try:
        return handler(invocation)
    except KeyboardInterrupt:
        return INTERRUPTED
    except (HdcError, OSError, ValueError, CliError) as error:
        message = " ".join(str(error).split()) or type(error).__name__
        print(f"vessik: error: {message}", file=sys.stderr, flush=True)
        return _status(error)
    finally:
        invocation.close()
