"""What-if scenarios: a baseline and named alternatives, each projected over the
posterior draws of a fit (or once, on a parameter set), compared by the infections
and deaths they avert.

    import kestova_tools as kt
    f = kt.fit(kt.default_scenario(), "survey-prevalence.csv", model="transmission")
    c = f.project([kt.Scenario("unchanged"),
                   kt.Scenario("20 points more treatment", coverage_rise=20, from_year=2020)])
    c.results          # Dataset (scenario, draw, year) of the key indicators
    c.averted          # DataFrame: infections and deaths averted against the baseline
    c.plot("scenarios.png")

A :class:`Scenario` is a plain record of changes to the baseline's inputs:

===================  ==============================================================
``art_coverage``     adults' treatment coverage by year, percent (0-100) of the adults
                     eligible, both sexes: ``{2025: 90, 2030: 95}``
``art_numbers``      adults (15+) on treatment at 31 December by year, both sexes
``child_art_coverage``  children's (0-14) treatment coverage by year, percent (0-100)
                     of the children in need
``coverage_rise``    percentage points added to the baseline's treatment coverage of
                     adults living with HIV (the median over the draws of each year)
                     from ``from_year`` on, at most 100 %
``pmtct``            prevention of vertical transmission by year: regimen -> percent
                     of the women living with HIV giving birth, ``{2025:
                     {"art_before_pregnancy": 60, "art_early_pregnancy": 30}}``; a
                     year that gives one regimen gives all (the others are 0)
``rate_factor``      a factor on the transmission rate r(t) from ``from_year`` on (on
                     a curve fit or a parameter set: on the input incidence
                     ``total_rate``)
``from_year``        the first year of ``coverage_rise`` and ``rate_factor``
``end_year``         the last projected year, beyond the data if need be (inputs
                     after the parameter set's last year hold its last year's values,
                     :func:`~kestova_tools.select_years`; r(t) follows its fitted
                     curve, a curve fit's incidence holds its last value)
===================  ==============================================================

At most one of ``art_coverage``, ``art_numbers`` and ``coverage_rise``. The programme
changes are made by :func:`~kestova_tools.set_programme` (its rules: years between two
given ones interpolated, the last given value held): the baseline's own treatment or
prevention inputs up to the year before the first one changed, the scenario's from
then on. Every value passes the toolkit's checks: a bad one is an
:class:`~kestova_tools.errors.ArgumentError` naming the scenario and the value.

**What responds.** Under a transmission fit (``model="transmission"``) every draw
keeps its own r(t) and the scenario's people living with HIV on and off treatment set
its incidence, so treatment averts infections. Under a curve fit (``logistic``,
``spline``) or a parameter set, incidence is an input and stays as fitted: new adult
infections do not respond to treatment (only to ``rate_factor``), children's
infections to the prevention of vertical transmission. The result says which in its
attribute ``incidence``.

The baseline may carry changes of its own (an end year, say); the alternatives'
changes are made on top of the baseline's. An alternative with no change is the
baseline run again, its averted numbers zero.
"""

from __future__ import annotations

import math
import os
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field, fields
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from ..compute.executor import ModelInputs, open_executor
from ..compute.progress import Progress
from ..data.estimates import estimate_arrays
from ..errors import ArgumentError, DataError, ParameterError, count_argument
from ..inputs.programme import PMTCT_REGIMENS, set_programme
from ..inputs.years import select_years
from ..model.transmission import TransmissionInputs
from ..schema import ESTIMATES, SCENARIO_INDICATORS

if TYPE_CHECKING:
    import pandas as pd  # type: ignore[import-untyped]
    import xarray as xr

    from ..calibration.fitting import Fit

__all__ = ["Scenario", "ScenarioComparison", "compare_scenarios", "ProjectedBaseline", "QUANTILES", "AVERTED"]

QUANTILES = (0.025, 0.5, 0.975)
# what the table of averted numbers counts: the name in it and the indicator summed
AVERTED: dict[str, str] = {"infections": "new_infections", "hiv_deaths": "hiv_deaths"}
CHUNK = 25  # draws of one task on workers


