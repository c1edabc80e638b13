"""Valid ranges of the inputs: a planted bad cell of each kind is refused on every path
(a dataset, a file, the fast path) naming the variable, the cell and the range; the
reference cases and the default scenario pass; impossible results give one warning."""

import re
import warnings

import numpy as np
import pytest
import xarray as xr
from conftest import REFERENCE_CASES
from model_inputs import build_parameters, load_inputs

import kestova_tools as kt
from kestova_tools.data.checks import check_arrays
from kestova_tools.schema import FIELDS, FIELDS_BY_NAME
from kestova_tools.model.projection import Projection
from kestova_tools.data.results import ResultWarning, stock_problem


@pytest.fixture(scope="module")
def default():
    return kt.default_scenario()


def check_plain_arrays(ds):
    """The checks of a set given as plain arrays (as the command line's), on the values of
    ``ds`` as they are (no cast), each in its field's dimension order."""
    check_arrays({f.name: ds.variables[f.name].transpose(*f.dims).values for f in FIELDS}, ds["year"].values)


def planted(ds, name, cell, value):
    out = ds.copy(deep=True)
    da = out[name]
    if cell:
        da.loc[cell] = value
    else:
        out[name] = da.copy(data=np.asarray(value, dtype=da.dtype))
    return out


# (what kind of range, variable, cell, bad value, the message)
BAD_CELLS = [
    ("probability above 1", "survival_probability", {"age_reached": 30, "sex": "female", "year": 1990}, 1.5,
     r"variable 'survival_probability' must be between 0 and 1 \(a probability\); "
     r"found 1\.5 at age_reached=30, sex=female, year=1990"),
    ("negative share", "breastfeeding_duration_art", {"bf_interval": 4, "year": 2000}, -0.1,
     r"'breastfeeding_duration_art' must be between 0 and 1 \(a share\); found -0\.1 at bf_interval=4, year=2000"),
    ("negative rate", "age_specific_fertility_rate", {"fertility_age": 20, "year": 2000}, -5.0,
     r"'age_specific_fertility_rate' must be at least 0 \(a rate\); found -5 at fertility_age=20, year=2000"),
    ("incidence beyond any epidemic", "total_rate", {"year": 1990}, 50.0,
     r"'total_rate' must be between 0 and 1 \(infections per HIV-negative person per year\); "
     r"found 50 at year=1990"),
    ("negative incidence", "total_rate", {"year": 1990}, -0.5, r"'total_rate' must be between 0 and 1 .*found -0\.5"),
    ("count beyond any population", "net_migration", {"age": 30, "sex": "male", "year": 2000}, 1e300,
     r"'net_migration' must be between -1e\+10 and 1e\+10 \(a number of people\); "
     r"found 1e\+300 at age=30, sex=male, year=2000"),
    ("negative count", "base_pop", {"age": 0, "sex": "female"}, -1.0,
     r"'base_pop' must be between 0 and 1e\+10 \(a number of people\); found -1 at age=0, sex=female"),
    ("negative factor", "hc_art_mort_rr", {"art_duration": 2, "child_age": 7, "year": 2010}, -1.0,
     r"'hc_art_mort_rr' must be at least 0 \(a factor\); found -1 at art_duration=2, child_age=7, year=2010"),
    ("monthly rate applied to two months", "PMTCT_dropout", {"pmtct_dropout_row": 4, "year": 2010}, 0.7,
     r"'PMTCT_dropout' must be at most 0\.5 at pmtct_dropout_row=4, 5 \(a monthly rate of leaving, applied "
     r"to two-month intervals\); found 0\.7 at pmtct_dropout_row=4, year=2010"),
    ("breastfeeding rate per month", "vertical_transmission_rate", {"vt_row": 2, "transmission_route": "breastfeeding"},
     0.6, r"'vertical_transmission_rate' must be at most 0\.5 at transmission_route=breastfeeding .*; "
          r"found 0\.6 at vt_row=2, transmission_route=breastfeeding"),
    ("flag other than 0 or 1", "mat_prev_input", {"year": 1999}, 2,
     r"'mat_prev_input' must be between 0 and 1 \(a flag: 0 or 1\); found 2 at year=1999"),
    ("stage index", "idx_hm_elig", {"year": 2010}, 9,
     r"'idx_hm_elig' must be between 0 and 7 \(a CD4 stage 0-6, or 7 for none\); found 9 at year=2010"),
    ("child age", "hc_art_elig_age", {"year": 2010}, 16, r"'hc_art_elig_age' must be between 0 and 15"),
    ("coarse group not whole", "hc_age_coarse", {"child_age": 3}, 1.5,
     r"'hc_age_coarse' must be between 1 and 3, a whole number .*; found 1\.5 at child_age=3"),
    ("zero duration", "h_art_stage_dur", {"art_duration": 1}, 0.0,
     r"'h_art_stage_dur' must be above 0 \(a duration\); found 0 at art_duration=1"),
    ("scalar weight", "initiation_mortality_weight", None, 1.2,
     r"'initiation_mortality_weight' must be between 0 and 1 \(a weight\); found 1\.2 at its only element"),
    ("option", "hts_per_year", None, 0, r"'hts_per_year' must be at least 1"),
    ("distribution not summing to 1", "cd4_initial_distribution", {"cd4": 0, "adult_age": 20, "sex": "male"}, 0.9,
     r"'cd4_initial_distribution' must sum to 1 over cd4 \(shares\); the sum is 1\.\d+ at adult_age=20, sex=male"),
    ("columns not summing to 1", "hc_cd4_transition", {"hc2_cd4": 2, "hc1_cd4": 2}, 0.0,
     r"'hc_cd4_transition' must sum to 1 over hc2_cd4 \(shares\); the sum is 0\.5 at hc1_cd4=2"),
    ("sex shares not summing to 1", "births_sex_prop", {"sex": "male", "year": 2020}, 0.6,
     r"'births_sex_prop' must sum to 1 over sex .*; the sum is 1\.09\d* at year=2020"),
    ("proportion where flagged", "adults_on_art", {"sex": "male", "year": 2020}, 5.0,
     r"'adults_on_art' must be between 0 and 1 where adults_on_art_is_percent is 1 \(proportions\); "
     r"found 5 at sex=male, year=2020"),
    ("proportion flagged the following year", "ctx_val", {"year": 2020}, 5.0,
     r"'ctx_val' must be between 0 and 1 where ctx_val_is_percent of the following year is 1"),
    ("percentages summing above 100", "PMTCT", {"pmtct_regimen": 4, "year": 2020}, 90.0,
     r"'PMTCT' must sum to at most 100 over pmtct_regimen where PMTCT_input_is_percent is 1 "
     r"\(percentages of the same people\); the sum is 133 at year=2020"),
    ("shares of the same women above 1", "prop_lt200", {"year": 2020}, 0.9,
     r"variables 'prop_lt200' and 'prop_gte350' must sum to at most 1 .*; the sum is 1\.3 at year=2020"),
]
IDS = [b[0] for b in BAD_CELLS]


