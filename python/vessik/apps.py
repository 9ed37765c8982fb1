"""Apps and parameters on the device, through its tools: ``bm`` (bundles),
``aa`` (abilities) and ``param``.

Exit statuses decide; texts are read only where a result is a text: the
bundle list of ``bm dump -a`` (one name a line), the JSON that follows the
first line of ``bm dump -n BUNDLE`` (its ``versionName`` and ``versionCode``),
the value ``param get NAME`` prints, and the ``name = value`` lines of
``param get``. A failed app command is told apart by whether the bundle is
in ``bm dump -a``.
"""

from __future__ import annotations

import json
import re
import shlex
from dataclasses import dataclass
from typing import cast

from ._plans import AsyncTransport, Plan, Transport, drive, drive_async, shell
from .device_errors import AppFailed, BundleNotInstalled, ParamFailed

# Bundle and ability names as the app tools take them: no word of theirs can look like an option.
NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.]*")


@dataclass(frozen=True)
class AppInfo:
    bundle: str
    version_name: str
    version_code: int


def _name(text: str, what: str) -> str:
    if not isinstance(text, str) or NAME.fullmatch(text) is None:
        raise ValueError(f"not a {what} name: {text!r}")
    return shlex.quote(text)


def apps_plan() -> Plan[list[str]]:
    done = yield from shell("bm dump -a")
    if done.exit_status != 0:
        raise AppFailed("-a", done.output, done.exit_status, "bm dump")
    return [name.strip() for name in done.output.split("\n") if name.strip()]


def _app_failure(bundle: str, output: str, exit_status: int, what: str) -> Plan[AppFailed]:
    installed = yield from apps_plan()
    kind = AppFailed if bundle in installed else BundleNotInstalled
    return kind(bundle, output, exit_status, what)


def _app_command(bundle: str, command: str, what: str) -> Plan[str]:
    done = yield from shell(command)
    if done.exit_status != 0:
        raise (yield from _app_failure(bundle, done.output, done.exit_status, what))
    return done.output


def app_info_plan(bundle: str) -> Plan[AppInfo]:
    output = yield from _app_command(bundle, f"bm dump -n {_name(bundle, 'bundle')}", "bm dump -n")
    try:
        info = json.loads(output[output.index("{") :])
        return AppInfo(bundle, str(info["versionName"]), int(info["versionCode"]))
    except (ValueError, TypeError, KeyError):
        raise AppFailed(bundle, output, 0, "bm dump -n printed no versionName and versionCode for") from None


def start_plan(bundle: str, ability: str) -> Plan[None]:
    command = f"aa start -a {_name(ability, 'ability')} -b {_name(bundle, 'bundle')}"
    yield from _app_command(bundle, command, "aa start")


def stop_plan(bundle: str) -> Plan[None]:
    yield from _app_command(bundle, f"aa force-stop {_name(bundle, 'bundle')}", "aa force-stop")


def clear_plan(bundle: str, cache_only: bool) -> Plan[None]:
    command = f"bm clean -n {_name(bundle, 'bundle')} {'-c' if cache_only else '-d'}"
    yield from _app_command(bundle, command, "bm clean")


def _param_name(name: str) -> str:
    if not isinstance(name, str) or not name or name.startswith("-") or any(c.isspace() for c in name):
        raise ValueError(f"not a parameter name: {name!r}")
    return shlex.quote(name)


def get_param_plan(name: str) -> Plan[str]:
    done = yield from shell(f"param get {_param_name(name)}")
    if done.exit_status != 0:
        raise ParamFailed(name, done.output, done.exit_status)
    return done.output.removesuffix("\n")


def params_plan() -> Plan[dict[str, str]]:
    done = yield from shell("param get")
    if done.exit_status != 0:
        raise ParamFailed("(all)", done.output, done.exit_status)
    pairs = (entry.partition(" = ") for entry in done.output.split("\n"))
    return {name: value for name, found, value in pairs if found}


def set_param_plan(name: str, value: str) -> Plan[None]:
    if not isinstance(value, str) or "\x00" in value:
        raise ValueError(f"not a parameter value: {value!r}")
    done = yield from shell(f"param set {_param_name(name)} {shlex.quote(value)}")
    if done.exit_status != 0:
        raise ParamFailed(name, done.output, done.exit_status)


class DeviceApps:
    """App and parameter helpers of vessik.Device, made of its ``run``."""

    def _apps(self) -> Transport:
        return cast(Transport, self)

    def apps(self, *, timeout: float | None = None) -> list[str]:
        """The installed bundles (``bm dump -a``)."""
        return drive(apps_plan(), self._apps(), timeout)

    def app_info(self, bundle: str, *, timeout: float | None = None) -> AppInfo:
        return drive(app_info_plan(bundle), self._apps(), timeout)

    def start(self, bundle: str, ability: str, *, timeout: float | None = None) -> None:
        """Starts an ability of an installed bundle (``aa start``)."""
        drive(start_plan(bundle, ability), self._apps(), timeout)

    def stop(self, bundle: str, *, timeout: float | None = None) -> None:
        """Ends the app's process (``aa force-stop``)."""
        drive(stop_plan(bundle), self._apps(), timeout)

    def clear(self, bundle: str, *, cache_only: bool = False, timeout: float | None = None) -> None:
        """Empties the app's data, or only its cache (``bm clean -d`` / ``-c``)."""
        drive(clear_plan(bundle, cache_only), self._apps(), timeout)

    def get_param(self, name: str, *, timeout: float | None = None) -> str:
        return drive(get_param_plan(name), self._apps(), timeout)

    def params(self, *, timeout: float | None = None) -> dict[str, str]:
        return drive(params_plan(), self._apps(), timeout)

    def set_param(self, name: str, value: str, *, timeout: float | None = None) -> None:
        drive(set_param_plan(name, value), self._apps(), timeout)


class AsyncDeviceApps:
    """The same helpers for vessik.aio.Device, as coroutines."""

    def _apps(self) -> AsyncTransport:
        return cast(AsyncTransport, self)

    async def apps(self, *, timeout: float | None = None) -> list[str]:
        return await drive_async(apps_plan(), self._apps(), timeout)

    async def app_info(self, bundle: str, *, timeout: float | None = None) -> AppInfo:
        return await drive_async(app_info_plan(bundle), self._apps(), timeout)

    async def start(self, bundle: str, ability: str, *, timeout: float | None = None) -> None:
        await drive_async(start_plan(bundle, ability), self._apps(), timeout)

    async def stop(self, bundle: str, *, timeout: float | None = None) -> None:
        await drive_async(stop_plan(bundle), self._apps(), timeout)

    async def clear(self, bundle: str, *, cache_only: bool = False, timeout: float | None = None) -> None:
        await drive_async(clear_plan(bundle, cache_only), self._apps(), timeout)

    async def get_param(self, name: str, *, timeout: float | None = None) -> str:
        return await drive_async(get_param_plan(name), self._apps(), timeout)

    async def params(self, *, timeout: float | None = None) -> dict[str, str]:
        return await drive_async(params_plan(), self._apps(), timeout)

    async def set_param(self, name: str, value: str, *, timeout: float | None = None) -> None:
        await drive_async(set_param_plan(name, value), self._apps(), timeout)
