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
from typing import Any, Final

import kestova
import numpy as np

from ..errors import ParameterError
from ..schema import DIMS, FIELDS, FIELDS_BY_NAME, Field, group_fields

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


def check_values(field: Field, values: np.ndarray, years: np.ndarray | None = None) -> None:
    """Raises :class:`ParameterError` naming ``field`` and the first offending cell (by
    its labels) when ``values``, an array of the field's shape in the model's dimension
    order, holds a value the model cannot use."""
    name = field.name
    values = np.asarray(values)
    quick = _QUICK.get(name)
    if quick is None or quick.field is not field:
        quick = _Quick(field)
    if quick.test(values):
        return
    if values.dtype.kind not in "biuf":  # text, complex numbers, objects, ...
        raise ParameterError(
            f"variable '{name}' holds {values.dtype} values; expected numbers, dims {_expected_dims(field)}"
        )
    if values.dtype.kind == "f":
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


class _Quick:
    """The quick test of one input: true only if :func:`check_values` finds nothing
    wrong with an array of the input (in the model's dimension order), made of a few
    reductions and no cell-by-cell look. False, from any doubt, sends the array to the
    checks that find the first offending cell and word the message.

    An array of the input's own dtype (float64, int32) is tested with its minimum and
    maximum against the closed bounds :attr:`low` and :attr:`high` (NaN fails either
    comparison; the bounds are finite, so an infinity fails too; an open lower bound is
    the next number above it), then with :attr:`extra` where the input asks for more:
    whole numbers, the tighter bounds of some categories, shares summing to 1. Arrays
    of any other dtype go through :meth:`test`.

    Most inputs have the closed lower bound 0: their bounds are tested first in one
    reduction instead of two, the largest of the values read as unsigned integers of
    the same width (:attr:`unsigned`) against :attr:`bits_high`. Read so, a number >= 0
    keeps its order (IEEE 754 for float64, two's complement for int32), while a negative
    number, -0.0 and any NaN read as larger than a finite float64 bound or an int32
    bound. That test is only ever sufficient: what fails it (-0.0, say) is tested with
    the minimum and maximum before the array is sent to the cell-by-cell look."""

    __slots__ = ("field", "name", "dims", "dtype", "low", "high", "extra", "unsigned", "bits_high", "by_value")

    def __init__(self, field: Field) -> None:
        v = field.valid
        self.field, self.name, self.dims = field, field.name, field.dims
        # taken by value when the model's objects are built (not viewed): a number, or
        # an array the extension copies
        self.by_value = field.is_scalar or field.name in COPIED_INPUTS
        self.dtype = np.dtype(field.dtype)
        low, high = max(v.low, -_LARGEST), min(v.high, _LARGEST)
        self.low: float | int = float(np.nextafter(low, math.inf)) if v.low_open else float(low)
        self.high: float | int = float(high)
        if field.kind == "int":
            # whole bounds for whole numbers (an int32 scalar compares with an int
            # twenty times faster than with a float)
            self.low = max(math.floor(low) + 1 if v.low_open else math.ceil(low), int(_INT32.min))
            self.high = min(math.floor(high), int(_INT32.max))
        self.unsigned: np.dtype | None = None
        self.bits_high: Any = None
        if self.low == 0:
            if field.kind == "int":
                self.unsigned, self.bits_high = np.dtype(np.uint32), np.uint32(self.high)
            else:
                self.unsigned = np.dtype(np.uint64)
                self.bits_high = np.array(self.high, dtype=np.float64).view(np.uint64)[()]
        whole = v.whole or field.kind == "int"
        parts = []
        for part in v.parts:
            axis = field.dims.index(part.dim)
            labels = list(DIMS[part.dim].values or ())
            where = [labels.index(x) for x in part.values]
            index: list[Any] = [slice(None)] * len(field.dims)
            consecutive = where == list(range(where[0], where[0] + len(where)))
            index[axis] = slice(where[0], where[-1] + 1) if consecutive else where
            parts.append((tuple(index), part.high))
        sum_axis = field.dims.index(v.sums_to_one) if v.sums_to_one is not None else None

        def extra(values: np.ndarray) -> bool:
            if whole and values.dtype.kind == "f" and _largest(np.abs(values - np.rint(values))) != 0:
                return False
            for index, part_high in parts:
                if not _largest(values[index]) <= part_high:
                    return False
            if sum_axis is None:
                return True
            # the shares are finite here, so a sum is finite or +-inf, never NaN
            sums = np.add.reduce(values, axis=sum_axis)
            return bool(_SUM_LOW <= _smallest(sums) and _largest(sums) <= _SUM_HIGH)

        self.extra = extra if whole and field.kind == "float" or parts or sum_axis is not None else None

    def test(self, values: np.ndarray) -> bool:
        """The quick test of an array of any dtype."""
        kind = values.dtype.kind
        if values.size == 0 or kind not in "biuf":
            return False
        if not (values.dtype is self.dtype and values.ndim and self.unsigned is not None
                and _largest(values.view(self.unsigned)) <= self.bits_high):
            if not (self.low <= float(_smallest(values)) and float(_largest(values)) <= self.high):
                return False
        if kind == "f" and self.field.kind == "int" and _largest(np.abs(values - np.rint(values))) != 0:
            return False
        return self.extra is None or self.extra(values)


