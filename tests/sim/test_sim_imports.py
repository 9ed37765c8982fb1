"""The simulator's modules import one another without a circle (type-only imports count too)."""

from __future__ import annotations

import ast
from pathlib import Path

import hdcsim

PACKAGE = Path(hdcsim.__file__).parent


def _imports() -> dict[str, set[str]]:
    graph: dict[str, set[str]] = {}
    for path in PACKAGE.rglob("*.py"):
        module = ".".join(path.relative_to(PACKAGE).with_suffix("").parts)
        found = graph.setdefault(module, set())
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.ImportFrom) and node.level:
                package = module.split(".")[:-1]
                base = package[:len(package) - (node.level - 1)]
                names = [node.module] if node.module else [alias.name for alias in node.names]
                found.update(".".join([*base, name]) for name in names)
    return graph


def _circle(graph: dict[str, set[str]]) -> list[str] | None:
    done: set[str] = set()

    def visit(module: str, path: list[str]) -> list[str] | None:
        if module in path:
            return path[path.index(module):] + [module]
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
    assert "server" in graph and "shell" in graph["runner"]
    assert _circle(graph) is None
