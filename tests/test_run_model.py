"""The run loop: save steps, their errors, the result dictionary, single-year projection."""

import numpy as np
import pytest
from numpy._core.multiarray import get_handler_name
from model_inputs import STATE_SHAPES, build_state, project_one_year, state_at_end_of, zero_state_arrays

import kestova

PROJ_YEARS = 10


@pytest.fixture
def run(params):
    def _run(save_steps, proj_years=PROJ_YEARS):
        return kestova.run_model_cpp(params, proj_years, save_steps)

    return _run


def test_result_keys_shapes_and_ownership(run):
    result = run([0, 9])
    assert list(result) == list(STATE_SHAPES)
    for key, shape in STATE_SHAPES.items():
        a = result[key]
        want = (2,) if shape == (1,) else shape + (2,)
        assert a.shape == want and a.dtype == np.float64, key
        assert a.flags.f_contiguous and a.flags.writeable and a.flags.owndata, key
    other = run([0, 9])
    assert not np.shares_memory(result["p_total_pop"], other["p_total_pop"])


def test_result_memory_is_reused_only_once_freed(run):
    """Results of earlier runs give their buffers back for later ones: a run
    after a result was dropped gives the same values, into memory no live
    result uses, and NumPy allocates as before once the run returns."""
    handler_before = get_handler_name()
    kept = run([0, 9])
    expected = {key: value.copy() for key, value in kept.items()}
    dropped = run([0, 9])
    for value in dropped.values():
        value.fill(-1.0)  # stale contents must not reach the next result
    del dropped
    fresh = run([0, 9])
    for key in STATE_SHAPES:
        np.testing.assert_array_equal(fresh[key], expected[key], err_msg=key)
        assert fresh[key].flags.owndata, key
        for other in kept.values():
            assert not np.shares_memory(fresh[key], other), key
    fresh["p_total_pop"].fill(0.0)
    np.testing.assert_array_equal(kept["p_total_pop"], expected["p_total_pop"])
    assert get_handler_name() == handler_before
    assert get_handler_name(np.empty(10**6)) == handler_before


def test_keywords_and_positions_give_the_same_run(params):
    by_keyword = kestova.run_model_cpp(params=params, proj_years=PROJ_YEARS, save_steps=[0, 9])
    by_position = kestova.run_model_cpp(params, PROJ_YEARS, [0, 9])
    for key in STATE_SHAPES:
        np.testing.assert_array_equal(by_keyword[key], by_position[key])


def test_step_zero_is_the_base_population(run, inputs):
    result = run([0])
    np.testing.assert_array_equal(result["p_total_pop"][:, :, 0], inputs["demography/base_pop"])
    for key in STATE_SHAPES:
        if key != "p_total_pop":
            assert not result[key].any(), key


def test_columns_follow_the_list(run):
    result = run([5, 2, 5])
    pop = result["p_total_pop"]
    np.testing.assert_array_equal(pop[..., 0], pop[..., 2])
    np.testing.assert_array_equal(pop[..., 1], run([2])["p_total_pop"][..., 0])
    assert not np.array_equal(pop[..., 0], pop[..., 1])


def test_empty_save_steps(run):
    assert run([])["p_total_pop"].shape == (81, 2, 0)
    assert run([])["births"].shape == (0,)


@pytest.mark.parametrize("steps", [(0, 3), range(3), np.array([1, 2], dtype=np.int64)])
def test_save_steps_sequences(run, steps):
    assert run(steps)["births"].shape == (len(steps),)


@pytest.mark.parametrize("steps", ["01", b"01", [0.0, 1.0], 3, None])
def test_save_steps_that_are_not_integer_sequences(run, steps):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        run(steps)


@pytest.mark.parametrize(
    "steps, proj_years, message",
    [
        ([-1], 10, "Output step must be at least 0, got '-1'.\n"),
        ([11], 10, "Output step can be at most number of time steps run which is '10', got step '11'.\n"),
        ([3, -1, 20], 10, "Output step must be at least 0, got '-1'.\n"),
        ([10], 10, "Output step must be less than the number of time steps run which is '10', got step '10'.\n"),
        ([1], 1, "Output step must be less than the number of time steps run which is '1', got step '1'.\n"),
        ([0], -1, "Output step can be at most number of time steps run which is '-1', got step '0'.\n"),
    ],
)
def test_save_step_errors(run, steps, proj_years, message):
    with pytest.raises(RuntimeError) as err:
        run(steps, proj_years)
    assert str(err.value) == message


