"""The fast evaluation path: one parameter set, projected many times.

A :class:`Projection` is built once from a labelled parameter set, which is validated
then. It keeps every model input as a NumPy array of its own, in the model's layout
(the dimension order of :data:`kestova_tools.schema.FIELDS`, Fortran order), and the
``kestova`` objects viewing those arrays. Changing an input writes into its array in
place, after checking only that input; a run calls the extension directly and returns
its raw arrays. Nothing here builds an ``xarray`` object, so a run costs little more
than the projection itself: this is the path for calibration and batch draws, which
evaluate one parameter set tens of thousands of times with a few inputs changed.

    proj = kt.Projection(kt.default_scenario())
    proj.scale("total_rate", 0.8)            # the base values times 0.8
    out = proj.run(save="all")               # dict of the 26 state arrays, step last
    ind = proj.indicators(out)               # dict of the 17 indicators, NumPy arrays
    proj.set("total_rate", my_curve)         # any values of the input's shape
    ind = proj.evaluate(save=[2000, 2010])   # run and indicators of the years asked for

Incidence driven by transmission (:mod:`kestova_tools.model.transmission`): with
:meth:`Projection.set_transmission` (or ``run(..., transmission=...)``) each year's
``total_rate`` follows from r(t) and the state the year starts from instead of the
input; the run's result then holds, under ``"total_rate"``, the rate every year used.

    proj.set_transmission(kt.TransmissionInputs(r, seed_year=1975, seed_rate=1e-4))
    out = proj.run()                         # out["total_rate"]: the rate of each year
    proj.set_transmission(None)              # back to the input total_rate

The indicators are those of :func:`kestova_tools.indicators`, computed by the same code
(:mod:`kestova_tools.data.indicators`) on the raw arrays; :meth:`Projection.evaluate` saves
the year before each year asked for as well, so that incidence is defined there too.

Three inputs are copied by the extension rather than viewed (``idx_hm_elig``,
``h_art_stage_dur``, ``hc_art_elig_cd4``), and scalars are passed by value: changing
one of those rebuilds the ``kestova`` objects (a few tens of microseconds).

A projection is used by one thread at a time: its methods that change its inputs or
run it (:meth:`~Projection.set`, :meth:`~Projection.scale`, :meth:`~Projection.reset`,
:meth:`~Projection.run`, :meth:`~Projection.evaluate`, :meth:`~Projection.indicators`)
hold a lock of its own, so that threads sharing one projection take turns instead of
mixing their inputs; ``with proj:`` holds it around several calls (a set and the run
of its values, say). To run in parallel, give each thread a projection of its own.
"""

from __future__ import annotations

import threading
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any, Literal

import kestova
import numpy as np

from ..data.checks import (
    COPIED_INPUTS,
    build_parameters,
    check_related,
    check_values,
    related_fields,
)
from ..data.indicators import indicator_arrays
from ..errors import ArgumentError, ParameterError
from ..schema import DIMS, FIELDS, FIELDS_BY_NAME, Field
from .transmission import TransmissionInputs

if TYPE_CHECKING:  # a projection from plain arrays imports no xarray
    import xarray as xr

__all__ = ["Projection", "saved_steps"]


def saved_steps(save: Literal["all", "last"] | Sequence[int], years: np.ndarray) -> list[int]:
    """The time steps of a projection over ``years`` that a run with ``save`` returns:
    "all", "last", or a sequence of calendar years (ArgumentError for others)."""
    n_years = int(years.size)
    if isinstance(save, str):
        if save == "all":
            return list(range(n_years))
        if save == "last":
            return [n_years - 1]
        raise ArgumentError(f"save must be 'all', 'last' or a sequence of years, got {save!r}")
    chosen = np.asarray(save)
    if chosen.ndim != 1 or chosen.size == 0:
        raise ArgumentError("save must name at least one year")
    steps = chosen - int(years[0])
    if np.any(steps < 0) or np.any(steps >= n_years) or np.any(chosen != np.round(chosen)):
        raise ArgumentError(f"save names years outside the projection {int(years[0])}-{int(years[-1])}")
    return [int(s) for s in steps]


