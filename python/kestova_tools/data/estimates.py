"""The estimates table of :data:`kestova_tools.schema.ESTIMATES`, computed with NumPy on
the raw result arrays (the conventions of :mod:`.indicators`: stocks at the end of the
year, flows of the year, missing in the initial state).

Population and prevalence count the living: the population of an age band and sex is
its HIV-negative population plus its people living with HIV of the stage arrays (as
:func:`~.indicators.living_by_age`), never the population array, which keeps the
children who died of HIV. The prevalence of a band is its people living with HIV over
its living population. Only the cells of the ages asked for are read: a fit computes
the table for every posterior draw.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence

import numpy as np

from ..schema import ADULTS, AGES_15_24, ALL_AGES, ESTIMATES, FLOW_ESTIMATES, AgeBand
from .indicators import indicator_arrays

__all__ = ["estimate_arrays", "stack_estimates", "unstack_estimates"]

_MALE, _FEMALE = 0, 1


def _adult_band_by_sex(outputs: Mapping[str, np.ndarray], band: AgeBand) -> tuple[np.ndarray, np.ndarray]:
    """People living with HIV and the living population of an adult ``band`` by sex,
    (2, step) each: the cells of the band's ages alone, as :func:`~.indicators.plhiv_by_age`
    and :func:`~.indicators.living_by_age` count them."""
    adult, every = band.index(ADULTS.first), band.index(ALL_AGES.first)
    plhiv = (np.add.reduce(outputs["h_hiv_adult"][:, adult], axis=(0, 1))
             + np.add.reduce(outputs["h_art_adult"][:, :, adult], axis=(0, 1, 2)))
    negative = np.add.reduce(outputs["p_total_pop"][every] - outputs["p_hiv_pop"][every], axis=0)
    return plhiv, negative + plhiv


def estimate_arrays(
    outputs: Mapping[str, np.ndarray],
    steps: Sequence[int] | np.ndarray,
    indicators: Mapping[str, np.ndarray] | None = None,
    nosocomial: np.ndarray | None = None,
    ts_art_start: int | None = None,
) -> dict[str, np.ndarray]:
    """The estimates of :data:`ESTIMATES` (in that order) as float64 arrays, one value
    per saved step. ``indicators``: those of :func:`~.indicators.indicator_arrays` of the
    same outputs when already computed (else computed here, with ``nosocomial`` and
    ``ts_art_start`` as that function takes them)."""
    steps = np.asarray(steps, dtype=np.int64)
    if indicators is None:
        indicators = indicator_arrays(outputs, steps, nosocomial, ts_art_start)
    young_plhiv, young = _adult_band_by_sex(outputs, AGES_15_24)
    out: dict[str, np.ndarray] = {}
    with np.errstate(divide="ignore", invalid="ignore"):
        out["prevalence_all_ages"] = indicators["plhiv"] / indicators["total_population"]
        out["prevalence_15_24_male"] = young_plhiv[_MALE] / young[_MALE]
        out["prevalence_15_24_female"] = young_plhiv[_FEMALE] / young[_FEMALE]
        out["new_infections"] = indicators["new_infections_adult"] + indicators["new_infections_child"]
        out["hiv_deaths"] = indicators["hiv_deaths_adult"] + indicators["hiv_deaths_child"]
    for name in ESTIMATES:
        if name not in out:
            out[name] = indicators[name]
    initial = steps == 0
    if initial.any():
        for name in FLOW_ESTIMATES:
            out[name] = np.where(initial, np.nan, out[name])
    return {name: np.asarray(out[name], dtype=np.float64) for name in ESTIMATES}


def stack_estimates(values: Mapping[str, np.ndarray]) -> np.ndarray:
    """The estimates of ``values`` as one float64 array, estimate first, in the order
    of :data:`ESTIMATES`."""
    return np.stack([np.asarray(values[name], dtype=np.float64) for name in ESTIMATES])


def unstack_estimates(stacked: np.ndarray, axis: int = 0) -> dict[str, np.ndarray]:
    """Each estimate's part of an array holding them along ``axis`` in the order of
    :data:`ESTIMATES`."""
    stacked = np.asarray(stacked)
    if stacked.shape[axis] != len(ESTIMATES):
        raise ValueError(f"expected the {len(ESTIMATES)} estimates along axis {axis}, "
                         f"got an array of shape {stacked.shape}")
    lead = (slice(None),) * (axis % stacked.ndim)
    return {name: stacked[lead + (k,)] for k, name in enumerate(ESTIMATES)}