@pytest.mark.parametrize("proj_years", [0, 1])
def test_no_projected_year_still_returns_the_initial_state(run, inputs, proj_years):
    result = run([0], proj_years)
    np.testing.assert_array_equal(result["p_total_pop"][..., 0], inputs["demography/base_pop"])


def test_last_step_is_saved(run):
    assert run([9])["p_total_pop"].any()


def project_year_by_year(params, inputs, years):
    curr_arrays = zero_state_arrays()
    curr = build_state(curr_arrays)
    kestova.set_initial_state_cpp(state=curr, pars=params)
    states = []
    for t in range(1, years):
        next_arrays = zero_state_arrays()
        nxt = build_state(next_arrays)
        kestova.project_single_year_cpp(t, params, curr, nxt)
        states.append(next_arrays)
        curr_arrays, curr = next_arrays, nxt
    return states


def test_run_equals_year_by_year_projection(params, inputs):
    years = 40
    result = kestova.run_model_cpp(params, years, list(range(1, years)))
    states = project_year_by_year(params, inputs, years)
    for i, state in enumerate(states):
        for key in STATE_SHAPES:
            col = result[key][..., i]
            np.testing.assert_array_equal(col.reshape(state[key].shape), state[key], err_msg=f"{key} step {i + 1}")


# A run carries the adult cells from year to year in its own layout and clears
# only what a year adds to; a year projected alone starts from the states given.
# Both must agree whatever the run saves, in the first year of treatment, before
# and after it, and with one or no sub-steps a year.
@pytest.mark.parametrize(
    ("art_start_shift", "hts_per_year", "save_steps"),
    [
        (0, None, "sparse"),  # the case's own treatment start and sub-steps
        (0, 1, "sparse"),
        (0, 0, "sparse"),  # no sub-steps: no adult flows, no treatment
        (-100, None, "sparse"),  # treatment from the first projected year on
        (-100, None, "last"),
        (+100, None, "sparse"),  # no treatment within the run
    ],
)
def test_run_equals_year_by_year_whatever_it_saves(inputs, art_start_shift, hts_per_year, save_steps):
    years = 30
    if hts_per_year is not None:
        inputs["options/hts_per_year"] = np.int64(hts_per_year)
    hts = int(inputs["options/hts_per_year"])
    # The earliest start the checks accept with this many sub-steps a year.
    earliest = 2 if hts > 0 and 1.0 / hts < 0.5 else 1
    start = max(int(inputs["options/ts_art_start"]) + art_start_shift, earliest)
    inputs["options/ts_art_start"] = np.int64(start)
    from model_inputs import build_parameters

    params = build_parameters(inputs)
    steps = [years - 1] if save_steps == "last" else [start + 1, 3, start, years - 1, start - 1]
    steps = [s for s in steps if 1 <= s < years]
    result = kestova.run_model_cpp(params, years, steps)
    states = project_year_by_year(params, inputs, years)
    for i, step in enumerate(steps):
        state = states[step - 1]
        for key in STATE_SHAPES:
            col = result[key][..., i]
            np.testing.assert_array_equal(col.reshape(state[key].shape), state[key], err_msg=f"{key} step {step}")


