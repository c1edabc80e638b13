"""A real country's parameter set: its demography from UN-style tables
(:mod:`kestova_tools.inputs.tables`) or from the installed UN World Population
Prospects (:mod:`kestova_tools.inputs.wpp`), every other input the default
scenario's (:mod:`kestova_tools.inputs.scenario`) but for treatment and prevention
programmes, which are off until the country's programme data are given.

The demography of each year is made in this order:

* death rates of each table year and sex to survival probabilities
  (:func:`~kestova_tools.inputs.demography.survivorship_from_rates`, then
  :func:`~kestova_tools.inputs.demography.survival_from_survivorship`), the rates
  interpolated between table years on the log scale and held outside them;
* fertility by single age 15-49 (linear between table years, held outside), or from
  a crude birth rate: a standard gamma-shaped schedule scaled in each year so that
  the births of the demographic projection are the rate times the mid-year people;
* net migration by sex and age, or a total or crude rate spread over ages and sexes
  by the standard Rogers-Castro age pattern of :data:`MIGRATION_PATTERN` times the
  people of each age, or by the residual method from population tables of two or
  more years (the default for the UN data, whose crude rates are decade snapshots);
* the population of the latest table year at or before the first year, projected to
  the first year with the model's own demographic step.

Mortality tables of years with HIV are all-cause (the UN's are): with
``hiv_in_mortality`` the builder takes the model's own HIV deaths out of them, so
that the projection counts each death once (:func:`remove_hiv_deaths`).
"""

from __future__ import annotations

import datetime
import os
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

from ..errors import ParameterError
from .demography import (
    interpolate_years,
    survival_from_survivorship,
    survivorship_from_rates,
)
from .tables import (
    Units,
    crude_table,
    fertility_table,
    migration_table,
    mortality_table,
    population_table,
    read_tables,
    sex_ratio_table,
)

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["country_scenario", "remove_hiv_deaths", "MIGRATION_PATTERN", "FERTILITY_PATTERN",
           "DEFAULT_SEX_RATIO"]

DEFAULT_SEX_RATIO = 105.0  # boys per 100 girls, where no table gives it
# Rogers-Castro model schedule of migration by age x (Rogers and Castro 1981): a
# childhood term a1 exp(-alpha1 x), a labour-force peak
# a2 exp(-alpha2 (x - mu2) - exp(-lambda2 (x - mu2))) and a constant c; typical values
MIGRATION_PATTERN = {"a1": 0.02, "alpha1": 0.1, "a2": 0.06, "alpha2": 0.1, "mu2": 20.0,
                     "lambda2": 0.4, "c": 0.003}
# a gamma-shaped schedule of ages 15-49 (shape 4, scale 3.6 years: mean age 29.1)
FERTILITY_PATTERN = {"shape": 4.0, "scale": 3.6}
# the non-HIV death probability kept at least this share of the all-cause one
NON_HIV_FLOOR = 0.1
# rounds of the residual method in each interval between population tables
RESIDUAL_ROUNDS = 6
_PROGRAMMES = ("adults_on_art", "adults_on_art_is_percent", "hc_art_val", "hc_art_isperc",
               "hc_art_is_age_spec", "PMTCT", "PMTCT_input_is_percent", "ctx_val")


def migration_pattern() -> np.ndarray:
    """The standard age pattern [81] of net migration (ages 0-79, 80+), summing to 1."""
    p = MIGRATION_PATTERN
    x = np.arange(81.0)
    d = x - p["mu2"]
    shape = p["a1"] * np.exp(-p["alpha1"] * x) + p["a2"] * np.exp(-p["alpha2"] * d - np.exp(-p["lambda2"] * d)) + p["c"]
    return np.asarray(shape / shape.sum())


def fertility_pattern() -> np.ndarray:
    """The standard age pattern [35] of fertility (ages 15-49), summing to 1."""
    x = np.arange(35) + 0.5
    shape = x ** (FERTILITY_PATTERN["shape"] - 1) * np.exp(-x / FERTILITY_PATTERN["scale"])
    return np.asarray(shape / shape.sum())


