"""The simulator's modules import one another without a circle (type-only imports count too)."""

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
