"""The inputs of the model as plain NumPy arrays, without labels: the checks of the
valid values of each input (:func:`check_values`) and of inputs read together
(:func:`check_related`), the check of a whole set of arrays (:func:`check_arrays`) and
the ``kestova`` objects built on the arrays (:func:`build_parameters`).

Every array is in the model's dimension order (that of its field in
:data:`kestova_tools.schema.FIELDS`). Every refusal is a one-line
:class:`ParameterError` naming the variable, the first offending cell by its labels and
the range. Nothing here imports xarray: the labelled parameter sets
(:mod:`kestova_tools.data.parameters`), the fast path and the command line all check with it.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Mapping
from dataclasses import replace
from types import MappingProxyType
from typing import Any, Final, NamedTuple

import kestova
import numpy as np

from ..errors import ParameterError
from ..schema import DIMS, FIELDS, Field, group_fields

_INT32 = np.iinfo(np.int32)


def _expected_dims(field: Field) -> str:
    parts = []
    for name in field.dims:
        size = DIMS[name].size
        parts.append(name if size is None else f"{name}={size}")
    return "(" + ", ".join(parts) + ")"


def _where_in(field: Field, shape: tuple[int, ...], flat_index: int, years: np.ndarray | None) -> str:
    """The labels of one cell of an array of ``field`` in the model's dimension order."""
    index = np.unravel_index(flat_index, shape)
    parts = []
    for dim, i in zip(field.dims, index):
        values = DIMS[dim].values
        if values is None:
            label: object = int(years[i]) if years is not None and i < len(years) else i
        else:
            label = values[i] if i < len(values) else i
        parts.append(f"{dim}={label}")
    return ", ".join(parts) or "its only element"


class _Limits(NamedTuple):
    """The bounds of one input as its quick test in :func:`check_values` reads them
    (derived from the schema once; never changed)."""

    field: Field
    dtype: np.dtype
    low: float | int  # closed bounds (an open lower bound is the next number above it)
    high: float | int
    unsigned: np.dtype | None  # for a lower bound of 0: the unsigned integers of the same width
    bits_high: Any  # and the upper bound read as one
    whole: bool
    parts: tuple[tuple[tuple[Any, ...], float], ...]  # (cells of some categories, their upper bound)
    sum_axis: int | None  # the axis whose shares add up to 1


def _limits(field: Field) -> _Limits:
    v = field.valid
    low, high = max(v.low, -_LARGEST), min(v.high, _LARGEST)
    lo: float | int = float(np.nextafter(low, math.inf)) if v.low_open else float(low)
    hi: float | int = float(high)
    if field.kind == "int":
        # whole bounds for whole numbers (an int32 scalar compares with an int twenty
        # times faster than with a float)
        lo = max(math.floor(low) + 1 if v.low_open else math.ceil(low), int(_INT32.min))
        hi = min(math.floor(high), int(_INT32.max))
    unsigned: np.dtype | None = None
    bits_high: Any = None
    if lo == 0:
        if field.kind == "int":
            unsigned, bits_high = np.dtype(np.uint32), np.uint32(hi)
        else:
            unsigned = np.dtype(np.uint64)
            bits_high = np.array(hi, dtype=np.float64).view(np.uint64)[()]
    parts = []
    for part in v.parts:
        axis = field.dims.index(part.dim)
        labels = list(DIMS[part.dim].values or ())
        where = [labels.index(x) for x in part.values]
        index: list[Any] = [slice(None)] * len(field.dims)
        consecutive = where == list(range(where[0], where[0] + len(where)))
        index[axis] = slice(where[0], where[-1] + 1) if consecutive else where
        parts.append((tuple(index), float(part.high)))
    sum_axis = field.dims.index(v.sums_to_one) if v.sums_to_one is not None else None
    return _Limits(field, np.dtype(field.dtype), lo, hi, unsigned, bits_high, v.whole or field.kind == "int",
                   tuple(parts), sum_axis)


_LARGEST: Final = float(np.finfo(np.float64).max)