@pytest.mark.parametrize("name, cell, value, message", [b[1:] for b in BAD_CELLS], ids=IDS)
def test_a_planted_bad_cell_is_refused_naming_variable_cell_and_range(default, name, cell, value, message):
    bad = planted(default, name, cell, value)
    for refuse in (kt.validate_parameters, kt.to_parameters, kt.run, Projection, check_plain_arrays):
        with pytest.raises(kt.ParameterError, match=message) as refused:
            refuse(bad)
        assert "\n" not in str(refused.value)


@pytest.mark.parametrize("name, cell, value, message", [b[1:] for b in BAD_CELLS], ids=IDS)
def test_the_fast_path_refuses_the_same_cell_and_keeps_the_input(default, name, cell, value, message):
    proj = Projection(default)
    before = np.array(proj.get(name), copy=True)
    bad = planted(default, name, cell, value)[name]
    values = bad.transpose(*FIELDS_BY_NAME[name].dims).values
    with pytest.raises(kt.ParameterError, match=message):
        proj.set(name, values)
    np.testing.assert_array_equal(proj.get(name), before)


def test_a_file_with_a_bad_cell_is_refused_with_its_path(default, tmp_path):
    path = tmp_path / "inputs.nc"
    planted(default, "survival_probability", {"age_reached": 30, "sex": "female", "year": 1990}, 1.5).to_netcdf(
        path, engine="h5netcdf")
    with pytest.raises(kt.ParameterError, match=r"inputs\.nc: variable 'survival_probability' must be between"):
        kt.load_parameters(path)


def test_turning_a_flag_on_checks_the_values_it_switches(default):
    proj = Projection(default)
    targets = np.array(proj.get("adults_on_art"))
    targets[:, 30] = 5000.0  # 2000: a number of adults, where the flag says numbers
    proj.set("adults_on_art", targets)
    flags = np.array(proj.get("adults_on_art_is_percent"))
    flags[:, 30] = 1
    with pytest.raises(kt.ParameterError, match=r"'adults_on_art' must be between 0 and 1 where "
                                                r"adults_on_art_is_percent is 1"):
        proj.set("adults_on_art_is_percent", flags)
    proj.set("adults_on_art_is_percent", np.array(proj.get("adults_on_art_is_percent")))


