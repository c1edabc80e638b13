"""Incidence driven by transmission: each year's rate from r(t) and the state the year
starts from, the run it drives, treatment's effect on infections, its input checks and
a short fit."""

import warnings

import kestova
import kestova_tools as kt
import numpy as np
import pytest
from kestova_tools.calibration import (
    ConvergenceWarning,
    TransmissionIncidence,
    incidence_model,
    simulate_surveys,
)
from kestova_tools.errors import ArgumentError, ParameterError

CHANGE = 2015  # the year from which treatment coverage is raised


@pytest.fixture(scope="module")
def scenario():
    return kt.default_scenario()


@pytest.fixture()
def proj(scenario):
    return kt.Projection(scenario)


def inputs(proj, r=0.15, **kw):
    return kt.TransmissionInputs(np.full(proj.n_years, r), seed_year=1975, seed_rate=2e-4, **kw)


def rate_from_state(out, step, tr):
    """r(t) I / N of year ``step`` from the saved state of the year before (ages 15-49)."""
    prev = step - 1
    untreated = out["h_hiv_adult"][:, :35, :, prev]  # (cd4, age 15-49, sex)
    treated = out["h_art_adult"][:, :, :35, :, prev].sum(axis=0)
    w = np.asarray(tr.infectiousness)[:, None, None]
    infectious = (w * (untreated + tr.art_infectiousness * treated)).sum()
    negative = (out["p_total_pop"][15:50, :, prev] - out["p_hiv_pop"][15:50, :, prev]).sum()
    rate = tr.rate[step] * infectious / (negative + untreated.sum() + treated.sum())
    return rate + (tr.seed_rate if step == tr.seed_year - 1970 else 0.0)


def adult_infections(out):
    return out["p_infections"][15:, :, :].sum(axis=(0, 1))


def raise_coverage(proj, points):
    """Coverage targets raised by ``points`` (capped at 1) from CHANGE on."""
    art = np.array(proj.get("adults_on_art"))
    later = proj.years >= CHANGE
    assert np.all(proj.get("adults_on_art_is_percent")[:, later] == 1)
    art[:, later] = np.minimum(art[:, later] + points, 1.0)
    proj.set("adults_on_art", art)


@pytest.mark.parametrize("stages, on_art", [
    (None, None),  # the defaults
    ((1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0), 0.5),
])
def test_each_years_rate_follows_from_the_state_it_starts_from(proj, stages, on_art):
    kw = {} if stages is None else {"infectiousness": stages, "art_infectiousness": on_art}
    tr = inputs(proj, r=0.12 + 0.002 * np.arange(proj.n_years), **kw)
    out = proj.run(transmission=tr)
    used = out["total_rate"]
    assert used.shape == (proj.n_years,) and used[0] == 0.0
    expected = np.array([rate_from_state(out, t, tr) for t in range(1, proj.n_years)])
    np.testing.assert_allclose(used[1:], expected, rtol=1e-12, atol=0)
    assert used[5] == pytest.approx(tr.seed_rate)  # the seed year, before anyone lived with HIV
    assert used[-1] > 0.0 and out["h_art_adult"][..., -1].sum() > 0.0


def test_the_run_is_the_input_driven_run_of_the_rate_it_used(proj):
    before = {k: np.array(v) for k, v in kestova.run_model_cpp(proj.parameters, proj.n_years, [0, 40, 60]).items()}
    given = np.array(proj.get("total_rate"))
    out = proj.run(transmission=inputs(proj))
    # the parameter set is left as it was: its rate, and the run it drives, bitwise
    np.testing.assert_array_equal(proj.get("total_rate"), given)
    proj.set_transmission(None)
    after = proj.run([1970, 2010, 2030])
    assert all(np.array_equal(before[k], after[k]) for k in before) and "total_rate" not in after
    # the run driven by transmission is the input run of the rates it used, bitwise
    proj.set("total_rate", out["total_rate"])
    replay = proj.run()
    assert set(out) == set(replay) | {"total_rate"}
    assert all(np.array_equal(out[k], replay[k]) for k in replay)
    # inputs set on the projection drive its runs, as inputs given to one run do
    proj.set_transmission(inputs(proj))
    np.testing.assert_array_equal(proj.run()["total_rate"], out["total_rate"])
    assert proj.transmission is not None


