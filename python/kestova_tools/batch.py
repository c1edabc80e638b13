"""Batch runs: many parameter sets projected on ``dask.distributed``, for uncertainty
intervals, sensitivity analyses and many regions.

Two kinds of batch:

* :func:`run_draws` projects ``n_draws`` draws of one scenario (the built-in default
  scenario unless another parameter set is given). Each draw multiplies chosen inputs
  by factors drawn by the seeded sampler below.
* :func:`run_datasets` projects a list of labelled parameter sets as they are (draw k
  is the k-th set). All of them must share one ``year`` axis.

Where the runs go. By default a ``LocalCluster`` of worker processes on this machine
(one per CPU, one thread each: a projection holds the interpreter lock for its whole
run); an existing cluster when its scheduler address is given (``scheduler=``) or a
connected ``distributed.Client`` is passed (``client=``); ``workers=0`` runs every draw
in this process, one after another, without dask. Work travels as plain data: the
parameter set as a dictionary of NumPy arrays (``xarray.Dataset.to_dict``), sent to
every worker once, and per draw only its index and its factor values. Each worker
rebuilds the dataset and the ``kestova`` objects itself and sends back the indicators
(and, with ``states=True``, the 26 state arrays) as NumPy arrays. The workers of an
existing cluster must be able to import ``kestova`` and ``kestova_tools``; that is
checked before any draw is sent.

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
(:mod:`kestova_tools.summaries`) use the draws that ran and record how many failed.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import uuid
import warnings
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Final, Literal

import numpy as np
import xarray as xr

from ._schema import FIELDS_BY_NAME, STATE_DIMS
from .parameters import validate_parameters
from .results import INDICATORS, indicators, results_dataset, run

if TYPE_CHECKING:
    from distributed import Client

__all__ = [
    "Factor",
    "DEFAULT_FACTORS",
    "BatchWarning",
    "sample_factors",
    "run_draws",
    "run_datasets",
    "failures",
    "describe_failures",
    "default_workers",
    "local_client",
    "chunk_size",
]


class BatchWarning(UserWarning):
    """Issued when some draws of a batch failed."""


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
            raise ValueError("a factor must name at least one input")
        for name in self.fields:
            known = FIELDS_BY_NAME.get(name)
            if known is None:
                raise ValueError(f"a factor names '{name}', which is not a model input")
            if known.kind != "float":
                raise ValueError(f"a factor cannot scale '{name}', an input of whole numbers")
        if self.distribution == "lognormal":
            if not (self.a > 0 and self.b >= 0 and math.isfinite(self.a) and math.isfinite(self.b)):
                raise ValueError(f"a log-normal factor needs a median > 0 and a log-sd >= 0, got {self.a}, {self.b}")
        elif self.distribution == "uniform":
            if not (math.isfinite(self.a) and math.isfinite(self.b) and self.a <= self.b):
                raise ValueError(f"a uniform factor needs finite bounds low <= high, got {self.a}, {self.b}")
        else:
            raise ValueError(f"unknown distribution '{self.distribution}' (lognormal or uniform)")

    def draw(self, rng: np.random.Generator) -> float:
        """One value of the factor from ``rng`` (one number of its stream)."""
        if self.distribution == "lognormal":
            return float(self.a * np.exp(self.b * rng.standard_normal()))
        return float(self.a + (self.b - self.a) * rng.random())


DEFAULT_FACTORS: Final[Mapping[str, Factor]] = {
    "incidence_scale": Factor(
        ("total_rate",), "lognormal", 1.0, 0.20,
        "multiplier on the adult incidence rate of every year"),
    "progression_scale": Factor(
        ("cd4_progression",), "lognormal", 1.0, 0.15,
        "multiplier on the CD4 progression rates of untreated adults"),
    "untreated_mortality_scale": Factor(
        ("cd4_mortality",), "lognormal", 1.0, 0.15,
        "multiplier on the HIV mortality of untreated adults"),
    "art_mortality_scale": Factor(
        ("mortality",), "lognormal", 1.0, 0.30,
        "multiplier on the mortality of adults on treatment"),
}

BATCH_ENV_NOTE: Final = "the workers need the same kestova and kestova_tools as this process"


def default_workers() -> int:
    """Worker processes of a local cluster: one per CPU this process may use."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # pragma: no cover - platforms without affinity
        return max(1, os.cpu_count() or 1)