def _demographic_step(curr: np.ndarray, sp: np.ndarray, mig: np.ndarray, asfr: np.ndarray,
                      boys: float) -> tuple[np.ndarray, float]:
    """One year of the model's general demography (ageing, survival, migration, births)
    of a population [81, 2]; returns the new population and the births."""
    nxt = np.empty_like(curr)
    nxt[1:81] = curr[0:80] * sp[1:81]
    nxt[80] += curr[80] * sp[81]
    deaths_open = (1 - sp[80]) * curr[79] + (1 - sp[81]) * curr[80]
    nxt[1:80] += (sp[1:80] + 1) * mig[1:80] * 0.5
    p_open = nxt[80].copy()
    nxt[80] += (p_open + 0.5 * deaths_open) / (p_open + deaths_open) * mig[80]
    births = float(((curr[15:50, 1] + nxt[15:50, 1]) * 0.5 * asfr).sum())
    for s, share in ((0, boys), (1, 1 - boys)):
        b = births * share
        nxt[0, s] = b * sp[0, s] + (2 * sp[0, s] + 1) * mig[0, s] / 3
    return nxt, births


def _source(source: Any) -> tuple[str, dict[str, Any], dict[str, str], bool]:
    """The name, tables and provenance of ``source``; whether its counts are persons.
    A string is a folder of tables when it names a folder holding ``population.csv``,
    and otherwise a country of the UN data."""
    if isinstance(source, str) and not os.path.isfile(os.path.join(source, "population.csv")):
        from .wpp import country_tables

        name, tables, about = country_tables(source)
        return name, dict(tables), about, True
    if isinstance(source, (str, os.PathLike)):
        folder = os.fspath(source)
        tables = read_tables(folder)
        listed = ", ".join(f"{n}.csv" for n in tables)
        return os.path.basename(os.path.normpath(folder)), tables, {"source": f"tables {listed} in {folder}"}, False
    if isinstance(source, Mapping):
        tables = read_tables(source)
        return "tables", tables, {"source": "tables " + ", ".join(tables) + " given as DataFrames"}, False
    raise ParameterError(f"source must be a country name, a folder of tables or a mapping of tables, "
                         f"got {type(source).__name__}")