def test_raising_treatment_coverage_lowers_new_infections_every_year_after(proj):
    tr = inputs(proj)
    base, curve = proj.run(transmission=tr), proj.run()
    raise_coverage(proj, 0.15)
    more, curve_more = proj.run(transmission=tr), proj.run()
    before, after = proj.years < CHANGE, proj.years > CHANGE
    np.testing.assert_array_equal(adult_infections(more)[before], adult_infections(base)[before])
    # the year of the change: its rate comes from the state it starts with and is the same;
    # its infections are the same by sex, those of single ages only to their last bits
    change = proj.years == CHANGE
    np.testing.assert_array_equal(more["total_rate"][change], base["total_rate"][change])
    np.testing.assert_allclose(adult_infections(more)[change], adult_infections(base)[change], rtol=1e-13)
    assert np.all(adult_infections(more)[after] < adult_infections(base)[after])
    assert np.all(more["total_rate"][after] < base["total_rate"][after])
    fall = 1.0 - adult_infections(more)[-1] / adult_infections(base)[-1]
    # the input-driven run's infections barely see treatment
    curve_fall = 1.0 - adult_infections(curve_more)[-1] / adult_infections(curve)[-1]
    assert fall > 0.1 and abs(curve_fall) < 1e-3


def test_treatment_as_infectious_as_no_treatment_changes_no_infections(proj):
    # Without HIV deaths, with one infectiousness for every stage and without children
    # infected (whose treatment, shared out by need, would reach the adults they become),
    # treatment changes only who is treated, not how many live with HIV: with a relative
    # infectiousness of 1 on treatment the infections stay the same; with the default
    # they fall.
    for name in ("cd4_mortality", "mortality", "vertical_transmission_rate", "PMTCT_transmission_rate",
                 "hc_nosocomial"):
        proj.set(name, 0.0)
    after = proj.years > CHANGE

    def infections(tr):
        base = adult_infections(proj.run(transmission=tr))
        raise_coverage(proj, 0.15)
        raised = adult_infections(proj.run(transmission=tr))
        proj.set("adults_on_art", np.array(kt.Projection(kt.default_scenario()).get("adults_on_art")))
        return base, raised

    same = inputs(proj, infectiousness=np.ones(7), art_infectiousness=1.0)
    base, raised = infections(same)
    np.testing.assert_allclose(raised, base, rtol=1e-10, atol=0)
    base, raised = infections(same.replace(art_infectiousness=0.08))
    assert np.all(raised[after] < base[after] * 0.999)


@pytest.mark.parametrize("kw, message", [
    (dict(rate=np.full(5, 0.1)), r"Transmission.rate needs extents of at least \[61\]"),
    (dict(rate=np.r_[np.full(60, 0.1), -1.0]), r"Transmission.rate\[60\] must be finite and at least 0, got -1"),
    (dict(infectiousness=np.ones(6)), r"Transmission.infectiousness needs extents of at least \[7\]"),
    (dict(infectiousness=np.r_[np.ones(6), np.nan]), r"Transmission.infectiousness\[6\] must be finite"),
    (dict(art_infectiousness=-0.1), r"Transmission.art_infectiousness must be finite and at least 0"),
    (dict(seed_rate=np.inf), r"Transmission.seed_rate must be finite and at least 0, got inf"),
    (dict(seed_step=0), r"Transmission.seed_step must be between 1 and 60 \(a projected year\), got 0"),
    (dict(seed_step=61), r"Transmission.seed_step must be between 1 and 60"),
])
def test_the_engine_refuses_bad_inputs_by_name(proj, kw, message):
    args = dict(rate=np.full(61, 0.1), infectiousness=np.ones(7), art_infectiousness=0.1, seed_step=5,
                seed_rate=1e-4)
    args.update(kw)
    record = kestova.Transmission(**args)
    with pytest.raises(ValueError, match=message):
        kestova.run_model_transmission_cpp(proj.parameters, record, proj.n_years, [0])