def check_values(field: Field, values: np.ndarray, years: np.ndarray | None = None) -> None:
    """Raises :class:`ParameterError` naming ``field`` and the first offending cell (by
    its labels) when ``values``, an array of the field's shape in the model's dimension
    order, holds a value the model cannot use.

    A few reductions decide first, without a cell-by-cell look: the minimum and maximum
    against the closed bounds (NaN fails either comparison; the bounds are finite, so an
    infinity fails too), the distance to the nearest whole number where the input takes
    whole numbers, the maxima of categories with tighter bounds, the extreme sums of
    shares that add up to 1. For the many inputs with the closed lower bound 0, an array
    of the input's own dtype is first tested in one reduction: the largest of its values
    read as unsigned integers of the same width against the upper bound read so. Read so,
    a number >= 0 keeps its order (IEEE 754 for float64, two's complement for int32),
    while a negative number, -0.0 and any NaN read as larger than any bound. An array
    that passes holds nothing the cell-by-cell checks below would refuse; one that fails
    (-0.0, say) goes to them, which find the first offending cell and word the message."""
    name = field.name
    values = np.asarray(values)
    lim = _LIMITS.get(name)
    if lim is None or lim.field is not field:
        lim = _limits(field)
    kind = values.dtype.kind  # booleans are no numbers here: True is no count nor rate
    if values.size and kind in "iuf":
        passed = (values.dtype is lim.dtype and values.ndim > 0 and lim.unsigned is not None
                  and _largest(values.view(lim.unsigned)) <= lim.bits_high)
        if not passed:
            passed = lim.low <= float(_smallest(values)) and float(_largest(values)) <= lim.high
        if passed and kind == "f" and lim.whole:
            passed = _largest(np.abs(values - np.rint(values))) == 0
        for cells, part_high in lim.parts if passed else ():
            if not _largest(values[cells]) <= part_high:
                passed = False
                break
        if passed and lim.sum_axis is not None:
            # the shares are finite here, so a sum is finite or +-inf, never NaN
            sums = np.add.reduce(values, axis=lim.sum_axis)
            passed = bool(_SUM_LOW <= _smallest(sums) and _largest(sums) <= _SUM_HIGH)
        if passed:
            return
    if kind not in "iuf":  # booleans, text, complex numbers, objects, ...
        raise ParameterError(
            f"variable '{name}' holds {values.dtype} values; expected numbers, dims {_expected_dims(field)}"
        )
    if kind == "f":
        bad = np.flatnonzero(~np.isfinite(values))
        if bad.size:
            raise ParameterError(
                f"variable '{name}' holds {bad.size} missing or non-finite value(s), "
                f"the first at {_where_in(field, values.shape, int(bad[0]), years)}"
            )
    if field.kind == "int":
        whole = values == np.round(values)
        inside = (values >= _INT32.min) & (values <= _INT32.max)
        bad = np.flatnonzero(~(whole & inside))
        if bad.size:
            raise ParameterError(
                f"variable '{name}' must hold 32-bit whole numbers; found {values.flat[bad[0]].item()!r} "
                f"at {_where_in(field, values.shape, int(bad[0]), years)}"
            )
    valid = field.valid
    bad = np.flatnonzero(~valid.contains(values))
    if bad.size:
        must = valid.range_text() + (", a whole number" if valid.whole else "")
        raise ParameterError(
            f"variable '{name}' must be {must} ({valid.what}); found {_value(values.flat[bad[0]])} "
            f"at {_where_in(field, values.shape, int(bad[0]), years)}"
        )
    for part in valid.parts:
        axis = field.dims.index(part.dim)
        labels = list(DIMS[part.dim].values or ())
        mask = np.zeros(values.shape, dtype=bool)
        index = [slice(None)] * values.ndim
        index[axis] = [labels.index(v) for v in part.values]  # type: ignore[call-overload]
        mask[tuple(index)] = True
        bad = np.flatnonzero(mask & (values > part.high))
        if bad.size:
            which = ", ".join(str(v) for v in part.values)
            raise ParameterError(
                f"variable '{name}' must be at most {part.high:g} at {part.dim}={which} ({part.what}); "
                f"found {_value(values.flat[bad[0]])} at {_where_in(field, values.shape, int(bad[0]), years)}"
            )
    if valid.sums_to_one is not None:
        axis = field.dims.index(valid.sums_to_one)
        sums = values.sum(axis=axis)
        bad = np.flatnonzero(np.abs(sums - 1.0) > SUM_TOLERANCE)
        if bad.size:
            rest = _without(field, axis)
            raise ParameterError(
                f"variable '{name}' must sum to 1 over {valid.sums_to_one} ({valid.what}); the sum is "
                f"{_value(sums.flat[bad[0]])} at {_where_in(rest, sums.shape, int(bad[0]), years)}"
            )