def _year(value: Any, where: str) -> int:
    if isinstance(value, str) and value.strip().lstrip("-").isdigit():
        value = int(value)
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise ArgumentError(f"{where} must be a whole year, got {value!r}")
    return int(value)


def _number(value: Any, where: str, low: float = 0.0, high: float = math.inf) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ArgumentError(f"{where} must be a number, got {value!r}")
    v = float(value)
    if not (math.isfinite(v) and low <= v <= high):
        bounds = f"at least {low:g}" if high == math.inf else f"within {low:g}-{high:g}"
        raise ArgumentError(f"{where} must be finite and {bounds}, got {value!r}")
    return v


def _by_year(values: Any, where: str, high: float = math.inf) -> dict[int, float]:
    if not isinstance(values, Mapping) or not values:
        raise ArgumentError(f"{where} must map years to numbers, got {values!r}")
    out = {_year(y, f"{where}: year {y!r}"): _number(v, f"{where}[{y}]", 0.0, high) for y, v in values.items()}
    return dict(sorted(out.items()))


def _regimen(name: Any, where: str) -> str:
    short = [r[len("pmtct_"):] for r in PMTCT_REGIMENS]
    if isinstance(name, str) and name in PMTCT_REGIMENS:
        return name
    if isinstance(name, str) and name in short:
        return "pmtct_" + name
    raise ArgumentError(f"{where}: {name!r} is not a prevention regimen (one of {', '.join(short)})")


@dataclass(frozen=True)
class Scenario:
    """A named set of changes to the baseline's inputs (the module's table); checked
    when made (:class:`~kestova_tools.errors.ArgumentError` naming the value)."""

    name: str
    art_coverage: Mapping[int, float] | None = None
    art_numbers: Mapping[int, float] | None = None
    child_art_coverage: Mapping[int, float] | None = None
    coverage_rise: float | None = None
    pmtct: Mapping[int, Mapping[str, float]] | None = None
    rate_factor: float | None = None
    from_year: int | None = None
    end_year: int | None = None

    def __post_init__(self) -> None:
        if not isinstance(self.name, str) or not self.name.strip():
            raise ArgumentError(f"a scenario's name must be a non-empty text, got {self.name!r}")
        at = f"scenario '{self.name}'"
        given = [n for n in ("art_coverage", "art_numbers", "coverage_rise") if getattr(self, n) is not None]
        if len(given) > 1:
            raise ArgumentError(f"{at}: give one of art_coverage, art_numbers and coverage_rise, not "
                                f"{' and '.join(given)}")
        put = object.__setattr__
        if self.art_coverage is not None:
            put(self, "art_coverage", _by_year(self.art_coverage, f"{at}: art_coverage", 100.0))
        if self.art_numbers is not None:
            put(self, "art_numbers", _by_year(self.art_numbers, f"{at}: art_numbers"))
        if self.child_art_coverage is not None:
            put(self, "child_art_coverage", _by_year(self.child_art_coverage, f"{at}: child_art_coverage", 100.0))
        if self.coverage_rise is not None:
            put(self, "coverage_rise", _number(self.coverage_rise, f"{at}: coverage_rise", -100.0, 100.0))
        if self.rate_factor is not None:
            put(self, "rate_factor", _number(self.rate_factor, f"{at}: rate_factor"))
        if self.pmtct is not None:
            if not isinstance(self.pmtct, Mapping) or not self.pmtct:
                raise ArgumentError(f"{at}: pmtct must map years to regimens and percentages, got {self.pmtct!r}")
            pmtct: dict[int, dict[str, float]] = {}
            for y, regimens in self.pmtct.items():
                year = _year(y, f"{at}: pmtct year {y!r}")
                if not isinstance(regimens, Mapping) or not regimens:
                    raise ArgumentError(f"{at}: pmtct[{y}] must map regimens to percentages, got {regimens!r}")
                pmtct[year] = {_regimen(r, f"{at}: pmtct[{y}]"): _number(v, f"{at}: pmtct[{y}][{r}]", 0.0, 100.0)
                               for r, v in regimens.items()}
                if sum(pmtct[year].values()) > 100.0:
                    raise ArgumentError(f"{at}: pmtct[{y}] adds up to more than 100 percent")
            put(self, "pmtct", dict(sorted(pmtct.items())))
        needs_year = [n for n in ("coverage_rise", "rate_factor") if getattr(self, n) is not None]
        if self.from_year is None and needs_year:
            raise ArgumentError(f"{at}: {needs_year[0]} needs from_year, the year it starts")
        if self.from_year is not None:
            if not needs_year:
                raise ArgumentError(f"{at}: from_year is the start of coverage_rise or rate_factor; give one")
            put(self, "from_year", _year(self.from_year, f"{at}: from_year"))
        if self.end_year is not None:
            put(self, "end_year", _year(self.end_year, f"{at}: end_year"))

    @property
    def changes(self) -> tuple[str, ...]:
        """The names of the inputs this scenario changes."""
        return tuple(f.name for f in fields(self) if f.name != "name" and getattr(self, f.name) is not None)

    @property
    def first_change(self) -> int | None:
        """The first year the scenario changes (None: no change but perhaps its end year)."""
        years = [min(m) for m in (self.art_coverage, self.art_numbers, self.child_art_coverage, self.pmtct) if m]
        if self.from_year is not None:
            years.append(self.from_year)
        return min(years) if years else None

    def describe(self) -> str:
        """The changes in a line."""
        parts = []
        for name in self.changes:
            value = getattr(self, name)
            if isinstance(value, Mapping):
                value = ", ".join(f"{y}: {v:g}" if not isinstance(v, Mapping) else
                                  f"{y}: " + "/".join(f"{r[len('pmtct_'):]} {p:g}" for r, p in v.items())
                                  for y, v in value.items())
            parts.append(f"{name} {value}")
        return "; ".join(parts) if parts else "no change"


