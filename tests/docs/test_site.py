"""The site builds from the docs/ pages with warnings as errors (a link to a
page or section that does not exist is one), offline, and the links of the
pages GitHub shows outside the site (the README, the changelog) resolve."""

from __future__ import annotations

import os
import re
import runpy
import subprocess
import sys
from pathlib import Path

import pytest

from docs_pages import DOCS, ROOT, name

# [text](target), not images; the target up to a blank or the closing parenthesis.
LINK = re.compile(r"(?<!!)\[[^\]]*\]\((?P<target>[^)\s]+)\)")
HEADING = re.compile(r"^#{1,6} (?P<title>.+)$", re.MULTILINE)
OUTSIDE_THE_SITE = [ROOT / "README.md", ROOT / "CHANGELOG.md"]
# The build takes a few seconds; this only catches a freeze.
LIMIT = 300


def test_the_site_builds_with_warnings_as_errors(tmp_path: Path) -> None:
    # scripts/docs.sh keeps the site it builds; elsewhere it goes with the test's directory.
    out = Path(os.environ.get("VESSIK_DOCS_OUT", tmp_path))
    # Nothing may be fetched: a proxy that refuses every connection makes any fetch a warning.
    closed = "http://127.0.0.1:9"
    env = {**os.environ, "http_proxy": closed, "https_proxy": closed, "HTTP_PROXY": closed, "HTTPS_PROXY": closed}
    # -P: autodoc documents the installed packages, not the tree's hdcsim beside the working directory.
    result = subprocess.run(
        [
            sys.executable,
            "-P",
            "-m",
            "sphinx",
            "-E",
            "-W",
            "--keep-going",
            "-q",
            "-b",
            "html",
            str(DOCS),
            str(out / "html"),
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=LIMIT,
        env=env,
        stdin=subprocess.DEVNULL,
    )
    assert (result.returncode, result.stderr) == (0, ""), result.stdout + result.stderr
    assert (out / "html" / "guides" / "time-limits.html").exists()


def test_the_settings_fetch_nothing() -> None:
    settings = runpy.run_path(str(DOCS / "conf.py"))
    assert not {"sphinx.ext.intersphinx", "sphinx.ext.linkcheck"} & set(settings["extensions"])
    assert "intersphinx_mapping" not in settings
    assert settings["nitpicky"] is True


def test_every_guide_is_in_the_site() -> None:
    # The guides' table of contents is a glob: a page dropped into docs/guides/ is listed.
    assert ":glob:\n\nguides/*\n" in (DOCS / "index.md").read_text(encoding="utf-8")


def github_anchor(title: str) -> str:
    """The anchor GitHub and MyST give a heading: lower case, punctuation dropped, blanks as '-'."""
    return re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")


@pytest.mark.parametrize(
    ("title", "anchor"),
    [
        ("Two commands", "two-commands"),
        (
            "vessik_py: `RuntimeError` and what the instance can do afterwards",
            "vessik_py-runtimeerror-and-what-the-instance-can-do-afterwards",
        ),
        ("The simulator refuses a command in strict mode", "the-simulator-refuses-a-command-in-strict-mode"),
    ],
)
def test_github_anchor(title: str, anchor: str) -> None:
    assert github_anchor(title) == anchor


def broken_links(page: Path) -> list[str]:
    broken = []
    for match in LINK.finditer(page.read_text(encoding="utf-8")):
        target = match["target"]
        if re.match(r"[a-z]+:", target):
            continue  # a web address: not checked, nothing is fetched
        path, _, anchor = target.partition("#")
        file = (page.parent / path).resolve() if path else page
        if not file.exists():
            broken.append(f"{target}: no such file")
        elif anchor and anchor not in {github_anchor(t) for t in HEADING.findall(file.read_text(encoding="utf-8"))}:
            broken.append(f"{target}: no such heading")
    return broken


@pytest.mark.parametrize("page", OUTSIDE_THE_SITE, ids=name)
def test_links_outside_the_site_resolve(page: Path) -> None:
    assert broken_links(page) == []


def test_a_broken_link_is_found(tmp_path: Path) -> None:
    (tmp_path / "there.md").write_text("# A heading\n")
    page = tmp_path / "page.md"
    page.write_text(
        "[ok](there.md) [ok](there.md#a-heading) [web](https://example.invalid/x)\n"
        "[gone](missing.md) [wrong](there.md#no-heading)\n"
    )
    assert broken_links(page) == ["missing.md: no such file", "there.md#no-heading: no such heading"]


def test_the_readme_stays_short() -> None:
    # What the project is, installing, the two commands and code; the rest is in the site.
    assert len((ROOT / "README.md").read_bytes()) <= 10 * 1024
