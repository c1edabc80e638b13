"""The stub's input and state classes are written from the C++ field lists
(scripts/generate_stub.py): the committed stub is what the lists give, and a row
added to a list reaches the stub with its argument, property and place."""

import importlib.util
import re
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
_spec = importlib.util.spec_from_file_location("generate_stub", ROOT / "scripts" / "generate_stub.py")
generate_stub = importlib.util.module_from_spec(_spec)
sys.modules["generate_stub"] = generate_stub
_spec.loader.exec_module(generate_stub)


def test_committed_stub_is_what_the_field_lists_give():
    assert generate_stub.STUB.read_text() == generate_stub.generated_stub(), (
        "python/kestova.pyi is stale: run scripts/generate_stub.py"
    )


def stub_with_row(group_list: str, after: str, row: str) -> str:
    parameters = generate_stub.PARAMETERS.read_text()
    anchor = re.search(rf"^  X\({after},[^\n]*\n", parameters, re.M)
    assert anchor, after
    added = parameters[: anchor.end()] + f"  X({row}) \\\n" + parameters[anchor.end():]
    assert f"#define {group_list}(X)" in parameters
    return generate_stub.generate(
        generate_stub.STUB.read_text(), added, generate_stub.STATE.read_text(),
        generate_stub.DIMENSIONS.read_text(),
    )


def class_text(stub: str, cls: str) -> str:
    return re.search(rf"^class {cls}:\n(?:(?:    .*)?\n)*", stub, re.M).group(0)


@pytest.mark.parametrize("storage, element, argument, prop", [
    ("view", "real_type", "_F64", "_F64"),
    ("view", "int", "_I32", "_I32"),
    ("copy", "real_type", "_F64Like", "_F64"),
    ("copy", "int", "_I32Like", "_I32"),
    ("value", "real_type", "_Float", "float"),
    ("value", "int", "SupportsIndex", "int"),
])
def test_an_added_input_reaches_the_stub(storage, element, argument, prop):
    rank = 0 if storage == "value" else 2
    stub = stub_with_row(
        "KESTOVA_ART_INPUTS", "dropout",
        f"new_input, {storage}, {element}, {rank}, unchecked, any_values",
    )
    art = class_text(stub, "Art")
    args = re.findall(r"^        (\w+): ", art, re.M)
    assert args[args.index("dropout") + 1] == "new_input"
    assert f"        new_input: {argument},\n" in art
    assert art.rstrip().count("/,") == 1 and args[-1] == "initiation_mortality_weight"
    assert f"    @property\n    def new_input(self) -> {prop}: ...\n" in art
    # The other classes are as committed; a copied input joins the docstring's list.
    committed = generate_stub.STUB.read_text()
    assert class_text(stub, "Children") == class_text(committed, "Children")
    assert ("``Art.new_input``" in stub) == (storage == "copy")
