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


# the engine's class of each group of inputs, by the toolkit's name of the group
TOOLKIT_GROUPS = {"demography": "Demography", "incidence": "Incidence", "natural_history": "NaturalHistory",
                  "art": "Art", "children": "Children"}


@pytest.mark.python_only
def test_the_toolkits_schema_lists_each_group_of_inputs_as_the_engine_declares_it():
    """The toolkit builds each group positionally in its schema's order, so the schema
    must follow the one declaration of the inputs: names, order, element type, and
    which inputs the extension copies."""
    from kestova_tools.data.checks import COPIED_INPUTS
    from kestova_tools.schema import group_fields

    text = generate_stub.PARAMETERS.read_text()
    declared = {cls: generate_stub.macro_rows(text, macro, "X")
                for cls, macro, *_ in generate_stub.macro_rows(text, "KESTOVA_INPUT_GROUPS", "G")}
    assert set(declared) == set(TOOLKIT_GROUPS.values())
    for group, cls in TOOLKIT_GROUPS.items():
        rows = declared[cls]
        fields = group_fields(group)
        assert [f.name for f in fields] == [row[0] for row in rows], group
        for field, (name, storage, element, *_) in zip(fields, rows):
            assert field.kind == ("int" if element == "int" else "float"), name
            assert (name in COPIED_INPUTS) == (storage == "copy"), name
            assert field.is_scalar == (storage == "value"), name