@pytest.mark.parametrize("kw, message", [
    (dict(rate=np.full(61, -0.1)), r"transmission input 'rate'\[0\] must be finite and at least 0"),
    (dict(rate=np.full(7, 0.1)), r"'rate' must hold one value per year of the projection \(61\), got 7"),
    (dict(infectiousness=[1.0, 2.0]), r"'infectiousness' must hold one value per CD4 stage \(7\)"),
    (dict(art_infectiousness="0.1"), r"'art_infectiousness' must be a number"),
    (dict(seed_rate=np.nan), r"'seed_rate' must be finite and at least 0, got nan"),
    (dict(seed_year=1970), r"'seed_year' must be a projected year 1971-2030, got 1970"),
    (dict(seed_year=1975.5), r"'seed_year' must be a whole year"),
])
def test_the_toolkit_refuses_bad_inputs_by_name(proj, kw, message):
    args = dict(rate=np.full(61, 0.1), seed_year=1975, seed_rate=1e-4)
    args.update(kw)
    with pytest.raises(ParameterError, match=message):
        proj.run(transmission=kt.TransmissionInputs(**args))
    with pytest.raises(ArgumentError, match="transmission must be TransmissionInputs or None"):
        proj.set_transmission(np.full(61, 0.1))  # type: ignore[arg-type]


@pytest.mark.parametrize("rate, seed_rate, message", [
    (np.full(61, 0.2), 3e-4, None),
    (np.r_[np.full(60, 0.1), np.inf], 1e-4, r"'rate'\[60\] must be finite and at least 0"),
    (np.full((2, 61), 0.1), 1e-4, r"'rate' must be one value per year"),
    (np.full(61, 0.1), -1e-4, r"'seed_rate' must be finite and at least 0"),
    (np.full(61, 0.1), "1e-4", r"'seed_rate' must be a number"),
])
def test_a_rate_and_seed_changed_alone_are_checked_and_run_as_replaced(proj, rate, seed_rate, message):
    template = kt.TransmissionInputs(np.full(61, 0.1), 1975, 1e-4, infectiousness=np.linspace(1.0, 3.0, 7),
                                     art_infectiousness=0.2)
    if message is not None:
        with pytest.raises(ParameterError, match=message):
            template.with_rate(rate, seed_rate)
        return
    fast = template.with_rate(rate, seed_rate)
    assert not fast.rate.flags.writeable and fast.seed_rate == seed_rate and fast.seed_year == 1975
    got, want = proj.run(transmission=fast), proj.run(transmission=template.replace(rate=rate, seed_rate=seed_rate))
    assert all(np.array_equal(got[k], want[k]) for k in want)


def test_a_short_fit_of_the_transmission_model(scenario, tmp_path):
    model = TransmissionIncidence(scenario["year"].values)
    theta = np.array([np.log(0.25), np.log(0.35), 1996.0, np.log(3.0), np.log(2e-4)])
    truth = scenario.copy(deep=True)
    proj = kt.Projection(scenario)
    model.apply(proj, theta)
    truth["total_rate"].values[:] = proj.run()["total_rate"]  # the same epidemic, input-driven
    surveys = simulate_surveys(truth, range(1995, 2026, 5), n=4000, seed=3).drop(columns="true_prevalence")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        # points whose epidemic outgrows the population give prevalence outside 0-1,
        # whose logit NumPy warns of; the likelihood rules them out
        warnings.simplefilter("ignore", RuntimeWarning)
        f = kt.fit(scenario, surveys, model="transmission", seed=2, walkers=12, steps=10, draws=12,
                   max_mode_evaluations=150, progress=False)
    assert f.model == "transmission"
    assert list(f.samples["parameter"].values) == list(model.names)
    rates = f.incidence.values
    assert rates.shape == (12, scenario.sizes["year"]) and np.all(np.isfinite(rates)) and np.all(rates[:, 0] == 0)
    # the incidence reported is the rate each draw's run used, which the data pin down
    fitted = f.indicators["prevalence_15_49"].sel(quantile=0.5, year=2010).item()
    true = kt.Projection(truth).evaluate([2010])["prevalence_15_49"][0]
    assert fitted == pytest.approx(true, rel=0.25)
    # saved and loaded, the fit rebuilds its model from its settings
    back = kt.load_fit(f.save(tmp_path / "fit.nc"))
    rebuilt = incidence_model(back.model, scenario["year"].values, back.diagnostics.attrs["model_settings"])
    assert isinstance(rebuilt, TransmissionIncidence) and rebuilt.settings() == model.settings()
    with pytest.raises(ArgumentError, match="seed_year 1970 must be a projected year"):
        TransmissionIncidence(scenario["year"].values, seed_year=1970)
