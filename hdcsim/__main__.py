"""Command line: python -m hdcsim [--host H] [--port P] [--root DIR] [--devices N]."""

from __future__ import annotations

import argparse
import asyncio
import ipaddress
import shutil
import signal
import sys
import tempfile
from pathlib import Path

from .server import Simulator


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


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python -m hdcsim", description="Simulated HDC server.")
    parser.add_argument("--host", type=loopback, default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=8710, help="port to listen on; 0 picks a free one")
    parser.add_argument("--root", type=Path, help="directory for the device sandboxes (default: a temporary one)")
    parser.add_argument("--devices", type=device_count, default=2, help="number of simulated devices")
    return parser.parse_args(argv)


async def serve(host: str, port: int, root: Path, devices: int) -> None:
    simulator = Simulator(root, devices)
    server = await asyncio.start_server(simulator.serve, host, port)
    bound_host, bound_port = server.sockets[0].getsockname()[:2]
    print(f"hdcsim listening on {bound_host}:{bound_port}", flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    await stop.wait()

    server.close()
    await simulator.close()
    await server.wait_closed()


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    temporary = args.root is None
    root = Path(tempfile.mkdtemp(prefix="hdcsim-")) if temporary else args.root
    try:
        asyncio.run(serve(args.host, args.port, root, args.devices))
    except OSError as exc:
        print(f"hdcsim: {exc}", file=sys.stderr)
        return 1
    finally:
        if temporary:
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
