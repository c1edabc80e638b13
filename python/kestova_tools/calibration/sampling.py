"""The posterior mode and posterior draws of a :class:`~.posterior.Posterior`.

The mode is found with ``scipy.optimize`` (BFGS from the prior's centre). The draws come
from emcee's ensemble sampler, its walkers started from the normal approximation of the
posterior at the mode. The first quarter of every chain (:data:`BURN_IN_SHARE`) is
burn-in, made with differential-evolution moves (emcee's DEMove and DESnookerMove).
The kept steps mix differential evolution with emcee's Metropolis-Hastings move on an
independence proposal: a multivariate Student-t (5 degrees of freedom) with the mean
and covariance of the second half of the burn-in, fixed from then on, so that every
move leaves the posterior unchanged. Where the posterior is close to normal, as the
``logistic`` model's parameters make it, the independence proposal lets a walker jump
across the whole posterior in one step, which differential evolution alone, moving
along the differences between walkers, does only slowly; at the same number of
evaluations it brought R-hat from 1.04-1.12 to 1.02-1.04 on the example.

Everything random comes from ``seed``: the start from
``numpy.random.default_rng(seed)``, the sampler's moves from a
``numpy.random.RandomState(seed)`` carried from the burn-in to the kept steps. The
model is deterministic, so the draws are bitwise the same for the same seed whether the
log posteriors are computed in this process or on any number of dask workers (each
batch of walkers is cut into chunks that the workers compute, and the results are put
back in order).

Convergence: R-hat and the bulk effective sample size of every parameter, computed by
arviz over the kept steps with the walkers as chains, and emcee's acceptance fraction;
a :class:`ConvergenceWarning` when R-hat exceeds :data:`RHAT_LIMIT` (1.05) or an
effective sample size falls below :data:`ESS_LIMIT` (400), with advice that fits the
likely cause (:func:`convergence_advice`): data of too few years or rows to inform the
curve, or chains too short (the steps to ask for).
"""

from __future__ import annotations

import math
import time
import warnings
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, Iterator

import numpy as np

from ..compute.executor import Executor, Served, open_executor, spare_core
from ..compute.progress import Progress
from ..compute.remote import call_chunk
from ..errors import (
    ArgumentError,
    ConvergenceWarning,
    FitError,
    SamplingError,
    count_argument,
)
from .posterior import Posterior

__all__ = ["ConvergenceWarning", "Sampling", "find_mode", "sample", "Evaluator", "evaluator",
           "RHAT_LIMIT", "ESS_LIMIT", "convergence_notes", "convergence_advice"]

RHAT_LIMIT = 1.05
ESS_LIMIT = 400.0
TAIL_DF = 5.0  # degrees of freedom of the independence proposal
BURN_IN_SHARE = 0.25  # of every walker's steps, the share discarded as burn-in
INDEPENDENCE_SHARE = 0.5  # of the kept steps, the share that are independence proposals


# --- where the log posteriors are computed ---------------------------------------


