"""Plans: a device helper written once as a generator of steps (a command
line, a push, a pull), run by the blocking face or by asyncio alike.

A plan yields a step and is sent the step's result; a step that fails is
thrown into the plan, so it can tidy up on the device before the error goes
on. The helper's ``timeout`` bounds the whole plan: each step gets what is
left of it.
"""

from __future__ import annotations

import time
from collections.abc import Awaitable, Generator
from dataclasses import dataclass
from typing import Protocol, TypeVar, Union

from .results import Completed
from .errors import Timeout

T = TypeVar("T")


@dataclass(frozen=True)
class Shell:
    """Run a command line; the plan is sent its Completed. A tidying step
    (removing what the plan left on the device) runs under a bound of its
    own, so it still runs after the plan's time is up."""

    command: str
    tidy: bool = False


@dataclass(frozen=True)
class Push:
    """Send a host file to the device; the plan is sent the reply text."""

    local: str
    remote: str


@dataclass(frozen=True)
class Pull:
    """Receive a device file on the host; the plan is sent the reply text."""

    remote: str
    local: str


Step = Union[Shell, Push, Pull]
Plan = Generator[Step, object, T]


# What a tidying step may take, whatever is left of the plan's time.
TIDY_TIMEOUT = 10.0


def shell(command: str, *, tidy: bool = False) -> Generator[Step, object, Completed]:
    done = yield Shell(command, tidy)
    assert isinstance(done, Completed)
    return done


def push(local: str, remote: str) -> Generator[Step, object, str]:
    reply = yield Push(local, remote)
    return str(reply)


def pull(remote: str, local: str) -> Generator[Step, object, str]:
    reply = yield Pull(remote, local)
    return str(reply)


class Transport(Protocol):
    def run(self, command: str, *, timeout: float | None = None) -> Completed: ...

    def push(self, local: str, remote: str, *, timeout: float | None = None) -> str: ...

    def pull(self, remote: str, local: str, *, timeout: float | None = None) -> str: ...


class AsyncTransport(Protocol):
    def run(self, command: str, *, timeout: float | None = None) -> Awaitable[Completed]: ...

    def push(self, local: str, remote: str, *, timeout: float | None = None) -> Awaitable[str]: ...

    def pull(self, remote: str, local: str, *, timeout: float | None = None) -> Awaitable[str]: ...


class _Deadline:
    def __init__(self, timeout: float | None) -> None:
        self._end = None if timeout is None else time.monotonic() + timeout
        self._timeout = timeout

    def left(self, step: Step) -> float | None:
        if isinstance(step, Shell) and step.tidy:
            return TIDY_TIMEOUT
        if self._end is None:
            return None
        left = self._end - time.monotonic()
        if left <= 0:
            raise Timeout(f"the call took longer than its timeout of {self._timeout} s")
        return left


def _sync_step(device: Transport, step: Step, timeout: float | None) -> object:
    if isinstance(step, Shell):
        return device.run(step.command, timeout=timeout)
    if isinstance(step, Push):
        return device.push(step.local, step.remote, timeout=timeout)
    return device.pull(step.remote, step.local, timeout=timeout)


async def _async_step(device: AsyncTransport, step: Step, timeout: float | None) -> object:
    if isinstance(step, Shell):
        return await device.run(step.command, timeout=timeout)
    if isinstance(step, Push):
        return await device.push(step.local, step.remote, timeout=timeout)
    return await device.pull(step.remote, step.local, timeout=timeout)


def drive(plan: Plan[T], device: Transport, timeout: float | None) -> T:
    """Runs `plan` on a blocking device."""
    deadline = _Deadline(timeout)
    try:
        step = next(plan)
        while True:
            try:
                result = _sync_step(device, step, deadline.left(step))
            except Exception as error:
                step = plan.throw(error)
            else:
                step = plan.send(result)
    except StopIteration as stop:
        return stop.value  # type: ignore[no-any-return]
    finally:
        plan.close()


async def drive_async(plan: Plan[T], device: AsyncTransport, timeout: float | None) -> T:
    """Runs `plan` on a vessik.aio device."""
    deadline = _Deadline(timeout)
    try:
        step = next(plan)
        while True:
            try:
                result = await _async_step(device, step, deadline.left(step))
            except Exception as error:
                step = plan.throw(error)
            else:
                step = plan.send(result)
    except StopIteration as stop:
        return stop.value  # type: ignore[no-any-return]
    finally:
        plan.close()