# --- the parameter sets -------------------------------------------------------------


def _rows_of(parameters: xr.Dataset, before: int, what: str) -> list[dict[str, Any]]:
    """The programme rows of the set's own adult treatment (``what`` "art"), children's
    treatment as a total ("child_art"; the years given by coarse age group are left
    out, their inputs are kept as they are anyway) or prevention ("pmtct") inputs of the years before ``before``, from the first year
    they are not 0 (before it the programme tables count 0 anyway)."""
    years = np.asarray(parameters["year"].values, dtype=np.int64)
    rows: list[dict[str, Any]] = []
    if what == "art":
        values = np.asarray(parameters["adults_on_art"].values, dtype=np.float64)  # (sex, year)
        percent = np.asarray(parameters["adults_on_art_is_percent"].values).astype(bool)
        for t, year in enumerate(years.tolist()):
            if year >= before or not values[:, t].any() and not rows:
                continue
            for s, sex in enumerate(("male", "female")):
                rows.append({"year": year, "population": "adults", "sex": sex, "indicator": "on_art",
                             "value": values[s, t] * (100.0 if percent[s, t] else 1.0),
                             "unit": "percent" if percent[s, t] else "number"})
    elif what == "child_art":
        values = np.asarray(parameters["hc_art_val"].values, dtype=np.float64)[0]  # the total of each year
        percent = np.asarray(parameters["hc_art_isperc"].values).astype(bool)
        by_group = np.asarray(parameters["hc_art_is_age_spec"].values).astype(bool)
        for t, year in enumerate(years.tolist()):
            if year >= before or by_group[t] or not values[t] and not rows:
                continue
            rows.append({"year": year, "population": "children", "sex": "both", "indicator": "on_art",
                         "value": values[t] * (100.0 if percent[t] else 1.0),
                         "unit": "percent" if percent[t] else "number"})
    else:
        values = np.asarray(parameters["PMTCT"].values, dtype=np.float64)  # (regimen, year)
        percent = np.asarray(parameters["PMTCT_input_is_percent"].values).astype(bool)
        for t, year in enumerate(years.tolist()):
            if year >= before or not values[:, t].any() and not rows:
                continue
            for r, regimen in enumerate(PMTCT_REGIMENS):
                rows.append({"year": year, "population": "adults", "sex": "female", "indicator": regimen,
                             "value": values[r, t], "unit": "percent" if percent[t] else "number"})
    return rows