class Evaluator:
    """Computes a method of the posterior over many inputs, in order: here, or on the
    workers of the executor's cluster, each holding a copy of the posterior
    (:meth:`~kestova_tools.compute.executor.Executor.serve`).

    A cluster on plain TCP is reached directly (one connection per worker process,
    since a run holds the interpreter lock and threads of one process would take turns;
    small pieces of work to whichever worker is free); one that cannot be (TLS, or a
    worker's host not reachable from here), or with ``direct`` False, through dask
    actors (one per thread of every worker, the inputs cut into one chunk per actor).
    On the direct route this process computes a share of every call itself
    (``compute_here``), taking single inputs whenever no worker's answer waits, when
    the machine has a CPU for it beside the cluster's workers on it
    (:func:`~kestova_tools.compute.executor.spare_core`): the sampler waits for every
    round's values before its next move, so this process would otherwise sleep
    through the round. ``here``: whether it does (known once the cluster is taken
    over). A cluster still being started is used from the first call after it is up;
    until then the inputs are computed here. Every input gives the same value
    wherever it is computed."""

    compute_here = True  # on the direct route, a share of every call computed here given a spare CPU

    def __init__(self, posterior: Posterior, executor: Executor | None = None, *, direct: bool = True) -> None:
        self.posterior = posterior
        self.direct = direct
        self.route = "here"  # "here", "direct" or "actors": where calls run
        self.evaluations = 0
        self.remote = 0  # inputs of the calls made on the cluster (with ``here``, a share computed here)
        self.here = False
        self._executor = executor
        self._served: Served | None = None
        self._cluster_up()

    @property
    def client(self) -> Any:
        return None if self._executor is None else self._executor.client

    def settle(self) -> None:
        """Waits for a cluster being started and takes it over (before the sampling,
        which the workers share)."""
        self._cluster_up(wait=True)

    def _cluster_up(self, wait: bool = False) -> None:
        """Takes over a cluster started meanwhile, or raises why it could not start."""
        ex = self._executor
        if ex is None or self._served is not None or not ex.up(wait):
            return
        self._served = ex.serve(self.posterior, self.direct)
        self.route = self._served.route
        self.here = self.compute_here and self.route == "direct" and spare_core(ex.client)

    def map(self, method: str, items: list[Any], chunks: int | None = None, whole: bool = False) -> list[Any]:
        """``method`` of the posterior over every item (a list, or the rows of an array),
        in order; ``whole``: the method takes a list of items and returns one result per
        item. ``chunks``: the number of chunks on actors (default one per actor)."""
        self._cluster_up()
        if self._served is None:
            return call_chunk(self.posterior, method, items, whole)
        out = self._served.map(method, items, whole, chunks, self.posterior if self.here else None)
        self.remote += len(items)
        return out

    def __call__(self, positions: np.ndarray) -> np.ndarray:
        """The log posterior of every walker position (emcee's vectorised call)."""
        positions = np.atleast_2d(np.asarray(positions, dtype=np.float64))
        self.evaluations += positions.shape[0]
        return np.asarray(self.map("__call__", positions), dtype=np.float64)  # type: ignore[arg-type]

    def close(self) -> None:
        if self._served is not None:
            self._served.close()
            self._served = None


@contextmanager
def evaluator(posterior: Posterior, workers: int = 0, scheduler: str | None = None,
              client: Any = None, *, direct: bool = True, timeout: float | None = None) -> Iterator[Evaluator]:
    """An :class:`Evaluator` in this process (``workers`` = 0 and no ``scheduler`` or
    ``client``), on a new local cluster of ``workers`` processes (started while the
    first evaluations are computed here), on the cluster of the scheduler at
    ``scheduler`` (reached within ``timeout`` seconds, default
    :func:`~kestova_tools.compute.settings.connect_timeout`), or on a connected
    ``client``. ``direct``: see :class:`Evaluator`."""
    workers = count_argument("workers", workers, 0)
    if workers and scheduler is not None:
        raise ArgumentError("give workers or scheduler, not both")
    here = client is None and scheduler is None and workers == 0
    with open_executor(workers or None, scheduler, client, here=here, background=True,
                       timeout=timeout) as ex:
        ev = Evaluator(posterior, None if here else ex, direct=direct)
        try:
            yield ev
        finally:
            ev.close()


# --- the mode ----------------------------------------------------------------------


class _Budget(Exception):
    pass


def find_mode(ev: Evaluator, start: np.ndarray, max_evaluations: int = 3000) -> tuple[np.ndarray, float, int]:
    """The point of highest log posterior found from ``start`` by BFGS, its gradient by
    forward differences whose points the evaluator computes together (on the workers,
    when it has them): (point, log posterior, evaluations). Stops at the budget of
    ``max_evaluations`` with the best point seen."""
    from scipy.optimize import minimize  # type: ignore[import-untyped]

    x0 = np.asarray(start, dtype=np.float64).copy()
    n = x0.size
    count = 0
    best_x, best = x0.copy(), math.inf

    def value_and_gradient(x: np.ndarray) -> tuple[float, np.ndarray]:
        nonlocal count, best, best_x
        if count + n + 1 > max_evaluations:
            raise _Budget
        x = np.asarray(x, dtype=np.float64)
        h = np.sqrt(np.finfo(np.float64).eps) * np.maximum(1.0, np.abs(x))
        points = np.repeat(x[None, :], n + 1, axis=0)
        points[1:] += np.diag(h)
        h = points[1:].diagonal() - x  # the steps as represented
        values = ev(points)
        count += n + 1
        f = -values[0] if math.isfinite(values[0]) else 1e300
        if f < best:
            best, best_x = f, x.copy()
        if not math.isfinite(values[0]):
            return f, np.zeros(n)
        grad = -(values[1:] - values[0]) / h
        grad[~np.isfinite(grad)] = 0.0
        return f, grad

    first = ev(x0[None, :])[0]
    count += 1
    if not math.isfinite(first):
        raise FitError("the log posterior is not finite at the starting point of the search")
    best = -float(first)
    try:
        minimize(value_and_gradient, x0, jac=True, method="BFGS", options={"gtol": 1e-4})
    except _Budget:
        pass
    return best_x, -best, count


