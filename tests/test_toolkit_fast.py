"""The fast evaluation path against the labelled one and batch draws; the one
definition of the indicators; the toolkit's layers and lazy imports; parameter sets
handed to the model without copies."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import xarray as xr

import kestova
import kestova_tools as kt
from kestova_tools.workflows import batch
from kestova_tools.data.parameters import model_arrays

TOOLKIT = Path(kt.__file__).resolve().parent


@pytest.fixture(scope="module")
def scenario():
    return kt.default_scenario()


@pytest.fixture(scope="module")
def labelled(scenario):
    results = kt.run(scenario)
    return results, kt.indicators(results, scenario)


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


# --- one set of numbers on every path -------------------------------------------------


def test_fast_path_labelled_path_and_batch_draws_agree(scenario, labelled):
    results, ind = labelled
    proj = kt.Projection(scenario)
    outputs = proj.run()
    for name in results.data_vars:  # the same projection
        assert np.array_equal(bits(outputs[name]), bits(results[name].values)), name
    fast = proj.indicators(outputs)
    assert list(fast) == list(kt.INDICATORS)
    evaluated = proj.evaluate()
    for name in kt.INDICATORS:  # the same arithmetic: bitwise the same
        assert np.array_equal(bits(fast[name]), bits(ind[name].values)), name
        assert np.array_equal(bits(evaluated[name]), bits(ind[name].values)), name

    # a draw scales its inputs on the fast path; the same scaling done to the labelled set
    draws = batch.run_draws(scenario, 3, seed=4, workers=0, progress=False)
    proj.scale("total_rate", 1.0)  # a factor changes the projection's inputs, not the scenario's
    for draw in range(3):
        scaled = scenario.copy(deep=True)
        for factor, spec in batch.DEFAULT_FACTORS.items():
            value = float(draws["sample"].sel(draw=draw, factor=factor))
            for name in spec.fields:
                scaled[name] = scenario[name] * value
                proj.scale(name, value)
        want = kt.indicators(kt.run(scaled), scaled)
        got = proj.evaluate()
        for name in kt.INDICATORS:
            assert np.array_equal(bits(draws[name].sel(draw=draw).values), bits(want[name].values)), name
            assert np.array_equal(bits(got[name]), bits(want[name].values)), name
    proj.reset()
    assert np.array_equal(bits(proj.evaluate()["plhiv"]), bits(ind["plhiv"].values))


def test_indicators_of_chosen_years_are_those_of_the_whole_run(scenario, labelled):
    _, ind = labelled
    proj = kt.Projection(scenario)
    years = [1970, 1985, 2000, 2001, 2030]
    got = proj.evaluate(save=years)
    for name in kt.INDICATORS:
        np.testing.assert_array_equal(got[name], ind[name].sel(year=years).values, err_msg=name)
    assert np.isnan(got["incidence_15_49"][0]) and np.isfinite(got["incidence_15_49"][1:]).all()
    # straight from run(save=...): incidence needs the year before among the saved ones
    raw = proj.indicators(proj.run(save=years), save=years)
    np.testing.assert_array_equal(raw["plhiv"], got["plhiv"])
    assert np.isnan(raw["incidence_15_49"][[0, 1, 2, 4]]).all()
    assert raw["incidence_15_49"][3] == got["incidence_15_49"][3]
    with pytest.raises(ValueError, match="saved steps"):
        proj.indicators(proj.run(save="last"), save=years)


def test_a_run_saving_early_years_ends_there_and_gives_the_whole_runs_values(scenario):
    """A run stops at its last saved year (a fit's runs save the years of its data); the
    arrays of those years are bitwise the whole run's."""
    proj = kt.Projection(scenario)
    whole = proj.run("all")
    early = proj.run([1990, 2005])
    for name, array in whole.items():
        np.testing.assert_array_equal(early[name], array[..., [20, 35]], err_msg=name)


def test_indicators_follow_their_definitions(scenario, labelled):
    """An independent reading of a few indicators, with labels, on the results."""
    r, ind = labelled
    adults = r["h_hiv_adult"].sum(("cd4", "adult_age", "sex")) + r["h_art_adult"].sum(
        ("art_duration", "cd4", "adult_age", "sex"))
    xr.testing.assert_allclose(ind["plhiv_adult"], adults.astype(float), rtol=1e-13)
    negative = (r["p_total_pop"] - r["p_hiv_pop"]).sel(age=slice(15, 49)).sum(("age", "sex"))
    infections = r["p_infections"].sel(age=slice(15, 49)).sum(("age", "sex"))
    np.testing.assert_allclose(ind["incidence_15_49"].values[1:],
                               infections.values[1:] / negative.values[:-1], rtol=1e-13)
    plhiv_15_49 = (r["h_hiv_adult"].sel(adult_age=slice(15, 49)).sum(("cd4", "adult_age", "sex"))
                   + r["h_art_adult"].sel(adult_age=slice(15, 49)).sum(("art_duration", "cd4", "adult_age", "sex")))
    np.testing.assert_allclose(ind["prevalence_15_49"].values, (plhiv_15_49 / (negative + plhiv_15_49)).values,
                               rtol=1e-13)
    steps = np.arange(r.sizes["year"])
    added = scenario["hc_nosocomial"].values * (steps > int(scenario["ts_art_start"]))
    young = r["p_infections"].sel(age=slice(0, 4)).sum(("age", "sex")).values
    births = np.where(r["hiv_births"].values > 0, r["hiv_births"].values, np.nan)
    np.testing.assert_allclose(ind["vertical_transmission"].values[1:], ((young - added) / births)[1:],
                               rtol=1e-13)
    # without the parameter set no nosocomial infections are subtracted
    np.testing.assert_allclose(kt.indicators(r)["vertical_transmission"].values[1:],
                               (young / births)[1:], rtol=1e-13)


def test_every_indicator_carries_only_its_own_attributes(labelled):
    results, ind = labelled
    assert list(ind.data_vars) == list(kt.INDICATORS) and list(ind.coords) == ["year"]
    for name, (long_name, units) in kt.INDICATORS.items():
        assert ind[name].attrs == {"long_name": long_name, "units": units}, name
        assert ind[name].dims == ("year",) and ind[name].dtype == np.float64
    # the flows of the first year, the initial state, are missing
    from kestova_tools.schema import FLOW_INDICATORS

    first = {name: ind[name].values[0] for name in kt.INDICATORS}
    assert all(np.isnan(first[name]) for name in FLOW_INDICATORS)
    assert all(np.isfinite(first[name]) for name in ("total_population", "plhiv", "adults_on_art"))
    assert all(np.isfinite(ind[name].values[1:]).all() for name in FLOW_INDICATORS)


def test_age_bands_are_those_of_the_model_axes_and_refuse_what_is_no_band():
    """The indicators index the age axes by the schema's bands: each band is the axis it
    stands for, and the 15-49 band sits where it should on both axes."""
    from kestova_tools.schema import ADULTS, AGES_15_49, ALL_AGES, CHILDREN, DIMS, AgeBand

    for band, dim in ((ALL_AGES, "age"), (ADULTS, "adult_age"), (CHILDREN, "child_age")):
        assert tuple(DIMS[dim].values) == tuple(range(band.first, band.last + 1)), dim
    ages = np.arange(ALL_AGES.first, ALL_AGES.last + 1)
    assert list(ages[AGES_15_49.index()]) == list(range(15, 50))
    assert list(ages[ADULTS.index()][AGES_15_49.index(ADULTS.first)]) == list(range(15, 50))
    assert (ADULTS.label, AGES_15_49.label, CHILDREN.label) == ("15+", "15-49", "0-14")
    for first, last in ((-1, 4), (20, 19), (0, 81)):
        with pytest.raises(ValueError, match="an age band"):
            AgeBand(first, last)
    with pytest.raises(ValueError, match="start below"):
        CHILDREN.index(ADULTS.first)


def test_indicators_stack_and_unstack_in_the_order_of_their_table(scenario):
    from kestova_tools.data.indicators import stack_indicators, unstack_indicators

    proj = kt.Projection(scenario)
    ind = proj.indicators(proj.run())
    stacked = stack_indicators(ind)
    assert stacked.shape == (len(kt.INDICATORS), scenario.sizes["year"])
    by_draw = np.stack([stacked, 2 * stacked])  # (draw, indicator, year)
    for name, part in unstack_indicators(by_draw, axis=1).items():
        assert np.array_equal(bits(part[0]), bits(ind[name])) and np.array_equal(part[1], 2 * ind[name], equal_nan=True), name
    with pytest.raises(ValueError, match="expected the 17 indicators"):
        unstack_indicators(by_draw, axis=2)


def test_indicator_datasets_are_those_xarray_builds_and_share_nothing(scenario, labelled):
    from kestova_tools.data.results import indicator_dataset

    results, first = labelled
    year = results.variables["year"]
    values = {name: first[name].values * 2 for name in kt.INDICATORS}
    built = xr.Dataset({name: ("year", values[name], dict(first[name].attrs)) for name in kt.INDICATORS},
                       coords={"year": year.copy(deep=True)})
    later = indicator_dataset(values, year)  # after a first one of the same year coordinate
    xr.testing.assert_identical(later, built)
    assert list(later.xindexes) == ["year"] and later.xindexes["year"].equals(built.xindexes["year"])
    np.testing.assert_array_equal(later["plhiv"].sel(year=[1990, 2030]).values, values["plhiv"][[20, 60]])
    # changing one dataset changes no other
    one, other = kt.indicators(results, scenario), kt.indicators(results, scenario)
    one.attrs["x"] = one["plhiv"].attrs["x"] = one["year"].attrs["x"] = 1
    one["plhiv"].values[:] = -1.0
    xr.testing.assert_identical(other, first)
    # another year coordinate (labels or attributes) is labelled as its own
    shifted = kt.indicators(results.assign_coords(year=results["year"] + 100), scenario)
    np.testing.assert_array_equal(shifted["year"].values, year.values + 100)
    renamed = results.copy()
    renamed.variables["year"].attrs = {"long_name": "another"}
    assert kt.indicators(renamed, scenario)["year"].attrs == {"long_name": "another"}
    assert kt.indicators(results, scenario)["year"].attrs == year.attrs
    # another run of the same years has an equal year index; its year coordinate of other
    # attributes or another encoding is labelled as its own, the first's as before
    again = kt.run(scenario)
    assert again.xindexes["year"].equals(results.xindexes["year"])
    again.variables["year"].attrs = {"long_name": "another"}
    assert kt.indicators(again, scenario)["year"].attrs == {"long_name": "another"}
    again.variables["year"].encoding = {"dtype": "int64"}
    assert kt.indicators(again, scenario)["year"].encoding == {"dtype": "int64"}
    xr.testing.assert_identical(kt.indicators(results, scenario), first)
    assert kt.indicators(results, scenario)["year"].encoding == year.encoding
    # attributes whose text is alike (arrays print rounded) are still told apart
    for digits in (0.1234567891, 0.1234567894):
        again.variables["year"].attrs = {"weights": np.array([digits])}
        assert kt.indicators(again, scenario)["year"].attrs["weights"][0] == digits


def test_labelled_indicators_read_results_in_any_dimension_order(labelled):
    results, ind = labelled
    shuffled = results.copy()
    shuffled["h_art_adult"] = results["h_art_adult"].transpose("year", "sex", "adult_age", "cd4", "art_duration")
    shuffled["p_total_pop"] = results["p_total_pop"].transpose("sex", "year", "age")
    xr.testing.assert_allclose(kt.indicators(shuffled), kt.indicators(results), rtol=1e-14)


# --- the parameter set goes to the model without copies ---------------------------------


def test_a_set_in_the_model_layout_is_viewed_and_others_are_copied(scenario):
    arrays = model_arrays(scenario, copy=False)
    viewed = [n for n, a in arrays.items() if isinstance(a, np.ndarray)
              and np.shares_memory(a, scenario.variables[n].values)]
    assert "survival_probability" in viewed and "total_rate" in viewed
    # the copied ones are those the extension copies itself or whose layout differs: none here
    assert all(np.shares_memory(a, scenario.variables[n].values)
               for n, a in arrays.items() if isinstance(a, np.ndarray))
    copies = model_arrays(scenario)
    assert not any(np.shares_memory(a, scenario.variables[n].values)
                   for n, a in copies.items() if isinstance(a, np.ndarray))
    # a set in another layout (C order, as read from a file) is copied into the model's
    c_order = scenario.copy(data={n: v.values.copy(order="C") for n, v in scenario.data_vars.items()})
    arrays = model_arrays(c_order, copy=False)
    sp = arrays["survival_probability"]
    assert sp.flags.f_contiguous and not np.shares_memory(sp, c_order["survival_probability"].values)
    years = scenario.sizes["year"]
    want = kestova.run_model_cpp(kt.to_parameters(scenario), years, [years - 1])
    got = kestova.run_model_cpp(kt.to_parameters(c_order), years, [years - 1])
    for name in want:
        np.testing.assert_array_equal(got[name], want[name], err_msg=name)


def test_a_projection_owns_its_inputs(scenario):
    ds = scenario.copy(deep=True)
    proj = kt.Projection(ds)
    before = proj.evaluate(save="last")["plhiv"]
    ds["total_rate"].values[:] *= 3.0  # the caller's set changes: the projection does not
    assert proj.evaluate(save="last")["plhiv"] == before
    proj.scale("total_rate", 0.5)  # the projection changes: the caller's set does not
    np.testing.assert_array_equal(ds["total_rate"].values, scenario["total_rate"].values * 3.0)


def test_threads_sharing_a_projection_take_turns(scenario):
    """Thread A sets total_rate and evaluates inside ``with proj:`` while thread B keeps
    setting other values (plain calls, and its own set and run in a block): every
    result of either is that of a serial run of its own values."""
    import threading
    import time

    base = scenario["total_rate"].values
    mine = {"A": base * 0.5, "B": base * 1.5}
    proj = kt.Projection(scenario)
    want = {}
    for name, values in mine.items():
        proj.set("total_rate", values)
        want[name] = proj.evaluate(save="last")["plhiv"]
    assert want["A"] != want["B"]
    mixed = []

    def a():
        for _ in range(20):
            with proj:
                proj.set("total_rate", mine["A"])
                time.sleep(0)  # lets B go on, but for the projection A holds
                got = proj.evaluate(save="last")["plhiv"]
            if got != want["A"]:
                mixed.append(("A", got))

    def b():
        for i in range(40):
            if i % 2:
                proj.set("total_rate", mine["B"])
                time.sleep(0)  # lets A go on
                continue
            with proj:
                proj.set("total_rate", mine["B"])
                got = proj.run("last")
            if proj.indicators(got, "last")["plhiv"] != want["B"]:
                mixed.append(("B", got))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter can
    try:
        threads = [threading.Thread(target=a), threading.Thread(target=b)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
    finally:
        sys.setswitchinterval(interval)
    assert not any(thread.is_alive() for thread in threads)
    assert mixed == []


# --- layers and imports -----------------------------------------------------------------

def imported_after(code: str) -> set[str]:
    """The top-level modules a fresh interpreter has imported after running ``code``."""
    env = os.environ.copy()
    env["PYTHONPATH"] = os.pathsep.join([str(TOOLKIT.parent), str(Path(kestova.__file__).resolve().parent)])
    script = code + "\nimport sys\nprint(' '.join(sorted({m.split('.')[0] for m in sys.modules})))\n"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                          timeout=300, cwd=Path(os.environ.get("TMPDIR", "/tmp")))
    assert done.returncode == 0, done.stderr
    return set(done.stdout.splitlines()[-1].split())


@pytest.mark.parametrize("code, absent", [
    ("import kestova_tools", {"numpy", "xarray", "dask", "distributed", "matplotlib", "kestova"}),
    ("import contextlib, io\nfrom kestova_tools.cli import run as cli\n"
     "with contextlib.redirect_stdout(io.StringIO()):\n"
     "    try: cli.main(['--help'])\n"
     "    except SystemExit: pass",
     {"numpy", "xarray", "dask", "distributed", "matplotlib", "kestova", "pandas"}),
    # kestova-run as a program: main() reads sys.argv; the default scenario runs on the
    # fast path and its results file is written from the raw arrays, without xarray
    ("import contextlib, io, sys, tempfile\nfrom kestova_tools.cli import run as cli\n"
     "sys.argv = ['kestova-run', '--no-figure', '-o', tempfile.mkdtemp()]\n"
     "with contextlib.redirect_stdout(io.StringIO()):\n"
     "    assert cli.main() == 0",
     {"dask", "distributed", "matplotlib", "xarray", "pandas"}),
    # a parameter set read from a file needs xarray, but not dask for a single run
    ("import contextlib, io, sys, tempfile\nfrom pathlib import Path\nfrom kestova_tools.cli import run as cli\n"
     "out = Path(tempfile.mkdtemp())\n"
     "sys.argv = ['kestova-run', '--no-figure', '-o', str(out), '--write-inputs', str(out / 'in.nc')]\n"
     "with contextlib.redirect_stdout(io.StringIO()):\n"
     "    assert cli.main() == 0\n"
     "sys.argv = ['kestova-run', '--no-figure', '-o', str(out), '-i', str(out / 'in.nc')]\n"
     "with contextlib.redirect_stdout(io.StringIO()):\n"
     "    assert cli.main() == 0",
     {"dask", "distributed", "matplotlib"}),
    # called from Python, dask stays available to the caller (xarray's writer imports it)
    ("import contextlib, io, tempfile\nfrom kestova_tools.cli import run as cli\n"
     "with contextlib.redirect_stdout(io.StringIO()):\n"
     "    assert cli.main(['--no-figure', '-o', tempfile.mkdtemp()]) == 0\n"
     "import dask.array",
     {"matplotlib"}),
    ("import kestova_tools as kt\nkt.Projection(kt.default_scenario()).evaluate()",
     {"dask", "distributed", "matplotlib"}),
])
def test_commands_import_only_what_they_use(code, absent):
    assert not imported_after(code) & absent


def test_a_projection_from_arrays_refuses_wrong_shapes_and_dtypes(scenario):
    arrays = model_arrays(scenario)
    years = scenario["year"].values
    good = kt.Projection.from_arrays(dict(arrays), years)
    np.testing.assert_array_equal(good.evaluate()["plhiv"], kt.Projection(scenario).evaluate()["plhiv"])
    for name, bad in [
        ("total_rate", arrays["total_rate"][:-1]),  # one year short: would be read past its end
        ("survival_probability", arrays["survival_probability"][:, :1]),
        ("adults_on_art_is_percent", arrays["adults_on_art_is_percent"].astype(np.int64)),
    ]:
        with pytest.raises(kt.ParameterError, match=f"variable '{name}' must be a"):
            kt.Projection.from_arrays({**arrays, name: bad}, years)


def test_results_datasets_share_no_coordinate_that_can_be_changed(scenario):
    from kestova_tools.schema import coords_for

    first, second = kt.run(scenario), kt.run(scenario.isel(year=slice(0, 30)))
    again = kt.run(scenario)
    first["age"].attrs["note"] = "changed"
    first.coords["cd4_label"].attrs["note"] = "changed"
    assert "note" not in again["age"].attrs and "note" not in again["cd4_label"].attrs
    with pytest.raises(ValueError, match="read-only"):
        again["cd4_label"].values[0] = "changed"
    assert second.sizes["year"] == 30 and list(second["year"].values) == list(range(1970, 2000))
    # the same coordinates, with their indexes, as built afresh
    fresh = xr.Dataset(coords=coords_for(tuple(d for d in again.dims), again["year"].values))
    for name in fresh.coords:
        xr.testing.assert_identical(again[name], fresh[name])
    assert set(again.xindexes) == set(fresh.xindexes)


def test_a_results_dataset_built_again_is_the_one_xarray_builds(scenario):
    from kestova_tools.data import results

    n = scenario.sizes["year"]
    outputs = kestova.run_model_cpp(kt.to_parameters(scenario), n, list(range(n)))
    years = scenario["year"].values
    first = results.results_dataset(outputs, years)
    first["p_total_pop"].attrs["units"] = first["age"].attrs["units"] = "changed"  # reaches no later one
    again, fresh = results.results_dataset(outputs, years), results._labelled_by_xarray(outputs, years)
    xr.testing.assert_identical(again, fresh)
    assert list(again.variables) == list(fresh.variables) and list(again.sizes) == list(fresh.sizes)
    assert list(again.xindexes) == list(fresh.xindexes)
    assert again["h_art_adult"].values is outputs["h_art_adult"]  # labelled, not copied
    again["p_total_pop"].attrs["units"] = "changed"
    assert results.results_dataset(outputs, years)["p_total_pop"].attrs == fresh["p_total_pop"].attrs
    # arrays that do not fit are refused as before
    with pytest.raises(ValueError, match="conflicting sizes for dimension 'cd4'"):
        results.results_dataset({**outputs, "h_hiv_adult": outputs["h_hiv_adult"][:6]}, years)
    with pytest.raises(ValueError, match="output 'ctx_need' has 60 saved steps, expected 61"):
        results.results_dataset({**outputs, "ctx_need": outputs["ctx_need"][:-1]}, years)


@pytest.mark.parametrize("name, value", [
    ("hts_per_year", True), ("hts_per_year", np.bool_(False)), ("total_rate", np.zeros(61, dtype=bool)),
    ("idx_hm_elig", np.ones(61, dtype=bool)),
])
def test_a_boolean_is_no_number_of_any_input(scenario, name, value):
    proj = kt.Projection(scenario)
    before = np.array(proj.get(name), copy=True)
    with pytest.raises(kt.ParameterError, match=f"variable '{name}' holds bool values; expected numbers"):
        proj.set(name, value)
    np.testing.assert_array_equal(proj.get(name), before)  # left as it was
    with pytest.raises(ValueError, match="the factor scaling 'total_rate' must be a number, got True"):
        proj.scale("total_rate", True)