# Inputs the extension copies when its objects are built, instead of viewing them.
COPIED_INPUTS = frozenset({"idx_hm_elig", "h_art_stage_dur", "hc_art_elig_cd4"})


def _smallest(values: np.ndarray) -> Any:
    return np.minimum.reduce(values, axis=None)  # without ndarray.min's Python wrapper


def _largest(values: np.ndarray) -> Any:
    return np.maximum.reduce(values, axis=None)


SUM_TOLERANCE: Final = 1e-6  # shares that must add up to 1 may miss it by this much

# Sums within these bounds pass the test |sum - 1| <= SUM_TOLERANCE of check_values
# (sum - 1 is exact near 1; the bounds are rounded inwards).
_SUM_LOW: Final = float(np.nextafter(1.0 - SUM_TOLERANCE, 2.0))
_SUM_HIGH: Final = float(np.nextafter(1.0 + SUM_TOLERANCE, 0.0))

# the bounds of every input of the table, by name (read-only)
_LIMITS: Final[Mapping[str, _Limits]] = MappingProxyType({field.name: _limits(field) for field in FIELDS})


def _value(x: object) -> str:
    return f"{float(x):.6g}"  # type: ignore[arg-type]


def _without(field: Field, axis: int) -> Field:
    """``field`` with one dimension less (for naming the cells of a sum over it)."""
    return replace(field, dims=field.dims[:axis] + field.dims[axis + 1:])


@functools.cache
def related_fields(field: Field) -> tuple[Field, ...]:
    """The inputs whose checks read ``field`` besides its own: the inputs a flag
    switches, the flag of an input, the partner of a pair of shares."""
    out = []
    for other in FIELDS:
        v = other.valid
        if other is field:
            if v.flag is not None or v.sum_with is not None:
                out.append(other)
        elif field.name in (v.flag, v.sum_with):
            out.append(other)
    return tuple(out)


def check_related(
    field: Field, arrays: Mapping[str, Any], years: np.ndarray | None = None
) -> None:
    """The checks that read ``field`` together with other inputs of the set, on arrays
    in the model's dimension order keyed by name (as :func:`kestova_tools.data.parameters.model_arrays` makes them):
    an input in the years its flag makes it a proportion or percentage, and a pair of
    shares of the same people. Raises :class:`ParameterError` naming the variable, the
    first offending cell and the range."""
    for target in related_fields(field):
        _check_read_with_others(target, arrays, years)


def _largest_where(values: np.ndarray, where: np.ndarray) -> float:
    """The largest of ``values`` where ``where`` (broadcast) is true; -inf where it is
    nowhere true."""
    return np.maximum.reduce(values, axis=None, where=where, initial=-math.inf)  # type: ignore[no-any-return]


def _check_read_with_others(target: Field, arrays: Mapping[str, Any], years: np.ndarray | None) -> None:
    """The checks of ``target`` that read it with its flag or its partner share.

    The maxima of the cells concerned decide first (NaN in a maximum fails the
    comparison, as any doubt does); only then are the cells looked at one by one, to
    name the first offending one."""
    v = target.valid
    values = np.asarray(arrays[target.name], dtype=np.float64)
    flag: np.ndarray | None = None
    if v.flag is not None:
        flag = np.not_equal(arrays[v.flag], 0)
        quick_values, quick_flag = values, flag
        if v.flag_lag:  # the value of year y is read with the flag of year y + lag
            quick_values, quick_flag = values[..., :-v.flag_lag], flag[..., v.flag_lag:]
        passed = _largest_where(quick_values, quick_flag) <= v.flag_high
        if passed and v.flag_sum is not None:
            axis = target.dims.index(v.flag_sum)
            if axis >= quick_values.ndim - quick_flag.ndim:  # the flag varies along the summed axis
                quick_flag = np.logical_or.reduce(np.broadcast_to(quick_flag, quick_values.shape), axis=axis)
            sums = np.add.reduce(quick_values, axis=axis)
            passed = _largest_where(sums, quick_flag) <= v.flag_high * (1 + SUM_TOLERANCE)
        if not passed:
            _raise_flagged(target, values, flag, years)
    if v.sum_with is not None:
        sums = values + np.asarray(arrays[v.sum_with], dtype=np.float64)
        if not _largest(sums) <= v.high + SUM_TOLERANCE:
            bad = np.flatnonzero(sums > v.high + SUM_TOLERANCE)
            if bad.size:
                raise ParameterError(
                    f"variables '{target.name}' and '{v.sum_with}' must sum to at most {v.high:g} "
                    f"(shares of the same people); the sum is {_value(sums.flat[bad[0]])} "
                    f"at {_where_in(target, sums.shape, int(bad[0]), years)}"
                )