# --- the draws ---------------------------------------------------------------------


@dataclass
class Sampling:
    """What the sampler produced and how well it went."""

    names: tuple[str, ...]
    mode: np.ndarray
    mode_log_posterior: float
    chain: np.ndarray  # (step, walker, parameter), every step
    log_prob: np.ndarray  # (step, walker)
    burn: int
    draws: np.ndarray  # (draw, parameter)
    draw_log_prob: np.ndarray
    rhat: np.ndarray
    ess: np.ndarray
    acceptance: float
    evaluations: int
    seconds: float
    seed: int
    warnings: list[str] = field(default_factory=list)
    steps: int = 0  # every walker's steps, the rounds of longer chains included
    rounds: int = 0  # rounds of longer chains


def laplace_covariance(ev: Evaluator, centre: np.ndarray, scale: np.ndarray) -> np.ndarray | None:
    """The inverse of minus the Hessian of the log posterior at ``centre`` (central
    differences of steps ``scale``), or None where it is not a covariance."""
    n = centre.size
    points = [centre]
    for i in range(n):
        for sign in (1.0, -1.0):
            x = centre.copy()
            x[i] += sign * scale[i]
            points.append(x)
    for i in range(n):
        for j in range(i + 1, n):
            for si, sj in ((1, 1), (1, -1), (-1, 1), (-1, -1)):
                x = centre.copy()
                x[i] += si * scale[i]
                x[j] += sj * scale[j]
                points.append(x)
    values = ev(np.array(points))
    if not np.all(np.isfinite(values)):
        return None
    f0 = values[0]
    hess = np.empty((n, n))
    k = 1
    for i in range(n):
        hess[i, i] = (values[k] - 2 * f0 + values[k + 1]) / scale[i] ** 2
        k += 2
    for i in range(n):
        for j in range(i + 1, n):
            pp, pm, mp, mm = values[k:k + 4]
            hess[i, j] = hess[j, i] = (pp - pm - mp + mm) / (4 * scale[i] * scale[j])
            k += 4
    try:
        cov = np.linalg.inv(-hess)
        np.linalg.cholesky(cov)
    except np.linalg.LinAlgError:
        return None
    return np.asarray(0.5 * (cov + cov.T))


def _start(posterior: Posterior, ev: Evaluator, centre: np.ndarray, walkers: int,
           rng: np.random.Generator) -> np.ndarray:
    """Walker positions around the mode: drawn from the normal approximation of the
    posterior there (its Laplace approximation), or from a small ball when that
    approximation fails. Positions where the posterior is not finite are drawn again;
    where 50 rounds leave some, from balls ten times smaller in turn (down to 1e-8 of
    the prior's spread), for a mode that lies in a thin region of finite posterior."""
    spread = posterior.spread()
    cov = laplace_covariance(ev, centre, 1e-3 * spread)
    if cov is not None:
        root = np.linalg.cholesky(cov)
        def draw(k: int) -> np.ndarray:
            return centre + rng.standard_normal((k, centre.size)) @ root.T
    else:
        def draw(k: int) -> np.ndarray:
            return centre + 1e-2 * spread * rng.standard_normal((k, centre.size))
    # the scale of each round of redraws: None for the approximation, then the balls
    rounds: list[float | None] = [None] * 50 + [float(b) for b in 10.0 ** -np.arange(3, 9) for _ in range(10)]
    start = draw(walkers)
    for scale in rounds:
        bad = ~np.isfinite(ev(start))
        if not bad.any():
            return start
        k = int(bad.sum())
        start[bad] = draw(k) if scale is None else centre + scale * spread * rng.standard_normal((k, centre.size))
    raise SamplingError("could not place the walkers where the posterior is finite")


