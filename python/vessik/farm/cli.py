"""The farm's command line: vessik farm status|lease|release.

    vessik farm status --server host1:8710 --store redis://farm:6379/0 [--json]
    vessik farm lease --server ... [--where model=rk3568] [--wait 600] -- ./flash-and-test.sh
    vessik farm release host1:8710/SERIAL --server ...

`register(subparsers)` adds the "farm" command to another argparse parser;
`main(argv)` runs it alone (python -m vessik.farm).
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import signal
import subprocess
import sys
import threading
from collections.abc import Callable, Sequence
from typing import Any

from ..errors import HdcError

SERVERS_VARIABLE = "VESSIK_FARM_SERVERS"
STORE_VARIABLE = "VESSIK_FARM_STORE"
LABELS_VARIABLE = "VESSIK_FARM_LABELS"
# The exit status of `lease` when the lease ended under its command.
LOST_STATUS = 75


def _servers(args: argparse.Namespace) -> list[str]:
    listed = [part for entry in (args.server or []) for part in entry.split(",") if part]
    if not listed:
        listed = [part for part in os.environ.get(SERVERS_VARIABLE, "").split(",") if part]
    if not listed:
        raise SystemExit(f"vessik farm: name the servers with --server or {SERVERS_VARIABLE}")
    return listed


def _farm(args: argparse.Namespace) -> Any:
    from .farm import Farm

    return Farm(
        _servers(args),
        store=args.store or os.environ.get(STORE_VARIABLE) or None,
        labels=args.labels or os.environ.get(LABELS_VARIABLE) or None,
    )


def _when(seconds: float) -> str:
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


def status(args: argparse.Namespace) -> int:
    with _farm(args) as farm:
        rows = farm.status()
    if args.json:
        print(json.dumps([row.to_json() for row in rows], indent=2))
        return 0
    for row in rows:
        labels = ",".join(f"{k}={v}" for k, v in sorted(row.labels.items())) or "-"
        state = "offline" if not row.online else "free"
        if row.holder is not None:
            who = row.holder
            state = (
                f"held by {who.host} pid {who.process}"
                + (f" job {who.ci_job}" if who.ci_job else "")
                + f" since {_when(who.since)} (token {who.token})"
            )
        print(f"{row.server}/{row.serial}  {labels}  {state}")
    return 0


def _where(pairs: Sequence[str]) -> dict[str, Any] | None:
    where: dict[str, Any] = {}
    for pair in pairs:
        name, sep, value = pair.partition("=")
        if not sep:
            raise SystemExit(f"vessik farm: --where takes NAME=VALUE, not {pair!r}")
        where.setdefault(name, []).append(value)
    return {name: values[0] if len(values) == 1 else values for name, values in where.items()} or None


def lease(args: argparse.Namespace) -> int:
    command = list(args.command)
    if command and command[0] == "--":
        command = command[1:]
    with (
        _farm(args) as farm,
        farm.lease(serial=args.serial, where=_where(args.where or []), wait=args.wait, ttl=args.ttl) as held,
    ):
        facts = {"server": held.server, "serial": held.serial, "token": held.token, "labels": held.labels}
        print(json.dumps(facts) if args.json else f"leased {held.key} (token {held.token})", flush=True)
        if not command:
            return _hold(held)
        return _run_holding(held, command)


def _hold(held: Any) -> int:
    """Holds the lease until SIGINT or SIGTERM, or until it is lost."""
    stop = threading.Event()
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: stop.set())
    while not stop.wait(0.2):
        if held.lost is not None:
            print(f"vessik farm: {held.lost}", file=sys.stderr)
            return LOST_STATUS
    return 0


def _run_holding(held: Any, command: list[str]) -> int:
    """Runs `command` (no shell) while the lease is held; a lost lease stops it."""
    environment = {
        **os.environ,
        "VESSIK_SERVER": held.server,
        "VESSIK_SERIAL": held.serial,
        "VESSIK_LEASE_TOKEN": str(held.token),
    }
    child = subprocess.Popen(command, env=environment)
    try:
        while True:
            try:
                return child.wait(0.2)
            except subprocess.TimeoutExpired:
                pass
            if held.lost is not None:
                print(f"vessik farm: {held.lost}; stopping {command[0]}", file=sys.stderr)
                child.terminate()
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
                return LOST_STATUS
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def release(args: argparse.Namespace) -> int:
    with _farm(args) as farm:
        was = farm.release(args.device)
    if args.json:
        print(json.dumps({"device": args.device, "holder": None if was is None else was.to_json()}))
    elif was is None:
        print(f"{args.device} was not held")
    else:
        print(f"{args.device}: the lease of {was.host} pid {was.process} (token {was.token}) is ended")
    return 0


def _common(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--server",
        action="append",
        metavar="ADDRESS[,ADDRESS...]",
        help=f"an HDC server of the farm (repeatable; default: ${SERVERS_VARIABLE})",
    )
    parser.add_argument(
        "--store",
        metavar="URL",
        help=f"file://PATH or redis://HOST:PORT/DB (default: ${STORE_VARIABLE}, else a file store in the user's cache)",
    )
    parser.add_argument(
        "--labels", metavar="FILE", help=f"labels per device, JSON or TOML (default: ${LABELS_VARIABLE})"
    )
    parser.add_argument("--json", action="store_true", help="print JSON")


def _commands(farm: argparse.ArgumentParser) -> None:
    actions = farm.add_subparsers(dest="farm_command", required=True, metavar="status|lease|release")
    shown = actions.add_parser("status", help="every device, its labels and its holder")
    _common(shown)
    shown.set_defaults(func=_reported(status))
    taken = actions.add_parser("lease", help="lease a device and run a command (or wait) while it is held")
    _common(taken)
    taken.add_argument("--serial", help="this device (a serial, or SERVER/SERIAL)")
    taken.add_argument("--where", action="append", metavar="NAME=VALUE", help="a label the device must have")
    taken.add_argument(
        "--wait",
        type=float,
        default=None,
        metavar="SECONDS",
        help="how long to wait for a free device (default: as long as it takes)",
    )
    taken.add_argument("--ttl", type=float, default=30.0, metavar="SECONDS", help="the lease's time to live")
    taken.add_argument(
        "command",
        nargs=argparse.REMAINDER,
        help="the command to run (after --); $VESSIK_SERVER and $VESSIK_SERIAL name the device",
    )
    taken.set_defaults(func=_reported(lease))
    ended = actions.add_parser("release", help="end the lease on a device, whoever holds it")
    _common(ended)
    ended.add_argument("device", metavar="SERVER/SERIAL")
    ended.set_defaults(func=_reported(release))


def register(subparsers: Any) -> argparse.ArgumentParser:
    """Adds "farm" to the subcommands of another parser; the parsed namespace's
    ``func(namespace)`` runs it and returns the exit status."""
    farm = subparsers.add_parser("farm", help="lease devices of several servers (status, lease, release)")
    _commands(farm)
    # As a group of vessik's command line: its handler runs the farm's own.
    farm.set_defaults(handler=lambda invocation: int(invocation.args.func(invocation.args)))
    return farm


def _reported(command: Callable[[argparse.Namespace], int]) -> Callable[[argparse.Namespace], int]:
    """`command`, with the farm's failures printed as one line and exit status 1."""

    def run(args: argparse.Namespace) -> int:
        try:
            return int(command(args))
        except (HdcError, ValueError, OSError) as error:
            print(f"vessik farm: {error}", file=sys.stderr)
            return 1

    return run


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="vessik farm", description="Devices of several HDC servers, leased to one holder at a time."
    )
    _commands(parser)
    args = parser.parse_args(argv)
    return int(args.func(args))
