"""Labelled parameter sets: conversion to and from kestova.Parameters, NetCDF files
and the errors for a parameter set the model cannot use."""

import gc

import numpy as np
import pytest
import xarray as xr
from model_inputs import GROUP_FIELDS, build_parameters, load_inputs, load_outputs
from toolkit_support import without_file_attrs

import kestova
import kestova_tools as kt
from kestova_tools.data.parameters import model_arrays
from kestova_tools.inputs.scenario import default_arrays


@pytest.fixture(scope="module")
def default():
    return kt.default_scenario()


def raw_inputs(values):
    """The "group/field" layout of tests/model_inputs.py, straight from plain arrays."""
    inputs = {f"{g}/{f}": values[f] for g, fields in GROUP_FIELDS.items() for f in fields}
    for name in ("hts_per_year", "ts_art_start", "hAG_15plus"):
        inputs[f"options/{name}"] = values[name]
    return {k: np.asfortranarray(v) if np.ndim(v) else v for k, v in inputs.items()}


def run_all(params, years):
    return kestova.run_model_cpp(params, years, list(range(years)))


def assert_same_outputs(got, want):
    assert list(got) == list(want)
    for key in want:
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)


def test_labelled_inputs_reach_the_model_fields_they_name(default):
    # The same plain arrays handed over field by field, without the dataset.
    direct = run_all(build_parameters(raw_inputs(default_arrays())), default.sizes["year"])
    assert_same_outputs(run_all(kt.to_parameters(default), default.sizes["year"]), direct)
    labelled = kt.run(default)
    for key in direct:
        np.testing.assert_array_equal(labelled[key].values, direct[key], err_msg=key)


def test_variables_in_another_dimension_order_are_transposed(default):
    shuffled = default.copy()
    shuffled["survival_probability"] = default["survival_probability"].transpose("year", "sex", "age_reached")
    shuffled["hc1_cd4_mort"] = default["hc1_cd4_mort"].transpose("hc1_age", "hc1_cd4", "infection_timing")
    years = default.sizes["year"]
    assert_same_outputs(run_all(kt.to_parameters(shuffled), years), run_all(kt.to_parameters(default), years))


def test_model_arrays_are_fortran_ordered_and_views_only_of_arrays_in_the_model_layout(default):
    # the default scenario is stored in the model's layout: the model views its arrays
    params = kt.to_parameters(default)
    sp = params.base.demography.survival_probability
    assert sp.dtype == np.float64 and sp.flags.f_contiguous
    assert np.shares_memory(sp, default["survival_probability"].values)
    flags = params.base.art.adults_on_art_is_percent
    assert flags.dtype == np.int32 and flags.flags.f_contiguous
    # another layout, or a read-only array, is copied into the model's layout
    other = default.copy(deep=True)
    # (C order in the reversed dimension order is the model's layout, and is viewed)
    other["survival_probability"] = (default["survival_probability"].dims,
                                     np.ascontiguousarray(default["survival_probability"].values))
    other["dropout"].values.flags.writeable = False
    params = kt.to_parameters(other)
    sp = params.base.demography.survival_probability
    assert sp.flags.f_contiguous and not np.shares_memory(sp, other["survival_probability"].values)
    assert not np.shares_memory(params.base.art.dropout, other["dropout"].values)
    # model_arrays copies everything unless told otherwise
    assert not np.shares_memory(model_arrays(default)["total_rate"], default["total_rate"].values)


def test_a_set_built_again_from_the_same_arrays_projects_as_the_one_built_before(default):
    ds = default.copy(deep=True)
    first = kt.to_parameters(ds)
    assert_same_outputs(run_all(kt.to_parameters(ds), 61), run_all(first, 61))
    # a change in place to an array the model views reaches it: it projects as a set
    # built again, and as one built afresh from a copy
    ds["total_rate"].values[20:] *= 1.5
    changed = run_all(first, 61)
    assert_same_outputs(changed, run_all(kt.to_parameters(ds), 61))
    assert_same_outputs(changed, run_all(kt.to_parameters(ds.copy(deep=True)), 61))
    # every call still checks every value
    ds["total_rate"].values[30] = 5.0
    with pytest.raises(kt.ParameterError, match=r"'total_rate' must be between 0 and 1 .* at year=2000"):
        kt.to_parameters(ds)


# (input, cell, new value, the value the model holds): inputs taken by value when the
# model's objects are built (numbers, and the arrays the extension copies)
COPIED_BY_VALUE = [
    ("idx_hm_elig", 40, 3, lambda p: p.base.art.idx_hm_elig[40]),
    ("h_art_stage_dur", 1, 0.75, lambda p: p.base.art.h_art_stage_dur[1]),
    ("hc_art_elig_cd4", (5, 40), 350.0, lambda p: p.children.children.hc_art_elig_cd4[5, 40]),
    ("hts_per_year", (), 4, lambda p: p.base.options.hts_per_year),
    ("ctx_effect", (), 0.25, lambda p: p.children.children.ctx_effect),
    # the sign of a zero, which == cannot tell
    ("initiation_mortality_weight", (), -0.0, lambda p: np.copysign(1.0, p.base.art.initiation_mortality_weight)),
]