def convergence_notes(names: tuple[str, ...], rhat: np.ndarray, ess: np.ndarray) -> list[str]:
    """What falls short of :data:`RHAT_LIMIT` and :data:`ESS_LIMIT`: the worst
    parameter of each (none when both are met)."""
    notes = []
    if not np.all(rhat <= RHAT_LIMIT):
        worst = int(np.argmax(np.where(np.isfinite(rhat), rhat, np.inf)))
        notes.append(f"R-hat of {names[worst]} is {rhat[worst]:.3f} (above {RHAT_LIMIT})")
    if not np.all(ess >= ESS_LIMIT):
        worst = int(np.argmin(np.where(np.isfinite(ess), ess, -np.inf)))
        notes.append(f"effective sample size of {names[worst]} is {ess[worst]:.0f} (below {ESS_LIMIT:.0f})")
    return notes


FEWEST_YEARS = 3  # distinct years of data below which the curve's shape is the prior's


def convergence_advice(posterior: Posterior, steps: int, ess: np.ndarray) -> str:
    """What to do about draws that have not converged, from the likely cause. Data of
    fewer than :data:`FEWEST_YEARS` distinct years, or fewer rows than the curve has
    parameters, cannot tell the curve's parameters apart: the posterior is then the
    prior's wide, curved shape along the directions the data do not see, which no
    length of chain mends. Otherwise the chains are short: the steps that would give
    the effective sample size asked for (it grows about as the steps do), at least
    twice those given."""
    rows, years = len(posterior.data), posterior.save_years
    curve = posterior.model.ndim
    if years.size < FEWEST_YEARS or rows < curve:
        which = ", ".join(str(int(y)) for y in years)
        return (f"the data ({rows} row{'s' * (rows != 1)} of {years.size} year{'s' * (years.size != 1)}: {which}) "
                f"cannot inform the curve's {curve} parameters, so the draws follow the prior; longer chains "
                f"will not mend this: give rows of at least {FEWEST_YEARS} years, spread over the epidemic")
    finite = ess[np.isfinite(ess)]
    ratio = ESS_LIMIT / max(float(finite.min()), 1.0) if finite.size else 4.0
    wanted = int(math.ceil(steps * max(2.0, 1.2 * ratio) / 10.0)) * 10
    return f"run longer chains: steps={wanted} (now {steps}), or allow them to grow (max_steps)"


