"""Running the simulator in its own process, from Python.

Clients that keep the interpreter lock while they wait on the network would
stall a simulator on a thread of the same process, so it always gets a
process of its own. It binds a free loopback port and reports it on stdout;
run-time controls travel as JSON lines over its stdin and stdout, which no
other process can reach. Closing its stdin stops it, so it never outlives
the process that started it.
"""

from __future__ import annotations

import json
import os
import selectors
import signal
import subprocess
import sys
import sysconfig
import tempfile
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import IO, Any

from ..device.sandbox import remove_host_tree

START_LIMIT = 10.0
STOP_LIMIT = 10.0
CONTROL_LIMIT = 10.0
LISTENING = "hdcsim listening on "
PACKAGE_PARENT = str(Path(__file__).resolve().parents[2])
# The caller's sys.path as JSON: the simulator imports handlers' modules from it too.
CALLER_PATH = "HDCSIM_CALLER_PATH"


class SimulatorError(RuntimeError):
    """The simulator did not start, refused a control, or went away."""


def caller_path() -> list[str]:
    """This process's sys.path, with "" made the directory it stands for, then the working directory.

    The simulator takes these after its own: its handlers import as they would here, and
    from the working directory, as they did when `-m` put it first.
    """
    return [os.path.abspath(entry or os.curdir) for entry in sys.path] + [os.getcwd()]


def _read_line(stream: IO[str], limit: float) -> str:
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        if not selector.select(limit):
            return ""
    return stream.readline()