@pytest.mark.parametrize("name, cell, value, held", [c[:4] for c in COPIED_BY_VALUE], ids=[c[0] for c in COPIED_BY_VALUE])
def test_a_change_in_place_to_an_input_taken_by_value_builds_a_new_set(default, name, cell, value, held):
    ds = default.copy(deep=True)
    ds["initiation_mortality_weight"].values[()] = 0.0
    first = kt.to_parameters(ds)
    ds[name].values[cell] = value
    second = kt.to_parameters(ds)
    assert second is not first
    assert held(second) == (np.copysign(1.0, value) if value == 0 else value)


def test_an_array_copied_into_the_model_layout_is_copied_again_after_a_change(default):
    ds = default.copy(deep=True)
    ds["survival_probability"] = (ds["survival_probability"].dims,
                                  np.ascontiguousarray(ds["survival_probability"].values))
    kt.to_parameters(ds)
    ds["survival_probability"].values[3, 0, 10] = 0.25
    assert kt.to_parameters(ds).base.demography.survival_probability[3, 0, 10] == 0.25


def test_parameters_outlive_the_dataset_they_came_from():
    years = 61
    want = run_all(kt.to_parameters(kt.default_scenario()), years)
    params = kt.to_parameters(kt.default_scenario())
    gc.collect()
    # Fill freed memory with garbage: a view on a released array would read it.
    junk = [np.full(200_000, np.nan) for _ in range(20)]
    assert_same_outputs(run_all(params, years), want)
    del junk


def test_dataset_parameters_dataset_round_trip(default):
    back = kt.from_parameters(kt.to_parameters(default), first_year=1970)
    xr.testing.assert_equal(back, default)
    for name in default.data_vars:
        assert back[name].dtype == default[name].dtype, name


@pytest.mark.parametrize("case", ["generalised_epidemic", "coarse_age_child_targets"])
def test_reference_parameters_survive_a_round_trip_through_a_dataset(case):
    original = build_parameters(load_inputs(case))
    years = int(load_outputs(case)["proj_years"])
    ds = kt.from_parameters(original, first_year=1980)
    assert ds["year"].values[[0, -1]].tolist() == [1980, 1980 + years - 1]
    assert_same_outputs(run_all(kt.to_parameters(ds), years), run_all(original, years))


def test_netcdf_round_trip_keeps_values_types_labels_and_results(default, tmp_path):
    path = kt.save_parameters(default, tmp_path / "inputs.nc")
    loaded = kt.load_parameters(path)
    xr.testing.assert_identical(without_file_attrs(loaded), default)
    for name in default.variables:
        assert loaded[name].dtype == default[name].dtype, name
    xr.testing.assert_identical(kt.run(loaded), kt.run(default))


def test_results_file_holds_the_state_arrays_and_indicators(default, tmp_path):
    results = kt.run(default)
    ind = kt.indicators(results, default)
    path = kt.save_results(results, tmp_path / "results.nc", ind)
    with xr.open_dataset(path, engine="h5netcdf") as saved:
        saved = saved.load()
    xr.testing.assert_equal(saved[list(results.data_vars)], results)
    xr.testing.assert_allclose(saved[list(ind.data_vars)], ind)
    assert saved["h_art_adult"].dims == ("art_duration", "cd4", "adult_age", "sex", "year")
    assert saved["cd4_label"].values[0] == ">500"


def _drop(name):
    return lambda ds: ds.drop_vars(name)


def _replace(name, dims, values_of):
    def change(ds):
        values = values_of(ds)
        stale = [d for d in ds[name].dims if d in ds.coords and d not in dims]
        keep = ds.drop_vars([name])
        # a coordinate used only by the variable being replaced goes with it
        keep = keep.drop_vars([d for d in stale if all(d not in v.dims for v in keep.data_vars.values())])
        return keep.assign({name: (dims, values)})

    return change


def _set(name, index, value):
    def change(ds):
        ds = ds.copy(deep=True)
        da = ds[name].astype(type(value))  # a float goes into an int variable as it is
        if index == ():
            da = da.copy(data=np.asarray(value, dtype=da.dtype))
        else:
            da.loc[index] = value
        ds[name] = da
        return ds

    return change


def _wrong_size_survival(ds):
    sp = ds["survival_probability"].values[:81]
    return ds.drop_vars(["survival_probability", "age_reached"]).assign(
        survival_probability=(("age_reached", "sex", "year"), sp)
    )