def _check_seed(seed: int) -> int:
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or seed < 0:
        raise ValueError(f"seed must be a whole number >= 0, got {seed!r}")
    return int(seed)


def sample_factors(
    n_draws: int, seed: int = 0, factors: Mapping[str, Factor] | None = None
) -> xr.DataArray:
    """The factor values of draws 0 .. n_draws - 1 as a (draw, factor) array."""
    if isinstance(n_draws, bool) or not isinstance(n_draws, (int, np.integer)) or n_draws < 1:
        raise ValueError(f"n_draws must be a whole number >= 1, got {n_draws!r}")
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


MESSAGE_LIMIT: Final = 500  # characters of an error message kept per failed draw


def _one_line(exc: BaseException) -> str:
    text = " ".join(str(exc).split())
    if len(text) > MESSAGE_LIMIT:
        text = text[: MESSAGE_LIMIT - 3] + "..."
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def _dataset(inputs: dict[str, Any], multipliers: tuple[tuple[str, float], ...] = ()) -> xr.Dataset:
    """The parameter set of plain data made by ``xarray.Dataset.to_dict``, with the
    inputs named in ``multipliers`` scaled.

    Arrays that crossed a process boundary carry dtype objects rebuilt by pickle:
    equal to the interpreter's own float64 and int32 but not the same objects, and the
    extension accepts an array as a view only with the interpreter's own. ``astype``
    puts those back (it copies, and changes no value). The arrays are replaced in the
    dictionary, before the dataset is built: replacing variables of a dataset one by
    one costs far more than the projection.
    """
    scale: dict[str, float] = {}
    for name, factor in multipliers:
        scale[name] = scale.get(name, 1.0) * factor
    data_vars = {}
    for name, var in inputs["data_vars"].items():
        values = np.asarray(var["data"])
        values = values.astype(values.dtype.type)
        if name in scale:
            values = values.astype(np.float64) * scale[name]
        data_vars[name] = {**var, "data": values}
    return xr.Dataset.from_dict({**inputs, "data_vars": data_vars})


def _run_task(inputs: dict[str, Any], task: _Task, states: bool) -> _Outcome:
    """Builds the parameter set of one draw from plain data and projects it."""
    try:
        ds = _dataset(inputs, task.multipliers)
        results = run(ds)
        ind = indicators(results, ds)
        values = np.stack([np.asarray(ind[name].values, dtype=np.float64) for name in INDICATORS])
        arrays = (
            {name: np.ascontiguousarray(results[name].values) for name in STATE_DIMS} if states else None
        )
        return _Outcome(task.draw, values, arrays)
    except Exception as exc:  # every refusal of the inputs becomes a failed draw
        return _Outcome(task.draw, error=_one_line(exc))


def _worker_ready() -> str:
    """Run on every worker of an existing cluster before the draws are sent."""
    import kestova

    return str(getattr(kestova, "__file__", "kestova"))


# --- running the tasks -----------------------------------------------------------


@dataclass
class _Progress:
    total: int
    enabled: bool
    failed: int = 0
    _bar: Any = field(default=None, repr=False)

    def __enter__(self) -> _Progress:
        if self.enabled:
            from tqdm import tqdm  # type: ignore[import-untyped]

            self._bar = tqdm(total=self.total, desc="draws", unit="run", file=sys.stderr,
                             dynamic_ncols=True, mininterval=0.25)
        return self

    def done(self, outcome: _Outcome) -> None:
        if outcome.error:
            self.failed += 1
        if self._bar is not None:
            if outcome.error:
                self._bar.set_postfix(failed=self.failed, refresh=False)
            self._bar.update(1)

    def __exit__(self, *exc: object) -> None:
        if self._bar is not None:
            self._bar.close()