def _raise_flagged(target: Field, values: np.ndarray, flag: np.ndarray, years: np.ndarray | None) -> None:
    """Words the first cell of ``target`` beyond its bound where its flag is 1 (the
    flag's cells found true: ``flag``), if any."""
    v = target.valid
    if v.flag_lag:
        flag = np.concatenate([flag[..., v.flag_lag:], np.zeros_like(flag[..., :v.flag_lag])], axis=-1)
    flag = np.broadcast_to(flag, values.shape)
    later = " of the following year" if v.flag_lag == 1 else ""
    kind = "percentages" if v.flag_high == 100 else "proportions"
    bad = np.flatnonzero(flag & (values > v.flag_high))
    if bad.size:
        raise ParameterError(
            f"variable '{target.name}' must be between 0 and {v.flag_high:g} where {v.flag}"
            f"{later} is 1 ({kind}); found {_value(values.flat[bad[0]])} "
            f"at {_where_in(target, values.shape, int(bad[0]), years)}"
        )
    if v.flag_sum is not None:
        axis = target.dims.index(v.flag_sum)
        sums = values.sum(axis=axis)
        bad = np.flatnonzero(flag.any(axis=axis) & (sums > v.flag_high * (1 + SUM_TOLERANCE)))
        if bad.size:
            raise ParameterError(
                f"variable '{target.name}' must sum to at most {v.flag_high:g} over {v.flag_sum} "
                f"where {v.flag}{later} is 1 ({kind} of the same people); the sum is "
                f"{_value(sums.flat[bad[0]])} at "
                f"{_where_in(_without(target, axis), sums.shape, int(bad[0]), years)}"
            )


def check_set_related(arrays: Mapping[str, Any], years: np.ndarray | None = None) -> None:
    """:func:`check_related` of every input of a whole set that is read with another:
    the first fault found is the one the checks of each such input in table order find."""
    for target in _READ_WITH_OTHERS:
        _check_read_with_others(target, arrays, years)
    _check_total_fertility(arrays, years)


# a total fertility rate above this is a table in the wrong unit (no population has
# had more than about nine births per woman)
MOST_BIRTHS_PER_WOMAN = 15.0


def _check_total_fertility(arrays: Mapping[str, Any], years: np.ndarray | None) -> None:
    """``age_specific_fertility_rate`` sums to a plausible number of births per woman
    (:data:`MOST_BIRTHS_PER_WOMAN` at most: rates per 1,000 women are refused) and
    ``total_fertility_rate`` is that sum in every year (to a relative 1e-6): the
    births to women with HIV read the one, the births of the population the other."""
    if "total_fertility_rate" not in arrays or "age_specific_fertility_rate" not in arrays:
        return
    tfr = np.asarray(arrays["total_fertility_rate"], dtype=np.float64)
    sums = np.asarray(arrays["age_specific_fertility_rate"], dtype=np.float64).sum(axis=0)

    def where(i: int) -> str:
        return f"year={int(years[i])}" if years is not None else f"year index {i}"

    high = np.flatnonzero(sums > MOST_BIRTHS_PER_WOMAN)
    if high.size:
        i = int(high[0])
        raise ParameterError(
            f"variable 'age_specific_fertility_rate' sums to {_value(sums[i])} births per woman at {where(i)}, "
            f"more than any population has ({MOST_BIRTHS_PER_WOMAN:g}): rates per 1,000 women? the rates are "
            "births per woman a year"
        )
    bad = np.flatnonzero(~np.isclose(tfr, sums, rtol=1e-6, atol=1e-12))
    if bad.size:
        i = int(bad[0])
        raise ParameterError(
            f"variable 'total_fertility_rate' must be the sum of 'age_specific_fertility_rate' over "
            f"fertility_age; found {_value(tfr[i])} against a sum of {_value(sums[i])} at {where(i)}"
        )