# the inputs each kind of programme change sets, kept as the baseline's before the change
_KEPT = {"art": ("adults_on_art", "adults_on_art_is_percent"), "pmtct": ("PMTCT", "PMTCT_input_is_percent"),
         "child_art": ("hc_art_val", "hc_art_isperc", "hc_art_is_age_spec")}


def _programme_rows(scenario: Scenario, years: np.ndarray, coverage: np.ndarray | None) -> dict[str, list[Any]]:
    """The scenario's own programme rows by kind ("art", "pmtct"), with the first year
    of each."""
    out: dict[str, list[Any]] = {}
    art: list[dict[str, Any]] = []
    row = {"population": "adults", "sex": "both", "indicator": "on_art"}
    if scenario.art_coverage:
        art = [{**row, "year": y, "value": v, "unit": "percent"} for y, v in scenario.art_coverage.items()]
    elif scenario.art_numbers:
        art = [{**row, "year": y, "value": v, "unit": "number"} for y, v in scenario.art_numbers.items()]
    elif scenario.coverage_rise is not None:
        assert coverage is not None and scenario.from_year is not None
        rise = scenario.coverage_rise
        art = [{**row, "year": int(y), "value": float(np.clip(100.0 * c + rise, 0.0, 100.0)), "unit": "percent"}
               for y, c in zip(years.tolist(), coverage) if y >= scenario.from_year]
    if art:
        out["art"] = art
    if scenario.child_art_coverage:
        out["child_art"] = [{"year": y, "population": "children", "sex": "both", "indicator": "on_art", "value": v,
                             "unit": "percent"} for y, v in scenario.child_art_coverage.items()]
    if scenario.pmtct:
        out["pmtct"] = [{"year": y, "population": "adults", "sex": "female", "indicator": r, "value": v,
                         "unit": "percent"} for y, regimens in scenario.pmtct.items() for r, v in regimens.items()]
    return out


def scenario_parameters(baseline: xr.Dataset, scenario: Scenario, coverage: np.ndarray | None = None) -> xr.Dataset:
    """The parameter set of ``scenario`` on top of the ``baseline`` set (validated).
    ``coverage``: the baseline's adult treatment coverage of each year (a fraction),
    which ``coverage_rise`` raises. The inputs of the years before a change keep the
    baseline's values to the bit."""
    import pandas as pd
    import xarray as xr

    at = f"scenario '{scenario.name}'"
    ds = baseline
    years = np.asarray(ds["year"].values, dtype=np.int64)
    if scenario.end_year is not None and scenario.end_year != years[-1]:
        try:
            ds = select_years(ds, int(years[0]), scenario.end_year)
        except ParameterError as exc:
            raise ArgumentError(f"{at}: end_year {scenario.end_year}: {exc}") from None
        if coverage is not None:
            coverage = np.concatenate([coverage, np.repeat(coverage[-1:], max(0, ds.sizes["year"] - coverage.size))])
            coverage = coverage[: ds.sizes["year"]]
        years = np.asarray(ds["year"].values, dtype=np.int64)
    if scenario.from_year is not None and not years[0] < scenario.from_year <= years[-1]:
        raise ArgumentError(f"{at}: from_year {scenario.from_year} must be a projected year "
                            f"{years[0] + 1}-{years[-1]}")
    own = _programme_rows(scenario, years, coverage)
    if not own:
        return ds
    rows: list[dict[str, Any]] = []
    first: dict[str, int] = {}
    for kind, given in own.items():
        first[kind] = min(int(r["year"]) for r in given)
        rows += _rows_of(ds, first[kind], kind) + given
    try:
        changed = set_programme(ds, pd.DataFrame(rows))
    except (DataError, ParameterError) as exc:
        raise ArgumentError(f"{at}: {exc}") from None
    # the years before each change keep the baseline's inputs exactly (the table's
    # percentages are the inputs times 100, which need not come back to the bit)
    kept: dict[str, Any] = {}
    for kind, year in first.items():
        before = years < year
        for name in _KEPT[kind]:
            values = np.array(changed[name].values, copy=True)
            values[..., before] = np.asarray(ds[name].values)[..., before]
            kept[name] = changed[name].copy(data=values)
    started = years[0] + int(ds["ts_art_start"].values)  # treatment's first year in the baseline
    kept["ts_art_start"] = xr.Variable((), np.asarray(ds["ts_art_start"].values)) if \
        started <= min(first.get("art", started), first.get("child_art", started)) else changed["ts_art_start"]
    out = changed.assign(kept)
    from ..data.parameters import validate_parameters

    try:
        validate_parameters(out)
    except ParameterError as exc:
        raise ArgumentError(f"{at}: {exc}") from None
    return out