@contextmanager
def local_client(workers: int | None = None) -> Iterator[Client]:
    """A client of a new ``LocalCluster`` of ``workers`` processes (default
    :func:`default_workers`) with one thread each, on the loopback interface and
    without a dashboard; closed on leaving."""
    import logging

    import dask
    import distributed

    dist: Any = distributed  # largely unannotated
    n = default_workers() if workers is None else workers
    if isinstance(n, bool) or n < 1:
        raise ValueError(f"a local cluster needs at least 1 worker, got {workers!r}")
    # The workers' sampling profiler (for the dashboard, which is off) takes the
    # interpreter lock every few milliseconds: a tenth of a projection's time. The
    # event loops' watchdog ticks every 20 ms by default, in every process; once a
    # second still tells a blocked loop, at half the idle cost.
    settings = {"distributed.worker.profile.enabled": False, "distributed.admin.tick.interval": "1s"}
    with dask.config.set(settings), dist.LocalCluster(
        n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address=None, silence_logs=logging.ERROR,
    ) as cluster, dist.Client(cluster) as connected:
        yield connected


@contextmanager
def _connect(workers: int | None, scheduler: str | None, client: Client | None) -> Iterator[Any]:
    import distributed

    dist: Any = distributed
    if client is not None:
        yield client
    elif scheduler is not None:
        with dist.Client(scheduler, timeout="20s") as connected:
            yield connected
    else:
        with local_client(workers) as connected:
            yield connected


def _check_workers(client: Any) -> None:
    try:
        client.run(_worker_ready)
    except Exception as exc:
        raise RuntimeError(f"the cluster's workers cannot run kestova ({_one_line(exc)}); {BATCH_ENV_NOTE}") from exc


def _execute(
    inputs: list[dict[str, Any]],
    jobs: list[tuple[int, _Task]],
    *,
    states: bool,
    workers: int | None,
    scheduler: str | None,
    client: Client | None,
    progress: bool,
) -> list[_Outcome]:
    """Runs every (inputs index, task) job and returns the outcomes in draw order."""
    if workers is not None and (isinstance(workers, bool) or workers < 0):
        raise ValueError(f"workers must be >= 0, got {workers!r}")
    outcomes: dict[int, _Outcome] = {}
    with _Progress(len(jobs), progress) as bar:
        if workers == 0 and scheduler is None and client is None:
            for k, task in jobs:
                outcome = _run_task(inputs[k], task, states)
                outcomes[task.draw] = outcome
                bar.done(outcome)
        else:
            outcomes = _execute_on_cluster(inputs, jobs, states, workers, scheduler, client, bar)
    return [outcomes[task.draw] for _, task in jobs]


def _run_chunk(pairs: list[tuple[dict[str, Any], _Task]], states: bool) -> list[_Outcome]:
    """The draws of one cluster task, one after another."""
    return [_run_task(inputs, task, states) for inputs, task in pairs]


CHUNK_LIMIT: Final = 8  # draws per cluster task at most