_LARGEST: Final = float(np.finfo(np.float64).max)


def _smallest(values: np.ndarray) -> Any:
    return np.minimum.reduce(values, axis=None)  # without ndarray.min's Python wrapper


def _largest(values: np.ndarray) -> Any:
    return np.maximum.reduce(values, axis=None)


SUM_TOLERANCE: Final = 1e-6  # shares that must add up to 1 may miss it by this much

# Sums within these bounds pass the test |sum - 1| <= SUM_TOLERANCE of check_values
# (sum - 1 is exact near 1; the bounds are rounded inwards).
_SUM_LOW: Final = float(np.nextafter(1.0 - SUM_TOLERANCE, 2.0))
_SUM_HIGH: Final = float(np.nextafter(1.0 + SUM_TOLERANCE, 0.0))

# every input's quick test, by name, and in table order
_QUICK: dict[str, _Quick] = {field.name: _Quick(field) for field in FIELDS}
_QUICK_IN_ORDER: tuple[_Quick, ...] = tuple(_QUICK.values())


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


# the related inputs of every input of the table, looked up by name (cheaper than
# hashing a field)
_RELATED: dict[str, tuple[Field, tuple[Field, ...]]] = {f.name: (f, related_fields(f)) for f in FIELDS}


def _related(field: Field) -> tuple[Field, ...]:
    known = _RELATED.get(field.name)
    return known[1] if known is not None and known[0] is field else related_fields(field)


def check_related(
    field: Field, arrays: Mapping[str, Any], years: np.ndarray | None = None
) -> None:
    """The checks that read ``field`` together with other inputs of the set, on arrays
    in the model's dimension order keyed by name (as :func:`model_arrays` makes them):
    an input in the years its flag makes it a proportion or percentage, and a pair of
    shares of the same people. Raises :class:`ParameterError` naming the variable, the
    first offending cell and the range."""
    for target in _related(field):
        if not _related_quick(target, arrays):
            _check_related_cells(target, arrays, years)


def _related_quick(target: Field, arrays: Mapping[str, Any]) -> bool:
    """True only if :func:`_check_related_cells` finds nothing wrong with ``target``:
    the same comparisons on the maxima of the cells concerned (NaN in a maximum sends
    the set to the cell-by-cell look, as any doubt does)."""
    v = target.valid
    values = np.asarray(arrays[target.name], dtype=np.float64)
    if v.flag is not None:
        flag = np.not_equal(arrays[v.flag], 0)
        if v.flag_lag:  # the value of year y is read with the flag of year y + lag
            values, flag = values[..., :-v.flag_lag], flag[..., v.flag_lag:]
        if not _largest_where(values, flag) <= v.flag_high:
            return False
        if v.flag_sum is not None:
            axis = target.dims.index(v.flag_sum)
            if axis >= values.ndim - flag.ndim:  # the flag varies along the summed axis
                flag = np.logical_or.reduce(np.broadcast_to(flag, values.shape), axis=axis)
            if not _largest_where(np.add.reduce(values, axis=axis), flag) <= v.flag_high * (1 + SUM_TOLERANCE):
                return False
    if v.sum_with is not None:
        sums = values + np.asarray(arrays[v.sum_with], dtype=np.float64)
        if not _largest(sums) <= v.high + SUM_TOLERANCE:
            return False
    return True


