"""Undersized parameter arrays and out-of-range indices are refused before anything runs."""

import numpy as np
import pytest
from model_inputs import build_parameters, build_state, zero_state_arrays

import kestova

YEARS = 61  # time extent of the reference inputs


def shrink(axis, by=1):
    def change(a):
        index = [slice(None)] * a.ndim
        index[axis] = slice(0, a.shape[axis] - by)
        return np.asfortranarray(a[tuple(index)])

    return change


def set_at(index, value):
    def change(a):
        a = a.copy(order="F")
        a[index] = value
        return a

    return change


# (field, change, what the message must say)
UNDERSIZED = [
    ("demography/base_pop", shrink(0), r"Demography\.base_pop needs extents of at least \[81, 2\], got \[80, 2\]"),
    ("demography/survival_probability", shrink(2), r"Demography\.survival_probability needs extents of at least \[82, 2, 61\] \(time columns 1\.\.60 are read\), got \[82, 2, 60\]"),
    ("incidence/relative_risk_age", shrink(0), r"Incidence\.relative_risk_age .*\[66, 2, 61\].*got \[65, 2, 61\]"),
    ("natural_history/cd4_progression", shrink(0), r"NaturalHistory\.cd4_progression needs extents of at least \[6, 66, 2\], got \[5, 66, 2\]"),
    ("art/adults_on_art", shrink(1), r"Art\.adults_on_art .*got \[2, 60\]"),
    ("art/h_art_stage_dur", shrink(0, 2), r"Art\.h_art_stage_dur needs extents of at least \[2\], got \[1\]"),
    ("children/vertical_transmission_rate", shrink(0), r"Children\.vertical_transmission_rate needs extents of at least \[8, 2\], got \[7, 2\]"),
    ("children/hc_art_val", shrink(1), r"Children\.hc_art_val .*\(time columns 31\.\.60 are read\), got \[4, 60\]"),
    ("children/breastfeeding_duration_art", shrink(0), r"Children\.breastfeeding_duration_art .*\[18, 61\].*got \[17, 61\]"),
    ("children/hc_age_coarse", shrink(0), r"Children\.hc_age_coarse needs extents of at least \[15\], got \[14\]"),
    ("art/idx_hm_elig", set_at(40, 8), r"Art\.idx_hm_elig\[40\] must be between 0 and 7, got 8"),
    ("art/idx_hm_elig", set_at(3, -1), r"Art\.idx_hm_elig\[3\] must be between 0 and 7, got -1"),
    ("children/hc_art_elig_age", set_at(10, 16), r"Children\.hc_art_elig_age\[10\] must be between 0 and 15, got 16"),
    ("children/hc_age_coarse", set_at(4, 0.0), r"Children\.hc_age_coarse\[4\] must be a coarse age group 1, 2 or 3, got 0"),
    ("children/hc_age_coarse", set_at(4, np.nan), r"Children\.hc_age_coarse\[4\] must be a coarse age group"),
]


@pytest.mark.parametrize("key, change, message", UNDERSIZED, ids=[f"{c[0]}-{i}" for i, c in enumerate(UNDERSIZED)])
def test_run_refuses_what_it_would_read_out_of_bounds(inputs, key, change, message):
    inputs[key] = change(inputs[key])
    params = build_parameters(inputs)
    with pytest.raises(ValueError, match=message):
        kestova.run_model_cpp(params, YEARS, [0])


def test_time_axis_may_be_longer_and_runs_may_be_shorter(inputs):
    params = build_parameters(inputs)
    kestova.run_model_cpp(params, 20, [19])
    inputs["demography/survival_probability"] = shrink(2, 30)(inputs["demography/survival_probability"])
    shorter = build_parameters(inputs)
    kestova.run_model_cpp(shorter, 31, [30])
    with pytest.raises(ValueError, match="survival_probability"):
        kestova.run_model_cpp(shorter, 32, [30])


def test_child_treatment_inputs_are_needed_only_once_children_are_treated(inputs):
    # treatment starts at 31: hc_art_val is first read in year 32
    inputs["children/hc_art_val"] = shrink(1, 60)(inputs["children/hc_art_val"])
    params = build_parameters(inputs)
    kestova.run_model_cpp(params, 32, [0])
    with pytest.raises(ValueError, match="hc_art_val"):
        kestova.run_model_cpp(params, 33, [0])


def test_adult_treatment_rates_are_needed_only_once_adults_are_treated(inputs):
    # treatment starts at 31: the treated adults' mortality is first read in year 31
    inputs["art/mortality"] = np.zeros((1, 1, 1, 1), order="F")
    params = build_parameters(inputs)
    before = kestova.run_model_cpp(params, 31, [30])
    assert before["h_hiv_adult"].any() and not before["h_art_adult"].any()
    with pytest.raises(ValueError, match=r"Art\.mortality needs extents of at least \[3, 7, 66, 2\]"):
        kestova.run_model_cpp(params, 32, [0])


def test_early_treatment_would_read_the_target_before_the_first_year(inputs):
    inputs["options/ts_art_start"] = np.int64(1)
    params = build_parameters(inputs)
    with pytest.raises(ValueError, match=r"Art\.adults_on_art: time step 1 reads time column t - 2 = -1.*ts_art_start >= 2, got 1"):
        kestova.run_model_cpp(params, 10, [0])


def test_two_substeps_never_read_two_years_back(inputs):
    inputs["options/ts_art_start"] = np.int64(1)
    inputs["options/hts_per_year"] = np.int64(2)
    result = kestova.run_model_cpp(build_parameters(inputs), 10, [9])
    assert all(np.isfinite(v).all() for v in result.values())
    assert result["p_total_pop"][..., 0].sum() > inputs["demography/base_pop"].sum()


def test_no_projected_year_reads_only_the_base_population(inputs):
    for key in ("demography/survival_probability", "children/hc_art_val"):
        inputs[key] = shrink(-1, inputs[key].shape[-1])(inputs[key])
    params = build_parameters(inputs)
    result = kestova.run_model_cpp(params, 1, [0])
    np.testing.assert_array_equal(result["p_total_pop"][..., 0], inputs["demography/base_pop"])


@pytest.mark.parametrize(
    "time_step, message",
    [(0, "time_step must be at least 1, got 0"), (-3, "time_step must be at least 1, got -3"),
     (61, r"needs extents of at least \[82, 2, 62\]")],
)
def test_single_year_checks_its_time_step(params, time_step, message):
    s1, s2 = build_state(zero_state_arrays()), build_state(zero_state_arrays())
    with pytest.raises(ValueError, match=message):
        kestova.project_single_year_cpp(time_step, params, s1, s2)


def test_set_initial_state_checks_the_base_population(inputs):
    inputs["demography/base_pop"] = shrink(1)(inputs["demography/base_pop"])
    params = build_parameters(inputs)
    with pytest.raises(ValueError, match="base_pop"):
        kestova.set_initial_state_cpp(build_state(zero_state_arrays()), params)


@pytest.mark.parametrize("hag_15plus", [1, 0, -5])
def test_narrow_eligibility_matrix_option_changes_nothing(inputs, hag_15plus):
    full = kestova.run_model_cpp(build_parameters(inputs), 45, [44])
    inputs["options/hAG_15plus"] = np.int64(hag_15plus)
    narrow = kestova.run_model_cpp(build_parameters(inputs), 45, [44])
    for key in full:
        np.testing.assert_array_equal(narrow[key], full[key])