# --- the draws ----------------------------------------------------------------------


@dataclass
class _Base:
    """What is projected: the parameter set, and per draw either the transmission
    model's parameters (``thetas``) or the input incidence (``rates``)."""

    parameters: xr.Dataset
    transmission: bool
    draws: np.ndarray  # indices of the fit's draws used
    thetas: np.ndarray | None = None
    rates: np.ndarray | None = None  # (draw, year); None: the set's own total_rate
    settings: dict[str, Any] = field(default_factory=dict)
    patterns: np.ndarray | None = None  # (draw, parameter): the fitted age and sex pattern; None: the set's


def _base_of(base: Any, draws: int | None) -> _Base:
    import xarray as xr

    if isinstance(base, xr.Dataset):
        return _Base(base, False, np.arange(1))
    if not all(hasattr(base, a) for a in ("base", "samples", "incidence", "diagnostics")):
        raise ArgumentError(f"base must be a parameter set (xarray.Dataset) or a Fit, got {type(base).__name__}")
    n = int(base.incidence.sizes["draw"])
    if draws is not None:
        draws = count_argument("draws", draws, 1)
    picked = (np.arange(n) if draws is None or draws >= n
              else np.unique(np.linspace(0, n - 1, draws).round().astype(int)))
    from ..calibration.pattern import pattern_draws

    thetas = pattern_draws(base.samples.values, base.samples["parameter"].values)
    patterns = None if thetas is None else thetas[picked]
    if base.model == "transmission":
        settings = dict(base.diagnostics.attrs.get("model_settings") or {})
        return _Base(base.base, True, picked, thetas=np.asarray(base.samples.values)[picked], settings=settings,
                     patterns=patterns)
    return _Base(base.base, False, picked, rates=np.asarray(base.incidence.values)[picked], patterns=patterns)


def _with_patterns(b: _Base, years: np.ndarray, draws: list[Any]) -> list[Any]:
    """Each draw's input paired with its age and sex pattern's arrays over ``years``
    (relative_risk_age, relative_risk_sex), where the fit fitted the pattern."""
    if b.patterns is None:
        return draws
    from ..calibration.pattern import AgeSexPattern

    model = AgeSexPattern(years)
    return [(d, model.arrays(t)) for d, t in zip(draws, b.patterns)]


def _draw_inputs(b: _Base, parameters: xr.Dataset, scenario: Scenario) -> list[Any]:
    """Each draw's input for the scenario's parameter set: TransmissionInputs, a
    total_rate array, or None (the set's own); paired with the draw's pattern arrays
    where the fit fitted the pattern."""
    years = np.asarray(parameters["year"].values, dtype=np.int64)
    return _with_patterns(b, years, _incidence_inputs(b, parameters, scenario))


def _incidence_inputs(b: _Base, parameters: xr.Dataset, scenario: Scenario) -> list[Any]:
    years = np.asarray(parameters["year"].values, dtype=np.int64)
    factor = np.ones(years.size)
    if scenario.rate_factor is not None and scenario.from_year is not None:
        factor[years >= scenario.from_year] = scenario.rate_factor
    if b.transmission:
        from ..calibration.incidence import incidence_model

        model: Any = incidence_model("transmission", years, b.settings)
        assert b.thetas is not None
        out: list[Any] = []
        for theta in b.thetas:
            t = theta[: model.ndim]
            out.append(model.inputs(t).replace(rate=model.rate(t) * factor) if scenario.rate_factor is not None
                       else model.inputs(t))
        return out
    if b.rates is None:
        if scenario.rate_factor is None:
            return [None]
        return [np.asarray(parameters["total_rate"].values, dtype=np.float64) * factor]
    n, m = b.rates.shape[1], years.size
    rates = b.rates[:, :m] if m <= n else np.concatenate([b.rates, np.repeat(b.rates[:, -1:], m - n, axis=1)], axis=1)
    return list(rates * factor) if scenario.rate_factor is not None else list(rates)


