"""Determinism: the same inputs give bitwise the same results, in one process and
across processes; `project_single_year_cpp` never writes the arrays of
`state_curr`, whatever they hold and whether the year succeeds or fails."""

from __future__ import annotations

import numpy as np
import pytest
from conftest import REFERENCE_CASES
from fuzz_strategies import (
    ARRAY_KEYS, SHAPES, YEARS, field_dtype, fills, fuzz_settings, qualified_name,
)
from fuzz_worker import array_spec, digest
from hypothesis import given
from hypothesis import strategies as st
from model_inputs import STATE_SHAPES, build_parameters, load_inputs

import kestova

FUZZ = fuzz_settings(100)


@st.composite
def new_contents(draw, max_fields=4):
    """Random contents for a few parameter fields, in arrays the face accepts."""
    keys = draw(st.lists(st.sampled_from(ARRAY_KEYS), max_size=max_fields, unique=True))
    return {key: array_spec(SHAPES[key], dtype=field_dtype(key).name, fill=draw(fills()))
            for key in keys}


@st.composite
def state_contents(draw):
    """State arrays: a state of the reference run, zeros, or random values in
    some or all of the 26 arrays."""
    mode = draw(st.sampled_from(["run", "zero"]))
    names = draw(st.lists(st.sampled_from(list(STATE_SHAPES)), max_size=len(STATE_SHAPES), unique=True))
    return {"mode": mode,
            "replace": {name: array_spec(STATE_SHAPES[name], fill=draw(fills())) for name in names}}


def check_error(outcome, replaced):
    # random contents may put an index outside its range: the check names the field
    assert outcome["stage"] == "call" and outcome["type"] == "ValueError", outcome
    assert any(outcome["message"].startswith(qualified_name(key)) for key in replaced), outcome


@FUZZ
@given(case_name=st.sampled_from(REFERENCE_CASES), replace=new_contents(),
       proj_years=st.integers(0, YEARS),
       save_steps=st.lists(st.integers(0, YEARS - 1), max_size=8))
def test_two_runs_are_bitwise_identical(fuzz_worker, case_name, replace, proj_years, save_steps):
    save_steps = [s for s in save_steps if s < proj_years] or ([0] if proj_years == 0 else [])
    case = {"base": case_name, "replace": replace, "repeat": True,
            "call": ("run_model_cpp", proj_years, save_steps)}
    first, second = fuzz_worker(case), fuzz_worker(case)
    if first["status"] == "error":
        check_error(first, replace)
        assert second == first
        return
    assert first["digest"] == first["repeat_digest"] == second["digest"], (first, second)


@FUZZ
@given(case_name=st.sampled_from(REFERENCE_CASES), replace=new_contents(),
       time_step=st.integers(1, YEARS - 1), curr=state_contents(), nxt=state_contents())
def test_single_year_never_writes_state_curr(fuzz_worker, case_name, replace, time_step, curr, nxt):
    case = {"base": case_name, "replace": replace, "repeat": True,
            "call": ("project_single_year_cpp", time_step), "state_curr": curr, "state_next": nxt}
    outcome = fuzz_worker(case)
    assert outcome["curr_written"] == [], outcome
    if outcome["status"] == "error":
        check_error(outcome, replace)
    else:
        assert outcome["digest"] == outcome["repeat_digest"], outcome


@pytest.mark.parametrize("case_name", REFERENCE_CASES)
def test_runs_in_two_processes_are_bitwise_identical(fuzz_worker, case_name):
    steps = list(range(YEARS))
    here = kestova.run_model_cpp(build_parameters(load_inputs(case_name)), YEARS, steps)
    there = fuzz_worker({"base": case_name, "call": ("run_model_cpp", YEARS, steps)})
    assert there["status"] == "ok", there
    assert there["digest"] == digest(here.items())
    # the digest covers every byte: a change in the last bit of one value shows
    here["p_hiv_pop"][40, 1, 30] = np.nextafter(here["p_hiv_pop"][40, 1, 30], np.inf)
    assert there["digest"] != digest(here.items())