class TestSingleYear:
    def test_writes_next_state_only(self, params):
        curr_arrays, next_arrays = zero_state_arrays(), zero_state_arrays()
        curr, nxt = build_state(curr_arrays), build_state(next_arrays)
        kestova.set_initial_state_cpp(curr, params)
        before = {k: v.copy() for k, v in curr_arrays.items()}
        assert kestova.project_single_year_cpp(1, params, curr, nxt) is None
        for key, value in curr_arrays.items():
            np.testing.assert_array_equal(value, before[key])
        assert next_arrays["p_total_pop"].any()

    def test_adds_the_years_counts_to_what_the_next_state_holds(self, params, inputs):
        # A year with adults on treatment; the next state starts with counts already in it.
        year = int(inputs["options/ts_art_start"]) + 3
        start = state_at_end_of(params, year - 1)
        counts = ("h_hiv_deaths_no_art", "h_hiv_deaths_art", "h_art_initiation", "p_hiv_deaths")
        fresh = project_one_year(params, year, start)
        held = zero_state_arrays()
        for key in counts:
            held[key][...] = 0.25
        project_one_year(params, year, start, held)
        for key in counts:
            assert fresh[key].sum() > 0, key
            np.testing.assert_allclose(held[key], fresh[key] + 0.25, rtol=1e-12, err_msg=key)
        np.testing.assert_array_equal(held["h_art_adult"], fresh["h_art_adult"])

    def test_set_initial_state_writes_population_only(self, params, inputs):
        arrays = {k: np.full(v.shape, 3.0, order="F") for k, v in zero_state_arrays().items()}
        kestova.set_initial_state_cpp(build_state(arrays), params)
        np.testing.assert_array_equal(arrays["p_total_pop"], inputs["demography/base_pop"])
        assert all((v == 3.0).all() for k, v in arrays.items() if k != "p_total_pop")

    @pytest.mark.parametrize(
        "call",
        [
            lambda p, s1, s2: kestova.project_single_year_cpp(1.0, p, s1, s2),
            lambda p, s1, s2: kestova.project_single_year_cpp(1, p, s1.base, s2),
            lambda p, s1, s2: kestova.set_initial_state_cpp(s1, params=p),
            lambda p, s1, s2: kestova.project_single_year_cpp(1, None, s1, s2),
        ],
    )
    def test_incompatible_calls(self, params, call):
        s1, s2 = build_state(zero_state_arrays()), build_state(zero_state_arrays())
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call(params, s1, s2)


def test_single_year_refuses_overlapping_states(params):
    arrays = zero_state_arrays()
    curr = build_state(arrays)
    other = zero_state_arrays()
    other["h_hiv_adult"] = arrays["h_hiv_adult"]
    for nxt, field in ((curr, "p_total_pop"), (build_state(other), "h_hiv_adult")):
        with pytest.raises(ValueError, match=rf"state_next\.{field} shares memory with state_curr\.{field}"):
            kestova.project_single_year_cpp(1, params, curr, nxt)


# A run keeps what it derives from one year's rates for later years with the same
# rates (the share of mothers still on prophylaxis by month of breastfeeding), and
# its child treatment sets cells that hold an earlier year's values (the need for
# treatment, the treated deaths); where the rates or the children eligible for
# treatment change from year to year, or come back to earlier values, it must still
# equal the years projected one by one, each with nothing kept.
def test_run_equals_year_by_year_when_yearly_rates_change(inputs):
    from model_inputs import build_parameters

    years = 45  # treatment from year 31
    inputs["children/PMTCT"][4:7, :] = np.maximum(inputs["children/PMTCT"][4:7, :], 20.0)
    constant = build_parameters({k: (v.copy(order="F") if isinstance(v, np.ndarray) else v) for k, v in inputs.items()})
    dropout = inputs["children/PMTCT_dropout"]
    pattern = [0.0, 0.01, 0.01, 0.004, 0.01, 0.01, 0.0, 0.02]
    for t in range(dropout.shape[1]):
        dropout[4, t] = pattern[t % len(pattern)]
        dropout[5, t] = pattern[(t + 3) % len(pattern)]
        # All children eligible, then fewer, then some.
        inputs["children/hc_art_elig_age"][t] = (15, 0, 3)[t % 3]
        inputs["children/hc_art_elig_cd4"][:, t] = (0.0, 5.0, 2.0)[t % 3]
    params = build_parameters(inputs)
    steps = list(range(1, years))
    result = kestova.run_model_cpp(params, years, steps)
    # The pattern changes the children's infections: the rates are in use.
    other = kestova.run_model_cpp(constant, years, steps)
    assert not np.array_equal(result["hc1_hiv_pop"], other["hc1_hiv_pop"])
    states = project_year_by_year(params, inputs, years)
    for i, state in enumerate(states):
        for key in STATE_SHAPES:
            col = result[key][..., i]
            np.testing.assert_array_equal(col.reshape(state[key].shape), state[key], err_msg=f"{key} step {i + 1}")
