"""What-if scenarios: the records and their checks, the parameter sets they make, the
comparison over a fit's draws (a transmission fit's infections respond to treatment, a
curve fit's do not), scenario files and the command lines' --scenario."""

import warnings
from pathlib import Path

import numpy as np
import pytest

import kestova_tools as kt
from kestova_tools.calibration import ConvergenceWarning
from kestova_tools.cli import fit as cli_fit
from kestova_tools.cli import run as cli_run
from kestova_tools.cli.common import EXIT_INPUT, EXIT_OK
from kestova_tools.errors import ArgumentError, DataError
from kestova_tools.schema import SCENARIO_INDICATORS
from kestova_tools.workflows.scenarios import scenario_parameters

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "survey-prevalence.csv"
SCENARIO_FILE = ROOT / "examples" / "scenarios.toml"
S = kt.Scenario
RISE = S("rise", coverage_rise=20, from_year=2020)


@pytest.fixture(scope="module")
def base():
    return kt.default_scenario()


@pytest.fixture(scope="module")
def on_the_set(base):
    alternatives = [S("unchanged"), RISE, S("pmtct", pmtct={2020: {"art_before_pregnancy": 80, "art_early_pregnancy": 15}}),
                    S("halved", rate_factor=0.5, from_year=2020), S("longer", end_year=2035)]
    return kt.compare_scenarios(base, alternatives)


def short_fit(base, model):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        warnings.simplefilter("ignore", RuntimeWarning)  # prevalence outside 0-1 of runaway points
        return kt.fit(base, EXAMPLE, model=model, draws=24, walkers=14, steps=40, seed=1,
                      max_mode_evaluations=300, progress=False)


@pytest.fixture(scope="module")
def transmission_fit(base):
    return short_fit(base, "transmission")


@pytest.mark.parametrize("kw, message", [
    ({"name": ""}, "a scenario's name must be a non-empty text"),
    ({"coverage_rise": 20}, "coverage_rise needs from_year"),
    ({"rate_factor": 0.5}, "rate_factor needs from_year"),
    ({"from_year": 2020}, "from_year is the start of coverage_rise or rate_factor"),
    ({"coverage_rise": 120, "from_year": 2020}, "coverage_rise must be finite and within -100-100, got 120"),
    ({"rate_factor": -1, "from_year": 2020}, "rate_factor must be finite and at least 0"),
    ({"rate_factor": True, "from_year": 2020}, "rate_factor must be a number"),
    ({"art_coverage": {2025: 101}}, r"art_coverage\[2025\] must be finite and within 0-100"),
    ({"art_coverage": {2025.5: 90}}, "art_coverage: year 2025.5 must be a whole year"),
    ({"art_numbers": {2025: float("nan")}}, r"art_numbers\[2025\] must be finite"),
    ({"art_coverage": {2025: 90}, "coverage_rise": 5, "from_year": 2020}, "give one of art_coverage"),
    ({"pmtct": {2025: {"option_z": 5}}}, r"pmtct\[2025\]: 'option_z' is not a prevention regimen"),
    ({"pmtct": {2025: {"art_before_pregnancy": 70, "art_early_pregnancy": 40}}}, "adds up to more than 100"),
    ({"end_year": "soon"}, "end_year must be a whole year"),
    ({"child_art_coverage": {2025: 120}}, r"child_art_coverage\[2025\] must be finite and within 0-100"),
])
def test_a_scenario_refuses_a_bad_value_by_name(kw, message):
    with pytest.raises(ArgumentError, match=message):
        S(**{"name": "x", **kw})


