"""The settings of a batch of draws that are needed before any array exists: the
default factors (as plain values), the default number of workers, the size below which
a batch runs in this process, and the time allowed to reach a cluster.

Nothing here imports NumPy, xarray or dask, so the command line can describe its batch
options (``kestova-run --help``) without loading them. :mod:`kestova_tools.workflows.batch`
builds its :class:`~kestova_tools.workflows.batch.Factor` objects from :data:`DEFAULT_FACTOR_SPECS`.
"""

from __future__ import annotations

import os
from typing import Final

# name: (inputs multiplied, distribution, median, log-sd, description)
DEFAULT_FACTOR_SPECS: Final[dict[str, tuple[tuple[str, ...], str, float, float, str]]] = {
    "incidence_scale": (
        ("total_rate",), "lognormal", 1.0, 0.20,
        "multiplier on the adult incidence rate of every year"),
    "progression_scale": (
        ("cd4_progression",), "lognormal", 1.0, 0.15,
        "multiplier on the CD4 progression rates of untreated adults"),
    "untreated_mortality_scale": (
        ("cd4_mortality",), "lognormal", 1.0, 0.15,
        "multiplier on the HIV mortality of untreated adults"),
    "art_mortality_scale": (
        ("mortality",), "lognormal", 1.0, 0.30,
        "multiplier on the mortality of adults on treatment"),
}

# A batch of fewer draws than this runs in this process unless workers, a scheduler or
# a client are given: below it, starting a local cluster (its worker processes import
# the toolkit) costs more time than the second worker saves. Measured with
# benchmarks/bench_batch.py --break-even on this 2-core machine: a local cluster of two
# workers took 1.3-2.8 s to start and return its first draw; a draw took 3.4-3.5 ms of
# CPU in this process and 3.9-4.0 ms on a worker, so with a core per worker the cluster
# pays from about 850-2000 draws (and on a busy machine, where the other core is taken,
# not at all).
IN_PROCESS_BELOW: Final = 1000

# Seconds allowed to reach the scheduler of an existing cluster.
CONNECT_TIMEOUT: Final = 10


def default_workers() -> int:
    """Worker processes of a local cluster: one per CPU this process may use."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # pragma: no cover - platforms without affinity
        return max(1, os.cpu_count() or 1)