def _build_demography(tables: Mapping[str, Any], units: Units, first: int, last: int,
                      migration: str | None) -> dict[str, np.ndarray]:
    pop_years, populations = population_table(tables["population"], units)
    before = pop_years[pop_years <= first]
    if before.size == 0:
        raise ParameterError(f"the population table has no year at or before the first year {first} "
                             f"(its years are {pop_years.min()}-{pop_years.max()})")
    base_year = int(before.max())
    years = np.arange(base_year, last + 1)
    n = years.size

    mort_years, starts, rates = mortality_table(tables["mortality"])
    rates = interpolate_years(mort_years, np.maximum(rates, 1e-12).transpose(1, 2, 0), years, log=True)
    sp = np.empty((82, 2, n))
    for t in range(n):
        for s in (0, 1):
            sp[:, s, t] = survival_from_survivorship(survivorship_from_rates(starts, rates[s, :, t]))

    fert = tables["fertility"]
    cbr = None
    if "CBR" in fert.columns and "ASFR" not in fert.columns:
        cbr_years, cbr_values = crude_table(fert, "fertility", "CBR")
        cbr = interpolate_years(cbr_years, cbr_values, years)
        asfr = np.zeros((35, n))
    else:
        fert_years, fert_values = fertility_table(fert, units)
        asfr = interpolate_years(fert_years, fert_values.T, years)

    if "sex_ratio" in tables:
        srb_years, boys_share = sex_ratio_table(tables["sex_ratio"])
        boys = interpolate_years(srb_years, boys_share, years)
    else:
        boys = np.full(n, DEFAULT_SEX_RATIO / (100.0 + DEFAULT_SEX_RATIO))

    mig = np.zeros((81, 2, n))
    totals: np.ndarray | None = None  # net migrants of each year in persons, spread by age
    crude: np.ndarray | None = None  # or per 1,000 people
    given = "migration" in tables
    if migration is None:
        migration = "table" if given else ("residual" if (pop_years >= base_year).sum() >= 2 else "none")
    if migration not in ("table", "residual", "none"):
        raise ParameterError(f"migration must be 'table', 'residual' or 'none', got {migration!r}")
    if migration == "table":
        if not given:
            raise ParameterError("migration 'table' needs a migration table")
        frame = tables["migration"]
        if "CNMR" in frame.columns:
            c_years, c_values = crude_table(frame, "migration", "CNMR")
            crude = interpolate_years(c_years, c_values, years)
        else:
            m_years, m_totals, m_ages = migration_table(frame, units)
            if m_totals is None:
                mig = interpolate_years(m_years, m_ages.transpose(1, 2, 0), years)
            else:
                totals = interpolate_years(m_years, m_totals, years)
    pattern = migration_pattern()
    std = fertility_pattern()

    def step(t: int, pop: np.ndarray) -> np.ndarray:
        """Year t of the demographic projection, fixing the year's crude rates as numbers."""
        if crude is not None or totals is not None:
            number = crude[t] / 1000.0 * pop.sum() if crude is not None else float(totals[t])  # type: ignore[index]
            weights = pattern[:, None] * pop
            mig[:, :, t] = number * weights / weights.sum()
        if cbr is not None:  # births = CBR x mid-year people, the newborns counted half
            trial, _ = _demographic_step(pop, sp[:, :, t], mig[:, :, t], std, boys[t])
            women = float(((pop[15:50, 1] + trial[15:50, 1]) * 0.5 * std).sum())
            mid = 0.5 * (pop.sum() + trial[1:].sum())
            c = cbr[t] / 1000.0
            asfr[:, t] = std * (c * mid / (1 - c / 2)) / women
        return _demographic_step(pop, sp[:, :, t], mig[:, :, t], asfr[:, t], boys[t])[0]

    def project(pop: np.ndarray, start: int, end: int) -> dict[int, np.ndarray]:
        out = {start: pop}
        for t in range(start + 1, end + 1):
            pop = step(t, pop)
            out[t] = pop
        return out

    # the demographic projection from the population's year to the last year: it places
    # the population at the first year and turns crude rates into numbers
    table_at = {int(y) - base_year: populations[i] for i, y in enumerate(pop_years.tolist())
                if base_year <= y <= last}
    steps = sorted(table_at)
    if migration == "residual":
        for start, end in zip(steps[:-1], steps[1:]):
            for _ in range(RESIDUAL_ROUNDS):
                residual = table_at[end] - project(table_at[start], start, end)[end]
                _spread_residual(mig, residual, start, end)
        mig[:, :, steps[-1] + 1:] = mig[:, :, steps[-1]:steps[-1] + 1]
    people = project(table_at[0], 0, n - 1)
    base = people[first - base_year]
    if cbr is not None:
        asfr[:, 0] = asfr[:, min(1, n - 1)]
    keep = slice(first - base_year, None)
    return {
        "base_pop": base,
        "survival_probability": sp[:, :, keep],
        "net_migration": mig[:, :, keep],
        "age_specific_fertility_rate": asfr[:, keep],
        "births_sex_prop": np.stack([boys, 1 - boys])[:, keep],
        "total_fertility_rate": asfr[:, keep].sum(axis=0),
    }