def test_a_scenarios_parameters_keep_the_baselines_inputs_before_the_change(base):
    cases = [(RISE, np.linspace(0.6, 0.8, base.sizes["year"])),
             (S("pmtct", pmtct={2021: {"art_before_pregnancy": 90}}), None),
             (S("numbers", art_numbers={2022: 900_000}), None),
             (S("children", child_art_coverage={2022: 95}), None)]
    years = base["year"].values
    for scenario, coverage in cases:
        ds = scenario_parameters(base, scenario, coverage)
        before = years < scenario.first_change
        for name in ("adults_on_art", "adults_on_art_is_percent", "PMTCT", "PMTCT_input_is_percent", "hc_art_val",
                     "hc_art_isperc", "hc_art_is_age_spec"):
            np.testing.assert_array_equal(ds[name].values[..., before], base[name].values[..., before], err_msg=name)
        assert int(ds["ts_art_start"]) == int(base["ts_art_start"])
    raised = scenario_parameters(base, RISE, np.full(base.sizes["year"], 0.9))
    assert np.all(raised["adults_on_art"].sel(year=slice(2020, None)).values == 1.0)  # 90 % + 20 points, capped
    assert scenario_parameters(base, S("nothing")) is base


@pytest.mark.parametrize("scenario, message", [
    (S("late", art_coverage={2040: 90}), "scenario 'late': .*2040 is outside the parameter set's years"),
    (S("early", coverage_rise=5, from_year=1970), "scenario 'early': from_year 1970 must be a projected year"),
    (S("short", end_year=1971), "scenario 'short': end_year 1971"),
])
def test_a_scenario_the_parameter_set_cannot_take_is_refused_by_name(base, scenario, message):
    with pytest.raises(ArgumentError, match=message):
        kt.compare_scenarios(base, [scenario])


def test_comparisons_refuse_clashing_names_periods_and_bases(base):
    with pytest.raises(ArgumentError, match="'baseline' given twice"):
        kt.compare_scenarios(base, [S("baseline")])
    with pytest.raises(ArgumentError, match="period 2020-2040 must lie within 1971-2030"):
        kt.compare_scenarios(base, [RISE], period=(2020, 2040))
    with pytest.raises(ArgumentError, match="the baseline cannot take coverage_rise"):
        kt.compare_scenarios(base, [S("x")], baseline=RISE)
    with pytest.raises(ArgumentError, match="base must be a parameter set"):
        kt.compare_scenarios({"year": [2000]}, [S("x")])


def test_on_a_parameter_set_each_alternative_changes_what_it_names(on_the_set, base):
    r, table = on_the_set.results, on_the_set.averted.set_index(["scenario", "averted"])
    assert list(r["scenario"].values) == ["baseline", "unchanged", "rise", "pmtct", "halved", "longer"]
    assert r.sizes["draw"] == 1 and list(r.data_vars) == list(SCENARIO_INDICATORS)
    assert r.attrs["incidence"].startswith("an input") and on_the_set.period == (2020, 2030)
    # the unchanged alternative is the baseline to the bit, and so is a longer one in the shared years
    for name in SCENARIO_INDICATORS:
        np.testing.assert_array_equal(r[name].sel(scenario="unchanged"), r[name].sel(scenario="baseline"))
        np.testing.assert_array_equal(r[name].sel(scenario="longer", year=slice(None, 2030)),
                                      r[name].sel(scenario="baseline", year=slice(None, 2030)))
    assert (table.loc[("unchanged", "infections"), ["median", "lower", "upper"]] == 0).all()
    assert (table.loc[("unchanged", "hiv_deaths"), ["median", "lower", "upper"]] == 0).all()
    # longer: projected to 2035, the others missing there
    assert np.isfinite(r["plhiv"].sel(scenario="longer", year=2035)).all()
    assert np.isnan(r["plhiv"].sel(scenario="baseline", year=2035)).all()
    # treatment changes nothing before its first year, averts deaths after it
    before = dict(year=slice(None, 2019))
    np.testing.assert_array_equal(r["hiv_deaths"].sel(scenario="rise", **before),
                                  r["hiv_deaths"].sel(scenario="baseline", **before))
    on_art = r["adults_on_art"].sel(draw=0)
    assert np.all(on_art.sel(scenario="rise", year=slice(2021, 2030)) > on_art.sel(scenario="baseline", year=slice(2021, 2030)))
    assert table.loc[("rise", "hiv_deaths"), "median"] > 5000
    assert table.loc[("pmtct", "infections"), "median"] > 1000  # children's infections
    assert table.loc[("halved", "infections"), "median"] > 0.3 * table.loc[("halved", "infections"), "baseline_median"]