class Projection:
    """A parameter set ready to be projected many times, with inputs changed in place.

    ``parameters``: a labelled parameter set (:func:`kestova_tools.default_scenario`,
    :func:`kestova_tools.load_parameters`, ...), validated once here
    (:class:`~kestova_tools.ParameterError`). The projection holds copies of its arrays:
    later changes to ``parameters`` do not reach it, and its changes do not reach
    ``parameters``.
    """

    def __init__(self, parameters: xr.Dataset) -> None:
        from ..data.parameters import checked_model_arrays

        arrays, years = checked_model_arrays(parameters)
        self._setup(arrays, years, parameters.attrs)

    @classmethod
    def from_arrays(
        cls, arrays: dict[str, Any], years: Sequence[int] | np.ndarray, attrs: dict[str, Any] | None = None
    ) -> Projection:
        """A projection on the arrays of :func:`~kestova_tools.data.parameters.model_arrays`
        of a parameter set that was validated already (in this process or another:
        arrays that came through pickle are fine), which the projection takes over.
        Only their shapes and dtypes are checked here (ParameterError), not their
        values."""
        self = cls.__new__(cls)
        years = np.asarray(years, dtype=np.int32)
        own: dict[str, Any] = {}
        for field in FIELDS:
            value = arrays[field.name]
            if field.is_scalar:
                own[field.name] = int(value) if field.kind == "int" else float(value)
                continue
            value = np.asarray(value)
            dtype = np.dtype(field.dtype)
            # the model reads every extent without checking it: a short array would be
            # read past its end, so the shape must be the field's exactly
            shape = tuple(years.size if DIMS[d].size is None else DIMS[d].size for d in field.dims)
            if value.dtype != dtype or value.shape != shape:
                raise ParameterError(
                    f"variable '{field.name}' must be a {field.dtype} array of shape {shape} "
                    f"(dims {', '.join(field.dims)}), got {value.dtype} of shape {value.shape}"
                )
            if not (value.flags.f_contiguous and value.flags.writeable):
                value = np.array(value, order="F", copy=True)
            # the interpreter's own dtype object, as the extension requires (see model_arrays)
            own[field.name] = value if value.dtype is dtype else value.view(dtype)
        self._setup(own, years, attrs or {})
        return self

    def _setup(self, arrays: dict[str, Any], years: np.ndarray, attrs: Any) -> None:
        self.years: np.ndarray = np.asarray(years, dtype=np.int32)
        self.attrs: dict[str, Any] = dict(attrs)
        self._arrays: dict[str, Any] = arrays
        self._base: dict[str, Any] = {}
        self._scaled: set[str] = set()
        self._params: kestova.Parameters = build_parameters(self._arrays)
        self._transmission: tuple[TransmissionInputs, kestova.Transmission] | None = None
        # held by the methods that change the inputs or run, and by ``with projection:``
        # around several of them
        self._lock = threading.RLock()

    def __enter__(self) -> Projection:
        """Holds the projection for this thread until the ``with`` block ends: inputs set
        and a run made inside the block are not mixed with another thread's."""
        self._lock.acquire()
        return self

    def __exit__(self, *exc: object) -> None:
        self._lock.release()

    # -- inputs -------------------------------------------------------------------

    @property
    def n_years(self) -> int:
        return int(self.years.size)

    @property
    def parameters(self) -> kestova.Parameters:
        """The ``kestova.Parameters`` viewing this projection's arrays."""
        return self._params

    def get(self, name: str) -> Any:
        """The current value of input ``name``: a read-only view of its array (in the
        model's dimension order), or a number for a scalar input."""
        value = self._arrays[self._field(name).name]
        if isinstance(value, np.ndarray):
            view = value.view()
            view.flags.writeable = False
            return view
        return value

    def set(self, name: str, values: Any) -> None:
        """Gives input ``name`` the ``values`` (broadcast to its shape), after checking
        them: a wrong shape or a value the model cannot use raises
        :class:`~kestova_tools.ParameterError` and leaves the input unchanged."""
        field = self._field(name)
        with self._lock:
            self._set(field, values)

    def _set(self, field: Field, values: Any) -> None:
        current = self._arrays[field.name]
        if field.is_scalar:
            array = np.asarray(values)
            if array.size != 1:
                raise ParameterError(f"variable '{field.name}' is a single number, got shape {array.shape}")
            check_values(field, array.reshape(()), self.years)
            self._arrays[field.name] = int(array.item()) if field.kind == "int" else float(array.item())
            self._params = build_parameters(self._arrays)
            return
        try:
            array = np.asarray(values)
            if array.shape != current.shape:  # values of the input's own shape need no view
                array = np.broadcast_to(array, current.shape)
        except ValueError:
            raise ParameterError(
                f"variable '{field.name}' has shape {current.shape} (dims {', '.join(field.dims)}); "
                f"got values of shape {np.shape(values)}"
            ) from None
        check_values(field, array, self.years)
        if related_fields(field):
            check_related(field, {**self._arrays, field.name: array}, self.years)
        current[...] = array
        self._scaled.discard(field.name)
        if field.name in COPIED_INPUTS:
            self._params = build_parameters(self._arrays)

    def scale(self, name: str, factor: float) -> None:
        """Sets input ``name`` to its value when the projection was built times
        ``factor``."""
        field = self._field(name)
        if field.kind != "float":
            raise ParameterError(f"variable '{field.name}' holds whole numbers and cannot be scaled")
        if isinstance(factor, (bool, np.bool_)):
            raise ArgumentError(f"the factor scaling '{field.name}' must be a number, got {factor!r}")
        with self._lock:
            base = self._base.get(field.name)
            if base is None:
                base = self._base[field.name] = np.array(self._arrays[field.name], copy=True)
            self._set(field, base * float(factor))
            self._scaled.add(field.name)

    @property
    def scaled(self) -> tuple[str, ...]:
        """The inputs whose value is their base value times a factor of :meth:`scale`
        (not set otherwise since)."""
        return tuple(sorted(self._scaled))

    def reset(self, names: Iterable[str] | None = None) -> None:
        """Puts the named inputs (default: every input changed by :meth:`scale`) back to
        their values when the projection was built."""
        with self._lock:
            for name in list(self._base) if names is None else names:
                field = self._field(name)
                base = self._base.get(field.name)
                if base is not None:
                    self._set(field, base)

    def _field(self, name: str) -> Field:
        field = FIELDS_BY_NAME.get(name)
        if field is None:
            raise KeyError(f"'{name}' is not a model input")
        return field

    @property
    def transmission(self) -> TransmissionInputs | None:
        """The inputs of incidence driven by transmission that runs use, or None: runs
        read the input ``total_rate``."""
        return None if self._transmission is None else self._transmission[0]

    def set_transmission(self, inputs: TransmissionInputs | None) -> None:
        """Makes every later run drive incidence by transmission with ``inputs``
        (checked against the projection's years: ParameterError), or, with None, read
        the input ``total_rate`` again."""
        with self._lock:
            self._transmission = None if inputs is None else (inputs, self._transmission_record(inputs))

    def _transmission_record(self, inputs: Any) -> kestova.Transmission:
        if not isinstance(inputs, TransmissionInputs):
            raise ArgumentError(f"transmission must be TransmissionInputs or None, got {type(inputs).__name__}")
        return inputs.for_years(self.years)

    def _run(self, steps: list[int], transmission: TransmissionInputs | None) -> dict[str, np.ndarray]:
        """The run of the saved ``steps``: with the transmission inputs given, or else
        those set, incidence driven by transmission (the lock held)."""
        record = (self._transmission_record(transmission) if transmission is not None
                  else None if self._transmission is None else self._transmission[1])
        # a year depends only on the years before it: a run ends with the last step saved
        # (a fit's runs save the years of its data, often well before the last year)
        n_years = max(steps) + 1 if steps else self.n_years
        if record is None:
            return kestova.run_model_cpp(self._params, n_years, steps)
        return kestova.run_model_transmission_cpp(self._params, record, n_years, steps)

    # -- running ------------------------------------------------------------------

    def steps(self, save: Literal["all", "last"] | Sequence[int] = "all") -> list[int]:
        """The time steps a run with ``save`` returns: "all", "last", or a sequence of
        calendar years."""
        return saved_steps(save, self.years)

    def run_steps(self, steps: list[int], transmission: TransmissionInputs | None = None) -> dict[str, np.ndarray]:
        """:meth:`run` saving the time ``steps`` of :meth:`steps` (or
        :func:`saved_steps`), worked out once by a caller that runs the same years many
        times (only their range is checked here)."""
        if not steps or min(steps) < 0 or max(steps) >= self.n_years:
            raise ArgumentError(f"steps must be time steps of the projection, 0-{self.n_years - 1}")
        with self._lock:
            return self._run(steps, transmission)

    def run(self, save: Literal["all", "last"] | Sequence[int] = "all",
            transmission: TransmissionInputs | None = None) -> dict[str, np.ndarray]:
        """Projects every year and returns the 26 state arrays of the saved steps
        (``save``: "all", "last" or a sequence of calendar years), each with the saved
        steps as its last axis, as ``kestova.run_model_cpp`` returns them.

        Incidence is driven by transmission with ``transmission`` when given, else
        with the inputs of :meth:`set_transmission` if any; the result then also
        holds ``"total_rate"``, the rate of every year of the projection (0 in the
        first, which is not projected)."""
        steps = self.steps(save)
        with self._lock:
            return self._run(steps, transmission)

    def indicators(
        self, outputs: dict[str, np.ndarray], save: Literal["all", "last"] | Sequence[int] = "all"
    ) -> dict[str, np.ndarray]:
        """The 17 indicators of :data:`kestova_tools.INDICATORS` (in that order) of a
        result of :meth:`run` with the same ``save``: float64 arrays, one value per
        saved step, as :func:`kestova_tools.indicators` gives them (flows missing in the
        first year; incidence missing where the year before was not saved)."""
        steps = self.steps(save)
        first = next(iter(outputs.values()))
        if first.shape[-1] != len(steps):
            raise ArgumentError(f"the outputs hold {first.shape[-1]} saved steps; save= names {len(steps)}")
        with self._lock:
            return indicator_arrays(outputs, steps, self._arrays["hc_nosocomial"], self._arrays["ts_art_start"])

    def evaluate(self, save: Literal["all", "last"] | Sequence[int] = "all",
                 transmission: TransmissionInputs | None = None) -> dict[str, np.ndarray]:
        """Runs the projection (``transmission`` as in :meth:`run`) and returns the
        indicators of the years of ``save`` (as :meth:`indicators`); the year before
        each is saved too, so that incidence is defined in every year but the first
        of the projection."""
        steps = self.steps(save)
        wanted = np.asarray(steps)
        needed = np.union1d(wanted, np.maximum(wanted - 1, 0))
        with self._lock:
            outputs = self._run(needed.tolist(), transmission)
            values = indicator_arrays(outputs, needed, self._arrays["hc_nosocomial"], self._arrays["ts_art_start"])
        if needed.size == wanted.size:
            return values
        pick = np.searchsorted(needed, wanted)
        return {name: array[pick] for name, array in values.items()}

