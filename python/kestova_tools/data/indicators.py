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
* Incidence 15-49 divides the year's infections at ages 15-49 by the HIV-negative
  population of those ages at the start of the year (the end of the step before,
  which must be among the saved steps; else it is missing).
* The vertical transmission rate divides the infections of children aged 0-4 of the
  year, less the nosocomial infections the model added that year (``hc_nosocomial`` of
  years after ``ts_art_start``, when given), by the births to women living with HIV.
* A ratio whose denominator is zero is missing (NaN) or infinite, as NumPy divides.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence

import numpy as np

from ..schema import (
    ADULTS,
    AGES_0_4,
    AGES_15_49,
    ALL_AGES,
    CHILDREN,
    FLOW_INDICATORS,
    INDICATORS,
)

__all__ = ["indicator_arrays", "stack_indicators", "unstack_indicators"]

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
        pop_15_49 = _ages(pop, _AGES_15_49)
        negative = pop_15_49 - _ages(outputs["p_hiv_pop"], _AGES_15_49)
        negative_start = np.full(n, np.nan)
        if n > 1:
            follows = steps[1:] == steps[:-1] + 1
            negative_start[1:][follows] = negative[:-1][follows]

        hiv_births = outputs["hiv_births"].reshape(n)
        young_infections = _ages(infections, _AGES_0_4)
        if nosocomial is not None and ts_art_start is not None:
            added = np.asarray(nosocomial, dtype=np.float64)[steps] * (steps > int(ts_art_start))
            young_infections = young_infections - np.maximum(added, 0.0)

        out["total_population"] = _total(pop)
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
