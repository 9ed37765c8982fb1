"""The site's vessik_py reference against the module and its stubs: every
method is there once, with the module's parameters and defaults, the stubs'
types, and the docstring's summary as its first line."""

import ast
import re
from pathlib import Path

import pytest

from vessik_py import HdcClient

REPO_ROOT = Path(__file__).resolve().parents[2]
REFERENCE = REPO_ROOT / "docs" / "reference" / "vessik_py.md"
STUBS = REPO_ROOT / "python" / "vessik_py-stubs" / "__init__.pyi"

# "### `client.shell(command: str) -> str`", or "### `HdcClient(addr: str)`" for the constructor.
HEADING = re.compile(r"^### `(?:client\.(?P<method>\w+)|HdcClient)\((?P<parameters>.*)\)(?: -> (?P<result>.+))?`$")


def reference_entries():
    """{name: (parameters, result, first paragraph)} from the reference's Methods section."""
    section = REFERENCE.read_text(encoding="utf-8").split("\n## Methods\n", 1)[1].split("\n## ", 1)[0]
    entries = {}
    for block in section.split("\n### ")[1:]:
        heading, _, body = ("### " + block).partition("\n")
        match = HEADING.match(heading)
        assert match, f"not a signature heading: {heading!r}"
        name = match["method"] or "__new__"
        assert name not in entries, f"{name} is described twice"
        entries[name] = (match["parameters"], match["result"], body.strip().split("\n\n", 1)[0])
    return entries


def stub_signatures():
    """{name: (parameters without self or cls, result)} as the stubs declare them."""
    tree = ast.parse(STUBS.read_text(encoding="utf-8"))
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "HdcClient"]
    signatures = {}
    for node in cls.body:
        if isinstance(node, ast.FunctionDef):
            node.args.args = node.args.args[1:]
            signatures[node.name] = (ast.unparse(node.args), ast.unparse(node.returns))
    return signatures


def parsed(parameters):
    return ast.parse(f"def f({parameters}): pass").body[0].args


def without_types(parameters):
    """ "a: str, b: bool = False" as "a, b=False", the form of __text_signature__."""
    arguments = parsed(parameters)
    for argument in arguments.args:
        argument.annotation = None
    return ast.unparse(arguments)


ENTRIES = reference_entries()
STUB_SIGNATURES = stub_signatures()


def test_every_method_is_described_once():
    public = {name for name in vars(HdcClient) if not name.startswith("_")}
    assert set(ENTRIES) == public | {"__new__"}


@pytest.mark.parametrize("name", sorted(ENTRIES))
def test_reference_agrees_with_the_module_and_the_stubs(name):
    parameters, result, summary = ENTRIES[name]
    target = HdcClient if name == "__new__" else getattr(HdcClient, name)
    module_parameters = re.sub(r"^\((?:\$\w+(?:, )?)?|\)$", "", target.__text_signature__)
    assert without_types(parameters) == module_parameters
    stub_parameters, stub_result = STUB_SIGNATURES[name]
    assert ast.unparse(parsed(parameters)) == stub_parameters
    assert (result or "HdcClient") == stub_result
    assert summary == target.__doc__.split("\n", 1)[0] + "."
