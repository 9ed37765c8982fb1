"""Where the documentation is: the README, the changelog, the site's pages
and the pages they include."""

from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
# The simulator's manual lives beside its code; the site includes it whole.
INCLUDED = [ROOT / "hdcsim" / "README.md"]


def pages() -> list[Path]:
    """Every Markdown page a reader sees, README first."""
    site = sorted(path for path in DOCS.rglob("*.md") if "_build" not in path.parts)
    return [ROOT / "README.md", ROOT / "CHANGELOG.md", *site, *INCLUDED]


def name(path: Path) -> str:
    return str(path.relative_to(ROOT))
