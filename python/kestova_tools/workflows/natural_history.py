"""The natural history of adult HIV implied by a parameter set, without treatment.

:func:`natural_history` infects a cohort in one calendar year and follows it through
the model's own stage arrays (untreated adults by CD4 stage, single age and sex) in
later years of a run, with every other input as the parameter set gives it except:

* infections only in the year of infection, at every adult age with the same relative
  risk (the cohort size does not matter: every figure is a share of the cohort);
* no treatment (no CD4 stage eligible, no target) and no net migration;
* other-cause (non-HIV) mortality switched off (``other_causes=False``, figures net of
  other causes) or as in the parameter set (``other_causes=True``).

Because the adult age groups are single years of age and everybody in a group moves up
one group a year, the people infected at age ``a`` are, ``k`` years later, exactly the
people in age group ``a + k`` of the stage arrays: one run follows every age at
infection and both sexes at once, up to the open group 80+ (ages at infection 15-79,
followed until they reach 80).

Time since infection. Infections arrive evenly over the sub-steps of the year of
infection, so at the end of that year (the first saved step) the cohort has been
infected for ``(h - 1) / (2 h)`` years on average, ``h`` sub-steps a year (0.45 with
10); the curves are read at that time plus whole years, start at 1 at time 0 (for the
CD4 thresholds: the share of new infections starting above the threshold, read from
``cd4_initial_distribution``), and medians and shares at 5 and 10 years are linear
interpolations between these points. A median the follow-up does not reach is NaN.

Figures, by sex and age at infection:

* ``median_survival``, ``alive_after_5_years``, ``alive_after_10_years``: survival from
  infection (HIV and, with ``other_causes``, other-cause mortality);
* ``median_to_cd4_below_500`` / ``_350`` / ``_200``: time until half the cohort has
  fallen below the count, deaths censored (a second run with no mortality at all), the
  way cohort studies estimate it;
* ``median_to_cd4_below_500_or_death`` / ...: time until half the cohort has fallen
  below the count or died (of HIV, and of other causes with ``other_causes``).

Published values to compare with: median survival from seroconversion of 12.5 years
at ages 15-24 falling to 7.9 at 45-54 in industrialised-country cohorts (CASCADE
Collaboration, Babiker et al., Lancet 2000), 9-11.5 years in African cohorts (Todd et
al., AIDS 2007; ALPHA network); median times from seroconversion to CD4 below 500,
350 and 200 of 1.19, 4.19 and 7.93 years (Lodi et al., Clin Infect Dis 2011).
"""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
import xarray as xr

from ..errors import ArgumentError, ParameterError
from ..model.projection import Projection

__all__ = ["natural_history", "CD4_THRESHOLDS"]

# CD4 count (cells/uL) -> first adult CD4 stage below it
CD4_THRESHOLDS: dict[int, int] = {500: 1, 350: 2, 200: 4}
FIRST_ADULT_AGE = 15
LAST_COHORT_AGE = 79  # the group above is the open group 80+, shared by several cohorts
N_COHORT_AGES = LAST_COHORT_AGE - FIRST_ADULT_AGE + 1
PULSE_RATE = 0.01  # incidence of the year of infection; any positive value gives the same shares


def _crossing(times: np.ndarray, curve: np.ndarray, level: float) -> float:
    """The first time ``curve`` (falling, sampled at ``times``) reaches ``level``, by
    linear interpolation; NaN when it never does."""
    below = np.flatnonzero(curve <= level)
    if below.size == 0:
        return float("nan")
    i = int(below[0])
    if i == 0:
        return float(times[0])
    t0, t1, c0, c1 = times[i - 1], times[i], curve[i - 1], curve[i]
    return float(t0 + (c0 - level) / (c0 - c1) * (t1 - t0))


def _value_at(times: np.ndarray, curve: np.ndarray, when: float) -> float:
    if when > times[-1]:
        return float("nan")
    return float(np.interp(when, times, curve))


def _cohort_curves(h_hiv_adult: np.ndarray, infected: np.ndarray, first_stage: int) -> np.ndarray:
    """[sex, age at infection, k]: share of each cohort alive and untreated in CD4
    stages 0..``first_stage`` - 1 at saved step k (all stages with ``first_stage`` 7);
    NaN once the cohort has reached the open group 80+."""
    steps = h_hiv_adult.shape[-1]
    out = np.full((2, N_COHORT_AGES, steps), np.nan)
    stages = slice(0, first_stage)
    for g in range(N_COHORT_AGES):
        for k in range(min(steps, N_COHORT_AGES - g)):
            alive = h_hiv_adult[stages, g + k, :, k].sum(axis=0)
            with np.errstate(invalid="ignore", divide="ignore"):
                out[:, g, k] = alive / infected[g, :]
    return out


def _cohort_run(proj: Projection, t0: int) -> tuple[np.ndarray, np.ndarray]:
    out = proj.run(save=[int(y) for y in proj.years[t0:]])
    infected = out["p_infections"][FIRST_ADULT_AGE:FIRST_ADULT_AGE + N_COHORT_AGES, :, 0]
    return out["h_hiv_adult"], infected


