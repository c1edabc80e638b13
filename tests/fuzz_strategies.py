"""Hypothesis strategies for the property tests of the Python face, and the rules
that say which constructor arguments the face accepts."""

from __future__ import annotations

import os
import re

import numpy as np
from fuzz_worker import (  # noqa: F401 (qualified_name is used by the tests through here)
    COPY_FIELDS, INT_FIELDS, OPTION_KEYS, array_spec, materialise, qualified_name,
)
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from model_inputs import FLOAT_SCALARS, GROUP_FIELDS, INT_SCALARS, STATE_SHAPES, load_inputs

REFERENCE = load_inputs("generalised_epidemic")
YEARS = 61  # time extent of the reference inputs
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

ARRAY_KEYS = [f"{g}/{f}" for g, fields in GROUP_FIELDS.items() for f in fields
              if f not in INT_SCALARS | FLOAT_SCALARS]
INT_SCALAR_KEYS = [f"{g}/{f}" for g, fields in GROUP_FIELDS.items() for f in fields
                   if f in INT_SCALARS]
FLOAT_SCALAR_KEYS = [f"{g}/{f}" for g, fields in GROUP_FIELDS.items() for f in fields
                     if f in FLOAT_SCALARS]
SHAPES = {key: REFERENCE[key].shape for key in ARRAY_KEYS}

# The start of every message of a failed parameter check.
CHECK_MESSAGE = re.compile(r"^(Demography|Incidence|NaturalHistory|Art|Children|Options)\.\w+")
INCOMPATIBLE = "incompatible constructor arguments"


def fuzz_settings(examples: int) -> settings:
    """Bounded examples, no deadline (a case runs in a child process, slower under
    the sanitizers); KESTOVA_FUZZ_SCALE=10 runs ten times as many, for a longer hunt."""
    scale = float(os.environ.get("KESTOVA_FUZZ_SCALE", "1"))
    return settings(max_examples=max(1, round(examples * scale)), deadline=None,
                    suppress_health_check=[HealthCheck.too_slow])


def field_dtype(key: str) -> np.dtype:
    return np.dtype(np.int32 if key in INT_FIELDS else np.float64)


# ---------------------------------------------------------------------------
# Arrays

DTYPES = ["float64", "float32", "float16", "int32", "int64", "int16", "uint8", "uint32", "bool",
          "complex128", "object"]

SPECIAL = [0.0, -1.0, 1.0, 0.5, 7.0, 15.0, np.nan, np.inf, -np.inf, 1e300, -1e300, 2.0**31]


@st.composite
def fills(draw):
    kind = draw(st.sampled_from(["reference"] * 3 + ["const", "random", "special", "flags"]))
    if kind == "reference":
        return ("reference",)
    if kind == "const":
        return ("const", draw(st.sampled_from(SPECIAL)))
    seed = draw(st.integers(0, 2**32 - 1))
    if kind == "random":
        return ("random", seed, draw(st.sampled_from([1.0, 100.0, 1e6])))
    return (kind, seed)


@st.composite
def shapes(draw, reference, same_rank=False):
    reference = tuple(reference)
    kinds = ["same"] * 4 + ["one_axis"] * 2
    if not same_rank:
        kinds += ["any_rank", "extra_axis", "dropped_axis"]
    kind = draw(st.sampled_from(kinds))
    if kind == "same" or (not reference and kind in ("one_axis", "dropped_axis")):
        return reference
    if kind == "one_axis":
        axis = draw(st.integers(0, len(reference) - 1))
        n = reference[axis]
        new = draw(st.integers(0, n - 1) if n and draw(st.booleans()) else st.integers(n + 1, n + 3))
        return reference[:axis] + (new,) + reference[axis + 1:]
    if kind == "extra_axis":
        return reference + (draw(st.integers(1, 2)),)
    if kind == "dropped_axis":
        return reference[:-1]
    return tuple(draw(st.lists(st.integers(0, 4), max_size=5)))


FLAWS = ["dtype", "byteorder", "order", "step", "writeable", "list", "rank"]