def test_the_figure_is_drawn(on_the_set, tmp_path):
    path = on_the_set.plot(tmp_path / "scenarios.png", title="default scenario")
    assert path.stat().st_size > 20_000 and path.read_bytes()[:4] == b"\x89PNG"


def test_under_a_transmission_fit_treatment_averts_infections(transmission_fit, tmp_path):
    c = transmission_fit.project([S("unchanged"), RISE])
    r, table = c.results, c.averted.set_index(["scenario", "averted"])
    assert r.sizes["draw"] == 24 and r.attrs["incidence"].startswith("driven by transmission")
    for name in SCENARIO_INDICATORS:
        np.testing.assert_array_equal(r[name].sel(scenario="unchanged"), r[name].sel(scenario="baseline"))
    assert (table.loc["unchanged", ["median", "lower", "upper"]].to_numpy() == 0).all()
    # 20 points more treatment from 2020: infections and deaths averted, the interval clear of zero
    assert table.loc[("rise", "infections"), "lower"] > 0
    assert table.loc[("rise", "hiv_deaths"), "lower"] > 0
    # fewer infections in every draw and every year after the change
    after = dict(year=slice(2021, 2030))
    assert np.all(r["new_infections"].sel(scenario="rise", **after) < r["new_infections"].sel(scenario="baseline", **after))
    # a lower r(t) averts infections too; on 6 draws spread over the 24, each draw's baseline the same
    c6 = kt.compare_scenarios(transmission_fit, [S("r", rate_factor=0.7, from_year=2020)], draws=6)
    assert list(c6.results["draw"].values) == [0, 5, 9, 14, 18, 23]
    assert c6.averted.set_index(["scenario", "averted"]).loc[("r", "infections"), "lower"] > 0
    np.testing.assert_array_equal(c6.results["new_infections"].sel(scenario="baseline"),
                                  r["new_infections"].sel(scenario="baseline", draw=c6.results["draw"]))
    # a fit read back from its file projects the same
    back = kt.load_fit(transmission_fit.save(tmp_path / "fit.nc")).project([RISE], draws=6).results
    np.testing.assert_array_equal(back["new_infections"], transmission_fit.project([RISE], draws=6).results["new_infections"])
    # beyond the data: r(t) goes on along its fitted curve
    longer = transmission_fit.project([S("longer", end_year=2035)], draws=4).results
    assert np.all(longer["new_infections"].sel(scenario="longer", year=slice(2031, 2035)) > 0)


def test_children_on_treatment_follow_their_coverage(base):
    c = kt.compare_scenarios(base, [S("low", child_art_coverage={2024: 30}), S("high", child_art_coverage={2024: 100})])
    on_art = c.results["children_on_art"].sel(year=2030, draw=0)
    assert on_art.sel(scenario="low") < on_art.sel(scenario="baseline") < on_art.sel(scenario="high")
    deaths = c.averted.set_index(["scenario", "averted"])["median"]
    assert deaths[("low", "hiv_deaths")] < 0 < deaths[("high", "hiv_deaths")]


def test_a_projected_baseline_compares_as_compare_scenarios_does(base, transmission_fit):
    for source, draws in ((base, None), (transmission_fit, 6)):
        projected = kt.ProjectedBaseline(source, draws=draws)
        for scenario in (RISE, S("kids", child_art_coverage={2022: 90}, rate_factor=0.8, from_year=2024)):
            once = projected.compare(scenario)
            whole = kt.compare_scenarios(source, [scenario], draws=draws)
            for name in SCENARIO_INDICATORS:
                np.testing.assert_array_equal(once.results[name], whole.results[name], err_msg=name)
            assert once.averted.equals(whole.averted) and once.results.attrs == whole.results.attrs
    with pytest.raises(ArgumentError, match="'baseline' given twice"):
        projected.compare(S("baseline", end_year=2031))


