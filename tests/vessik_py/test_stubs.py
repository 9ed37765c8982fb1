"""The type stubs against what the module's method descriptions do.

stubtest (test_module.py) holds the stubs' names, parameters and defaults to
the module's text signatures; the types are checked here. Each parameter's
annotation must be the type its converter refuses others for, named in the
TypeError it raises; nothing reaches the server (idle_client).
"""

import ast
from pathlib import Path

import pytest

from vessik_py import HdcClient

STUB = Path(__file__).resolve().parents[2] / "python" / "vessik_py-stubs" / "__init__.pyi"

# A parameter's annotation and the word its converter's TypeError names for an int.
CONVERTER_TARGET = {
    "str": "'str'",
    "str | None": "'str'",
    "bool": "'bool'",
    "list[str] | tuple[str, ...]": "'Sequence'",
}
# A valid argument of each annotation that sends nothing by itself.
VALID = {"str": "x", "str | None": None, "bool": False, "list[str] | tuple[str, ...]": ["a.hap"]}


def stub_methods():
    """{name: [(parameter, annotation), ...]} of HdcClient in the stub, self left out."""
    tree = ast.parse(STUB.read_text())
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "HdcClient"]
    return {
        node.name: [(arg.arg, ast.unparse(arg.annotation)) for arg in node.args.args[1:]]
        for node in cls.body
        if isinstance(node, ast.FunctionDef) and not node.name.startswith("_")
    }


def test_the_stub_declares_every_method_and_only_those():
    assert set(stub_methods()) == {name for name in dir(HdcClient) if not name.startswith("_")}


def test_every_annotation_is_one_a_converter_has():
    for name, parameters in stub_methods().items():
        for parameter, annotation in parameters:
            assert annotation in CONVERTER_TARGET, f"{name}({parameter}: {annotation})"


@pytest.mark.parametrize("name", sorted(stub_methods()))
def test_each_parameter_refuses_what_its_annotation_excludes(idle_client, name):
    parameters = stub_methods()[name]
    method = getattr(idle_client, name)
    for index, (parameter, annotation) in enumerate(parameters):
        arguments = [VALID[a] for _, a in parameters]
        arguments[index] = 5
        with pytest.raises(TypeError) as raised:
            method(*arguments)
        assert str(raised.value) == (
            f"argument '{parameter}': 'int' object cannot be converted to {CONVERTER_TARGET[annotation]}"
        )