@st.composite
def array_arguments(draw, reference_shape, dtype):
    """An array recipe around the expected shape and element type: random element
    type, byte order, memory order, rank, shape, writeability and contents.

    Three in five recipes have the layout a view accepts (shape and contents
    still vary), one in five has exactly one thing wrong, the rest anything."""
    mode = draw(st.sampled_from(["accepted"] * 3 + ["one_flaw", "any"]))
    flaw = draw(st.sampled_from(FLAWS)) if mode == "one_flaw" else None
    if mode == "any":
        layout = dict(
            dtype=draw(st.sampled_from(DTYPES)),
            byteorder=draw(st.sampled_from(["=", ">"])),
            order=draw(st.sampled_from(["F", "C"])),
            step=draw(st.sampled_from([1, 2])),
            writeable=draw(st.booleans()),
            as_list=draw(st.sampled_from([False] * 4 + [True])),
        )
        shape = draw(shapes(reference_shape))
    else:
        layout = dict(dtype=dtype.name, byteorder="=", order="F", step=1, writeable=True,
                      as_list=False)
        shape = draw(shapes(reference_shape, same_rank=flaw != "rank"))
        if flaw == "dtype":
            layout["dtype"] = draw(st.sampled_from([d for d in DTYPES if d != dtype.name]))
        elif flaw == "byteorder":
            layout["byteorder"] = ">"
        elif flaw == "order":
            layout["order"] = "C"
        elif flaw == "step":
            layout["step"] = 2
        elif flaw == "writeable":
            layout["writeable"] = False
        elif flaw == "list":
            layout["as_list"] = True
    return array_spec(shape, subclass=draw(st.sampled_from([False, False, False, True])),
                      fill=draw(fills()), **layout)


OTHER_OBJECTS = st.sampled_from([None, "text", b"bytes", 1.5, 3, (1.0, 2.0), [], {}, object])


def weighted(*choices):
    """One of the strategies, each drawn with its weight: weighted((9, a), (1, b))."""
    pool = [strategy for weight, strategy in choices for _ in range(weight)]
    return st.sampled_from(pool).flatmap(lambda strategy: strategy)


def arguments_for(key):
    """Any argument for a parameter field, array or scalar."""
    if key in INT_SCALAR_KEYS or key in OPTION_KEYS:
        return int_scalars(key)
    if key in FLOAT_SCALAR_KEYS:
        return float_scalars()
    reference = REFERENCE[key]
    return weighted((9, array_arguments(reference.shape, field_dtype(key)).filter(small)),
                    (1, OTHER_OBJECTS))


def state_arguments(name):
    return weighted((9, array_arguments(STATE_SHAPES[name], np.dtype(np.float64)).filter(small)),
                    (1, OTHER_OBJECTS))


def small(spec):
    return int(np.prod(spec["shape"], dtype=np.int64)) <= 40_000


# ---------------------------------------------------------------------------
# Scalars

def int_scalars(key=None):
    # hts_per_year is the number of sub-steps per year: a large value makes every
    # year long, so only a small one is drawn.
    if key == "options/hts_per_year":
        ints = st.one_of(st.integers(-3, 24), st.sampled_from([INT32_MIN, 0, 1]))
    else:
        ints = st.one_of(st.integers(-3, 100), st.integers(INT32_MIN, INT32_MAX),
                         st.sampled_from([INT32_MIN, INT32_MAX, 2**31, -(2**31) - 1, 2**64]))
    return weighted(
        (6, ints), (2, ints.filter(lambda v: INT32_MIN <= v <= INT32_MAX).map(np.int64)),
        (1, st.sampled_from([1.0, float("nan"), np.float64(2.0), None, "3", True])),
    )


def float_scalars():
    return weighted(
        (6, st.floats(allow_nan=True, allow_infinity=True)), (2, st.integers(-(2**70), 2**70)),
        (1, st.sampled_from([2**1100, np.float32(0.5), np.int64(3), None, "0.5", 1j])),
    )


def int_scalar_accepted(value) -> bool:
    """A 32-bit int argument: a Python int or anything with __index__, never a float."""
    if isinstance(value, (float, np.floating)) or not hasattr(value, "__index__"):
        return False
    return INT32_MIN <= int(value) <= INT32_MAX


def float_scalar_accepted(value) -> bool:
    if isinstance(value, (str, bytes, complex)) or value is None:
        return False
    try:
        float(value)
    except (OverflowError, TypeError, ValueError):
        return False
    return True


def view_accepted(value, dtype, rank, shape=None) -> bool:
    """The acceptance test of a view field: a numpy array, Fortran-contiguous, of
    exactly the native element type, of the field's rank (and shape, for state
    arrays), writeable."""
    return (isinstance(value, np.ndarray) and value.flags.f_contiguous
            and value.dtype == dtype and value.dtype.isnative and value.ndim == rank
            and (shape is None or value.shape == tuple(shape)) and value.flags.writeable)


def predicted_refusal(key, recipe) -> bool | None:
    """True when the face must refuse this constructor argument with TypeError,
    False when it must accept it, None when NumPy's conversion decides (copy fields)."""
    if key in STATE_SHAPES:
        return not view_accepted(materialise(recipe), np.dtype(np.float64), len(STATE_SHAPES[key]),
                                 STATE_SHAPES[key])
    if key in INT_SCALAR_KEYS or key in OPTION_KEYS:
        return not int_scalar_accepted(recipe)
    if key in FLOAT_SCALAR_KEYS:
        return not float_scalar_accepted(recipe)
    if key in COPY_FIELDS:
        return None
    reference = REFERENCE[key]
    return not view_accepted(materialise(recipe, reference), field_dtype(key), reference.ndim)
