"""Connections to dask.distributed clusters for the executor that computes on them
(:mod:`.executor`: batch draws, the calibration's sampler): a new local cluster, an existing cluster
reached at its scheduler's address, or a connected client, with the workers checked
before any work is sent. Every failure is a :class:`ClusterError` with a one-line
message.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from contextlib import ExitStack, contextmanager
from pathlib import Path
from typing import TYPE_CHECKING, Any, Final

from ..errors import (
    MESSAGE_LIMIT,
    ArgumentError,
    ClusterError,
    count_argument,
    one_line,
)
from .settings import (
    WORKER_TIMEOUT_VARIABLE,
    connect_timeout,
    default_workers,
    worker_timeout,
)

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["ClusterError", "WORKER_ENV_NOTE", "local_client", "check_scheduler_address", "connect",
           "cluster_client", "run_on_workers", "tls_security", "TLS_SETTINGS"]

WORKER_ENV_NOTE: Final = "the workers need the same kestova and kestova_tools as this process"


def _worker_ready() -> str:
    """Run on every worker of an existing cluster before any work is sent."""
    import kestova

    from ..model import projection  # noqa: F401  (the toolkit's fast path imports on the worker)

    return str(getattr(kestova, "__file__", "kestova"))


@contextmanager
def local_client(workers: int | None = None) -> Iterator[Client]:
    """A client of a new ``LocalCluster`` of ``workers`` processes (default
    :func:`default_workers`) with one thread each, on the loopback interface, its
    scheduler's web server on a free loopback port; closed on leaving."""
    import logging

    import dask
    import distributed

    dist: Any = distributed  # largely unannotated
    n = default_workers() if workers is None else workers
    try:
        n = count_argument("workers", n, 1)
    except ArgumentError:
        raise ArgumentError(f"a local cluster needs at least 1 worker, got {workers!r}") from None
    # The scheduler always serves its web pages (health, status); on a fixed port
    # (8787, the default, also what None gives) a second cluster or any other program
    # there makes it warn "Port 8787 is already in use": a free port avoids that.
    # The workers' sampling profiler (for the dashboard's profile pages) takes the
    # interpreter lock every few milliseconds: a tenth of a projection's time. The
    # event loops' watchdog ticks every 20 ms by default, in every process; once a
    # second still tells a blocked loop, at half the idle cost. The memory monitor of
    # every worker and nanny reads the process's memory every 100 ms by default: once
    # a second took a worker's CPU time a draw from about 10 % above that of the same
    # draw in this process to about 5 % (benchmarks/bench_batch.py), and still catches
    # a worker running out of memory.
    settings = {"distributed.worker.profile.enabled": False, "distributed.admin.tick.interval": "1s",
                "distributed.worker.memory.monitor-interval": "1s"}
    with dask.config.set(settings), dist.LocalCluster(
        n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR,
    ) as cluster, dist.Client(cluster) as connected:
        yield connected


def _unguarded_script_hint() -> str:
    """Words on the likely cause of a local cluster that failed to start, when this
    process runs a script with no ``if __name__ == "__main__":`` block at its top level:
    each worker process starts by importing the script anew, runs its top-level code,
    and so tries to start workers of its own before it is ready, which stops it ("" when
    the script has such a block, or there is no script)."""
    import ast
    import sys

    path = getattr(sys.modules.get("__main__"), "__file__", None)
    if not path or not str(path).endswith(".py"):
        return ""
    try:
        tree = ast.parse(Path(path).read_text(encoding="utf-8"))
    except (OSError, SyntaxError, ValueError):
        return ""
    for node in tree.body:
        if isinstance(node, ast.If) and "__name__" in ast.unparse(node.test):
            return ""
    return (f"; the script {Path(path).name} has no 'if __name__ == \"__main__\":' block: worker processes "
            "start by importing it again, so put the code that starts the workers under that guard")


_SCHEMES_WITH_PORT: Final = ("tcp", "tls", "ws", "wss")


def check_scheduler_address(address: str) -> str:
    """Raises :class:`ClusterError` with a one-line reason when ``address`` is not a
    scheduler address (``tcp://HOST:PORT``, or another scheme dask knows); returns it."""
    from distributed.comm import registry
    from distributed.comm.addressing import parse_address, parse_host_port

    example = "expected an address such as tcp://127.0.0.1:8786"
    if not isinstance(address, str) or not address.strip():
        raise ClusterError(f"empty scheduler address; {example}")
    try:
        scheme, location = parse_address(address)
    except (ValueError, TypeError) as exc:
        raise ClusterError(f"malformed scheduler address {address!r} ({exc}); {example}") from None
    if scheme not in registry.backends:
        known = ", ".join(f"{b}://" for b in sorted(registry.backends))
        raise ClusterError(f"unknown scheme {scheme}:// in scheduler address {address!r} "
                           f"(known: {known}); {example}")
    if scheme in _SCHEMES_WITH_PORT:
        try:
            host, port = parse_host_port(location)
        except (ValueError, TypeError) as exc:
            raise ClusterError(f"malformed scheduler address {address!r} ({exc}); {example}") from None
        if not host or not port:
            raise ClusterError(f"malformed scheduler address {address!r} (needs a host and a port); {example}")
    return address