def _spread_residual(mig: np.ndarray, residual: np.ndarray, start: int, end: int) -> None:
    """Adds to the net migrants [81, 2, step] of the years ``start`` + 1 .. ``end`` the
    residual [81, 2] of the population at ``end``, each cohort's residual spread evenly
    over the years of the interval it lived, at its age of each year."""
    n = end - start
    for a in range(80):
        k = min(n, a + 1)
        for j in range(n - k + 1, n + 1):  # the cohort is aged a - (n - j) at the end of step start + j
            mig[a - (n - j), :, start + j] += residual[a] / k
    mig[80, :, start + 1:end + 1] += residual[80][:, None] / n


def remove_hiv_deaths(parameters: xr.Dataset, all_cause: np.ndarray, iterations: int = 3) -> xr.Dataset:
    """``parameters`` with survival probabilities of mortality other than HIV, such
    that the projection's deaths (other causes plus the model's own HIV deaths) are
    those of the all-cause survival probabilities ``all_cause`` [82, 2, year].

    In each of ``iterations`` runs, the model's HIV deaths of each year, age and sex
    are added back to the survival of the people they come from: at ages reached 1-79
    the deaths over those aged one year less at the start of the year, at birth over
    the year's births of that sex, in the open group over those aged 79 and 80+. The
    all-cause probabilities come first in every round, so the rounds converge to the
    fixed point at which the HIV deaths of the run are those taken out. The non-HIV
    probability of dying stays at least a tenth of the all-cause one. A set whose
    incidence changes (a fit) changes its HIV deaths: run this again on the fitted set
    to keep the deaths counted once.
    """
    from ..model.projection import Projection

    all_cause = np.asarray(all_cause, dtype=np.float64)
    ds = parameters.copy()
    boys = np.asarray(parameters["births_sex_prop"].values, dtype=np.float64)
    ceiling = 1.0 - NON_HIV_FLOOR * (1.0 - all_cause)
    for _ in range(max(0, int(iterations))):
        with Projection(ds) as projection:
            out = projection.run("all")
        pop, hiv = out["p_total_pop"], out["p_hiv_deaths"]
        curr = pop[:, :, :-1]
        extra = np.zeros_like(all_cause)
        with np.errstate(divide="ignore", invalid="ignore"):
            extra[1:80, :, 1:] = hiv[1:80, :, 1:] / curr[0:79]
            open_group = hiv[80, :, 1:] / (curr[79] + curr[80])
            extra[80, :, 1:] = extra[81, :, 1:] = open_group
            extra[0, :, 1:] = hiv[0, :, 1:] / (out["births"][None, 1:] * boys[:, 1:])
        extra = np.maximum(np.nan_to_num(extra, nan=0.0, posinf=0.0, neginf=0.0), 0.0)
        survival = np.minimum(all_cause + extra, ceiling)
        ds["survival_probability"] = ds["survival_probability"].copy(data=survival)
    return ds


