"""The toolkit's docstrings name other objects with Sphinx roles (:func:`name`,
:class:`~pkg.Name`, ...). This griffe extension shows each as code on the pages, and
fails the build (a warning, under ``strict``) when a name resolves to no object of the
package: a reference left behind by a rename or a removal."""

from __future__ import annotations

import re
from typing import Any

import griffe

ROLE = re.compile(r":(?:py:)?(func|class|meth|attr|data|mod|exc|obj|const):`([^`]+)`")
OUTSIDE = ("kestova.", "numpy.", "np.", "xarray.", "xr.", "pandas.", "dask.", "distributed.", "emcee.",
           "scipy.", "matplotlib.", "tqdm.", "h5py.", "os.", "pathlib.")


def _lookup(root: griffe.Module, path: str) -> bool:
    head, _, rest = path.partition(".")
    if head != root.name:
        return False
    try:
        if rest:
            root[rest]
    except (KeyError, ValueError, griffe.AliasResolutionError, griffe.CyclicAliasError):
        return False
    return True


def _scopes(obj: griffe.Object) -> list[str]:
    scopes: list[str] = []
    current: Any = obj
    while current is not None:
        scopes.append(current.path)
        current = current.parent
    return scopes


def resolves(root: griffe.Module, obj: griffe.Object, target: str) -> bool:
    target = target.lstrip("~!").strip()
    if target.startswith(OUTSIDE) or target in ("kestova",):
        return True
    if target.startswith("."):
        module = obj if isinstance(obj, griffe.Module) else obj.module
        bases = [module.path, module.parent.path if module.parent else module.path]
        return any(_lookup(root, base + target) for base in bases)
    if _lookup(root, target):
        return True
    return any(_lookup(root, f"{scope}.{target}") for scope in _scopes(obj))


class SphinxRoles(griffe.Extension):
    def on_package(self, *, pkg: griffe.Module, loader: griffe.GriffeLoader, **kwargs: Any) -> None:
        self._visit(pkg, pkg, set())

    def _visit(self, root: griffe.Module, obj: griffe.Object, seen: set[str]) -> None:
        if obj.path in seen:
            return
        seen.add(obj.path)
        if obj.docstring is not None:
            def code(match: re.Match[str]) -> str:
                target = match.group(2)
                if not resolves(root, obj, target):
                    griffe.logger.warning(f"{obj.path}: the docstring names {target!r}, which does not exist")
                shown = target.lstrip("!")
                if shown.startswith("~"):
                    shown = shown[1:].rsplit(".", 1)[-1]
                return f"`{shown}`"

            obj.docstring.value = ROLE.sub(code, obj.docstring.value)
        for member in obj.members.values():
            if not member.is_alias:
                self._visit(root, member, seen)  # type: ignore[arg-type]