def _run_draws(inputs: ModelInputs, draws: list[Any]) -> np.ndarray:
    """The key indicators (draw, indicator, year) of the draws on one parameter set;
    NaN for a draw the model cannot run."""
    steps = np.arange(inputs.years.size)
    out = np.full((len(draws), len(SCENARIO_INDICATORS), steps.size), np.nan)
    with inputs.projection() as proj:
        for i, d in enumerate(draws):
            try:
                if isinstance(d, tuple):  # (the incidence input, the pattern's arrays)
                    d, (age, ratio) = d
                    proj.set("relative_risk_age", age)
                    proj.set("relative_risk_sex", ratio)
                if isinstance(d, TransmissionInputs):
                    outputs = proj.run("all", transmission=d)
                else:
                    if d is not None:
                        proj.set("total_rate", d)
                    outputs = proj.run("all")
            except ParameterError:
                continue
            est = estimate_arrays(outputs, steps, proj.indicators(outputs))
            out[i] = [est[name] for name in SCENARIO_INDICATORS]
    return out


def _run_chunk(job: tuple[ModelInputs, list[Any]]) -> np.ndarray:
    return _run_draws(*job)


def _project(sets: list[ModelInputs], draws: list[list[Any]], workers: int, scheduler: str | None,
             client: Any, progress: bool) -> list[np.ndarray]:
    """Every scenario's draws run, here or on workers through the executor."""
    here = workers == 0 and scheduler is None and client is None
    total = sum(len(d) for d in draws)
    results: list[list[np.ndarray | None]] = []
    with open_executor(workers or None, scheduler, client, here=here) as ex:
        sent = ex.share(list(sets))
        size = max(len(d) for d in draws) if ex.here else CHUNK
        jobs, where = [], []
        for k, d in enumerate(draws):
            results.append([None] * math.ceil(len(d) / size))
            for j, a in enumerate(range(0, len(d), size)):
                jobs.append((sent[k], d[a:a + size]))
                where.append((k, j))
        with Progress(total, "draws", "run", enabled=progress) as bar:
            for i, done, error in ex.map_chunks(_run_chunk, jobs, name="kestova-scenarios"):
                k, j = where[i]
                if error is not None:
                    done = np.full((len(jobs[i][1]), len(SCENARIO_INDICATORS), sets[k].years.size), np.nan)
                results[k][j] = done
                bar.update(len(jobs[i][1]))
    return [np.concatenate([r for r in parts if r is not None]) for parts in results]


# --- the comparison -----------------------------------------------------------------


@dataclass(frozen=True)
class ScenarioComparison:
    """The result of :func:`compare_scenarios`: ``results``, a Dataset of the key
    indicators (:data:`~kestova_tools.schema.SCENARIO_INDICATORS`) by ``scenario``
    (the baseline first), ``draw`` and ``year`` (NaN beyond a scenario's end year, and
    for flows in the first year); ``averted``, a table of the infections and HIV deaths
    (all ages) the alternatives avert against the baseline, summed over ``period``
    (both years included): its median and 95 % interval over the draws, and the
    baseline's median sum."""

    results: xr.Dataset
    averted: pd.DataFrame
    period: tuple[int, int]

    def plot(self, path: str | os.PathLike[str], title: str | None = None) -> Path:
        """A PNG figure of the scenarios' medians and 95 % bands."""
        from ..figures.scenarios import save_scenario_figure

        return save_scenario_figure(self.results, path, title=title, period=self.period)


def _quantiles(values: np.ndarray) -> np.ndarray:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # draws the model could not run
        return np.asarray(np.nanquantile(values, QUANTILES, axis=0))


