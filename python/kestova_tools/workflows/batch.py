"""Batch runs: many parameter sets projected on ``dask.distributed``, for uncertainty
intervals, sensitivity analyses and many regions.

Two kinds of batch:

* :func:`run_draws` projects ``n_draws`` draws of one scenario (the built-in default
  scenario unless another parameter set is given). Each draw multiplies chosen inputs
  by factors drawn by the seeded sampler below.
* :func:`run_datasets` projects a list of labelled parameter sets as they are (draw k
  is the k-th set). All of them must share one ``year`` axis.

Where the runs go. By default a batch of fewer than
:data:`~kestova_tools.compute.settings.IN_PROCESS_BELOW` draws runs in this process (a
local cluster costs more to start than it saves on so few draws), and a larger one on
a ``LocalCluster`` of worker processes on this machine (one per CPU, one thread each: a
projection holds the interpreter lock for its whole run); an existing cluster when its
scheduler address is given (``scheduler=``) or a connected ``distributed.Client`` is
passed (``client=``); ``workers=0`` runs every draw in this process, one after another,
without dask, and ``workers=K`` always starts a local cluster of K workers.

The parameter set is validated once, in this process, and travels as a
:class:`~kestova_tools.compute.executor.ModelInputs` (the model's own arrays, its years
and attributes), sent to every worker once; per draw only its index and its factor
values. Each worker builds one :class:`~kestova_tools.Projection` on those arrays, the
first time it needs it, and reuses it for every draw it runs: a draw scales the sampled
inputs in place (checking only those), runs the projection and computes the indicators
with NumPy, and sends back the indicators (and, with ``states=True``, the 26 state
arrays) as NumPy arrays. The draws run through the executor of
:mod:`kestova_tools.compute.executor`, in this process or on the cluster. The workers
of an existing cluster must be able to import ``kestova`` and ``kestova_tools``; that
is checked before any draw is sent.

The sampler. Every factor is one number per draw that multiplies every element of the
inputs it names. The factors of draw i come from a NumPy generator seeded with
``SeedSequence(seed, spawn_key=(i,))``, the i-th child of ``SeedSequence(seed).spawn``,
in the order the factors are given: one standard normal (log-normal factors) or one
uniform number (uniform factors) each. Draw i is therefore the same whatever the number
of draws, the number of workers or the order in which runs finish, and the model is
deterministic, so the same seed gives bitwise the same results serially or on any
number of workers. The default factors (:data:`DEFAULT_FACTORS`), all log-normal with
median 1:

==========================  ==========================  ======  ===============
factor                      inputs multiplied           log-sd  95 % range
==========================  ==========================  ======  ===============
``incidence_scale``         ``total_rate``              0.20    0.68 - 1.48
``progression_scale``       ``cd4_progression``         0.15    0.75 - 1.34
``untreated_mortality_...`` ``cd4_mortality``           0.15    0.75 - 1.34
``art_mortality_scale``     ``mortality`` (treatment)   0.30    0.56 - 1.80
==========================  ==========================  ======  ===============

(the third is ``untreated_mortality_scale``). Other factors are made with
:class:`Factor`; only inputs of floating-point values can be scaled.

The result. An ``xarray.Dataset`` with a ``draw`` dimension (0 .. n-1, in draw order
whatever the order of completion) and the ``year`` axis of the inputs: every indicator
of :func:`kestova_tools.indicators` as a (draw, year) variable; ``sample`` (draw,
factor), the factor values of each draw (draws of a scenario only); ``error`` (draw),
empty for a draw that ran and ``"<exception type>: <message>"`` for one that failed;
with ``states=True`` also the 26 state arrays with ``draw`` as their first dimension.

Failed draws are never dropped: a draw whose inputs the toolkit or the model refuse
(for example an undersized array, or a value out of range), or whose worker died, keeps
its place with missing (NaN) results, its message in ``error`` and its factor values in
``sample``. :func:`failures` selects them and :func:`describe_failures` words them; the
runners also issue a :class:`BatchWarning` with that summary. The summaries
(:mod:`kestova_tools.workflows.summaries`) use the draws that ran and record how many failed.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Final, Literal

import numpy as np
import xarray as xr

from ..compute.cluster import (
    ClusterError,
    check_scheduler_address,
    connect,
    local_client,
)
from ..compute.executor import ModelInputs, open_executor
from ..compute.progress import Progress
from ..compute.settings import IN_PROCESS_BELOW, default_workers
from ..data.indicators import stack_indicators, unstack_indicators
from ..data.parameters import model_arrays, validate_parameters
from ..data.results import results_dataset
from ..errors import (
    MESSAGE_LIMIT,
    ArgumentError,
    BatchWarning,
    count_argument,
    one_line,
)
from ..schema import FIELDS_BY_NAME, INDICATORS, STATE_DIMS, indicator_attrs
from .factors import DEFAULT_FACTOR_SPECS

if TYPE_CHECKING:
    from distributed import Client

__all__ = [
    "Factor",
    "DEFAULT_FACTORS",
    "BatchWarning",
    "ClusterError",
    "connect",
    "check_scheduler_address",
    "sample_factors",
    "run_draws",
    "run_datasets",
    "failures",
    "describe_failures",
    "default_workers",
    "local_client",
    "chunk_size",
]


@dataclass(frozen=True)
class Factor:
    """A multiplier drawn once per draw and applied to every element of ``fields``.

    ``distribution`` "lognormal": ``a`` is the median and ``b`` the standard deviation
    of the logarithm (value = a * exp(b * z), z standard normal). "uniform": the value
    lies between ``a`` and ``b`` (value = a + (b - a) * u, u uniform on [0, 1)).
    """

    fields: tuple[str, ...]
    distribution: Literal["lognormal", "uniform"] = "lognormal"
    a: float = 1.0
    b: float = 0.1
    description: str = ""

    def __post_init__(self) -> None:
        fields = (self.fields,) if isinstance(self.fields, str) else tuple(self.fields)
        object.__setattr__(self, "fields", fields)
        if not self.fields:
            raise ArgumentError("a factor must name at least one input")
        for name in self.fields:
            known = FIELDS_BY_NAME.get(name)
            if known is None:
                raise ArgumentError(f"a factor names '{name}', which is not a model input")
            if known.kind != "float":
                raise ArgumentError(f"a factor cannot scale '{name}', an input of whole numbers")
        if self.distribution == "lognormal":
            if not (self.a > 0 and self.b >= 0 and math.isfinite(self.a) and math.isfinite(self.b)):
                raise ArgumentError(f"a log-normal factor needs a median > 0 and a log-sd >= 0, got {self.a}, {self.b}")
        elif self.distribution == "uniform":
            if not (math.isfinite(self.a) and math.isfinite(self.b) and self.a <= self.b):
                raise ArgumentError(f"a uniform factor needs finite bounds low <= high, got {self.a}, {self.b}")
        else:
            raise ArgumentError(f"unknown distribution '{self.distribution}' (lognormal or uniform)")

    def draw(self, rng: np.random.Generator) -> float:
        """One value of the factor from ``rng`` (one number of its stream)."""
        if self.distribution == "lognormal":
            return float(self.a * np.exp(self.b * rng.standard_normal()))
        return float(self.a + (self.b - self.a) * rng.random())


DEFAULT_FACTORS: Final[Mapping[str, Factor]] = {
    name: Factor(fields, distribution, a, b, description)  # type: ignore[arg-type]
    for name, (fields, distribution, a, b, description) in DEFAULT_FACTOR_SPECS.items()
}



def _check_seed(seed: int) -> int:
    return count_argument("seed", seed, 0)


def sample_factors(
    n_draws: int, seed: int = 0, factors: Mapping[str, Factor] | None = None
) -> xr.DataArray:
    """The factor values of draws 0 .. n_draws - 1 as a (draw, factor) array."""
    count_argument("n_draws", n_draws, 1)
    seed = _check_seed(seed)
    factors = DEFAULT_FACTORS if factors is None else factors
    names = list(factors)
    values = np.empty((int(n_draws), len(names)))
    for i in range(int(n_draws)):
        rng = np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(i,)))
        values[i] = [factors[name].draw(rng) for name in names]
    da = xr.DataArray(
        values,
        dims=("draw", "factor"),
        coords={"draw": np.arange(int(n_draws)), "factor": np.array(names, dtype=str)},
        name="sample",
        attrs={"description": "factor values of each draw"},
    )
    da["factor"].attrs["description"] = "; ".join(
        f"{name}: {_describe_factor(factors[name])}" for name in names
    )
    return da


def _describe_factor(f: Factor) -> str:
    what = f.description or "multiplier"
    law = (f"log-normal, median {f.a:g}, log-sd {f.b:g}" if f.distribution == "lognormal"
           else f"uniform on [{f.a:g}, {f.b:g})")
    return f"{what} ({', '.join(f.fields)}; {law})"


# --- the work of one draw (runs on a worker, or in this process) --------------------


@dataclass(frozen=True)
class _Task:
    """One draw: its index and the (input name, multiplier) pairs to apply."""

    draw: int
    multipliers: tuple[tuple[str, float], ...] = ()


@dataclass
class _Outcome:
    draw: int
    indicators: np.ndarray | None = None  # (indicator, year)
    states: dict[str, np.ndarray] | None = None
    error: str = ""


def _multipliers(task: _Task) -> dict[str, float]:
    scale: dict[str, float] = {}
    for name, factor in task.multipliers:
        scale[name] = scale.get(name, 1.0) * factor
    return scale


def _run_task(inputs: ModelInputs | str, task: _Task, states: bool) -> _Outcome:
    """Projects one draw: the inputs' projection with the draw's inputs scaled (those
    a previous draw scaled and this one does not are put back). ``inputs`` given as a
    text: why the parameter set was refused before any run."""
    if isinstance(inputs, str):
        return _Outcome(task.draw, error=inputs)
    try:
        with inputs.projection() as proj:
            scale = _multipliers(task)
            proj.reset([name for name in proj.scaled if name not in scale])
            for name, factor in scale.items():
                proj.scale(name, factor)
            outputs = proj.run("all")
            ind = proj.indicators(outputs)
        values = stack_indicators(ind)
        return _Outcome(task.draw, values, outputs if states else None)
    except Exception as exc:  # every refusal of the inputs becomes a failed draw
        return _Outcome(task.draw, error=one_line(exc, named=True, limit=MESSAGE_LIMIT))


# --- running the tasks -----------------------------------------------------------


def _in_process(n_draws: int, workers: int | None, scheduler: str | None, client: Client | None) -> bool:
    if client is not None or scheduler is not None:
        return False
    return workers == 0 or (workers is None and n_draws < IN_PROCESS_BELOW)


def _execute(
    inputs: list[ModelInputs | str],
    jobs: list[tuple[int, _Task]],
    *,
    states: bool,
    workers: int | None,
    scheduler: str | None,
    client: Client | None,
    progress: bool,
) -> list[_Outcome]:
    """Runs every (inputs index, task) job and returns the outcomes in draw order: in
    this process one draw at a time, on a cluster in tasks of :func:`chunk_size` draws."""
    if workers is not None:
        workers = count_argument("workers", workers, 0)
    outcomes: dict[int, _Outcome] = {}
    here = _in_process(len(jobs), workers, scheduler, client)
    with open_executor(workers, scheduler, client, here=here) as ex:
        sent = ex.share(inputs)
        size = 1 if ex.here else chunk_size(len(jobs), ex.threads())
        chunks = [[(sent[k], task) for k, task in jobs[i:i + size]] for i in range(0, len(jobs), size)]
        # the clock of the progress starts here, once the cluster is up
        with Progress(len(jobs), "draws", "run", enabled=progress, count_failed=True) as bar:
            for i, done, error in ex.map_chunks(_run_chunk, chunks, states, name="kestova-draws"):
                if error is not None:  # the task itself erred: its worker died, or it could not run there
                    text = one_line(error, named=True, limit=MESSAGE_LIMIT)
                    done = [_Outcome(task.draw, error=text) for _, task in chunks[i]]
                for outcome in done:
                    outcomes[outcome.draw] = outcome
                    bar.update(1, failed=int(bool(outcome.error)))
    return [outcomes[task.draw] for _, task in jobs]


def _run_chunk(pairs: list[tuple[ModelInputs | str, _Task]], states: bool) -> list[_Outcome]:
    """The draws of one chunk, one after another."""
    return [_run_task(inputs, task, states) for inputs, task in pairs]


CHUNK_LIMIT: Final = 32  # draws per cluster task at most
TASKS_PER_THREAD: Final = 6  # cluster tasks per worker thread at least, where the draws allow


def chunk_size(n_draws: int, n_threads: int) -> int:
    """Draws per cluster task: enough that the scheduler's share of the work stays small
    (a task of one draw took about twice as long as a draw in this process, on a busy
    machine: a few milliseconds of scheduling and transfer, against 3-4 ms a draw;
    tasks of 8 draws or more were as fast a draw as in this process), few enough that
    every worker gets several tasks (so the last tasks finish close together) and that
    the progress bar moves often."""
    return max(1, min(CHUNK_LIMIT, n_draws // (TASKS_PER_THREAD * max(1, n_threads))))


# --- assembling the result ------------------------------------------------------


def _stack(outcomes: list[_Outcome], years: np.ndarray, states: bool) -> xr.Dataset:
    n = len(outcomes)
    draws = np.array([o.draw for o in outcomes])
    values = np.full((n, len(INDICATORS), years.size), np.nan)
    for i, outcome in enumerate(outcomes):
        if outcome.indicators is not None:
            values[i] = outcome.indicators
    data_vars: dict[str, Any] = {
        name: xr.Variable(("draw", "year"), part, attrs=indicator_attrs(name))
        for name, part in unstack_indicators(values, axis=1).items()
    }
    errors = np.array([o.error for o in outcomes], dtype=str)
    data_vars["error"] = xr.Variable(
        "draw", errors, attrs={"description": "empty for a draw that ran; else why it failed"})
    ds = xr.Dataset(data_vars, coords={"draw": draws, "year": np.asarray(years, dtype=np.int32)})
    if states:
        first = next((o for o in outcomes if o.states is not None), None)
        if first is not None and first.states is not None:
            template = results_dataset(first.states, years)
            for name, dims in STATE_DIMS.items():
                stacked = np.full((n,) + first.states[name].shape, np.nan)
                for i, outcome in enumerate(outcomes):
                    if outcome.states is not None:
                        stacked[i] = outcome.states[name]
                ds[name] = xr.Variable(("draw",) + dims + ("year",), stacked, attrs=template[name].attrs)
            ds = ds.assign_coords({k: v for k, v in template.coords.items() if k != "year"})
    ds.attrs["n_draws"] = n
    ds.attrs["n_failed"] = int(sum(1 for o in outcomes if o.error))
    return ds


def failures(batch: xr.Dataset) -> xr.Dataset:
    """The failed draws of a batch: their ``error`` and, for draws of a scenario, their
    ``sample`` (the factor values they were run with)."""
    failed = np.asarray([bool(e) for e in batch["error"].values])
    keep = [v for v in ("error", "sample") if v in batch]
    return batch[keep].isel(draw=np.flatnonzero(failed))


def describe_failures(batch: xr.Dataset, limit: int = 5) -> str:
    """One line on how many draws failed, then one line per failed draw (at most
    ``limit``) with its factor values and its error; empty when every draw ran."""
    failed = failures(batch)
    n_failed = failed.sizes["draw"]
    if n_failed == 0:
        return ""
    lines = [f"{n_failed} of {batch.sizes['draw']} draws failed"]
    for i in range(min(limit, n_failed)):
        one = failed.isel(draw=i)
        inputs = ""
        if "sample" in one:
            inputs = " (" + ", ".join(
                f"{f}={float(v):.6g}" for f, v in zip(one["factor"].values, one["sample"].values)
            ) + ")"
        lines.append(f"  draw {int(one['draw'])}{inputs}: {one['error'].item()}")
    if n_failed > limit:
        lines.append(f"  ... and {n_failed - limit} more (see the 'error' variable)")
    return "\n".join(lines)


def _warn(batch: xr.Dataset) -> None:
    text = describe_failures(batch)
    if text:
        warnings.warn(text, BatchWarning, stacklevel=3)


# --- the two kinds of batch -----------------------------------------------------


def run_draws(
    parameters: xr.Dataset | None = None,
    n_draws: int = 100,
    *,
    seed: int = 0,
    factors: Mapping[str, Factor] | None = None,
    workers: int | None = None,
    scheduler: str | None = None,
    client: Client | None = None,
    states: bool = False,
    progress: bool = True,
    warn: bool = True,
) -> xr.Dataset:
    """Projects ``n_draws`` draws of ``parameters`` (default: the built-in default
    scenario), each with its inputs scaled by the factor values of :func:`sample_factors`.

    ``workers``: processes of the local cluster (default :func:`default_workers`; 0 runs
    the draws in this process); ``scheduler``: address of an existing cluster's scheduler;
    ``client``: an existing ``distributed.Client`` (``client`` wins over ``scheduler``,
    which wins over ``workers``). ``states``: also return the 26 state arrays of every
    draw. ``progress``: a progress bar of completed runs on stderr. ``warn``: issue a
    :class:`BatchWarning` when draws failed.

    ``parameters`` is validated once, first (:class:`~kestova_tools.ParameterError`); a
    draw checks only the inputs its factors scale. A bad ``n_draws`` or ``seed`` raises
    ValueError; a cluster that cannot be started or reached, :class:`ClusterError`. By
    default (``workers``, ``scheduler`` and ``client`` all None) a batch of fewer than
    ``IN_PROCESS_BELOW`` draws runs in this process. On a cluster, draws travel in
    tasks of :func:`chunk_size` draws; a task whose worker dies fails all its draws. A script that starts a local cluster must guard its top level
    with ``if __name__ == "__main__":`` (worker processes are started by spawning).
    """
    if parameters is None:
        from ..inputs.scenario import default_scenario

        parameters = default_scenario()
    validate_parameters(parameters)
    factors = DEFAULT_FACTORS if factors is None else factors
    sample = sample_factors(n_draws, seed, factors)
    names = list(factors)
    jobs = [
        (0, _Task(i, tuple((input_name, float(sample.values[i, j]))
                           for j, name in enumerate(names) for input_name in factors[name].fields)))
        for i in range(int(n_draws))
    ]
    years = np.asarray(parameters.variables["year"].values)
    inputs: list[ModelInputs | str] = [ModelInputs(model_arrays(parameters), years, dict(parameters.attrs))]
    outcomes = _execute(inputs, jobs, states=states, workers=workers,
                        scheduler=scheduler, client=client, progress=progress)
    ds = _stack(outcomes, np.asarray(parameters["year"].values), states)
    ds["sample"] = sample
    ds.attrs["seed"] = int(seed)
    ds.attrs["sampler"] = "factor values of draw i from SeedSequence(seed, spawn_key=(i,))"
    if "title" in parameters.attrs:
        ds.attrs["title"] = str(parameters.attrs["title"])
    if warn:
        _warn(ds)
    return ds


def _validated(ds: xr.Dataset) -> ModelInputs | str:
    """The model's inputs of one parameter set, or why it cannot be projected."""
    try:
        return ModelInputs.of(ds)
    except Exception as exc:
        return one_line(exc, named=True, limit=MESSAGE_LIMIT)


