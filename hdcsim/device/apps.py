"""Application install and uninstall on a simulated device."""

from __future__ import annotations

import json
import os
import struct
import zipfile
import zlib
from dataclasses import dataclass
from typing import IO, Any

from .hostfs import HostRefused, HostRoots

PACKAGE_SUFFIXES = (".hap", ".hsp")
BUNDLE_NAME_KEY = "bundleName="
# Enough to find the bundle name line without reading a whole large package.
BUNDLE_NAME_SCAN = 1 << 20
APP_DONE = "AppMod finish\n"
# What `bm dump -n` reports of a package whose module.json gives no version.
DEFAULT_VERSION_NAME = "1.0.0"
DEFAULT_VERSION_CODE = 1000000
MODULE_JSON = "module.json"
# A module.json is a few KiB; more than this is refused before it is decompressed whole.
MODULE_JSON_LIMIT = 1 << 20
# The zip's directory is read whole, so its size is bounded too.
ZIP_DIRECTORY_LIMIT = 4 << 20
END_RECORD = struct.Struct("<4s4H2LH")
END_SIGNATURE = b"PK\x05\x06"
ZIP64_LOCATOR = b"PK\x06\x07"
ZIP64_LOCATOR_SIZE = 20


class PackageRejected(Exception):
    pass


def parse_install(rest: str) -> tuple[set[str], list[str]]:
    """Options (-r, -s in that order) and the package paths of an install.

    Paths are not quoted by the client, so words are joined until one ends
    in a package suffix; words left after the last package make one more
    path, which is then refused. One pass, and no look at the file system.
    """
    words = rest.split(" ")
    options = set()
    for option in ("-r", "-s"):
        if words and words[0] == option:
            options.add(words.pop(0))
    packages: list[str] = []
    current: list[str] = []
    for word in words:
        if not current and not word:
            continue
        current.append(word)
        if word.lower().endswith(PACKAGE_SUFFIXES):
            packages.append(" ".join(current))
            current = []
    if current:
        packages.append(" ".join(current))
    return options, packages


def parse_uninstall(rest: str) -> tuple[set[str], str]:
    words = rest.split(" ")
    options = set()
    for option in ("-k", "-s"):
        if len(words) > 1 and words[0] == option:
            options.add(words.pop(0))
    return options, " ".join(words)


@dataclass(frozen=True)
class Bundle:
    """What a package installs: its bundle name, and the version its module.json gives."""

    name: str
    version_name: str = DEFAULT_VERSION_NAME
    version_code: int = DEFAULT_VERSION_CODE


def bundle_name(path: str, roots: HostRoots) -> Bundle:
    """The bundle a package installs: its module.json's, its "bundleName=" line, else its file name.

    Runs in a worker thread: it reads the host file.
    """
    if not path.lower().endswith(PACKAGE_SUFFIXES):
        raise PackageRejected("error: not a .hap or .hsp file")
    try:
        fd = roots.open_read(path)
    except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
        raise PackageRejected("code:9568305 error: install file not found") from None
    except HostRefused as exc:
        raise PackageRejected(f"error: install file {exc}") from None
    except OSError as exc:
        raise PackageRejected(f"error: cannot read install file: {exc.strerror or exc}") from None
    with open(fd, "rb") as package:
        tail = _tail(package)
        if END_SIGNATURE in tail:
            # A zip, even a damaged or hostile one: it is refused, never taken for a text
            # package (zipfile.is_zipfile's answer for such a file differs between versions).
            return _zip_bundle_name(package, tail)
        package.seek(0)
        head = package.read(BUNDLE_NAME_SCAN)
    for line in head.decode("utf-8", errors="replace").splitlines():
        if line.startswith(BUNDLE_NAME_KEY) and line[len(BUNDLE_NAME_KEY) :].strip():
            return Bundle(line[len(BUNDLE_NAME_KEY) :].strip())
    return Bundle(os.path.splitext(os.path.basename(path))[0])