def averted_table(results: xr.Dataset, period: tuple[int, int]) -> pd.DataFrame:
    """The table of :attr:`ScenarioComparison.averted` of a ``results`` Dataset."""
    import pandas as pd

    first, last = int(period[0]), int(period[1])
    span = results.sel(year=slice(first, last))
    names = [str(s) for s in results["scenario"].values]
    rows = []
    for label, indicator in AVERTED.items():
        sums = span[indicator].sum("year", skipna=False).values  # (scenario, draw)
        base_median = float(_quantiles(sums[0])[1])
        for k, name in enumerate(names[1:], start=1):
            lower, median, upper = _quantiles(sums[0] - sums[k])
            rows.append({"scenario": name, "averted": label, "first_year": first, "last_year": last,
                         "median": float(median), "lower": float(lower), "upper": float(upper),
                         "baseline_median": base_median})
    return pd.DataFrame(rows, columns=["scenario", "averted", "first_year", "last_year", "median", "lower",
                                       "upper", "baseline_median"])


INCIDENCE_NOTE = {
    True: "driven by transmission: each draw's fitted r(t) and the scenario's people living with HIV on and "
          "off treatment set incidence, so treatment and prevention avert infections",
    False: "an input (the fitted curve of each draw, or the parameter set's total_rate): adult infections do "
           "not respond to treatment, only to rate_factor",
}


def _comparison(base: Any, b: _Base, scenarios: list[Scenario], all_sets: list[xr.Dataset],
                values: list[np.ndarray], period: tuple[int, int] | None) -> ScenarioComparison:
    """The comparison of the baseline (``scenarios[0]``) and the alternatives from
    their parameter sets and the draws' key indicators (draw, indicator, year)."""
    import xarray as xr

    names = [s.name for s in scenarios]
    alternatives = scenarios[1:]
    firsts = {int(ds["year"].values[0]) for ds in all_sets}
    first_year = firsts.pop()
    lasts = [int(ds["year"].values[-1]) for ds in all_sets]
    years = np.arange(first_year, max(lasts) + 1)
    stacked = np.full((len(all_sets), len(b.draws), len(SCENARIO_INDICATORS), years.size), np.nan)
    for k, v in enumerate(values):
        stacked[k, :, :, : v.shape[-1]] = v
    results = xr.Dataset(
        {name: (("scenario", "draw", "year"), stacked[:, :, i], dict(zip(("long_name", "units"), ESTIMATES[name])))
         for i, name in enumerate(SCENARIO_INDICATORS)},
        coords={"scenario": names, "draw": b.draws, "year": years,
                "description": ("scenario", [s.describe() for s in scenarios])},
    )
    results.attrs = {
        "incidence": INCIDENCE_NOTE[b.transmission],
        "model": "transmission" if b.transmission else (getattr(base, "model", None) or "parameter set"),
        "draws": "posterior draws of the fit" if b.rates is not None or b.transmission else "one deterministic run",
    }
    if period is None:
        changes = [s.first_change for s in alternatives if s.first_change is not None]
        period = (min(changes) if changes else first_year + 1, min(lasts))
    p0, p1 = _year(period[0], "period: first year"), _year(period[1], "period: last year")
    if not first_year < p0 <= p1 <= min(lasts):
        raise ArgumentError(f"period {p0}-{p1} must lie within {first_year + 1}-{min(lasts)}, the years every "
                            f"scenario projects")
    results.attrs["period"] = f"{p0}-{p1}"
    return ScenarioComparison(results, averted_table(results, (p0, p1)), (p0, p1))


def _checked_baseline(baseline: Scenario | None) -> Scenario:
    baseline = Scenario("baseline") if baseline is None else baseline
    if not isinstance(baseline, Scenario):
        raise ArgumentError(f"baseline must be a Scenario, got {type(baseline).__name__}")
    if baseline.coverage_rise is not None:
        raise ArgumentError(f"scenario '{baseline.name}': the baseline cannot take coverage_rise (a rise over itself)")
    return baseline