@functools.lru_cache(maxsize=8)  # by value; functools' caches are safe for threads
def _shapes(n_years: int) -> tuple[tuple[int, ...], ...]:
    """The shape of every input's array for ``n_years`` years."""
    return tuple(
        tuple(n_years if DIMS[d].size is None else DIMS[d].size for d in field.dims)  # type: ignore[misc]
        for field in FIELDS
    )


# the inputs whose checks read other inputs too, in the order check_related of each
# such input in table order first reaches them
_READ_WITH_OTHERS: tuple[Field, ...] = tuple({
    target.name: target
    for field in FIELDS if field.valid.flag is not None or field.valid.sum_with is not None
    for target in related_fields(field)
}.values())


def _in_model_layout(field: Field, values: np.ndarray, copy: bool) -> Any:
    """:func:`kestova_tools.data.parameters._model_array` of the values of ``field`` in the model's dimension order."""
    if field.is_scalar:
        value = values.item()
        return int(value) if field.kind == "int" else float(value)
    dtype = np.dtype(field.dtype)
    if not copy and values.dtype == dtype and values.flags.f_contiguous and values.flags.writeable:
        # An array that went through pickle carries a rebuilt dtype object, equal to
        # the interpreter's own but not the same object, which the extension (testing
        # dtype identity) refuses: a view with the interpreter's own dtype fixes that.
        return values if values.dtype is dtype else values.view(dtype)
    out = np.array(values, dtype=dtype, order="F", copy=True)
    # A copy of such an array keeps the rebuilt dtype object too.
    return out if out.dtype is dtype else out.view(dtype)


# the inputs of each group, in the order of its constructor
_GROUP_NAMES: dict[str, tuple[str, ...]] = {
    group: tuple(f.name for f in group_fields(group))
    for group in ("demography", "incidence", "natural_history", "art", "children")
}


def build_parameters(arrays: Mapping[str, Any]) -> kestova.Parameters:
    """The ``kestova.Parameters`` viewing the arrays of :func:`kestova_tools.data.parameters.model_arrays` (the
    objects keep them alive; changing an array in place changes what the model reads,
    but for the inputs the extension copies)."""

    def build(group: str, cls: Any) -> Any:
        return cls(*[arrays[name] for name in _GROUP_NAMES[group]])

    options = kestova.Options(
        int(arrays["hts_per_year"]), int(arrays["ts_art_start"]), int(arrays["hAG_15plus"])
    )
    base = kestova.BaseModelParameters(
        options,
        build("demography", kestova.Demography),
        build("incidence", kestova.Incidence),
        build("natural_history", kestova.NaturalHistory),
        build("art", kestova.Art),
    )
    return kestova.Parameters(base, kestova.ChildModelParameters(build("children", kestova.Children)))




def check_arrays(arrays: Mapping[str, Any], years: np.ndarray) -> dict[str, Any]:
    """Checks a whole parameter set given as plain values keyed by field name (each in
    the dimension order of its field, with one column per year of ``years`` on a year
    axis; numbers for the scalar inputs) as :func:`kestova_tools.validate_parameters`
    checks a labelled one, and returns the values as the model takes them: float64 or
    int32 arrays in Fortran order (an array already so is used as it is) and numbers.
    :class:`ParameterError` for a missing input, a wrong shape or an invalid value."""
    years = np.asarray(years)
    out: dict[str, Any] = {}
    for field, shape in zip(FIELDS, _shapes(int(years.size))):
        if field.name not in arrays:
            raise ParameterError(f"variable '{field.name}' is missing; expected dims {_expected_dims(field)}")
        values = np.asarray(arrays[field.name])
        if values.shape != shape:
            raise ParameterError(
                f"variable '{field.name}' has shape {values.shape}; expected {shape}, dims {_expected_dims(field)}"
            )
        check_values(field, values, years)
        out[field.name] = _in_model_layout(field, values, False)
    check_set_related(out, years)
    return out