def chunk_size(n_draws: int, n_threads: int) -> int:
    """Draws per cluster task: enough to keep the scheduler's share of the work small,
    few enough that every worker gets about ten tasks or more (so the last tasks
    finish close together) and that the progress bar moves often."""
    return max(1, min(CHUNK_LIMIT, n_draws // (10 * max(1, n_threads))))


def _execute_on_cluster(
    inputs: list[dict[str, Any]],
    jobs: list[tuple[int, _Task]],
    states: bool,
    workers: int | None,
    scheduler: str | None,
    client: Client | None,
    bar: _Progress,
) -> dict[int, _Outcome]:
    import distributed

    dist: Any = distributed
    outcomes: dict[int, _Outcome] = {}
    with _connect(workers, scheduler, client) as c:
        if client is not None or scheduler is not None:
            _check_workers(c)
        # One input shared by every draw goes to every worker once; several go
        # wherever the scheduler puts them.
        shared = len(inputs) == 1
        sent = c.scatter(inputs, broadcast=shared, hash=False)
        size = chunk_size(len(jobs), sum(c.nthreads().values()))
        chunks = [jobs[i:i + size] for i in range(0, len(jobs), size)]
        batch = uuid.uuid4().hex[:12]
        futures = [
            c.submit(_run_chunk, [(sent[k], task) for k, task in chunk], states,
                     key=f"kestova-draws-{batch}-{chunk[0][1].draw}", pure=False)
            for chunk in chunks
        ]
        draws_of = {f.key: [task.draw for _, task in chunk] for f, chunk in zip(futures, chunks)}
        try:
            for future in dist.as_completed(futures):
                if future.status == "finished":
                    done = future.result()
                else:  # the task itself erred: its worker died, or it could not run there
                    error = _one_line(future.exception())
                    done = [_Outcome(draw, error=error) for draw in draws_of[future.key]]
                future.release()
                for outcome in done:
                    outcomes[outcome.draw] = outcome
                    bar.done(outcome)
        finally:
            c.cancel([f for f in futures if not f.done()])
            c.cancel(sent)
    return outcomes


# --- assembling the result ------------------------------------------------------


def _stack(outcomes: list[_Outcome], years: np.ndarray, states: bool) -> xr.Dataset:
    n = len(outcomes)
    draws = np.array([o.draw for o in outcomes])
    values = np.full((n, len(INDICATORS), years.size), np.nan)
    for i, outcome in enumerate(outcomes):
        if outcome.indicators is not None:
            values[i] = outcome.indicators
    data_vars: dict[str, Any] = {
        name: xr.Variable(("draw", "year"), values[:, j, :],
                          attrs={"long_name": long_name, "units": units})
        for j, (name, (long_name, units)) in enumerate(INDICATORS.items())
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

    ``parameters`` is validated first (:class:`~kestova_tools.ParameterError`); a bad
    ``n_draws`` or ``seed`` raises ValueError. On a
    cluster, draws travel in tasks of :func:`chunk_size` draws; a task whose worker dies
    fails all its draws. A script that starts a local cluster must guard its top level
    with ``if __name__ == "__main__":`` (worker processes are started by spawning).
    """
    if parameters is None:
        from .scenario import default_scenario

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
    outcomes = _execute([parameters.to_dict(data="array")], jobs, states=states, workers=workers,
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
        raise ValueError("no parameter sets to run")
    years: np.ndarray | None = None
    for k, ds in enumerate(datasets):
        if not isinstance(ds, xr.Dataset) or "year" not in ds.coords:
            raise ValueError(f"parameter set {k} is not a dataset with a 'year' coordinate")
        these = np.asarray(ds["year"].values)
        if years is None:
            years = these
        elif these.shape != years.shape or not np.array_equal(these, years):
            raise ValueError(
                f"parameter set {k} has years {these[0]}-{these[-1]}, set 0 has {years[0]}-{years[-1]}: "
                "a batch shares one year axis")
    assert years is not None
    inputs = [ds.to_dict(data="array") for ds in datasets]
    jobs = [(k, _Task(k)) for k in range(len(datasets))]
    outcomes = _execute(inputs, jobs, states=states, workers=workers, scheduler=scheduler,
                        client=client, progress=progress)
    ds = _stack(outcomes, years, states)
    if warn:
        _warn(ds)
    return ds


# --- the command line -------------------------------------------------------------

EXIT_CLUSTER: Final = 4  # the cluster could not be started or reached
DRAWS_NAME: Final = "kestova-draws.nc"
SUMMARY_NAME: Final = "kestova-batch-summary.nc"
FAN_CHART_NAME: Final = "kestova-fan-chart.png"


def add_batch_arguments(parser: argparse.ArgumentParser) -> None:
    """Adds the batch options to the ``kestova-run`` parser."""
    import textwrap

    from .cli import non_negative_int, positive_int

    factors = ", ".join(f"{n} ({', '.join(f.fields)}, log-sd {f.b:g})" for n, f in DEFAULT_FACTORS.items())
    text = (
        "With --draws N the inputs are projected N times, each draw with its inputs "
        f"multiplied by its own factors, log-normal with median 1: {factors}. Writes every "
        f"draw's indicators (DIR/{DRAWS_NAME}, or --results), their median and 95% interval "
        f"by year (DIR/{SUMMARY_NAME}, or --summary) and a fan chart (DIR/{FAN_CHART_NAME}, "
        "or --figure), prints the medians and shows a progress bar on stderr. Failed draws "
        "are kept with their factors and errors in both files and listed on stderr. Exit "
        f"status 1 when every draw fails, {EXIT_CLUSTER} when the cluster cannot be started "
        "or reached."
    )
    group = parser.add_argument_group("batch of draws", textwrap.fill(text, width=86))
    group.add_argument("--draws", metavar="N", type=positive_int,
                       help="run a batch of N draws instead of one projection")
    group.add_argument("--workers", metavar="K", type=non_negative_int,
                       help=f"worker processes of the local cluster (default: one per CPU, "
                            f"here {default_workers()}); 0 runs the draws in this process")
    group.add_argument("--scheduler", metavar="ADDRESS",
                       help="address of the scheduler of an existing dask cluster (e.g. "
                            "tcp://127.0.0.1:8786) instead of a local cluster")
    group.add_argument("--seed", metavar="S", type=non_negative_int, default=None,
                       help="seed of the sampler (default: 0); the same seed gives the same draws")
    group.add_argument("--summary", metavar="FILE", type=Path,
                       help=f"path of the summary file (default: DIR/{SUMMARY_NAME})")


def check_batch_arguments(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Refuses batch options without --draws, and --workers with --scheduler."""
    if args.draws is None:
        given = [flag for flag, value in (("--workers", args.workers), ("--scheduler", args.scheduler),
                                          ("--seed", args.seed), ("--summary", args.summary))
                 if value is not None]
        if given:
            parser.error(f"{', '.join(given)} needs --draws")
    elif args.workers is not None and args.scheduler is not None:
        parser.error("--workers and --scheduler exclude each other (the cluster has its own workers)")


def run_batch_command(args: argparse.Namespace) -> int:
    """The batch mode of ``kestova-run``: draws, summary, fan chart; returns the exit
    status.

    Errors are reported here rather than by ``cli.main``: run as ``python -m
    kestova_tools.cli``, that module's ``CliError`` is not the class raised here.
    """
    from . import cli

    try:
        return _batch_command(args)
    except cli.CliError as exc:
        print(f"kestova-run: error: {exc}", file=sys.stderr)
        return exc.code


def _batch_command(args: argparse.Namespace) -> int:
    import textwrap

    from . import cli, save_parameters
    from .summaries import save_fan_chart, save_summary, summarise

    parameters = cli._load_inputs(args.input)
    source = str(args.input) if args.input is not None else "built-in default scenario"
    seed = 0 if args.seed is None else args.seed
    if args.scheduler is not None:
        where = f"the cluster at {args.scheduler}"
    elif args.workers == 0:
        where = "this process"
    else:
        n = default_workers() if args.workers is None else args.workers
        where = f"a local cluster of {n} worker process{'es' if n != 1 else ''}"
    print(f"kestova: {args.draws} draws of the {source}, seed {seed}, on {where}", flush=True)
    try:
        batch = run_draws(parameters, args.draws, seed=seed, workers=args.workers,
                          scheduler=args.scheduler, warn=False)
    except (OSError, TimeoutError, RuntimeError) as exc:
        raise cli.CliError(f"the cluster could not run the draws: {cli._one_line(exc)}", EXIT_CLUSTER) from exc

    report = describe_failures(batch)
    if report:
        print(f"kestova-run: warning: {report}", file=sys.stderr)
    draws_path = cli._prepare(args.results or args.output_dir / DRAWS_NAME)
    n_ran = batch.sizes["draw"] - int(batch.attrs["n_failed"])
    written: list[tuple[str, Path]] = []
    try:
        written.append(("draws", _save(batch, draws_path)))
        if n_ran == 0:
            raise cli.CliError(f"every draw failed; their errors are in {draws_path}", cli.EXIT_INPUT)
        summary = summarise(batch)
        written.append(("summary", save_summary(summary, cli._prepare(args.summary or args.output_dir / SUMMARY_NAME))))
        if not args.no_figure:
            figure = cli._prepare(args.figure or args.output_dir / FAN_CHART_NAME)
            title = str(parameters.attrs.get("title", "")) or "kestova projection"
            written.append(("figure", save_fan_chart(summary, figure, title=title)))
        if args.write_inputs is not None:
            written.append(("inputs", save_parameters(parameters, cli._prepare(args.write_inputs))))
    except OSError as exc:
        raise cli.CliError(f"cannot write output: {cli._one_line(exc)}", cli.EXIT_OUTPUT) from exc

    print()
    print(f"median of {n_ran} draws ({batch.attrs['n_failed']} failed):")
    print(cli.indicator_table(summary.sel(stat="median"), args.every))
    print()
    print(textwrap.fill(cli.TABLE_NOTE, width=100))
    print()
    for label, path in written:
        print(f"{label + ':':<9}{path}")
    return cli.EXIT_OK


def _save(batch: xr.Dataset, path: Path) -> Path:
    from .parameters import NETCDF_ENGINE, compressed

    batch.to_netcdf(path, engine=NETCDF_ENGINE, encoding=compressed(batch))
    return path
