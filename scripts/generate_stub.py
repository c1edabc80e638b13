#!/usr/bin/env python3
"""Writes the classes of python/kestova.pyi that the C++ field lists declare.

The model inputs are declared once, in their group's list in
src/model/parameters.hpp (a row ``X(name, storage, type, rank, ...)`` per input,
the groups in ``KESTOVA_INPUT_GROUPS``), and the state fields in their lists in
src/model/state.hpp. This script rewrites, from those lists, the stub's classes
of the input groups and of the two state parts, and the module docstring's list
of copied inputs; the rest of the stub is left as it is.

    scripts/generate_stub.py           # rewrite python/kestova.pyi
    scripts/generate_stub.py --check   # exit 1 if it is not what the lists give
"""

from __future__ import annotations

import re
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PARAMETERS = ROOT / "src" / "model" / "parameters.hpp"
STATE = ROOT / "src" / "model" / "state.hpp"
DIMENSIONS = ROOT / "src" / "model" / "dimensions.hpp"
STUB = ROOT / "python" / "kestova.pyi"

# (storage, element type) -> (constructor argument, property)
INPUT_TYPES = {
    ("view", "real_type"): ("_F64", "_F64"),
    ("view", "int"): ("_I32", "_I32"),
    ("copy", "real_type"): ("_F64Like", "_F64"),
    ("copy", "int"): ("_I32Like", "_I32"),
    ("value", "real_type"): ("_Float", "float"),
    ("value", "int"): ("SupportsIndex", "int"),
}


@dataclass(frozen=True)
class Field:
    name: str
    argument: str
    prop: str
    comment: str = ""


def macro_rows(text: str, macro: str, row: str) -> list[list[str]]:
    """The leading arguments of the rows ``row(a, b, ...)`` of ``#define macro(row)``."""
    match = re.search(rf"^#define {macro}\({row}\)[^\n]*\\\n((?:[^\n]*\\\n)*[^\n]*)$", text, re.M)
    if match is None:
        raise SystemExit(f"{macro} not found")
    rows = []
    for line in match.group(1).splitlines():
        found = re.match(rf"\s*{row}\(([^(),]+(?:,\s*[^(),]+)*)", line)
        if found:
            rows.append([part.strip() for part in found.group(1).split(",")])
    return rows


def input_groups(text: str) -> tuple[dict[str, list[Field]], list[str]]:
    """The input groups' fields, and the copied inputs as ``Group.name``."""
    groups: dict[str, list[Field]] = {}
    copies: list[str] = []
    for cls, macro, *_ in macro_rows(text, "KESTOVA_INPUT_GROUPS", "G"):
        fields = []
        for name, storage, element, *_ in macro_rows(text, macro, "X"):
            argument, prop = INPUT_TYPES[(storage, element)]
            fields.append(Field(name, argument, prop))
            if storage == "copy":
                copies.append(f"{cls}.{name}")
        groups[cls] = fields
    return groups, copies


def state_parts(text: str, dims_text: str) -> dict[str, list[Field]]:
    dims = {m[0]: int(m[1]) for m in re.findall(r"constexpr int (\w+) = (\d+);", dims_text)}
    sizes = {
        name: tuple(int(d) if d.isdigit() else dims[d] for d in re.split(r",\s*", extents))
        for name, extents in re.findall(r"using (Sizes\w+) = Eigen::Sizes<([^>]*)>;", text)
    }
    parts = {}
    for cls, macro in (("BaseModelState", "KESTOVA_BASE_STATE_FIELDS"),
                       ("ChildModelState", "KESTOVA_CHILD_STATE_FIELDS")):
        parts[cls] = [
            Field(name, "_F64", "_F64", f"  # shape ({', '.join(map(str, sizes[size]))})")
            for name, size in macro_rows(text, macro, "X")
        ]
    return parts


def class_block(cls: str, fields: list[Field], by_keyword: bool) -> str:
    lines = [f"class {cls}:"]
    if by_keyword:
        lines += [f'    """Views on {len(fields)} caller-owned float64 arrays of fixed shape."""', ""]
    lines += ["    def __init__(", "        self,"]
    lines += [f"        {f.name}: {f.argument},{f.comment}" for f in fields]
    if not by_keyword:
        lines.append("        /,")
    lines.append("    ) -> None: ...")
    for f in fields:
        lines += ["    @property", f"    def {f.name}(self) -> {f.prop}: ..."]
    return "\n".join(lines)


def replace_class(stub: str, cls: str, block: str) -> str:
    start = re.search(rf"^class {cls}:\n", stub, re.M)
    if start is None:
        raise SystemExit(f"class {cls} not found in {STUB}")
    end = re.compile(r"^\S", re.M).search(stub, start.end())
    stop = end.start() if end else len(stub)
    body = stub[start.start():stop].rstrip("\n")
    return stub[: start.start()] + block + stub[start.start() + len(body):]


def module_docstring(copies: list[str]) -> str:
    names = ", ".join(f"``{c}``" for c in copies)
    first = textwrap.fill(
        "Array arguments of view fields must be writeable, Fortran-ordered NumPy arrays of "
        "float64 (``int32`` for flags and indices); they are shared with the model, not "
        f"copied. Copy fields ({names}) accept anything NumPy converts. Properties are "
        "read-only; arrays read from them are read-only views. The constructors of the "
        "parameter classes and of ``State`` take their arguments by position only.",
        width=84, break_on_hyphens=False,
    )
    return first


def generate(stub: str, parameters: str, state: str, dimensions: str) -> str:
    groups, copies = input_groups(parameters)
    for cls, fields in groups.items():
        stub = replace_class(stub, cls, class_block(cls, fields, by_keyword=False))
    for cls, fields in state_parts(state, dimensions).items():
        stub = replace_class(stub, cls, class_block(cls, fields, by_keyword=True))
    # The docstring's first paragraph, after its title line and a blank line.
    head = re.match(r'"""[^\n]*\n\n(.*?)(?=\n\n|\n""")', stub, re.S)
    if head is None:
        raise SystemExit(f"the module docstring of {STUB} has no first paragraph")
    return stub[: head.start(1)] + module_docstring(copies) + stub[head.end(1):]


def generated_stub() -> str:
    return generate(STUB.read_text(), PARAMETERS.read_text(), STATE.read_text(),
                    DIMENSIONS.read_text())


def main(argv: list[str]) -> int:
    text = generated_stub()
    if argv == ["--check"]:
        if text != STUB.read_text():
            print(f"{STUB} differs from what the field lists give; run {__file__}")
            return 1
        return 0
    if argv:
        print(__doc__)
        return 2
    STUB.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
