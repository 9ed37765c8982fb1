"""Application install and uninstall on a simulated device."""

from __future__ import annotations

import os

from .hostfs import HostRefused, HostRoots

PACKAGE_SUFFIXES = (".hap", ".hsp")
BUNDLE_NAME_KEY = "bundleName="
# Enough to find the bundle name line without reading a whole large package.
BUNDLE_NAME_SCAN = 1 << 20
APP_DONE = "AppMod finish\n"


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


def bundle_name(path: str, roots: HostRoots) -> str:
    """The bundle a package installs: its "bundleName=" line, else its file name.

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
        head = package.read(BUNDLE_NAME_SCAN)
    for line in head.decode("utf-8", errors="replace").splitlines():
        if line.startswith(BUNDLE_NAME_KEY) and line[len(BUNDLE_NAME_KEY):].strip():
            return line[len(BUNDLE_NAME_KEY):].strip()
    return os.path.splitext(os.path.basename(path))[0]


def install_line(path: str, failure: str | None) -> str:
    if failure is None:
        return f"[Info]App install path:{path} msg:install bundle successfully.\n"
    return f"[Info]App install path:{path} msg:error: failed to install bundle. {failure}.\n"


def uninstall_text(failure: str | None) -> str:
    if failure is None:
        return "[Info]App uninstall path: msg:uninstall bundle successfully.\n" + APP_DONE
    return f"[Info]App uninstall path: msg:error: failed to uninstall bundle. {failure}.\n" + APP_DONE
