"""The simulator's modules import one another without a circle (type-only imports count too),
and its rooms import only the rooms below them."""

from __future__ import annotations

import ast
from pathlib import Path

import hdcsim

PACKAGE = Path(hdcsim.__file__).parent


def _imports() -> dict[str, set[str]]:
    """Each module (a package by its own name) and the modules it imports from within the simulator:
    `from .package import module` imports the package and that module both."""
    graph: dict[str, set[str]] = {}
    for path in PACKAGE.rglob("*.py"):
        parts = ["hdcsim", *path.relative_to(PACKAGE).with_suffix("").parts]
        is_package = parts[-1] == "__init__"
        module = ".".join(parts[:-1] if is_package else parts)
        found = graph.setdefault(module, set())
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.ImportFrom) and node.level:
                package = module.split(".") if is_package else module.split(".")[:-1]
                base = ".".join(package[: len(package) - (node.level - 1)])
                origin = f"{base}.{node.module}" if node.module else base
                found.add(origin)
                found.update(f"{origin}.{alias.name}" for alias in node.names)
    # Names imported from a module are no modules of their own: only modules are kept.
    return {
        module: {name for name in imported if name in graph and name != module} for module, imported in graph.items()
    }


def _circle(graph: dict[str, set[str]]) -> list[str] | None:
    done: set[str] = set()

    def visit(module: str, path: list[str]) -> list[str] | None:
        if module in path:
            return path[path.index(module) :] + [module]
        if module in done or module not in graph:
            return None
        for imported in sorted(graph[module]):
            if (circle := visit(imported, [*path, module])) is not None:
                return circle
        done.add(module)
        return None

    return next((circle for module in sorted(graph) if (circle := visit(module, [])) is not None), None)


def test_no_module_of_the_simulator_imports_itself_round_a_circle() -> None:
    graph = _imports()
    assert "hdcsim.server.state" in graph and "hdcsim.shell.command" in graph["hdcsim.shell.runner"]
    assert "hdcsim.device.apps" in graph["hdcsim.jobs.job"]
    assert _circle(graph) is None


# Lowest first: a room imports from the rooms before it in this list, never from one after.
ROOMS = ["device", "shell", "jobs", "server", "launch"]
# Modules outside every room; the leaves are below all rooms, the faces above them.
LEAVES = {"hdcsim.errors"}
FACES = {"hdcsim", "hdcsim.__main__", "hdcsim.pytest_plugin"}


def _room(module: str) -> str:
    parts = module.split(".")
    return parts[1] if len(parts) > 1 and parts[1] in ROOMS else module


def _upward(graph: dict[str, set[str]]) -> list[tuple[str, str]]:
    """Each import that reaches a room (or a face) above the importer's own, and every import of a leaf."""
    rank = {room: level for level, room in enumerate(ROOMS, start=1)}
    rank.update(dict.fromkeys(LEAVES, 0))
    rank.update(dict.fromkeys(FACES, len(ROOMS) + 1))
    wrong = []
    for module, imported in graph.items():
        mine = rank[_room(module)]
        for other in imported:
            theirs = rank[_room(other)]
            if theirs > mine or theirs == mine == 0:
                wrong.append((module, other))
    return sorted(wrong)


def test_every_module_belongs_to_a_room_a_leaf_or_a_face() -> None:
    graph = _imports()
    outside = {module for module in graph if _room(module) == module} - LEAVES - FACES
    assert outside == set()
    assert {_room(module) for module in graph} >= set(ROOMS)


def test_rooms_import_only_the_rooms_below_them() -> None:
    graph = _imports()
    assert _upward(graph) == []


def test_an_import_from_a_room_above_is_caught() -> None:
    graph = {
        "hdcsim.errors": {"hdcsim.device.services"},
        "hdcsim.device.services": set(),
        "hdcsim.shell.runner": {"hdcsim.server.wire", "hdcsim.device.services", "hdcsim.errors"},
        "hdcsim.server.wire": set(),
        "hdcsim.server.commands": {"hdcsim.shell.runner", "hdcsim.server.wire"},
        "hdcsim.pytest_plugin": {"hdcsim.launch.running"},
        "hdcsim.launch.running": {"hdcsim.pytest_plugin"},
    }
    assert _upward(graph) == [
        ("hdcsim.errors", "hdcsim.device.services"),
        ("hdcsim.launch.running", "hdcsim.pytest_plugin"),
        ("hdcsim.shell.runner", "hdcsim.server.wire"),
    ]
