"""One projected year from a stored reference state reproduces the stored adult outputs of the
next year. Within a year the adult steps run before the child steps, and the child steps write
the single-age arrays only at child ages, so the comparison holds whatever the child model does."""

import numpy as np
import pytest
from conftest import REFERENCE_CASES
from model_inputs import (BASE_STATE_SHAPES, build_parameters, load_inputs, load_outputs,
                          project_one_year, state_arrays_from_result)

# First single age of the arrays that the child steps also write (at ages 0..4 or 0..14).
FIRST_ADULT_ONLY_AGE = {"p_hiv_pop": 5, "p_infections": 5, "p_hiv_deaths": 15}


def consecutive_years():
    for case in REFERENCE_CASES:
        steps = [int(s) for s in load_outputs(case)["save_steps"]]
        for i in range(len(steps) - 1):
            if steps[i + 1] == steps[i] + 1:
                yield case, i, steps[i + 1]


@pytest.fixture(scope="module")
def reference():
    cache = {}

    def get(case):
        if case not in cache:
            inputs = load_inputs(case)
            cache[case] = (inputs, build_parameters(inputs), load_outputs(case))
        return cache[case][1:]

    return get


@pytest.mark.parametrize("case, column, year", list(consecutive_years()))
def test_adult_outputs_of_a_year_from_the_stored_state(reference, case, column, year):
    params, expected = reference(case)
    nxt = project_one_year(params, year, state_arrays_from_result(expected, column))
    want = state_arrays_from_result(expected, column + 1)
    for key in BASE_STATE_SHAPES:
        a0 = FIRST_ADULT_ONLY_AGE.get(key, 0)
        scale = max(np.abs(expected[key]).max(), 1e-300)
        worst = np.abs(nxt[key][a0:] - want[key][a0:]).max() / scale
        assert worst <= 1e-9, f"{case} year {year} {key}: relative difference {worst:.3g}"