def _related_of_valid(target: Field, arrays: Mapping[str, Any]) -> bool:
    """:func:`_related_quick` of arrays that each passed the checks of their input alone
    (finite values within their ranges, flags 0 or 1), in fewer and plainer NumPy
    calls: where ``target`` is at least 0 and its flag 0 or 1, the largest flagged value
    is the largest of the values times their flag (a cell not flagged counts as 0, below
    any bound), without a masked reduction. Other inputs go to :func:`_related_quick`."""
    if target.name not in _PLAIN_RELATED:
        return _related_quick(target, arrays)
    v = target.valid
    values = arrays[target.name]
    if v.flag is not None:
        flag = arrays[v.flag]
        if v.flag_lag:  # the value of year y is read with the flag of year y + lag
            values, flag = values[..., :-v.flag_lag], flag[..., v.flag_lag:]
        if not _largest(values * flag) <= v.flag_high:
            return False
        if v.flag_sum is not None:
            sums = np.add.reduce(values, axis=target.dims.index(v.flag_sum))
            if not _largest(sums * flag) <= v.flag_high * (1 + SUM_TOLERANCE):
                return False
    if v.sum_with is not None:
        if not _largest(values + arrays[v.sum_with]) <= v.high + SUM_TOLERANCE:
            return False
    return True


def _check_related_of_valid(arrays: Mapping[str, Any], years: np.ndarray | None) -> None:
    """:func:`check_related` of every input that reads another, on arrays that each
    passed the checks of their input alone."""
    for field in _RELATED_TARGETS:
        for target in _related(field):
            if not _related_of_valid(target, arrays):
                _check_related_cells(target, arrays, years)


def _largest_where(values: np.ndarray, where: np.ndarray) -> float:
    """The largest of ``values`` where ``where`` (broadcast) is true; -inf where it is
    nowhere true."""
    return np.maximum.reduce(values, axis=None, where=where, initial=-math.inf)  # type: ignore[no-any-return]


def _check_related_cells(target: Field, arrays: Mapping[str, Any], years: np.ndarray | None) -> None:
    """The checks of :func:`check_related` on ``target``, cell by cell: raises naming
    the first offending cell."""
    v = target.valid
    values = np.asarray(arrays[target.name], dtype=np.float64)
    if v.flag is not None:
        flag = np.asarray(arrays[v.flag]) != 0
        if v.flag_lag:  # the value of year y is read with the flag of year y + lag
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
    if v.sum_with is not None:
        sums = values + np.asarray(arrays[v.sum_with], dtype=np.float64)
        bad = np.flatnonzero(sums > v.high + SUM_TOLERANCE)
        if bad.size:
            raise ParameterError(
                f"variables '{target.name}' and '{v.sum_with}' must sum to at most {v.high:g} "
                f"(shares of the same people); the sum is {_value(sums.flat[bad[0]])} "
                f"at {_where_in(target, sums.shape, int(bad[0]), years)}"
            )


@functools.lru_cache(maxsize=8)
def _shapes(n_years: int) -> tuple[tuple[int, ...], ...]:
    """The shape of every input's array for ``n_years`` years."""
    return tuple(
        tuple(n_years if DIMS[d].size is None else DIMS[d].size for d in field.dims)  # type: ignore[misc]
        for field in FIELDS
    )


_NAMES: tuple[str, ...] = tuple(field.name for field in FIELDS)
# the inputs whose checks read other inputs too, in table order
_RELATED_TARGETS: tuple[Field, ...] = tuple(
    f for f in FIELDS if f.valid.flag is not None or f.valid.sum_with is not None
)


def _plainly_related(field: Field) -> bool:
    """Whether :func:`_related_of_valid` may read ``field`` as values times their flag:
    values at least 0 under a flag of 0 or 1 that does not vary along an axis summed."""
    v = field.valid
    if v.flag is None:
        return True
    flag = FIELDS_BY_NAME[v.flag]
    if v.low < 0 or flag.valid.low != 0 or flag.valid.high != 1 or flag.kind != "int":
        return False
    if v.flag_sum is None:
        return True
    return field.dims.index(v.flag_sum) < len(field.dims) - len(flag.dims)


# the inputs read with another that _related_of_valid reads in its plainer way
_PLAIN_RELATED: frozenset[str] = frozenset(f.name for f in _RELATED_TARGETS if _plainly_related(f))


def _in_model_layout(field: Field, values: np.ndarray, copy: bool) -> Any:
    """:func:`_model_array` of the values of ``field`` in the model's dimension order."""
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
    """The ``kestova.Parameters`` viewing the arrays of :func:`model_arrays` (the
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
    _check_related_of_valid(out, years)
    return out