@pytest.mark.parametrize("case", REFERENCE_CASES)
def test_reference_cases_lie_in_the_valid_ranges(case):
    ds = kt.from_parameters(build_parameters(load_inputs(case)))
    kt.validate_parameters(ds)
    # the same case with one cell out of range is refused
    cell = {"age_reached": 30, "sex": "female", "year": ds["year"].values[1]}
    with pytest.raises(kt.ParameterError, match=r"variable 'survival_probability' must be between 0 and 1"):
        kt.validate_parameters(planted(ds, "survival_probability", cell, 1.5))


def test_every_input_says_its_units_and_valid_values(default):
    for name in default.data_vars:
        attrs = default[name].attrs
        assert attrs["units"] and attrs["long_name"] and attrs["valid_values"], name


# --- after a run ----------------------------------------------------------------------


def test_more_emigrants_than_people_give_one_warning_naming_array_year_and_cell(default):
    extreme = planted(default, "net_migration", {"age": 30, "sex": "male", "year": 1995}, -1e7)
    with pytest.warns(ResultWarning) as caught:
        kt.run(extreme)
    assert len(caught) == 1
    text = str(caught[0].message)
    assert re.match(r"result 'p_total_pop' holds a negative stock, first in 1995 at age=30, sex=male \(-9\.9", text)
    assert "\n" not in text


def test_a_plain_run_gives_no_warning(default):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kt.run(default)
    assert [str(w.message) for w in caught] == []


def test_a_non_finite_stock_is_named_by_its_first_year_and_cell():
    years = np.arange(2000, 2004)
    outputs = {"births": np.zeros((1, 4)), "h_hiv_adult": np.zeros((7, 66, 2, 4)),
               "ctx_mean": np.full((1, 4), -1.0)}  # a factor, not a stock
    assert stock_problem(outputs, years) is None
    outputs["h_hiv_adult"][3, 10, 1, 2] = np.nan
    outputs["h_hiv_adult"][0, 0, 0, 3] = -5.0
    assert stock_problem(outputs, years).startswith(
        "result 'h_hiv_adult' holds a non-finite stock, first in 2002 at cd4=3, adult_age=25, sex=female (nan)")
    outputs["h_hiv_adult"][3, 10, 1, 2] = -1e-9  # rounding, not a negative number of people
    assert stock_problem(outputs, years).startswith("result 'h_hiv_adult' holds a negative stock, first in 2003")


@pytest.mark.parametrize("name, values, message", [
    ("hts_per_year", np.int64(2**40), r"'hts_per_year' must hold 32-bit whole numbers; found 1099511627776"),
    ("idx_hm_elig", np.full(61, 2.5), r"'idx_hm_elig' must hold 32-bit whole numbers; found 2\.5 at year=1970"),
    ("total_rate", np.r_[np.zeros(60), np.inf], r"'total_rate' holds 1 missing or non-finite value\(s\), "
                                               r"the first at year=2030"),
    # not numbers: complex values would lose their imaginary part in the model's array
    ("total_rate", np.full(61, 0.01 + 0.5j), r"'total_rate' holds complex128 values; expected numbers, dims \(year\)"),
    ("dropout", np.full(61, "0.1"), r"'dropout' holds <U3 values; expected numbers"),
    ("ctx_effect", np.array(0.5 + 0j), r"'ctx_effect' holds complex128 values; expected numbers, dims \(\)"),
])
def test_the_fast_path_refuses_values_its_quick_check_cannot_vouch_for(default, name, values, message):
    with pytest.raises(kt.ParameterError, match=message):
        Projection(default).set(name, values)


def _with(values, cells, value):
    out = np.array(values, copy=True)
    for cell in cells:
        out[cell] = value
    return out