def run_datasets(
    datasets: Sequence[xr.Dataset],
    *,
    workers: int | None = None,
    scheduler: str | None = None,
    client: Client | None = None,
    states: bool = False,
    progress: bool = True,
    warn: bool = True,
) -> xr.Dataset:
    """Projects every parameter set of ``datasets`` (draw k is ``datasets[k]``); the
    other arguments are those of :func:`run_draws`. The sets must share one ``year``
    coordinate (ValueError otherwise); any other fault of a set makes its draw fail."""
    if len(datasets) == 0:
        raise ArgumentError("no parameter sets to run")
    years: np.ndarray | None = None
    for k, ds in enumerate(datasets):
        if not isinstance(ds, xr.Dataset) or "year" not in ds.coords:
            raise ArgumentError(f"parameter set {k} is not a dataset with a 'year' coordinate")
        these = np.asarray(ds["year"].values)
        if years is None:
            years = these
        elif these.shape != years.shape or not np.array_equal(these, years):
            raise ArgumentError(
                f"parameter set {k} has years {these[0]}-{these[-1]}, set 0 has {years[0]}-{years[-1]}: "
                "a batch shares one year axis")
    assert years is not None
    inputs = [_validated(ds) for ds in datasets]
    jobs = [(k, _Task(k)) for k in range(len(datasets))]
    outcomes = _execute(inputs, jobs, states=states, workers=workers, scheduler=scheduler,
                        client=client, progress=progress)
    ds = _stack(outcomes, years, states)
    if warn:
        _warn(ds)
    return ds