# The dask settings that give a client of a cluster secured by TLS its certificates
# (dask's configuration files, or the environment variables of their names, e.g.
# DASK_DISTRIBUTED__COMM__TLS__CA_FILE): the authority's certificate, and this client's
# certificate with its key (in the same file unless the key is given apart).
TLS_SETTINGS: Final = ("distributed.comm.tls.ca-file", "distributed.comm.tls.client.cert",
                       "distributed.comm.tls.client.key")


def tls_security(scheduler: str) -> Any:
    """The ``distributed.security.Security`` of a ``tls://`` scheduler, its certificate
    files taken from dask's configuration (:data:`TLS_SETTINGS`); :class:`ClusterError`
    naming the setting when the authority or the client's certificate is not set, or
    naming the file that does not exist. (A client made with any other ``Security`` is
    passed as ``client=``.)"""
    import dask
    from distributed.security import Security

    ca, cert, key = (dask.config.get(name, None) for name in TLS_SETTINGS)
    for name, value in zip(TLS_SETTINGS, (ca, cert)):
        if not value:
            raise ClusterError(f"the scheduler at {scheduler} is reached over TLS, which needs the dask "
                               f"setting {name} (certificate files: {', '.join(TLS_SETTINGS)}); "
                               "or pass a client connected with its security object")
    for name, value in zip(TLS_SETTINGS, (ca, cert, key)):
        if value and not Path(str(value)).is_file():
            raise ClusterError(f"the TLS file {value} of the dask setting {name} does not exist")
    return Security(tls_ca_file=str(ca), tls_client_cert=str(cert), tls_client_key=key and str(key),  # type: ignore[no-untyped-call]
                    require_encryption=True)


@contextmanager
def connect(scheduler: str, timeout: float | None = None) -> Iterator[Client]:
    """A client of the existing cluster whose scheduler is at ``scheduler``, after
    checking the address, reaching the scheduler within ``timeout`` seconds (default
    :func:`~.settings.connect_timeout`: 10 s unless ``$KESTOVA_CONNECT_TIMEOUT`` says
    otherwise) and checking that its workers can run the model; :class:`ClusterError`
    (one line) otherwise. A ``tls://`` scheduler is reached with the certificates of
    dask's configuration (:func:`tls_security`). Closed on leaving."""
    import distributed

    dist: Any = distributed
    check_scheduler_address(scheduler)
    if timeout is None:
        timeout = connect_timeout()
    secured = {"security": tls_security(scheduler)} if scheduler.startswith("tls://") else {}
    try:
        connected = dist.Client(scheduler, timeout=f"{timeout}s", **secured)
    except (OSError, TimeoutError) as exc:
        raise ClusterError(
            f"cannot reach the scheduler at {scheduler} within {timeout:g} s ({_short(exc)})") from None
    except (ValueError, TypeError) as exc:  # TypeError: dask's word for a TLS setting it cannot use
        raise ClusterError(f"cannot connect to the scheduler at {scheduler} ({_short(exc)})") from None
    with connected:
        _check_workers(connected)
        yield connected


def _short(exc: BaseException) -> str:
    text = " ".join(str(exc).split()) or type(exc).__name__
    return text if len(text) <= 200 else text[:197] + "..."


@contextmanager
def cluster_client(workers: int | None, scheduler: str | None, client: Client | None,
                   timeout: float | None = None) -> Iterator[Any]:
    """A client to compute on: ``client`` itself (its workers checked), one of the
    cluster whose scheduler is at ``scheduler`` (:func:`connect`, within ``timeout``
    seconds), or one of a new local cluster of ``workers`` processes
    (:func:`local_client`; None: the default number)."""
    if client is not None:
        _check_workers(client)
        yield client
    elif scheduler is not None:
        with connect(scheduler, timeout) as connected:
            yield connected
    else:
        with ExitStack() as stack:
            try:
                connected = stack.enter_context(local_client(workers))
            except (OSError, TimeoutError, RuntimeError) as exc:
                raise ClusterError(f"the local cluster could not be started ({_short(exc)})"
                                   + _unguarded_script_hint()) from exc
            yield connected


def run_on_workers(client: Any, function: Callable[..., Any], *args: Any, what: str,
                   timeout: float | None = None) -> dict[str, Any]:
    """``client.run(function, *args)``: the result of ``function`` on every worker, by
    worker address, within ``timeout`` seconds (default
    :func:`~.settings.worker_timeout`); a worker that stalled (a stopped process, a
    frozen host) would keep dask's call waiting for ever, so past the limit it is a
    :class:`ClusterError` naming ``what`` was asked and the limit. An exception of
    ``function`` on a worker propagates."""
    limit = worker_timeout() if timeout is None else timeout
    try:
        result: dict[str, Any] = client.sync(client._run, function, *args, callback_timeout=limit)
    except TimeoutError:
        raise ClusterError(f"the cluster's workers did not answer {what} within {limit:g} s "
                           f"(a stalled worker? {WORKER_TIMEOUT_VARIABLE} sets the limit)") from None
    return result


def _check_workers(client: Any) -> None:
    try:
        run_on_workers(client, _worker_ready, what="the check that they can run kestova")
    except ClusterError:
        raise
    except Exception as exc:
        raise ClusterError(f"the cluster's workers cannot run kestova ({one_line(exc, named=True, limit=MESSAGE_LIMIT)}); {WORKER_ENV_NOTE}") from exc