ONE_ABOVE = np.nextafter(1.0, 2.0)
# (what, variable, change of the default values, message or None for accepted): values on
# and just beyond each kind of bound, where the few reductions of the usual case decide
# alone when they accept and the cell-by-cell checks word a refusal
BOUNDARIES = [
    ("probability exactly 1", "survival_probability", lambda a: _with(a, [(5, 1, 3)], 1.0), None),
    ("probability one step above 1", "survival_probability", lambda a: _with(a, [(5, 1, 3)], ONE_ABOVE),
     r"'survival_probability' must be between 0 and 1 \(a probability\); found 1 at age_reached=5, "
     r"sex=female, year=1973"),
    ("rate of minus zero", "dropout", lambda a: _with(a, [7], -0.0), None),
    ("rate of the smallest negative number", "dropout", lambda a: _with(a, [7], -5e-324),
     r"'dropout' must be at least 0 \(a rate\); found -4\.94066e-324 at year=1977"),
    ("a NaN among valid counts", "base_pop", lambda a: _with(a, [(40, 0)], np.nan),
     r"'base_pop' holds 1 missing or non-finite value\(s\), the first at age=40, sex=male"),
    ("a NaN with its sign bit set", "total_rate", lambda a: _with(a, [12], -np.nan),
     r"'total_rate' holds 1 missing or non-finite value\(s\), the first at year=1982"),
    ("a count exactly at its bound", "base_pop", lambda a: _with(a, [(3, 1)], 1e10), None),
    ("a count one step above its bound", "base_pop", lambda a: _with(a, [(3, 1)], np.nextafter(1e10, np.inf)),
     r"'base_pop' must be between 0 and 1e\+10 \(a number of people\); found 1e\+10 at age=3, sex=female"),
    ("a flag of minus one", "mat_prev_input", lambda a: _with(a, [20], -1),
     r"'mat_prev_input' must be between 0 and 1 \(a flag: 0 or 1\); found -1 at year=1990"),
    ("the stage index for none", "idx_hm_elig", lambda a: _with(a, [5], 7), None),
    ("infinite factor", "fert_mult_off_art", lambda a: _with(a, [2], np.inf),
     r"'fert_mult_off_art' holds 1 missing or non-finite value\(s\), the first at cd4=2"),
    ("open lower bound: the smallest duration", "h_art_stage_dur", lambda a: _with(a, [1], 5e-324), None),
    ("shares missing 1 by the tolerance", "hc1_cd4_dist", lambda a: a / a.sum() * (1 - 0.9e-6), None),
    ("shares missing 1 by more", "hc1_cd4_dist", lambda a: a / a.sum() * (1 - 1.1e-6),
     r"'hc1_cd4_dist' must sum to 1 over hc1_cd4 \(shares\); the sum is 0\.999999 at its only element"),
    ("shares above 1 by the tolerance", "births_sex_prop", lambda a: _with(a, [(0, 9)], a[0, 9] + 0.9e-6), None),
    ("shares above 1 by more", "births_sex_prop", lambda a: _with(a, [(0, 9)], a[0, 9] + 1.1e-6),
     r"'births_sex_prop' must sum to 1 over sex .*; the sum is 1 at year=1979"),
    ("breastfeeding rate exactly at its bound", "vertical_transmission_rate", lambda a: _with(a, [(0, 1)], 0.5),
     None),
    ("perinatal probability above the breastfeeding bound", "vertical_transmission_rate",
     lambda a: _with(a, [(0, 0)], 0.9), None),
    ("whole numbers given as floats", "idx_hm_elig", lambda a: a.astype(np.float64), None),
    ("a flag given as floats with a half", "mat_prev_input", lambda a: _with(a.astype(np.float64), [20], 0.5),
     r"'mat_prev_input' must hold 32-bit whole numbers; found 0\.5 at year=1990"),
    ("coarse group exactly 3.0", "hc_age_coarse", lambda a: _with(a, [14], 3.0), None),
    ("coarse group a hair above 2", "hc_age_coarse", lambda a: _with(a, [9], np.nextafter(2.0, 3.0)),
     r"'hc_age_coarse' must be between 1 and 3, a whole number .*; found 2 at child_age=9"),
]


@pytest.mark.parametrize("name, change, message", [b[1:] for b in BOUNDARIES], ids=[b[0] for b in BOUNDARIES])
def test_values_on_and_just_beyond_a_bound_are_decided_alike_on_every_path(default, name, change, message):
    field = FIELDS_BY_NAME[name]
    values = change(default[name].transpose(*field.dims).values)
    changed = default.copy()
    changed[name] = (field.dims, values, default[name].attrs)
    refusals = [kt.validate_parameters, kt.to_parameters, Projection, check_plain_arrays,
                lambda _: Projection(default).set(name, values)]
    for refuse in refusals:
        if message is None:
            refuse(changed)
        else:
            with pytest.raises(kt.ParameterError, match=message):
                refuse(changed)


@pytest.mark.parametrize("flagged, value, message", [
    (True, 1.0, None),
    (True, ONE_ABOVE, r"'adults_on_art' must be between 0 and 1 where adults_on_art_is_percent is 1"),
    (False, 5e5, None),  # a number of adults where the flag says numbers
])
def test_a_flagged_proportion_on_and_beyond_its_bound(default, flagged, value, message):
    changed = default.copy(deep=True)
    changed["adults_on_art_is_percent"].loc[{"sex": "female", "year": 2015}] = int(flagged)
    changed["adults_on_art"].loc[{"sex": "female", "year": 2015}] = value
    for refuse in (kt.validate_parameters, kt.to_parameters, check_plain_arrays):
        if message is None:
            refuse(changed)
        else:
            with pytest.raises(kt.ParameterError, match=message):
                refuse(changed)
