"""The command catalogue against everything made from it: both faces'
methods, their stubs, the method reference, and the simulator's commands."""

from __future__ import annotations

import ast
import inspect
import subprocess
import sys
from pathlib import Path

import pytest
import vessik
import vessik.aio
import vessik_py
from vessik import _core

ROOT = Path(__file__).resolve().parents[2]
CORE_STUB = ROOT / "python" / "vessik" / "_core.pyi"
SPECIFIED_STUB = ROOT / "python" / "vessik_py-stubs" / "__init__.pyi"
CATALOGUE = _core.catalogue()

BASES = {
    ("Client", False): _core.ClientBase,
    ("Device", False): _core.DeviceBase,
    ("Client", True): _core.AioClientBase,
    ("Device", True): _core.AioDeviceBase,
}


def managed_names(owner: str) -> set[str]:
    names = {row["managed"] for row in CATALOGUE if row["owner"] == owner}
    names |= {row["stream"] for row in CATALOGUE if row["owner"] == owner and row["stream"]}
    return names


def stub_classes(path: Path) -> dict[str, dict[str, ast.FunctionDef | ast.AsyncFunctionDef]]:
    tree = ast.parse(path.read_text())
    return {
        node.name: {f.name: f for f in node.body if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef))}
        for node in tree.body
        if isinstance(node, ast.ClassDef)
    }


def stub_parameters(function: ast.FunctionDef | ast.AsyncFunctionDef) -> list[str]:
    arguments = function.args
    names = [a.arg for a in arguments.posonlyargs + arguments.args][1:]
    if arguments.vararg:
        names.append("*" + arguments.vararg.arg)
    return names + [a.arg for a in arguments.kwonlyargs]


def native_parameters(method: object) -> list[str]:
    names = []
    for parameter in list(inspect.signature(method).parameters.values())[1:]:
        prefix = "*" if parameter.kind is inspect.Parameter.VAR_POSITIONAL else ""
        names.append(prefix + parameter.name)
    return names


def test_every_command_is_listed_once():
    # run() is shell with a status line; the openings send no command.
    wires = [row["wire"] for row in CATALOGUE if row["managed"] != "run" and row["wire"]]
    assert len(wires) == len(set(wires))
    assert {row["owner"] for row in CATALOGUE} == {"Client", "Device"}


@pytest.mark.parametrize("owner, aio", sorted(BASES))
def test_each_face_has_exactly_the_catalogues_methods(owner, aio):
    base = BASES[owner, aio]
    native = {name for name, value in vars(base).items() if callable(value) and not name.startswith("__")}
    assert native - {"_close", "_lose"} == managed_names(owner)


@pytest.mark.parametrize("row", CATALOGUE, ids=lambda row: row["managed"])
def test_a_methods_docstring_is_its_rows(row):
    for aio in (False, True):
        method = getattr(BASES[row["owner"], aio], row["managed"])
        assert inspect.getdoc(method) == row["doc"]


def test_the_specified_face_is_the_catalogues_twelve():
    specified = {row["specified"] for row in CATALOGUE if row["specified"]}
    public = {name for name in dir(vessik_py.HdcClient) if not name.startswith("_")}
    assert specified == public
    assert len(specified) == 12
    stub = stub_classes(SPECIFIED_STUB)["HdcClient"]
    assert specified <= set(stub)


@pytest.mark.parametrize("owner, aio", sorted(BASES))
def test_the_stubs_match_the_native_methods(owner, aio):
    base = BASES[owner, aio]
    stub = stub_classes(CORE_STUB)[base.__name__]
    for name in managed_names(owner) | {"_close", "_lose"}:
        assert name in stub, f"{base.__name__}.{name} is missing from the stub"
        if name in ("_close", "_lose"):
            continue
        assert stub_parameters(stub[name]) == native_parameters(getattr(base, name)), name
        # The asyncio face's calls are awaited; its streams and its opening return objects of their own.
        awaited = aio and not name.startswith(("stream_", "_open"))
        assert isinstance(stub[name], ast.AsyncFunctionDef) == awaited, name


def test_the_simulator_knows_every_command():
    from hdcsim.server.commands import SERVER_COMMANDS

    known = {command.name for command in SERVER_COMMANDS.values()}
    wires = {row["wire"] for row in CATALOGUE if row["wire"]}
    assert wires <= known


def test_the_method_reference_is_made_from_the_catalogue():
    made = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "method_reference.py"), "--check"],
        capture_output=True,
        text=True,
        check=False,
    )
    assert made.returncode == 0, made.stdout + made.stderr


def test_the_faces_reexport_the_bases():
    assert issubclass(vessik.Device, _core.DeviceBase)
    assert issubclass(vessik.Client, _core.ClientBase)
    assert issubclass(vessik.aio.Device, _core.AioDeviceBase)
    assert issubclass(vessik.aio.Client, _core.AioClientBase)


def test_stubtest_accepts_the_native_stub(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed: pip install mypy to check the stubs")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "vessik._core"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert result.returncode == 0, result.stdout + result.stderr
