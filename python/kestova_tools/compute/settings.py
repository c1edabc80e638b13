"""The settings of computing on clusters that are needed before any array exists: the
default number of workers, the size below which a batch runs in this process, and the
time allowed to reach a cluster.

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


def connect_timeout() -> float:
    """Seconds allowed to reach a scheduler: ``$KESTOVA_CONNECT_TIMEOUT`` when it is
    set (a positive number of seconds; :class:`ClusterError` otherwise), else
    :data:`CONNECT_TIMEOUT`. Read at every connection, so that it may be set at any
    time before one."""
    text = os.environ.get(CONNECT_TIMEOUT_VARIABLE, "").strip()
    if not text:
        return float(CONNECT_TIMEOUT)
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not (math.isfinite(seconds) and seconds > 0):
        raise ClusterError(f"{CONNECT_TIMEOUT_VARIABLE} must be a positive number of seconds, got {text!r}")
    return seconds


def default_workers() -> int:
    """Worker processes of a local cluster: one per CPU this process may use."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # pragma: no cover - platforms without affinity
        return max(1, os.cpu_count() or 1)
