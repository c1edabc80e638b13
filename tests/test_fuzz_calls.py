"""Property tests of the exported functions' arguments and of parameter extents:
random `proj_years`, `save_steps` and `time_step` give exactly the result or the
error they should; a parameter array made smaller along any axis gives ValueError
naming it, or the very same result when the model never reads what was cut; made
larger, it gives the very same result. Every case runs in a child process."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import pytest
from conftest import REFERENCE_CASES
from fuzz_strategies import (
    ARRAY_KEYS, INT32_MAX, INT32_MIN, SHAPES, YEARS, field_dtype, fuzz_settings,
    int_scalar_accepted, qualified_name, weighted,
)
from fuzz_worker import array_spec, digest
from hypothesis import given
from hypothesis import strategies as st
from model_inputs import STATE_SHAPES, build_parameters, load_inputs

import kestova

FUZZ = fuzz_settings(150)
INCOMPATIBLE = "incompatible function arguments"
# Fields whose last axis is the time axis (their extent there is the number of years).
TIMED = [key for key, shape in SHAPES.items() if shape[-1] == YEARS]


@pytest.fixture(scope="module")
def full_run():
    """Steps 0..60 of the reference case: any run or year of it must match these."""
    params = build_parameters(load_inputs("generalised_epidemic"))
    return kestova.run_model_cpp(params, YEARS, list(range(YEARS)))


def saved_digest(full_run, steps):
    return digest((key, full_run[key][..., list(steps)]) for key in full_run)


def year_digest(full_run, t):
    return digest(sorted(
        (name, full_run[name][..., t].reshape(shape, order="F")) for name, shape in STATE_SHAPES.items()
    ))


int_arguments = weighted(
    (8, st.integers(-3, YEARS + 5)), (2, st.integers(INT32_MIN, INT32_MAX)),
    (1, st.sampled_from([INT32_MIN, INT32_MAX, 2**31, -(2**31) - 1, 2**64, np.int64(12),
                         np.int8(-1), 10.0, np.float64(3), None, "10"])),
)


@st.composite
def step_lists(draw):
    items = draw(st.lists(int_arguments, max_size=12))
    container = draw(st.sampled_from(["list", "tuple", "array"]))
    if container == "tuple":
        return tuple(items)
    if container == "array" and all(isinstance(x, (int, np.integer)) for x in items):
        values = [int(x) for x in items]
        fitting = [d for d in ("int8", "int16", "int32", "int64", "uint8", "uint64")
                   if all(np.iinfo(d).min <= v <= np.iinfo(d).max for v in values)]
        if fitting:
            return np.array(values, dtype=draw(st.sampled_from(fitting)))
    return items


save_step_arguments = weighted(
    (8, step_lists()),
    (1, st.builds(range, st.integers(-3, YEARS + 3), st.integers(-3, YEARS + 3), st.integers(1, 7))),
    (1, st.sampled_from(["01", b"01", 3, None, {0: 1}, {0, 1}, 1.5])),
)


def is_step_sequence(value) -> bool:
    return isinstance(value, (Sequence, np.ndarray)) and not isinstance(value, (str, bytes))


def short_time_axis(columns):
    # the first time-indexed field checked, with the reference's 61 columns
    return f"Demography.survival_probability needs extents of at least [82, 2, {columns}]"


def expected_run(proj_years, save_steps):
    """(error type, message or message start) of run_model_cpp on the reference
    parameters, or None when it must succeed."""
    if not int_scalar_accepted(proj_years) or not is_step_sequence(save_steps) or not all(
            int_scalar_accepted(s) for s in save_steps):
        return "TypeError", INCOMPATIBLE
    years = int(proj_years)
    if years > YEARS:
        return "ValueError", short_time_axis(years)
    for step in (int(s) for s in save_steps):
        if step < 0:
            return "RuntimeError", f"Output step must be at least 0, got '{step}'.\n"
        if step > years:
            return "RuntimeError", ("Output step can be at most number of time steps run which is "
                                    f"'{years}', got step '{step}'.\n")
        if step == years and years >= 1:
            return "RuntimeError", ("Output step must be less than the number of time steps run "
                                    f"which is '{years}', got step '{step}'.\n")
    return None


def assert_error(outcome, expected):
    kind, text = expected
    assert outcome["status"] == "error" and outcome["type"] == kind, outcome
    if kind == "RuntimeError":
        assert outcome["message"] == text, outcome
    elif kind == "TypeError":
        assert text in outcome["message"], outcome
    else:
        assert outcome["message"].startswith(text), outcome


@FUZZ
@given(proj_years=int_arguments, save_steps=save_step_arguments)
def test_run_arguments(fuzz_worker, full_run, proj_years, save_steps):
    case = {"base": "generalised_epidemic", "call": ("run_model_cpp", proj_years, save_steps)}
    outcome = fuzz_worker(case)
    expected = expected_run(proj_years, save_steps)
    if expected is not None:
        assert_error(outcome, expected)
        return
    assert outcome["status"] == "ok", outcome
    steps = [int(s) for s in save_steps]
    # every saved column is the state of its step in the full run
    assert outcome["digest"] == saved_digest(full_run, steps), outcome


@FUZZ
@given(time_step=int_arguments)
def test_single_year_arguments(fuzz_worker, full_run, time_step):
    case = {"base": "generalised_epidemic", "call": ("project_single_year_cpp", time_step),
            "state_curr": {"mode": "run"}}
    outcome = fuzz_worker(case)
    if not int_scalar_accepted(time_step):
        assert_error(outcome, ("TypeError", INCOMPATIBLE))
        return
    t = int(time_step)
    if t < 1:
        assert_error(outcome, ("ValueError", f"time_step must be at least 1, got {t}"))
    elif t >= YEARS:
        assert_error(outcome, ("ValueError", short_time_axis(t + 1)))
    else:
        # one year from the run's state of step t - 1 is the run's state of step t
        assert outcome["status"] == "ok", outcome
        assert outcome["digest"] == year_digest(full_run, t)
    assert outcome["curr_written"] == []


@st.composite
def resized(draw):
    """A parameter field, its new shape and a run length: one axis made smaller
    or larger, or the time axis made shorter than the run."""
    key = draw(st.sampled_from(ARRAY_KEYS))
    shape = SHAPES[key]
    proj_years = draw(st.integers(2, YEARS))
    if key in TIMED and draw(st.booleans()):
        new = shape[:-1] + (draw(st.integers(0, proj_years - 1)),)
    else:
        axis = draw(st.integers(0, len(shape) - 1))
        n = shape[axis]
        extent = draw(st.integers(0, n - 1) if draw(st.booleans()) else st.integers(n + 1, n + 3))
        new = shape[:axis] + (extent,) + shape[axis + 1:]
    return key, new, proj_years


@FUZZ
@given(change=resized(), case_name=st.sampled_from(REFERENCE_CASES))
def test_undersized_arrays_are_refused_and_larger_ones_change_nothing(fuzz_worker, change, case_name):
    key, shape, proj_years = change
    # padding a read would show: NaN for doubles, 1 for integers (a flag set, stage 1)
    pad = 1.0 if field_dtype(key) == np.int32 else np.nan
    recipe = array_spec(shape, dtype=field_dtype(key).name, fill=("reference", pad))
    case = {"base": case_name, "replace": {key: recipe},
            "call": ("run_model_cpp", proj_years, list(range(proj_years))), "compare_with_base": True}
    outcome = fuzz_worker(case)
    smaller = any(a < b for a, b in zip(shape, SHAPES[key]))
    if outcome["status"] == "error":
        assert smaller and outcome["stage"] == "call" and outcome["type"] == "ValueError", outcome
        assert outcome["message"].startswith(qualified_name(key) + " needs extents of at least"), outcome
    else:
        # nothing that was cut is read, nothing that was added is read
        assert outcome["digest"] == outcome["base_digest"], outcome
