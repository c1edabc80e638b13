"""The indicators modellers report, computed with NumPy on the raw result arrays.

This is the one definition of every indicator: :meth:`kestova_tools.Projection.indicators`
returns these arrays as they are, and :func:`kestova_tools.indicators` labels them.
The inputs are the arrays of a ``kestova.run_model_cpp`` result (each with the saved
time steps as its last axis, in the dimension order of
:data:`kestova_tools.schema.STATE_DIMS`) and the time steps they were saved at.

Conventions, for every indicator:

* A stock (population, people living with HIV, people on treatment) is the state at
  the end of the year; a flow (infections, deaths, births, vertical transmission,
  cotrimoxazole need) is what the year added. Step 0 is the initial state, in which
  nothing has been projected: its flows are missing (NaN).
* Age ranges are the inclusive bands of single ages of :mod:`kestova_tools.schema`:
  adults ``ADULTS`` 15-80+ (80 is the open group), children ``CHILDREN`` 0-14, and the
  15-49 ranges ``AGES_15_49``.
* People living with HIV are counted from the stage arrays (untreated and treated,
  adults and children), not from ``p_hiv_pop``.
* A population counts the living: the HIV-negative people (``p_total_pop`` less
  ``p_hiv_pop``, both of which keep the children who died of HIV, and the adults they
  would have become, alike) and the people living with HIV. So does every prevalence's
  denominator.
* Incidence 15-49 divides the year's infections at ages 15-49 by the HIV-negative
  population of those ages at the start of the year (the end of the step before,
  which must be among the saved steps; else it is missing).
* The vertical transmission rate divides the infections of children aged 0-4 of the
  year, less the nosocomial infections the model added that year (``hc_nosocomial`` of
  years after ``ts_art_start``, when given), by the births to women living with HIV.
* A ratio whose denominator is zero is missing (NaN) or infinite, as NumPy divides.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence

import numpy as np

from ..schema import (
    ADULTS,
    AGE_GROUP_INDICATORS,
    AGE_GROUPS,
    AGES_0_4,
    AGES_15_49,
    ALL_AGES,
    CHILDREN,
    FLOW_INDICATORS,
    INDICATORS,
    AgeBand,
)

__all__ = ["indicator_arrays", "stack_indicators", "unstack_indicators", "plhiv_by_age", "on_art_by_age",
           "living_by_age", "age_group_arrays", "band_sums"]

# Index ranges of the single-age axes: ``age`` (all ages) and ``adult_age`` (the adults).
_ADULT = ADULTS.index(ALL_AGES.first)
_CHILD = CHILDREN.index(ALL_AGES.first)
_AGES_15_49 = AGES_15_49.index(ALL_AGES.first)
_AGES_0_4 = AGES_0_4.index(ALL_AGES.first)
_ADULT_AGE_15_49 = AGES_15_49.index(ADULTS.first)


_add = np.add.reduce  # without the Python wrapper of ndarray.sum


def _columns(cells: np.ndarray) -> np.ndarray:
    """The sum of each column of a 2-D array whose columns are contiguous (a Fortran
    ordered array or a slice of its rows). NumPy's summation of products reads such
    columns at about twice the speed of ``np.add.reduce`` over axis 0 (a pass over 1.4
    MB of stage arrays: 32-38 against 60-67 microseconds), on one thread and in a fixed
    order, so that every process sums alike."""
    return np.einsum("ij->j", cells)  # type: ignore[no-any-return]


def _total(array: np.ndarray) -> np.ndarray:
    """Sum over every axis but the last (the saved steps) of an array in Fortran order,
    as a ``run_model_cpp`` result is: one pass over its memory."""
    return _columns(array.reshape(-1, array.shape[-1], order="F"))


def _ages(array: np.ndarray, ages: slice) -> np.ndarray:
    """Sum over ``ages`` of the first axis and over sex (an (age, sex, step) array)."""
    return _add(array[ages], axis=(0, 1))  # type: ignore[no-any-return]


def _adult_totals(array: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The sums of an adult stage array (stages..., adult_age, sex, step), in Fortran
    order, over all its cells and over those of ages 15-49, reading every cell once:
    the cells of one sex and step are contiguous, those of ages 15-49 first."""
    n = array.shape[-1]
    cells = array.reshape(-1, 2 * n, order="F")  # (stages and ages, sex and step)
    young = cells.shape[0] // array.shape[-3] * _ADULT_AGE_15_49.stop
    at_15_49 = _columns(cells[:young])
    older = _columns(cells[young:])
    return (_add((at_15_49 + older).reshape(2, n, order="F"), axis=0),
            _add(at_15_49.reshape(2, n, order="F"), axis=0))