def test_under_a_curve_fit_infections_stay_as_fitted(base, transmission_fit):
    curve = short_fit(base, "logistic")
    c = curve.project([RISE])
    assert c.results.attrs["incidence"].startswith("an input")
    t = transmission_fit.project([RISE]).averted.set_index(["scenario", "averted"])
    a = c.averted.set_index(["scenario", "averted"])
    # the curve fit's infections hardly move (the population's effect only); the transmission fit's fall
    assert abs(a.loc[("rise", "infections"), "median"]) < 0.01 * a.loc[("rise", "infections"), "baseline_median"]
    assert t.loc[("rise", "infections"), "median"] > 0.1 * t.loc[("rise", "infections"), "baseline_median"]


def test_the_example_scenario_file_reads(base):
    f = kt.read_scenarios(SCENARIO_FILE)
    assert f.baseline.name == "as planned" and f.period == (2020, 2030)
    assert [s.name for s in f.scenarios][:2] == ["unchanged", "20 points more treatment"]
    assert f.scenarios[1].coverage_rise == 20 and f.scenarios[1].from_year == 2020
    assert f.scenarios[3].pmtct[2021]["pmtct_art_before_pregnancy"] == 60


@pytest.mark.parametrize("text, message", [
    ('[[scenario]]\nname = "a"\n\n[[scenario]]\nname = "b"\ncoverge_rise = 5\n',
     r"scenario 2, line 6: unknown key 'coverge_rise'"),
    ('periods = [2020, 2030]\n[[scenario]]\nname = "a"\n', r"line 1: unknown key 'periods'"),
    ('[baseline]\nname = "b"\nend_yeer = 2035\n[[scenario]]\nname = "a"\n', r"\[baseline\], line 3: unknown key 'end_yeer'"),
    ('[[scenario]]\nname = "a"\nart_coverage = { 2025 = 150 }\n', r"scenario 1: scenario 'a': art_coverage\[2025\]"),
    ('[[scenario]]\ncoverage_rise = 5\n', "scenario 1, line 1: a scenario needs a name"),
    ('period = [2020]\n[[scenario]]\nname = "a"\n', "line 1: period must be two years"),
    ('[baseline]\nname = "b"\n', r"no \[\[scenario\]\] table"),
    ('[[scenario]\nname = "a"\n', "not a TOML file: .*line 1"),
])
def test_a_bad_scenario_file_is_refused_with_its_line_or_key(tmp_path, text, message):
    path = tmp_path / "s.toml"
    path.write_text(text)
    with pytest.raises(DataError, match=message):
        kt.read_scenarios(path)


def test_kestova_run_compares_the_scenarios_of_a_file(tmp_path, capsys):
    assert cli_run.main(["--scenario", str(SCENARIO_FILE), "-o", str(tmp_path / "out")]) == EXIT_OK
    out = capsys.readouterr().out
    assert "scenarios against 'as planned', 2020-2030 summed" in out and "one deterministic run" in out
    line = next(s for s in out.splitlines() if s.startswith("unchanged"))
    assert line.split()[1:] == ["0", "0"]
    table = (tmp_path / "out" / "kestova-scenarios.csv").read_text().splitlines()
    assert table[0] == "scenario,averted,first_year,last_year,median,lower,upper,baseline_median"
    assert len(table) == 1 + 2 * 4 and (tmp_path / "out" / "kestova-scenarios.png").is_file()
    bad = tmp_path / "bad.toml"
    bad.write_text('[[scenario]]\nname = "a"\nrate_factor = 2\n')
    assert cli_run.main(["--scenario", str(bad), "-o", str(tmp_path / "out2")]) == EXIT_INPUT
    err = capsys.readouterr().err
    assert "rate_factor needs from_year" in err and len(err.strip().splitlines()) == 1


def test_kestova_fit_takes_the_transmission_model_and_a_scenario_file(tmp_path, capsys):
    args = [str(EXAMPLE), "--model", "transmission", "--draws", "12", "--walkers", "12", "--steps", "12",
            "--no-progress", "--scenario", str(SCENARIO_FILE), "-o", str(tmp_path)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert cli_fit.main(args) == EXIT_OK
    out = capsys.readouterr().out
    assert "transmission incidence" in out and "over 12 posterior draws" in out
    assert (tmp_path / "kestova-scenarios.csv").is_file() and (tmp_path / "kestova-fit.nc").is_file()