def compare_scenarios(base: Fit | xr.Dataset, scenarios: Sequence[Scenario], *, baseline: Scenario | None = None,
                      period: tuple[int, int] | None = None, draws: int | None = None, workers: int = 0,
                      scheduler: str | None = None, client: Any = None, progress: bool = False) -> ScenarioComparison:
    """Projects the baseline and each alternative of ``scenarios`` (:class:`Scenario`,
    distinct names) over the posterior draws of the fit ``base`` (``draws``: that many,
    evenly spread over them; default all), or once on the parameter set ``base``, and
    compares them (:class:`ScenarioComparison`).

    ``baseline``: the changes every scenario starts from (default none). ``period``:
    the years (first, last) the averted numbers sum over; default from the first year
    an alternative changes to the last year every scenario projects. ``workers`` (K > 0:
    a local cluster of K processes), ``scheduler``, ``client``: where the runs go, as
    for batch runs. Errors: :class:`~kestova_tools.errors.ArgumentError` naming the
    scenario and value that cannot be used.
    """
    baseline = _checked_baseline(baseline)
    alternatives = list(scenarios)
    for s in alternatives:
        if not isinstance(s, Scenario):
            raise ArgumentError(f"scenarios must be Scenario records, got {type(s).__name__}")
    names = [baseline.name] + [s.name for s in alternatives]
    twice = sorted({n for n in names if names.count(n) > 1})
    if twice:
        raise ArgumentError(f"scenario names must be distinct: {', '.join(repr(n) for n in twice)} given twice")
    workers = count_argument("workers", workers, 0)
    b = _base_of(base, draws)
    base_set = scenario_parameters(b.parameters, baseline)

    # the baseline first: a coverage rise is a rise over its coverage
    base_inputs = ModelInputs.of(base_set)
    base_draws = _draw_inputs(b, base_set, baseline)
    base_values = _project([base_inputs], [base_draws], workers, scheduler, client, progress)[0]
    coverage = _quantiles(base_values[:, SCENARIO_INDICATORS.index("art_coverage_adult")])[1]

    sets = [scenario_parameters(base_set, s, coverage if s.coverage_rise is not None else None)
            for s in alternatives]
    inputs = [ModelInputs.of(ds) for ds in sets]
    values = [base_values] + _project(inputs, [_draw_inputs(b, ds, s) for ds, s in zip(sets, alternatives)],
                                      workers, scheduler, client, progress) if alternatives else [base_values]

    return _comparison(base, b, [baseline, *alternatives], [base_set, *sets], values, period)


class ProjectedBaseline:
    """A baseline projected once over the draws of the fit ``base`` (``draws``: that
    many, evenly spread; default all) or once on the parameter set ``base``, against
    which one alternative at a time is then compared (:meth:`compare`): the what-ifs
    of an interactive front end, where each change of the alternative costs the runs
    of its own draws only, here, on the fast path. ``compare`` gives what
    :func:`compare_scenarios` of the same baseline and alternative gives.

    Not shared between threads: each user of a page holds one of its own."""

    def __init__(self, base: Fit | xr.Dataset, *, baseline: Scenario | None = None,
                 draws: int | None = None) -> None:
        self.baseline = _checked_baseline(baseline)
        self._base = base
        self._b = _base_of(base, draws)
        self.parameters = scenario_parameters(self._b.parameters, self.baseline)
        inputs = ModelInputs.of(self.parameters)
        self._values = _run_draws(inputs, _draw_inputs(self._b, self.parameters, self.baseline))
        self.coverage = _quantiles(self._values[:, SCENARIO_INDICATORS.index("art_coverage_adult")])[1]

    @property
    def transmission(self) -> bool:
        """Whether new infections respond to treatment (a transmission fit)."""
        return self._b.transmission

    @property
    def draws(self) -> int:
        return int(self._b.draws.size)

    @property
    def years(self) -> np.ndarray:
        return np.asarray(self.parameters["year"].values, dtype=np.int64)

    def compare(self, scenario: Scenario, period: tuple[int, int] | None = None) -> ScenarioComparison:
        """The baseline and ``scenario`` compared (:class:`ScenarioComparison`);
        :class:`~kestova_tools.errors.ArgumentError` naming a value that cannot be used."""
        if not isinstance(scenario, Scenario):
            raise ArgumentError(f"scenario must be a Scenario record, got {type(scenario).__name__}")
        if scenario.name == self.baseline.name:
            raise ArgumentError(f"scenario names must be distinct: {scenario.name!r} given twice")
        ds = scenario_parameters(self.parameters, scenario,
                                 self.coverage if scenario.coverage_rise is not None else None)
        values = _run_draws(ModelInputs.of(ds), _draw_inputs(self._b, ds, scenario))
        return _comparison(self._base, self._b, [self.baseline, scenario], [self.parameters, ds],
                           [self._values, values], period)