class Simulation:
    """A simulator process and its controls; made by `running`."""

    def __init__(self, process: subprocess.Popen[str], address: str, root: Path, errors: Path) -> None:
        self.process = process
        self.address = address
        self.host, port = address.rsplit(":", 1)
        self.port = int(port)
        self.root = root
        self._errors = errors
        self._final_errors: str | None = None
        self.returncode: int | None = None

    def __repr__(self) -> str:
        return f"<hdcsim at {self.address}, root {self.root}>"

    # Devices

    @property
    def devices(self) -> list[str]:
        """Ids of the devices online now, in the order `list targets` gives them."""
        devices: list[str] = self._control("devices")["devices"]
        return devices

    def sandbox(self, device_id: str | None = None) -> Path:
        """Host directory that stands for the device's "/" (the first device's by default)."""
        return self.root / (device_id or self.devices[0])

    def add_device(self, device_id: str | None = None) -> str:
        """Bring a device online (a new one, or one that left, with its files and bundles); its id."""
        added: str = self._control("add_device", **({"id": device_id} if device_id else {}))["id"]
        return added

    def remove_device(self, device_id: str) -> None:
        """Take a device offline: `list targets` drops it and commands to it fail."""
        self._control("remove_device", id=device_id)

    def add_service(self, device: str, port: int, address: str) -> None:
        """From now on a connection to the device's `port` (through `fport`) reaches `address`, "HOST:PORT"."""
        self._control("add_service", device=device, port=port, address=address)

    def log(self, device: str, *lines: str | Mapping[str, str], tag: str = "HdcSim", level: str = "I") -> None:
        """Append lines to the device's log, stamped now: each a message (logged with `tag` and
        `level`, one of D I W E F), or a dict with "message" and optionally "tag" and "level"."""
        self._control(
            "log",
            device=device,
            lines=[dict(line) if isinstance(line, Mapping) else line for line in lines],
            tag=tag,
            level=level,
        )

    def follow_log(self, device: str, follow: bool = True) -> None:
        """From now on the device's `hilog` (without -x) follows new lines, as a device's does, until
        the client leaves; by default it dumps the log and ends."""
        self._control("follow_log", device=device, follow=follow)

    # Behaviour

    def add_rule(self, rule: Mapping[str, Any] | None = None, **fields: Any) -> None:
        """Append a behaviour rule (the fields of the scenario format); the first match applies."""
        self._control("add_rule", rule={**(rule or {}), **fields})

    def add_program(
        self, name: str, output: str | None = None, exit: int | None = None, handler: str | None = None
    ) -> None:
        """Add a shell command `name`: a fixed output and exit status, or a handler "package.module:function"
        (found on this process's sys.path too) run by the simulator; it replaces a command of that name."""
        fields = {"output": output, "exit": exit, "handler": handler}
        self._control(
            "add_program",
            name=name,
            program={key: value for key, value in fields.items() if value is not None},
            path=caller_path(),
        )

    def set_rules(self, rules: Sequence[Mapping[str, Any]]) -> None:
        self._control("set_rules", rules=list(rules))

    def clear_rules(self) -> None:
        self._control("set_rules", rules=[])

    @property
    def rules(self) -> list[dict[str, Any]]:
        """The rules in force, with what is left of their counts."""
        rules: list[dict[str, Any]] = self._control("rules")["rules"]
        return rules

    # What it was sent

    def received(self, device: str | None = None) -> list[str]:
        """Every command text received, in order (the newest 65,536 of them, 16 MiB at most; of a text longer
        than 65,536 characters its start and its length); with `device`, only those on connections bound to
        that device."""
        texts: list[str] = self._control("received", **({"device": device} if device is not None else {}))["received"]
        return texts

    def clear_received(self) -> None:
        """Forget what was received, and what `check` would report."""
        self._control("clear_received")

    def check(self) -> None:
        """In strict mode, raise AssertionError naming every unknown command and every shell command
        not found that the simulator was sent; otherwise nothing."""
        found = self._control("problems")
        if found["strict"] and found["problems"]:
            raise AssertionError("hdcsim was sent what it does not know:\n" + "\n".join(found["problems"]))

    def stop_answering(self, command: str = "") -> None:
        """From now on, commands starting with `command` (all by default) get no reply at all."""
        self.add_rule(command=command, silent=True)

    # Process

    @property
    def errors(self) -> str:
        """What the simulator printed on stderr so far: empty unless something went wrong."""
        if self._final_errors is not None:
            return self._final_errors
        return self._errors.read_text(errors="replace") if self._errors.exists() else ""

    def stop(self) -> int:
        """Stop the simulator and wait for it; its exit status (0 for a clean stop)."""
        if self.returncode is not None:
            return self.returncode
        process = self.process
        try:
            if process.stdin is not None and not process.stdin.closed:
                process.stdin.close()
        except OSError:
            pass
        try:
            process.wait(STOP_LIMIT)
        except subprocess.TimeoutExpired:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(STOP_LIMIT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        finally:
            if process.stdout is not None:
                process.stdout.close()
        self._final_errors = self.errors
        self.returncode = process.returncode
        return self.returncode

    def _control(self, op: str, **fields: Any) -> dict[str, Any]:
        process = self.process
        if self.returncode is not None or process.poll() is not None:
            raise SimulatorError(f"the simulator has stopped: {self.errors.strip()}")
        assert process.stdin is not None and process.stdout is not None
        try:
            process.stdin.write(json.dumps({"op": op, **fields}) + "\n")
            process.stdin.flush()
        except OSError as exc:
            raise SimulatorError(f"the simulator has gone: {exc}") from None
        line = _read_line(process.stdout, CONTROL_LIMIT)
        if not line:
            raise SimulatorError(f"no answer from the simulator to {op}: {self.errors.strip()}")
        reply: dict[str, Any] = json.loads(line)
        if not reply.pop("ok"):
            raise ValueError(reply["error"])
        return reply


@contextmanager
def running(
    devices: int | Sequence[str] | None = None,
    scenario: Mapping[str, Any] | str | Path | None = None,
    root: str | Path | None = None,
    host_roots: Sequence[str | Path] = (),
    options: Sequence[str] = (),
    strict: bool = False,
) -> Iterator[Simulation]:
    """Run a simulator for the `with` block, and stop it and clean up afterwards, whatever happens.

    devices: a count or a list of ids (default: the scenario's, else 2).
    scenario: a dict in the scenario format, or the path of a JSON file.
    root: where the device sandboxes go; by default a temporary directory, removed afterwards.
    host_roots: host directories that transfers and installs may use, beside the current
        directory and the system temporary directory.
    options: further command-line options, such as ["--idle-timeout", "30"].
    strict: unknown commands and shell commands not found make `check` fail (the scenario's
        "strict" does the same).
    """
    work = Path(tempfile.mkdtemp(prefix="hdcsim-"))
    try:
        # -P: the working directory does not go first on the simulator's path, so a folder
        # named hdcsim there never stands in for the copy this process imported.
        command = [sys.executable, "-P", "-m", "hdcsim", "--port", "0", "--control"]
        if isinstance(devices, int):
            command += ["--devices", str(devices)]
        elif devices is not None:
            scenario = {**_scenario_dict(scenario), "devices": list(devices)}
        if scenario is not None:
            if not isinstance(scenario, (str, Path)):
                path = work / "scenario.json"
                path.write_text(json.dumps(scenario))
                scenario = path
            command += ["--scenario", str(scenario)]
        sandboxes = Path(root) if root is not None else work / "sandboxes"
        sandboxes.mkdir(parents=True, exist_ok=True)
        command += ["--root", str(sandboxes)]
        for host_root in host_roots:
            command += ["--host-root", str(host_root)]
        command += list(options)
        if strict:
            command.append("--strict")
        with _start(command, work / "stderr.txt", sandboxes) as simulation:
            yield simulation
    finally:
        # Iterative: a device tree of any depth leaves nothing behind.
        remove_host_tree(work)


def _scenario_dict(scenario: Mapping[str, Any] | str | Path | None) -> dict[str, Any]:
    if scenario is None:
        return {}
    if isinstance(scenario, (str, Path)):
        loaded: dict[str, Any] = json.loads(Path(scenario).read_text(encoding="utf-8"))
        return loaded
    return dict(scenario)


@contextmanager
def _start(command: list[str], errors: Path, root: Path) -> Iterator[Simulation]:
    env = dict(os.environ)
    env[CALLER_PATH] = json.dumps(caller_path())
    if PACKAGE_PARENT not in {sysconfig.get_path("purelib"), sysconfig.get_path("platlib")}:
        # A copy outside site-packages (a source tree): the child must import this very
        # copy, whatever directory the caller runs in.
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [PACKAGE_PARENT, os.environ.get("PYTHONPATH")]))
    with open(errors, "w") as stderr:
        process = subprocess.Popen(
            command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, text=True, env=env
        )
    simulation = None
    try:
        assert process.stdout is not None
        line = _read_line(process.stdout, START_LIMIT)
        if not line.startswith(LISTENING):
            process.kill()
            process.wait()
            said = errors.read_text().strip().removeprefix("hdcsim: ")
            raise SimulatorError(f"the simulator did not start: {said or line.strip() or 'no word from it'}")
        simulation = Simulation(process, line[len(LISTENING) :].strip(), root, errors)
        yield simulation
    finally:
        if simulation is not None:
            simulation.stop()
        elif process.poll() is None:
            process.kill()
            process.wait()
