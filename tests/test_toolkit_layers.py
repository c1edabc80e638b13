"""The toolkit's layers: every import points down the layers of its folders (lazy
imports count; imports made only for type annotations do not), no module imports
itself through others, and nothing below the command lines knows argparse."""

import ast
from pathlib import Path

import pytest

import kestova_tools

TOOLKIT = Path(kestova_tools.__file__).resolve().parent

# From the bottom up. Folders of one layer may import one another, but never round in
# a circle; the package's __init__ (its public names, loaded lazily) stands above all.
LAYERS: tuple[frozenset[str], ...] = (
    frozenset({"errors"}),
    frozenset({"schema"}),
    frozenset({"data"}),
    frozenset({"model"}),
    frozenset({"inputs"}),
    frozenset({"compute"}),
    frozenset({"workflows", "calibration", "figures"}),
    frozenset({"cli", "web"}),
)


def _rank(unit: str) -> int:
    for rank, units in enumerate(LAYERS):
        if unit in units:
            return rank
    raise AssertionError(f"{unit} belongs to no layer: add it to LAYERS")


def _type_checking_only(tree: ast.Module) -> set[int]:
    """Line numbers of the statements under ``if TYPE_CHECKING:``."""
    lines: set[int] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and isinstance(node.test, ast.Name) and node.test.id == "TYPE_CHECKING":
            for inner in node.body:
                lines.update(range(inner.lineno, (inner.end_lineno or inner.lineno) + 1))
    return lines


def module_name(root: Path, path: Path) -> str:
    parts = list(path.relative_to(root).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def imports_of(root: Path, path: Path) -> set[str]:
    """The package's modules that ``path`` imports (dotted names below the package),
    at any depth of the module, but not under ``if TYPE_CHECKING:``. ``from . import
    x`` names module ``x`` where there is one."""
    tree = ast.parse(path.read_text())
    skipped = _type_checking_only(tree)
    name = module_name(root, path)
    package = name.split(".") if path.name == "__init__.py" else name.split(".")[:-1]
    if name == "":
        package = []
    known = {module_name(root, p) for p in root.rglob("*.py")}
    found: set[str] = set()
    for node in ast.walk(tree):
        if getattr(node, "lineno", None) in skipped:
            continue
        targets: list[str] = []
        if isinstance(node, ast.ImportFrom):
            if node.level:
                base = package[: len(package) - node.level + 1]
                module = ".".join(base + ([node.module] if node.module else []))
            elif node.module and node.module.split(".")[0] == root.name:
                module = ".".join(node.module.split(".")[1:])
            else:
                continue
            targets.append(module)
            targets += [f"{module}.{a.name}".strip(".") for a in node.names]
        elif isinstance(node, ast.Import):
            targets += [".".join(a.name.split(".")[1:]) for a in node.names if a.name.split(".")[0] == root.name]
        found.update(t for t in targets if t in known)
    found.discard(name)
    return found


def knows_argparse(path: Path) -> bool:
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import) and any(a.name == "argparse" for a in node.names):
            return True
        if isinstance(node, ast.ImportFrom) and node.module == "argparse":
            return True
    return False


def layer_faults(root: Path) -> list[str]:
    """Every upward import, every circle of modules and every module below the command
    lines that imports argparse, in words."""
    modules = {module_name(root, p): p for p in root.rglob("*.py")}
    graph = {name: imports_of(root, path) for name, path in modules.items()}
    faults = []
    for name, targets in sorted(graph.items()):
        if name == "":  # the package's public names
            continue
        unit = name.split(".")[0]
        for target in sorted(targets):
            other = target.split(".")[0]
            if target == "":
                faults.append(f"{name} imports the package's public names")
            elif other != unit and _rank(other) > _rank(unit):
                faults.append(f"{name} imports {target}, a layer above it")
        if _rank(unit) < _rank("cli") and knows_argparse(modules[name]):
            faults.append(f"{name} imports argparse")
    # circles: a depth-first search that meets a module still on its path
    state: dict[str, int] = {}
    path: list[str] = []

    def visit(name: str) -> None:
        state[name] = 1
        path.append(name)
        for target in sorted(graph[name]):
            if state.get(target) == 1:
                faults.append("circle: " + " -> ".join(path[path.index(target):] + [target]))
            elif target not in state:
                visit(target)
        path.pop()
        state[name] = 2

    for name in sorted(graph):
        if name not in state:
            visit(name)
    return faults


def test_the_toolkit_keeps_its_layers():
    assert {p.name for p in TOOLKIT.iterdir() if p.is_dir() and (p / "__init__.py").exists()} <= set().union(*LAYERS)
    assert layer_faults(TOOLKIT) == []


def _tree(root: Path, files: dict[str, str]) -> Path:
    package = root / "kestova_tools"
    for name, text in files.items():
        path = package / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    for folder in [package, *[p for p in package.rglob("*") if p.is_dir()]]:
        (folder / "__init__.py").touch()
    return package


@pytest.mark.parametrize("files, fault", [
    ({"data/results.py": "def run():\n    from ..model.projection import Projection\n",
      "model/projection.py": "class Projection: ...\n"},
     "data.results imports model.projection, a layer above it"),
    ({"schema/dims.py": "from kestova_tools.cli import common\n", "cli/common.py": ""},
     "schema.dims imports cli.common, a layer above it"),
    ({"calibration/fitting.py": "from ..figures import fit\n",
      "figures/fit.py": "from ..calibration.fitting import Fit\n"},
     "circle: calibration.fitting -> figures.fit -> calibration.fitting"),
    ({"data/a.py": "from . import b\n", "data/b.py": "from .a import x\n"},
     "circle: data.a -> data.b -> data.a"),
    ({"workflows/batch.py": "import argparse\n"}, "workflows.batch imports argparse"),
    ({"model/projection.py": "from .. import run\n"}, "model.projection imports the package's public names"),
])
def test_an_upward_import_or_a_circle_is_found(tmp_path, files, fault):
    assert fault in layer_faults(_tree(tmp_path, files))


def test_imports_for_annotations_only_and_downward_ones_are_allowed(tmp_path):
    package = _tree(tmp_path, {
        "calibration/figure.py": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n"
                                 "    from .fitting import Fit\nfrom ..data import files\n",
        "calibration/fitting.py": "def plot():\n    from .figure import draw\n",
        "data/files.py": "from ..schema import dims\n",
        "schema/dims.py": "",
    })
    assert layer_faults(package) == []