def natural_history(parameters: xr.Dataset, *, year: int | None = None,
                    other_causes: bool = False) -> xr.Dataset:
    """Survival and CD4 decline without treatment implied by ``parameters``, by sex and
    age at infection (15-79), for a cohort infected in calendar ``year`` (default: the
    first projected year, the one after the base year) and followed to the last year of
    the parameter set. ``other_causes``: include other-cause mortality of the parameter
    set (from the year of infection on) in survival, instead of figures net of it.
    Times are in years since infection; see the module documentation for the method."""
    proj = Projection(parameters)
    years = proj.years
    t0 = 1 if year is None else int(year) - int(years[0])
    if not 1 <= t0 < proj.n_years:
        raise ArgumentError(f"year of infection must be within {int(years[1])}-{int(years[-1])}, got {year}")
    hts = int(proj.get("hts_per_year"))
    if hts <= 0:
        raise ParameterError("the parameter set has no sub-steps a year (hts_per_year), so no infections")

    pulse = np.zeros(proj.n_years)
    pulse[t0] = PULSE_RATE
    proj.set("total_rate", pulse)
    proj.set("relative_risk_age", 1.0)
    proj.set("idx_hm_elig", 7)
    proj.set("adults_on_art", 0.0)
    proj.set("adults_on_art_is_percent", 0)
    proj.set("dropout", 0.0)
    proj.set("net_migration", 0.0)
    if not other_causes:
        proj.set("survival_probability", 1.0)
    stages, infected = _cohort_run(proj, t0)

    steps = stages.shape[-1]
    lag = (hts - 1) / (2.0 * hts)
    times = np.concatenate([[0.0], lag + np.arange(steps)])
    initial = np.asarray(proj.get("cd4_initial_distribution"))[:, :N_COHORT_AGES, :]  # [cd4, age, sex]

    def curves(h: np.ndarray, cohort: np.ndarray, first_stage: int) -> np.ndarray:
        body = _cohort_curves(h, cohort, first_stage)
        start = np.ones((2, N_COHORT_AGES, 1))
        if first_stage < 7:
            start[:, :, 0] = initial[:first_stage].sum(axis=0).T
        return np.concatenate([start, body], axis=2)

    def summarise(curve: np.ndarray, reduce: Callable[[np.ndarray, np.ndarray], float]) -> np.ndarray:
        result = np.full((2, N_COHORT_AGES), np.nan)
        for s in range(2):
            for g in range(N_COHORT_AGES):
                known = np.isfinite(curve[s, g])
                result[s, g] = reduce(times[known], curve[s, g, known])
        return result

    alive = curves(stages, infected, 7)
    data: dict[str, tuple[np.ndarray, str, str]] = {
        "median_survival": (summarise(alive, lambda t, c: _crossing(t, c, 0.5)),
                            "median survival from infection", "years"),
        "alive_after_5_years": (summarise(alive, lambda t, c: _value_at(t, c, 5.0)),
                                "share alive 5 years after infection", "fraction"),
        "alive_after_10_years": (summarise(alive, lambda t, c: _value_at(t, c, 10.0)),
                                 "share alive 10 years after infection", "fraction"),
    }
    for count, stage in CD4_THRESHOLDS.items():
        data[f"median_to_cd4_below_{count}_or_death"] = (
            summarise(curves(stages, infected, stage), lambda t, c: _crossing(t, c, 0.5)),
            f"median time from infection to CD4 below {count} cells/uL or death", "years",
        )

    # deaths censored: nobody dies, so the cohort shows the CD4 decline alone
    proj.set("cd4_mortality", 0.0)
    proj.set("survival_probability", 1.0)
    censored, infected_censored = _cohort_run(proj, t0)
    for count, stage in CD4_THRESHOLDS.items():
        data[f"median_to_cd4_below_{count}"] = (
            summarise(curves(censored, infected_censored, stage), lambda t, c: _crossing(t, c, 0.5)),
            f"median time from infection to CD4 below {count} cells/uL, deaths censored", "years",
        )

    order = ["median_survival", "alive_after_5_years", "alive_after_10_years"] + [
        f"median_to_cd4_below_{c}{suffix}" for suffix in ("", "_or_death") for c in CD4_THRESHOLDS
    ]
    coords = {
        "sex": ["male", "female"],
        "age_at_infection": np.arange(FIRST_ADULT_AGE, LAST_COHORT_AGE + 1),
    }
    ds = xr.Dataset(
        {name: (("sex", "age_at_infection"), data[name][0],
                {"long_name": data[name][1], "units": data[name][2]}) for name in order},
        coords=coords,
    )
    ds["age_at_infection"].attrs["units"] = "years"
    ds.attrs.update({
        "year_of_infection": int(years[t0]),
        "other_causes": "included" if other_causes else "net of other causes",
        "treatment": "none",
        "note": "a cohort infected in one year followed through the untreated stage arrays of a run",
    })
    return ds