def _tail(package: IO[bytes]) -> bytes:
    """The end of a file where a zip's end record would be (it may be followed by a comment)."""
    size = package.seek(0, os.SEEK_END)
    tail_size = min(size, END_RECORD.size + 0xFFFF)
    package.seek(size - tail_size)
    return package.read(tail_size)


def _check_zip_directory(tail: bytes) -> None:
    """Refuse a zip whose directory is too large to read, before zipfile reads it all."""
    at = tail.rfind(END_SIGNATURE)
    if at < 0 or len(tail) - at < END_RECORD.size:
        raise PackageRejected("error: not a valid package archive")
    _, _, _, _, entries, directory_size, _, _ = END_RECORD.unpack_from(tail, at)
    # A zip64 locator just before the end record sends zipfile to a zip64 directory, whose size the
    # end record does not hold; the largest values mean one too. A package never needs it.
    zip64 = at >= ZIP64_LOCATOR_SIZE and tail[at - ZIP64_LOCATOR_SIZE : at].startswith(ZIP64_LOCATOR)
    if directory_size > ZIP_DIRECTORY_LIMIT or entries == 0xFFFF or zip64:
        raise PackageRejected("error: package archive directory too large")


def _zip_bundle_name(package: IO[bytes], tail: bytes) -> Bundle:
    """The app.bundleName of the module.json in a zip package, read within bounds."""
    _check_zip_directory(tail)
    package.seek(0)
    try:
        with zipfile.ZipFile(package) as archive:
            try:
                info = archive.getinfo(MODULE_JSON)
            except KeyError:
                raise PackageRejected(f"error: no {MODULE_JSON} in the package") from None
            if info.file_size > MODULE_JSON_LIMIT:
                raise PackageRejected(f"error: {MODULE_JSON} too large")
            if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
                # zipfile reads other methods (bzip2, lzma) without bounding what one read inflates.
                raise PackageRejected(f"error: {MODULE_JSON} compressed with an unsupported method")
            with archive.open(info) as member:
                # The size in the directory may lie: the read itself is bounded.
                data = member.read(MODULE_JSON_LIMIT + 1)
    except (zipfile.BadZipFile, zlib.error, NotImplementedError, RuntimeError, EOFError, ValueError) as exc:
        raise PackageRejected(f"error: not a valid package archive: {exc}") from None
    if len(data) > MODULE_JSON_LIMIT:
        raise PackageRejected(f"error: {MODULE_JSON} too large")
    return _module_bundle_name(data)


def _module_bundle_name(data: bytes) -> Bundle:
    try:
        module: Any = json.loads(data)
    except (ValueError, RecursionError):
        raise PackageRejected(f"error: {MODULE_JSON} is not valid JSON") from None
    app = module.get("app") if isinstance(module, dict) else None
    if not isinstance(app, dict):
        raise PackageRejected(f"error: no app.bundleName in {MODULE_JSON}")
    name = app.get("bundleName")
    if not isinstance(name, str) or not name.strip():
        raise PackageRejected(f"error: no app.bundleName in {MODULE_JSON}")
    version_name, version_code = app.get("versionName"), app.get("versionCode")
    return Bundle(
        name.strip(),
        version_name if isinstance(version_name, str) else DEFAULT_VERSION_NAME,
        version_code if isinstance(version_code, int) and not isinstance(version_code, bool) else DEFAULT_VERSION_CODE,
    )


def install_line(path: str, failure: str | None) -> str:
    if failure is None:
        return f"[Info]App install path:{path} msg:install bundle successfully.\n"
    return f"[Info]App install path:{path} msg:error: failed to install bundle. {failure}.\n"


def uninstall_text(failure: str | None) -> str:
    if failure is None:
        return "[Info]App uninstall path: msg:uninstall bundle successfully.\n" + APP_DONE
    return f"[Info]App uninstall path: msg:error: failed to uninstall bundle. {failure}.\n" + APP_DONE
