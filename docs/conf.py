"""Sphinx settings for vessik_py's documentation site.

The site is built by the test command with warnings as errors, offline: no
intersphinx inventories and no external link check, so a clean machine with
no route out builds the same pages. The API reference is made by autodoc from
the installed packages (the wheel the test command installs).
"""

import re

project = "vessik_py"
author = "the vessik_py developers"
copyright = "vessik_py developers"

extensions = ["myst_parser", "sphinx.ext.autodoc"]
source_suffix = {".md": "markdown"}
myst_enable_extensions = ["colon_fence"]
# Links to a section of another page: [text](page.md#the-section).
myst_heading_anchors = 3

# Every cross-reference must resolve; names from outside this project (the
# standard library, typing) have no inventory here, as nothing is fetched.
nitpicky = True
nitpick_ignore_regex = [
    # Outside the project: the standard library, typing, pytest.
    (r"py:.*", r"(?!vessik\b|hdcsim\b).*"),
    # Private names and the simulator's internals, which the signatures name.
    (r"py:.*", r".*\._\w+.*"),
    # The mixins that give Client and Device their helpers, by their modules' names.
    (r"py:class", r"vessik\.(events|files|apps|device_paths)\.\w+"),
    (r"py:.*", r"hdcsim\.(?!pytest_plugin\b)[a-z_]+\..*"),
    # A string annotation autodoc does not parse.
    (r"py:class", r"'.*"),
]

# The docstrings are plain text: `name` is code, as in the Markdown pages.
default_role = "literal"
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "show-inheritance": True}

# The figures are parts of pages (included), not pages.
exclude_patterns = ["_build", "requirements.txt", "figures/*"]
html_theme = "furo"
html_title = "vessik_py"
# The site is read offline too: no web fonts or scripts from elsewhere.
html_theme_options = {"footer_icons": []}


FIELD = re.compile(r"[\w.\[\]()=, '\"*-]+(?: -> [\w.]+)?: ")


def plain_docstring(lines):
    """A plain-text docstring as reStructuredText: an indented line continues
    the line above it, and a paragraph of "name: what" lines is a list."""
    joined = []
    for line in lines:
        if joined and joined[-1].strip() and line.startswith(" ") and line.strip():
            joined[-1] += " " + line.strip()
        else:
            joined.append(line)
    result, paragraph = [], []
    for line in joined + [""]:
        if line.strip():
            paragraph.append(line)
            continue
        if len(paragraph) > 1 and all(FIELD.match(item) for item in paragraph):
            paragraph = ["- " + item for item in paragraph]
        result.extend(paragraph + [""])
        paragraph = []
    return result


def process_docstring(app, what, name, obj, options, lines):
    if name.split(".")[0] in ("vessik", "hdcsim", "vessik_py"):
        lines[:] = plain_docstring(lines)


def setup(app):
    app.connect("autodoc-process-docstring", process_docstring)