def country_scenario(
    source: str | os.PathLike[str] | Mapping[str, Any],
    *,
    years: tuple[int, int] = (1970, 2030),
    units: Units | Mapping[str, str] | None = None,
    hiv_in_mortality: bool = True,
    iterations: int = 3,
    epidemic: xr.Dataset | None = None,
    migration: str | None = None,
    programme: str | os.PathLike[str] | Any = None,
) -> xr.Dataset:
    """A validated parameter set of a country over ``years`` (first, last): its
    demography from ``source`` (a country name or ISO3 code of the installed UN World
    Population Prospects, :func:`kestova_tools.countries`; a folder of CSV tables; a
    mapping of table names to DataFrames; see :mod:`kestova_tools.inputs.tables`), the
    natural history, treatment effects, children's inputs and vertical transmission of
    the default scenario, its incidence curve (until fitted), and no treatment,
    cotrimoxazole or prevention of vertical transmission.

    ``units`` states the units of the tables (:class:`~kestova_tools.inputs.tables.Units`,
    or a mapping of its fields; the UN's by default: thousands and per 1,000 women).
    With ``hiv_in_mortality`` (the UN's tables are all-cause) the model's HIV deaths are
    taken out of the mortality tables in ``iterations`` runs (:func:`remove_hiv_deaths`).
    ``migration``: ``"table"`` (the migration table: by age and sex, a total, or a
    crude rate, the last two spread by :data:`MIGRATION_PATTERN` times the people of
    each age), ``"residual"`` (the residual method: in each interval between two years
    of the population table, the migrants that bring the projection of the first
    population to the second, each cohort's spread evenly over the years it lived,
    repeated in :data:`RESIDUAL_ROUNDS` rounds; after the last table year the migrants
    of that year go on) or ``"none"``; by default the table when there is one, else the
    residual method when the population table has two years or more.
    ``epidemic``: a parameter set whose inputs other than the demography (incidence,
    natural history, treatment and prevention programmes, ``ts_art_start``) are taken
    as they are, instead of the default scenario's with programmes off; its years are
    selected as ``years`` (:func:`~kestova_tools.inputs.years.select_years`).
    ``programme``: the country's programme numbers (a CSV path or a DataFrame of
    :mod:`kestova_tools.inputs.programme`: treatment, eligibility, prevention of
    vertical transmission, cotrimoxazole), set after the demography and before the HIV
    deaths are taken out of the mortality, which thus counts the deaths of the
    epidemic as treated.
    The set's ``title``, ``source`` and ``history`` name the country and every table.
    """
    from ..data.parameters import validate_parameters
    from .scenario import ART_START_YEAR, default_scenario
    from .years import select_years

    try:
        first, last = (int(y) for y in years)
    except (TypeError, ValueError):
        raise ParameterError(f"years must be (first, last), got {years!r}") from None
    if last < first + 2:
        raise ParameterError(f"years {first}:{last}: a projection needs at least three years, first before last")
    name, tables, about, in_persons = _source(source)
    if isinstance(units, Units):
        chosen = units
    else:
        given = dict(units or {})
        if in_persons:
            given = {"population": "persons", "migration": "persons", **given}
        try:
            chosen = Units(**given)  # type: ignore[arg-type]  # Units checks the values
        except TypeError:
            raise ParameterError(f"units must name population, migration or fertility, got {sorted(given)}") from None
    if migration is None and in_persons:  # decade snapshots of crude rates miss migration's swings
        migration = "residual"
    demography = _build_demography(tables, chosen, first, last, migration)

    if epidemic is None:
        default = default_scenario()
        step = max(ART_START_YEAR, first + 2) - int(default["year"].values[0])
        default["ts_art_start"] = default["ts_art_start"].copy(data=np.asarray(step, dtype=np.int32))
        ds = select_years(default, first, last)
        for key in _PROGRAMMES:
            ds[key] = ds[key].copy(data=np.zeros(ds[key].shape, dtype=ds[key].dtype))
        other = "the kestova default scenario; no treatment or prevention programmes"
    else:
        ds = select_years(epidemic, first, last)
        other = f"the parameter set {epidemic.attrs.get('title', 'given')!r}"
    for key, values in demography.items():
        ds[key] = ds[key].copy(data=np.asarray(values, dtype=ds[key].dtype))
    used = ", ".join(sorted(tables))
    ds.attrs = {
        "title": f"kestova parameter set of {name}, {first}-{last}",
        "source": f"{name}: demography from {about['source']} ({used}); other inputs from {other}",
        "history": f"{datetime.datetime.now(datetime.UTC).isoformat(timespec='seconds')}: built by "
                   f"kestova_tools.country_scenario from the {used} tables of {name}"
                   + (", HIV deaths taken out of the all-cause mortality" if hiv_in_mortality else ""),
    }
    if "license" in about:
        ds.attrs["license"] = about["license"]
        ds.attrs["references"] = about["citation"]
    if programme is not None:
        from .programme import apply_programme

        ds = apply_programme(ds, programme)
    if hiv_in_mortality:
        ds = remove_hiv_deaths(ds, demography["survival_probability"], iterations)
    validate_parameters(ds)
    return ds