MALFORMED = [
    ("missing variable", _drop("births_sex_prop"),
     r"variable 'births_sex_prop' is missing; expected dims \(sex=2, year\)"),
    ("foreign dimension", _replace("net_migration", ("age", "sex", "step"),
                                   lambda ds: ds["net_migration"].values),
     r"variable 'net_migration' has dims \(age, sex, step\); expected dims \(age=81, sex=2, year\)"),
    ("missing dimension", _replace("cd4_mortality", ("cd4", "adult_age"),
                                   lambda ds: ds["cd4_mortality"].values[:, :, 0]),
     r"variable 'cd4_mortality' has dims \(cd4, adult_age\); expected dims \(cd4=7, adult_age=66, sex=2\)"),
    ("wrong extent", _wrong_size_survival,
     r"variable 'survival_probability': dimension 'age_reached' has size 81, expected 82; "
     r"expected dims \(age_reached=82, sex=2, year\)"),
    ("not a number", _set("total_rate", {"year": 1990}, np.nan),
     r"variable 'total_rate' holds 1 missing or non-finite value\(s\), the first at year=1990"),
    ("fractional flag", _set("idx_hm_elig", {"year": 2010}, 2.5),
     r"variable 'idx_hm_elig' must hold 32-bit whole numbers; found 2.5 at year=2010"),
    ("text values", _replace("dropout", ("year",), lambda ds: np.full(ds.sizes["year"], "x")),
     r"variable 'dropout' holds <U1 values; expected numbers, dims \(year\)"),
    ("treatment too early", _set("ts_art_start", (), 1),
     r"'ts_art_start' must be at least 2"),
    ("relabelled sexes", lambda ds: ds.assign_coords(sex=["female", "male"]),
     r"coordinate 'sex' must be \['male', 'female'\]"),
    ("labels in place of stage numbers", lambda ds: ds.assign_coords(cd4=ds["cd4_label"].values),
     r"coordinate 'cd4' must be \[0, 1, 2, 3, 4, 5, 6\]"),
    ("ages between whole ages", lambda ds: ds.assign_coords(age=ds["age"].values + 0.5),
     r"coordinate 'age' must be \[0, 1, 2, "),
    ("gap in the years", lambda ds: ds.assign_coords(year=np.r_[1970:2000, 2001:2032]),
     r"coordinate 'year' must hold consecutive years"),
    # a coordinate the default scenario leaves out
    ("stages of children counted from 1", lambda ds: ds.assign_coords(child_cd4=np.arange(1, 8)),
     r"coordinate 'child_cd4' must be \[0, 1, 2, 3, 4, 5, 6\]"),
    ("the same without an index", lambda ds: ds.assign_coords(child_cd4=np.arange(1, 8)).drop_indexes("child_cd4"),
     r"coordinate 'child_cd4' must be \[0, 1, 2, 3, 4, 5, 6\]"),
]


@pytest.mark.parametrize("change, message", [m[1:] for m in MALFORMED], ids=[m[0] for m in MALFORMED])
def test_malformed_parameter_sets_are_refused_naming_variable_and_dims(default, change, message):
    kt.validate_parameters(default)  # the coordinates of a right set found right just before
    bad = change(default)
    with pytest.raises(kt.ParameterError, match=message):
        kt.to_parameters(bad)


def test_malformed_file_is_refused_with_its_path(default, tmp_path):
    path = tmp_path / "bad.nc"
    _drop("dropout")(default).to_netcdf(path, engine="h5netcdf")
    with pytest.raises(kt.ParameterError, match=r"bad\.nc: variable 'dropout' is missing; expected dims \(year\)"):
        kt.load_parameters(path)


@pytest.mark.parametrize("content", [b"", b"year,total_rate\n1970,0.01\n"], ids=["empty", "csv"])
def test_file_that_is_not_netcdf_is_refused(tmp_path, content):
    path = tmp_path / "inputs.nc"
    path.write_bytes(content)
    with pytest.raises(kt.ParameterError, match=r"inputs\.nc is not a readable NetCDF-4 file"):
        kt.load_parameters(path)


def test_missing_file_is_reported_as_not_found(tmp_path):
    with pytest.raises(FileNotFoundError, match=r"input file not found: .*nowhere\.nc"):
        kt.load_parameters(tmp_path / "nowhere.nc")


def test_parameters_survive_pickling():
    """A set that crossed a process boundary carries rebuilt dtype objects; every path
    that builds the model's objects (viewing or copying the arrays) must accept it."""
    import pickle

    import kestova_tools as kt

    original = kt.default_scenario()
    ds = pickle.loads(pickle.dumps(original))
    kt.to_parameters(ds)
    expected = kt.Projection(original).run("last")
    from kestova_tools.data.parameters import model_arrays

    for outputs in (kt.Projection(ds).run("last"),
                    kt.Projection.from_arrays(model_arrays(ds), ds["year"].values).run("last")):
        assert outputs.keys() == expected.keys()
        for name, value in expected.items():
            np.testing.assert_array_equal(outputs[name], value, err_msg=name)
