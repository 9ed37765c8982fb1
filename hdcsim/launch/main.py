"""Command line: python -m hdcsim [options]; see --help and the README."""

from __future__ import annotations

import argparse
import asyncio
import functools
import ipaddress
import json
import logging
import os
import signal
import socket
import sys
import tempfile
from pathlib import Path
from typing import Any

from ..device.hostfs import HostRoots, default_roots
from ..shell.programs import programs
from ..device.sandbox import remove_host_tree
from ..errors import ScenarioError
from ..server.scenario import Scenario, device_ids
from ..jobs.job import run_jobs
from ..jobs.jobs import Jobs
from .running import CALLER_PATH
from ..server.connections import serve as serve_connection
from .control import Control
from ..server.state import Limits, Server
from ..device.state_dir import make_state_directory
from .heap import give_back_large_buffers
from ..jobs.worker import start_worker

DEFAULT_DEVICES = 2


def loopback(host: str) -> str:
    # The simulator copies host files on request, so it must never be reachable from outside.
    if host == "localhost":
        return host
    try:
        if ipaddress.ip_address(host).is_loopback:
            return host
    except ValueError:
        pass
    raise argparse.ArgumentTypeError(f"{host} is not a loopback address")


def device_count(text: str) -> int:
    count = int(text)
    if count < 0:
        raise argparse.ArgumentTypeError("the number of devices cannot be negative")
    return count


def positive(kind: type) -> Any:
    def parse(text: str) -> Any:
        value = kind(text)
        if not value > 0:
            raise argparse.ArgumentTypeError(f"{text} is not above 0")
        return value

    return parse


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    limits = Limits()
    parser = argparse.ArgumentParser(prog="python -m hdcsim", description="Simulated HDC server.")
    parser.add_argument("--host", type=loopback, default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=8710, help="port to listen on; 0 picks a free one")
    parser.add_argument("--root", type=Path, help="directory for the device sandboxes (default: a temporary one)")
    parser.add_argument(
        "--devices",
        type=device_count,
        help=f"number of simulated devices (default: the scenario's, else {DEFAULT_DEVICES})",
    )
    parser.add_argument("--scenario", type=Path, help="JSON scenario file: devices, behaviour rules, events")
    parser.add_argument(
        "--host-root",
        type=Path,
        action="append",
        default=[],
        dest="host_roots",
        help="another host directory that transfers and installs may use (repeatable)",
    )
    parser.add_argument(
        "--handshake-timeout",
        type=positive(float),
        default=limits.handshake_timeout,
        help="seconds a new connection has to answer the handshake",
    )
    parser.add_argument(
        "--idle-timeout",
        type=positive(float),
        default=limits.idle_timeout,
        help="seconds a connection may stay without a command",
    )
    parser.add_argument(
        "--max-connections",
        type=positive(int),
        default=limits.max_connections,
        help="connections served at once; more are closed at once",
    )
    parser.add_argument(
        "--strict",
        action="store_true",
        help="unknown commands and shell commands not found are a test's failure (see check)",
    )
    parser.add_argument(
        "--control", action="store_true", help="take control commands as JSON lines on stdin; stop when stdin closes"
    )
    return parser.parse_args(argv)


def host_roots(args: argparse.Namespace) -> list[str]:
    return [*default_roots(), *map(str, args.host_roots)]


def schedule(server: Server, scenario: Scenario) -> None:
    def leave(device_id: str) -> None:
        if device_id in server.online():
            server.remove_device(device_id)

    loop = asyncio.get_running_loop()
    for event in scenario.events:
        if event.add is not None:
            loop.call_later(event.after, server.add_device, event.add)
        elif event.remove is not None:
            loop.call_later(event.after, leave, event.remove)


def _quiet_accept_backoff() -> None:
    # asyncio backs off by itself when accept() runs out of descriptors; it need not say so each time.
    class Filter(logging.Filter):
        def filter(self, record: logging.LogRecord) -> bool:
            return not str(record.msg).startswith("socket.accept() out of system resource")

    logging.getLogger("asyncio").addFilter(Filter())


async def serve(
    args: argparse.Namespace, root: Path, state: Path, scenario: Scenario, worker: tuple[int, socket.socket]
) -> int:
    devices = (
        device_ids(args.devices)
        if args.devices is not None
        else scenario.devices
        if scenario.devices is not None
        else device_ids(DEFAULT_DEVICES)
    )
    limits = Limits(args.handshake_timeout, args.idle_timeout, args.max_connections)
    roots = HostRoots(host_roots(args), [str(state)])
    _quiet_accept_backoff()
    server = Server(
        root,
        state,
        Jobs(*worker, scenario.job_limits),
        devices,
        scenario.rules,
        roots,
        limits,
        strict=args.strict or scenario.strict,
        disk_quota=scenario.disk_quota,
    )
    failure = await server.check_programs(scenario.programs) if scenario.programs else None
    if failure is not None:
        print(f"hdcsim: {failure}", file=sys.stderr)
        await server.close()
        return 2
    server.programs.update(scenario.programs)
    for device_id, lines in scenario.log.items():
        if device_id in server.devices:
            server.log(device_id, lines)
    for device_id in scenario.follow_log:
        server.follow_log(device_id)
    for device_id, services in scenario.services.items():
        for port, address in services.items():
            server.add_service(device_id, port, address)
    listener = await asyncio.start_server(functools.partial(serve_connection, server), args.host, args.port)
    server.ports = {sock.getsockname()[1] for sock in listener.sockets}
    bound_host, bound_port = listener.sockets[0].getsockname()[:2]
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    # Before the word that it listens: a signal sent right after it must find the handlers.
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    print(f"hdcsim listening on {bound_host}:{bound_port}", flush=True)
    schedule(server, scenario)
    control = asyncio.ensure_future(Control(server, stop).run()) if args.control else None
    await stop.wait()

    listener.close()
    await server.close()
    await listener.wait_closed()
    if control is not None:
        control.cancel()
    return 0


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    # The caller's own import path (hdcsim.running passes it on), for the modules of handlers.
    sys.path.extend(entry for entry in json.loads(os.environ.get(CALLER_PATH, "[]")) if entry not in sys.path)
    try:
        scenario = Scenario.load(args.scenario) if args.scenario else Scenario()
        programs(scenario.programs)
    except ScenarioError as exc:
        print(f"hdcsim: {exc}", file=sys.stderr)
        return 2
    temporary = args.root is None
    root = Path(tempfile.mkdtemp(prefix="hdcsim-")) if temporary else args.root
    # What devices keep besides their files: the simulator's own, out of every client's reach.
    state = make_state_directory(host_roots(args))
    # Before the worker is forked: its children's buffers go back too.
    give_back_large_buffers()
    # Forked before the event loop and any thread start: see jobs/worker.py.
    worker = start_worker(run_jobs)
    try:
        return asyncio.run(serve(args, root, state, scenario, worker))
    except OSError as exc:
        print(f"hdcsim: {exc}", file=sys.stderr)
        return 1
    finally:
        remove_host_tree(state)
        if temporary:
            remove_host_tree(root)