def indicator_arrays(
    outputs: Mapping[str, np.ndarray],
    steps: Sequence[int] | np.ndarray,
    nosocomial: np.ndarray | None = None,
    ts_art_start: int | None = None,
) -> dict[str, np.ndarray]:
    """The indicators of :data:`INDICATORS` (in that order) as float64 arrays, one
    value per saved step.

    ``outputs``: the arrays of a ``run_model_cpp`` result; ``steps``: the time step of
    each saved column, increasing (step 0 = the initial state); ``nosocomial`` and
    ``ts_art_start``: the ``hc_nosocomial`` input (one value per time step of the
    projection) and the ``ts_art_start`` option, for the vertical transmission rate
    (without them no nosocomial infections are subtracted).
    """
    steps = np.asarray(steps, dtype=np.int64)
    n = steps.size
    out: dict[str, np.ndarray] = {}
    pop = outputs["p_total_pop"]
    infections = outputs["p_infections"]
    h_hiv, h_art = outputs["h_hiv_adult"], outputs["h_art_adult"]

    with np.errstate(divide="ignore", invalid="ignore"):
        adults_on_art, art_15_49 = _adult_totals(h_art)
        untreated, untreated_15_49 = _adult_totals(h_hiv)
        plhiv_adult = untreated + adults_on_art
        hc1_art, hc2_art = _total(outputs["hc1_art_pop"]), _total(outputs["hc2_art_pop"])
        children_on_art = hc1_art + hc2_art
        plhiv_child = _total(outputs["hc1_hiv_pop"]) + _total(outputs["hc2_hiv_pop"]) + hc1_art + hc2_art
        plhiv_15_49 = untreated_15_49 + art_15_49

        # HIV-negative people aged 15-49 at the start of each saved step: the end of the
        # step before, when that step is saved too.
        negative = _ages(pop, _AGES_15_49) - _ages(outputs["p_hiv_pop"], _AGES_15_49)
        pop_15_49 = negative + plhiv_15_49
        negative_start = np.full(n, np.nan)
        if n > 1:
            follows = steps[1:] == steps[:-1] + 1
            negative_start[1:][follows] = negative[:-1][follows]

        hiv_births = outputs["hiv_births"].reshape(n)
        young_infections = _ages(infections, _AGES_0_4)
        if nosocomial is not None and ts_art_start is not None:
            added = np.asarray(nosocomial, dtype=np.float64)[steps] * (steps > int(ts_art_start))
            young_infections = young_infections - np.maximum(added, 0.0)

        out["total_population"] = _total(pop) - _total(outputs["p_hiv_pop"]) + plhiv_adult + plhiv_child
        out["plhiv"] = plhiv_adult + plhiv_child
        out["plhiv_adult"] = plhiv_adult
        out["plhiv_child"] = plhiv_child
        out["prevalence_15_49"] = plhiv_15_49 / pop_15_49
        out["new_infections_adult"] = _ages(infections, _ADULT)
        out["new_infections_child"] = _ages(infections, _CHILD)
        out["incidence_15_49"] = _ages(infections, _AGES_15_49) / negative_start
        out["hiv_deaths_adult"] = _ages(outputs["p_hiv_deaths"], _ADULT)
        out["hiv_deaths_child"] = (
            _total(outputs["hc1_noart_aids_deaths"]) + _total(outputs["hc2_noart_aids_deaths"])
            + _total(outputs["hc1_art_aids_deaths"]) + _total(outputs["hc2_art_aids_deaths"])
        )
        out["adults_on_art"] = adults_on_art
        out["children_on_art"] = children_on_art
        out["art_coverage_adult"] = adults_on_art / plhiv_adult
        out["art_coverage_child"] = children_on_art / plhiv_child
        out["births_to_women_with_hiv"] = np.array(hiv_births, dtype=np.float64)
        out["vertical_transmission"] = young_infections / hiv_births
        out["cotrimoxazole_need"] = np.array(outputs["ctx_need"].reshape(n), dtype=np.float64)

    initial = steps == 0
    if initial.any():
        for name in FLOW_INDICATORS:
            out[name][initial] = np.nan
    return {name: out[name] for name in INDICATORS}


def stack_indicators(values: Mapping[str, np.ndarray]) -> np.ndarray:
    """The indicators of ``values`` (as :func:`indicator_arrays` gives them) as one
    float64 array, indicator first, in the order of :data:`INDICATORS`."""
    return np.stack([np.asarray(values[name], dtype=np.float64) for name in INDICATORS])


def unstack_indicators(stacked: np.ndarray, axis: int = 0) -> dict[str, np.ndarray]:
    """Each indicator's part of an array holding them along ``axis`` in the order of
    :data:`INDICATORS` (views of ``stacked``)."""
    stacked = np.asarray(stacked)
    if stacked.shape[axis] != len(INDICATORS):
        raise ValueError(f"expected the {len(INDICATORS)} indicators along axis {axis}, "
                         f"got an array of shape {stacked.shape}")
    lead = (slice(None),) * (axis % stacked.ndim)
    return {name: stacked[lead + (k,)] for k, name in enumerate(INDICATORS)}


# --- by single age and sex, and by age group ---------------------------------------

_CHILD_1 = slice(0, 5)  # the ages of the hc1_ arrays on the axis of all ages
_CHILD_2 = slice(5, 15)  # those of the hc2_ arrays
_ADULT_AGES = ADULTS.index(ALL_AGES.first)


