"""Inputs that once harmed the interpreter, kept as plain tests."""

import numpy as np
import pytest
from model_inputs import build_parameters, build_state, zero_state_arrays

import kestova


@pytest.mark.parametrize("hag_15plus", [67, 2**31 - 1])
def test_wide_eligibility_option_costs_nothing(inputs, hag_15plus):
    # The workspace once gave the eligibility matrix hAG_15plus columns of 7
    # doubles: gigabytes allocated and zeroed every year, or MemoryError, for an
    # option the model never needs above 66.
    full = kestova.run_model_cpp(build_parameters(inputs), 45, [44])
    inputs["options/hAG_15plus"] = np.int64(hag_15plus)
    params = build_parameters(inputs)
    wide = kestova.run_model_cpp(params, 45, [44])
    for key in full:
        np.testing.assert_array_equal(wide[key], full[key])
    curr = build_state(zero_state_arrays())
    kestova.set_initial_state_cpp(curr, params)
    kestova.project_single_year_cpp(40, params, curr, build_state(zero_state_arrays()))
