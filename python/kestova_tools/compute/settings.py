"""The settings of computing on clusters that are needed before any array exists: the
default number of workers, the size below which a batch runs in this process, and the
time allowed to reach a cluster and to wait for a worker.

Nothing here imports NumPy, xarray or dask, so the command lines can describe their
cluster options without loading them.
"""

from __future__ import annotations

import math
import os
from typing import Final

from ..errors import ClusterError

# A batch of fewer draws than this runs in this process unless workers, a scheduler or
# a client are given: below it, starting a local cluster (its worker processes import
# the toolkit) costs more time than the second worker saves. Measured with
# benchmarks/bench_batch.py --break-even on this 2-core machine: a local cluster of two
# workers took 1.3-2.8 s to start and return its first draw; a draw took 3.4-3.5 ms of
# CPU in this process and 3.9-4.0 ms on a worker, so with a core per worker the cluster
# pays from about 850-2000 draws (and on a busy machine, where the other core is taken,
# not at all).
IN_PROCESS_BELOW: Final = 1000

# Seconds allowed to reach the scheduler of an existing cluster, unless
# CONNECT_TIMEOUT_VARIABLE says otherwise (see connect_timeout).
CONNECT_TIMEOUT: Final = 10

# The environment variable that sets another time to reach a scheduler, in seconds
# (a positive number), for every connection this process makes.
CONNECT_TIMEOUT_VARIABLE: Final = "KESTOVA_CONNECT_TIMEOUT"

# Seconds a worker that holds work may stay silent before it is taken for stalled (a
# stopped process, a frozen host), unless WORKER_TIMEOUT_VARIABLE says otherwise (see
# worker_timeout). A worker answers a piece of a fit's work in milliseconds and a call
# through dask in well under a second: a minute of silence is no busy worker.
WORKER_TIMEOUT: Final = 60

# The environment variable that sets another such time, in seconds (a positive number).
WORKER_TIMEOUT_VARIABLE: Final = "KESTOVA_WORKER_TIMEOUT"


def _seconds(variable: str, default: float) -> float:
    """``$variable`` as a positive number of seconds (:class:`ClusterError`
    otherwise), or ``default`` when it is not set."""
    text = os.environ.get(variable, "").strip()
    if not text:
        return float(default)
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not (math.isfinite(seconds) and seconds > 0):
        raise ClusterError(f"{variable} must be a positive number of seconds, got {text!r}")
    return seconds


def connect_timeout() -> float:
    """Seconds allowed to reach a scheduler: ``$KESTOVA_CONNECT_TIMEOUT`` when it is
    set (a positive number of seconds; :class:`ClusterError` otherwise), else
    :data:`CONNECT_TIMEOUT`. Read at every connection, so that it may be set at any
    time before one."""
    return _seconds(CONNECT_TIMEOUT_VARIABLE, CONNECT_TIMEOUT)


def worker_timeout() -> float:
    """Seconds every wait for a worker's answer may last: ``$KESTOVA_WORKER_TIMEOUT``
    when it is set (a positive number of seconds; :class:`ClusterError` otherwise),
    else :data:`WORKER_TIMEOUT`. Read when a fit's workers are first reached."""
    return _seconds(WORKER_TIMEOUT_VARIABLE, WORKER_TIMEOUT)


def default_workers() -> int:
    """Worker processes of a local cluster: one per CPU this process may use."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # pragma: no cover - platforms without affinity
        return max(1, os.cpu_count() or 1)