def diagnostics(chain: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """R-hat and bulk effective sample size of every parameter of a (step, walker,
    parameter) chain, the walkers taken as chains."""
    import arviz as az  # type: ignore[import-untyped]

    by_walker = np.ascontiguousarray(np.swapaxes(chain, 0, 1))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        rhat = np.asarray(az.rhat(by_walker), dtype=np.float64).reshape(-1)
        ess = np.asarray(az.ess(by_walker), dtype=np.float64).reshape(-1)
    return rhat, ess


class _Independence:
    """An independence proposal for emcee's Metropolis-Hastings move: every walker's new
    position drawn from one multivariate Student-t (``TAIL_DF`` degrees of freedom) with
    the mean and covariance of earlier draws, whatever the walker's current position.
    Its tails are heavier than the posterior's near-normal ones, so it reaches all of
    it; the log ratio of the proposal densities makes the move leave the posterior
    unchanged."""

    def __init__(self, draws: np.ndarray) -> None:
        if draws.shape[0] <= draws.shape[1]:
            raise np.linalg.LinAlgError("fewer draws than parameters")
        self.mean = draws.mean(axis=0)
        cov = np.atleast_2d(np.cov(draws, rowvar=False))
        self.root = np.linalg.cholesky(cov + 1e-12 * np.diag(np.diag(cov)))
        self.inverse_root = np.linalg.inv(self.root)

    def log_density(self, x: np.ndarray) -> np.ndarray:
        z = (x - self.mean) @ self.inverse_root.T
        return np.asarray(-0.5 * (TAIL_DF + x.shape[1]) * np.log1p(np.sum(z * z, axis=1) / TAIL_DF))

    def __call__(self, coords: np.ndarray, random: np.random.RandomState) -> tuple[np.ndarray, np.ndarray]:
        k, n = coords.shape
        scale = np.sqrt(TAIL_DF / random.chisquare(TAIL_DF, size=k))
        proposed = self.mean + scale[:, None] * (random.standard_normal((k, n)) @ self.root.T)
        return proposed, self.log_density(coords) - self.log_density(proposed)


def _moves(kind: str, burn_in: np.ndarray | None = None) -> Any:
    """emcee's moves of ``kind``; "adaptive" past the burn-in (``burn_in``: its later
    positions) mixes differential evolution with the independence proposal."""
    import emcee  # type: ignore[import-untyped]

    if kind == "stretch":
        return None
    if kind == "de" or (kind == "adaptive" and burn_in is None):
        return [(emcee.moves.DEMove(), 0.8), (emcee.moves.DESnookerMove(), 0.2)]
    if kind == "adaptive" and burn_in is not None:
        try:
            proposal = _Independence(burn_in)
        except np.linalg.LinAlgError:  # a burn-in too short to span every parameter
            return _moves("de")
        return [(emcee.moves.DEMove(), 1.0 - INDEPENDENCE_SHARE),
                (emcee.moves.MHMove(proposal), INDEPENDENCE_SHARE)]
    raise ArgumentError(f"unknown moves {kind!r}")


EXTEND_LIMIT = 4  # by default the chains may grow to this many times the steps asked for


def _more_steps(kept: int, ess: np.ndarray, room: int) -> int:
    """The steps of the next round of chains of ``kept`` steps past the burn-in whose
    smallest effective sample size is that of ``ess``: what would bring it to
    :data:`ESS_LIMIT` with a fifth to spare (it grows about as the steps do), at least
    a quarter of the kept steps (R-hat falls more slowly), at most ``room``. A round is
    sized by what fell short: chains a little short grow a little, and every round
    ends with a check, so a fit stops soon after both limits are met."""
    finite = ess[np.isfinite(ess)]
    ratio = ESS_LIMIT / max(float(finite.min()), 1.0) if finite.size else 2.0
    return int(min(room, max(math.ceil(kept / 4), math.ceil(kept * (1.2 * ratio - 1.0)))))


def sample(posterior: Posterior, ev: Evaluator, *, draws: int, walkers: int, steps: int, seed: int,
           progress: bool, max_mode_evaluations: int = 3000, moves: str = "adaptive",
           max_steps: int | None = None, max_seconds: float | None = None,
           burn: int | None = None) -> Sampling:
    """The posterior mode, then ``walkers`` x ``steps`` ensemble steps, then ``draws``
    draws spread evenly over the kept steps (after the burn-in: ``burn`` steps, by
    default the first :data:`BURN_IN_SHARE` of the steps). ``acceptance`` is that of
    the kept steps.

    Chains long enough by themselves: while R-hat or the effective sample size of a
    parameter falls short of its limit, the chains are extended in rounds (the same
    moves, the kept steps growing, the burn-in as it was; each round long enough
    for the smallest effective sample size to reach its limit with a fifth to spare, at
    least a quarter of the kept steps), until both are met or the steps reach ``max_steps`` (default
    ``steps``: no extension; :func:`~kestova_tools.calibration.fit` at its default
    length allows :data:`EXTEND_LIMIT` x ``steps``) or ``max_seconds``
    have passed since the start (default no limit). Whether to extend depends only on
    the draws, so a seed gives the same fit in any process; a limit of time makes it
    depend on the machine's speed too. The :class:`ConvergenceWarning` of chains still
    short names what fell short and the limit that ended the sampling."""
    import emcee

    t0 = time.perf_counter()
    ndim = posterior.ndim
    if walkers < 2 * ndim or walkers % 2:
        raise ArgumentError(f"walkers must be even and at least {2 * ndim} (twice the {ndim} parameters), got {walkers}")
    if burn is None:
        burn = int(steps * BURN_IN_SHARE)
    elif not 0 <= burn < steps:
        raise ArgumentError(f"burn must be 0-{steps - 1} (fewer than the {steps} steps), got {burn}")
    kept = (steps - burn) * walkers
    max_steps = steps if max_steps is None else int(max_steps)
    if max_steps < steps:
        raise ArgumentError(f"max_steps must be at least the steps ({steps}), got {max_steps}")
    if draws < 1 or draws > kept:
        raise ArgumentError(f"draws must be 1-{kept} (the kept steps of {walkers} walkers x {steps} steps), got {draws}")

    before = ev.evaluations
    mode, mode_lp, _ = find_mode(ev, posterior.initial(), max_mode_evaluations)
    rng = np.random.default_rng(seed)
    start = _start(posterior, ev, mode, walkers, rng)
    ev.settle()  # the mode search ran here while a new cluster started; the sampling runs there
    # burn-in, then the kept steps: with "adaptive" moves from a proposal fitted to the
    # second half of the burn-in, fixed while the kept steps are made
    state = np.random.RandomState(seed).get_state()
    parts: list[np.ndarray] = []
    lps: list[np.ndarray] = []
    position: Any = start
    for n_steps, kind, what in ((burn, moves, "burn-in"), (steps - burn, moves, "posterior")):
        if n_steps == 0:
            continue
        learnt = None
        if burn and kind == "adaptive" and what == "posterior":
            learnt = parts[0][parts[0].shape[0] // 2:].reshape(-1, ndim)
        sampler = emcee.EnsembleSampler(walkers, ndim, ev, vectorize=True, moves=_moves(kind, learnt))
        # emcee wraps the log posterior in a function that prints a traceback of whatever
        # it raises; the evaluator's errors (a lost or stalled worker) are one line each,
        # so it is called as it is
        sampler.log_prob_fn = ev
        sampler.random_state = state
        # the steps one by one, as emcee's run_mcmc makes them, counted on stderr
        with Progress(n_steps, what, "step", enabled=progress) as bar:
            for position in sampler.sample(position, iterations=n_steps):
                bar.update()
        state = sampler.random_state
        parts.append(np.asarray(sampler.get_chain()))
        lps.append(np.asarray(sampler.get_log_prob()))
        accepted = sampler.acceptance_fraction
    chain = np.concatenate(parts)
    rhat, ess = diagnostics(chain[burn:])
    notes = convergence_notes(posterior.names, rhat, ess)
    total = steps
    rounds = 0
    # the sampler of the kept steps goes on from where it stopped: emcee appends the
    # new steps to its chain and carries its random state
    while notes and total < max_steps and steps > burn and (
            max_seconds is None or time.perf_counter() - t0 < max_seconds):
        more = _more_steps(total - burn, ess, max_steps - total)
        with Progress(more, f"longer chains (round {rounds + 1})", "step", enabled=progress) as bar:
            for position in sampler.sample(position, iterations=more):
                bar.update()
        total += more
        rounds += 1
        parts[-1] = np.asarray(sampler.get_chain())
        lps[-1] = np.asarray(sampler.get_log_prob())
        accepted = sampler.acceptance_fraction
        chain = np.concatenate(parts)
        rhat, ess = diagnostics(chain[burn:])
        notes = convergence_notes(posterior.names, rhat, ess)
    log_prob = np.concatenate(lps)
    flat = chain[burn:].reshape(-1, ndim)
    flat_lp = log_prob[burn:].reshape(-1)
    pick = np.linspace(0, flat.shape[0] - 1, draws).round().astype(int)
    if notes:
        ended = ""
        if max_steps > steps:
            limit = (f"the limit of max_seconds={max_seconds:g}" if total < max_steps and max_seconds is not None
                     else f"the limit of max_steps={max_steps}")
            ended = f" after {rounds} round{'s' * (rounds != 1)} of longer chains ({total} steps, {limit})"
        warnings.warn("the posterior draws may not have converged" + ended + ": " + "; ".join(notes) + "; "
                      + convergence_advice(posterior, total, ess), ConvergenceWarning, stacklevel=3)
    return Sampling(
        names=posterior.names, mode=mode, mode_log_posterior=mode_lp, chain=chain, log_prob=log_prob,
        burn=burn, draws=flat[pick].copy(), draw_log_prob=flat_lp[pick].copy(), rhat=rhat, ess=ess,
        acceptance=float(np.mean(accepted)),
        evaluations=ev.evaluations - before, seconds=time.perf_counter() - t0, seed=seed, warnings=notes,
        steps=total, rounds=rounds,
    )
