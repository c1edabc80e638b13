"""Whole runs reproduce the stored reference outputs of five parameter sets."""

import numpy as np
import pytest
from conftest import REFERENCE_CASES
from model_inputs import STATE_SHAPES, build_parameters, load_inputs, load_outputs

import kestova


@pytest.fixture(scope="module", params=REFERENCE_CASES)
def case_run(request):
    case = request.param
    expected = load_outputs(case)
    params = build_parameters(load_inputs(case))
    result = kestova.run_model_cpp(
        params, int(expected["proj_years"]), [int(s) for s in expected["save_steps"]]
    )
    return case, expected, result


def test_result_has_the_26_outputs_in_order(case_run):
    _, _, result = case_run
    assert list(result) == list(STATE_SHAPES)


@pytest.mark.parametrize("key", list(STATE_SHAPES))
def test_output_matches_reference(case_run, key):
    case, expected, result = case_run
    want = expected[key]
    got = result[key]
    assert got.shape == want.shape
    scale = max(np.abs(want).max(), 1e-300)
    worst = np.abs(got - want).max() / scale
    if worst > 1e-9:
        idx = np.unravel_index(np.argmax(np.abs(got - want)), want.shape)
        step = int(expected["save_steps"][idx[-1]])
        pytest.fail(
            f"{case}/{key}: relative difference {worst:.3g} at {idx} (step {step}): "
            f"got {got[idx]!r}, want {want[idx]!r}"
        )