def _over_stages(array: np.ndarray) -> np.ndarray:
    """A stage array (stages..., age, sex, step), in Fortran order, summed over its
    stages: (age, sex, step). The stages of one cell are contiguous, so the sum is one
    of columns (:func:`_columns`)."""
    cells = array.shape[-3:]
    return _columns(array.reshape(-1, math.prod(cells), order="F")).reshape(cells, order="F")


_child_by_age = _over_stages


def plhiv_by_age(outputs: Mapping[str, np.ndarray]) -> np.ndarray:
    """People living with HIV by single age 0-80 (80+) and sex in every saved step,
    (81, 2, step), from the stage arrays: children untreated and on treatment
    (``hc1_`` ages 0-4, ``hc2_`` ages 5-14), adults untreated and on treatment."""
    h_hiv, h_art = outputs["h_hiv_adult"], outputs["h_art_adult"]
    out = np.zeros((ALL_AGES.last + 1,) + h_hiv.shape[-2:])
    out[_ADULT_AGES] = _over_stages(h_hiv) + _over_stages(h_art)
    out[_CHILD_1] = _child_by_age(outputs["hc1_hiv_pop"]) + _child_by_age(outputs["hc1_art_pop"])
    out[_CHILD_2] = _child_by_age(outputs["hc2_hiv_pop"]) + _child_by_age(outputs["hc2_art_pop"])
    return out


def on_art_by_age(outputs: Mapping[str, np.ndarray]) -> np.ndarray:
    """People on treatment by single age 0-80 (80+) and sex in every saved step,
    (81, 2, step)."""
    h_art = outputs["h_art_adult"]
    out = np.zeros((ALL_AGES.last + 1,) + h_art.shape[-2:])
    out[_ADULT_AGES] = _over_stages(h_art)
    out[_CHILD_1] = _child_by_age(outputs["hc1_art_pop"])
    out[_CHILD_2] = _child_by_age(outputs["hc2_art_pop"])
    return out


def living_by_age(outputs: Mapping[str, np.ndarray], plhiv: np.ndarray | None = None) -> np.ndarray:
    """The living population by single age 0-80 (80+) and sex in every saved step,
    (81, 2, step): the HIV-negative people (``p_total_pop`` - ``p_hiv_pop``) and the
    people living with HIV (``plhiv``, :func:`plhiv_by_age` of ``outputs`` when not
    given)."""
    if plhiv is None:
        plhiv = plhiv_by_age(outputs)
    negative = outputs["p_total_pop"] - outputs["p_hiv_pop"]
    return np.asarray(negative + plhiv)


def band_sums(by_age: np.ndarray, bands: Sequence[AgeBand]) -> np.ndarray:
    """Sums of an (age 0-80, sex, step) array over each band of ``bands``, by male,
    female and both sexes: (band, 3, step)."""
    n_steps = by_age.shape[-1]
    cumulated = np.zeros((by_age.shape[0] + 1, 2, n_steps))
    np.cumsum(by_age, axis=0, out=cumulated[1:])
    lo = np.array([b.first for b in bands], dtype=np.intp)
    hi = np.array([b.last + 1 for b in bands], dtype=np.intp)
    out = np.empty((len(bands), 3, n_steps))
    out[:, :2] = cumulated[hi] - cumulated[lo]
    np.add(out[:, 0], out[:, 1], out=out[:, 2])
    return out


def age_group_arrays(outputs: Mapping[str, np.ndarray], steps: Sequence[int] | np.ndarray,
                     bands: Sequence[AgeBand] = AGE_GROUPS) -> dict[str, np.ndarray]:
    """The indicators of :data:`AGE_GROUP_INDICATORS` (in that order) by age band of
    ``bands`` and sex (male, female, both) in every saved step: float64 arrays
    (band, sex, step).

    Populations count the living; prevalence is people living with HIV over the
    living population of the band; incidence is the year's infections at the band's
    ages over the HIV-negative people of those ages at the start of the year (the end
    of the step before, which must be among the saved steps; else missing); treatment
    coverage is people on treatment over people living with HIV. Step 0's infections
    and incidence are missing."""
    steps = np.asarray(steps, dtype=np.int64)
    plhiv_age = plhiv_by_age(outputs)
    negative_age = outputs["p_total_pop"] - outputs["p_hiv_pop"]
    plhiv = band_sums(plhiv_age, bands)
    negative = band_sums(negative_age, bands)
    on_art = band_sums(on_art_by_age(outputs), bands)
    infections = band_sums(outputs["p_infections"], bands)
    population = negative + plhiv
    negative_start = np.full(negative.shape, np.nan)
    if steps.size > 1:
        follows = np.flatnonzero(steps[1:] == steps[:-1] + 1) + 1
        negative_start[..., follows] = negative[..., follows - 1]
    with np.errstate(divide="ignore", invalid="ignore"):
        out = {
            "population": population,
            "plhiv": plhiv,
            "prevalence": plhiv / population,
            "new_infections": infections,
            "incidence": infections / negative_start,
            "on_art": on_art,
            "art_coverage": on_art / plhiv,
        }
    initial = steps == 0
    if initial.any():
        for name in ("new_infections", "incidence"):
            out[name][..., initial] = np.nan
    return {name: out[name] for name in AGE_GROUP_INDICATORS}
