"""The one executor of work on projections: in this process, or on the workers of a
dask cluster (a new local one, an existing one reached at its scheduler's address, or a
connected client), for the batch draws and the fit alike.

A parameter set travels one way only: as a :class:`ModelInputs`, the validated model's
arrays with the years and attributes of the set, pickled as those arrays and sent once
to every process that computes on it; each such process builds one
:class:`~kestova_tools.Projection` on a copy of them (:meth:`ModelInputs.projection`),
the first time it needs it, and keeps it with the inputs for all the work it does there.

Two ways to hand out work, one for each kind of workflow:

* :meth:`Executor.map_chunks`: independent chunks of work (the batch's draws) as cluster
  tasks, their results as they complete, a chunk whose task failed (its worker died)
  given back as its exception;
* :meth:`Executor.serve`: one object (the fit's posterior) held on every worker and many
  short rounds of calls to its methods, over direct authenticated connections to the
  workers (:class:`~.remote.Channels`) or, where those cannot be made, dask actors.

Nothing here is shared between executors: several batches or fits in threads of one
process each have their own.
"""

from __future__ import annotations

import threading
import time
import uuid
from collections.abc import Callable, Iterator, Sequence
from contextlib import AbstractContextManager, contextmanager
from typing import TYPE_CHECKING, Any

import numpy as np

from ..errors import ChannelError, ClusterError
from ..model.projection import Projection
from .cluster import cluster_client
from .remote import Channels, call_chunk
from .settings import WORKER_TIMEOUT_VARIABLE, default_workers, worker_timeout

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["ModelInputs", "Executor", "Served", "open_executor", "spare_core"]


class ModelInputs:
    """A validated parameter set as the model's arrays (those of
    :func:`~kestova_tools.data.parameters.model_arrays`), its years and attributes: what
    is sent to a worker of a parameter set, and all that is sent of it.

    Its arrays are never changed. :meth:`projection` gives the one projection of these
    inputs in this process, built on a copy of them the first time, and holds the
    inputs' lock while it is used: work on one set in several threads takes turns (a
    run holds the interpreter lock throughout anyway) and sees only its own changes.
    A pickled copy carries the arrays, never the projection."""

    def __init__(self, arrays: dict[str, Any], years: Sequence[int] | np.ndarray,
                 attrs: dict[str, Any] | None = None) -> None:
        self.arrays = arrays
        self.years = np.asarray(years, dtype=np.int32)
        self.attrs = dict(attrs or {})
        self._lock = threading.Lock()
        self._projection: Projection | None = None

    @classmethod
    def of(cls, parameters: xr.Dataset) -> ModelInputs:
        """The inputs of ``parameters``, validated in full first
        (:class:`~kestova_tools.ParameterError`)."""
        from ..data.parameters import model_arrays, validate_parameters

        validate_parameters(parameters)
        return cls(model_arrays(parameters), parameters.variables["year"].values, dict(parameters.attrs))

    def __getstate__(self) -> dict[str, Any]:
        return {"arrays": self.arrays, "years": self.years, "attrs": self.attrs}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__init__(state["arrays"], state["years"], state["attrs"])  # type: ignore[misc]

    @contextmanager
    def projection(self) -> Iterator[Projection]:
        """The projection of these inputs in this process, the inputs' lock held."""
        with self._lock:
            yield self._built()

    def built(self) -> Projection:
        """The projection of these inputs in this process (built if need be), for
        reading what does not change between runs."""
        with self._lock:
            return self._built()

    def _built(self) -> Projection:
        if self._projection is None:
            arrays = {k: np.array(v, order="F", copy=True) if isinstance(v, np.ndarray) else v
                      for k, v in self.arrays.items()}
            self._projection = Projection.from_arrays(arrays, self.years, self.attrs)
        return self._projection


# --- one object on every worker, many rounds of calls ------------------------------


class _Holder:
    """A worker's copy of an object kept there as a dask actor, for clusters that are
    not reached directly: calls go from the client to the worker without a round
    through the scheduler."""

    def __init__(self, held: Any) -> None:
        self.held = held

    def call(self, method: str, chunk: list[Any], whole: bool) -> list[Any]:
        return call_chunk(self.held, method, chunk, whole)


class Served:
    """An object held by every worker of a cluster, its methods called over many inputs
    at a time (:meth:`map`). ``route``: "direct" (one authenticated connection per
    worker process, :class:`~.remote.Channels`) or "actors" (one dask actor per thread
    of every worker). Every input gives the value computed in this process, in the
    order of the inputs. No wait for the workers lasts longer than
    :func:`~.settings.worker_timeout` seconds: past it, a :class:`ClusterError` (a
    :class:`ChannelError` on the direct route) names the limit."""

    def __init__(self, client: Any, held: Any, direct: bool) -> None:
        self._client = client
        self._channels: Channels | None = None
        self._holders: list[Any] = []
        self._futures: list[Any] = []
        self.limit = worker_timeout()
        if direct and _plain_tcp(client):
            try:
                self._channels = Channels(client, held)
                self.route = "direct"
                return
            except ChannelError:
                pass  # through dask, then
        try:
            with self._limited("the posterior sent to them"):
                remote = client.scatter(held, broadcast=True, hash=False, timeout=self.limit)
            self._futures.append(remote)
            tag = uuid.uuid4().hex[:10]
            for address, threads in sorted(client.nthreads().items()):
                for k in range(max(1, int(threads))):
                    future = client.submit(_Holder, remote, actor=True, workers=[address],
                                           allow_other_workers=False, key=f"kestova-held-{tag}-{address}-{k}")
                    self._futures.append(future)
                    with self._limited("the copy of the posterior they hold"):
                        self._holders.append(future.result(timeout=self.limit))
            if not self._holders:
                raise ClusterError("the cluster has no workers")
        except BaseException:
            self.close()
            raise
        self.route = "actors"

    @contextmanager
    def _limited(self, what: str) -> Iterator[None]:
        """Turns dask's time-out of a wait for the workers into a :class:`ClusterError`."""
        try:
            yield
        except TimeoutError:
            raise ClusterError(f"the cluster's workers did not answer {what} within {self.limit:g} s "
                               f"(a stalled worker? {WORKER_TIMEOUT_VARIABLE} sets the limit)") from None

    def map(self, method: str, items: list[Any], whole: bool = False, chunks: int | None = None,
            here: Any = None) -> list[Any]:
        """``method`` of the held object over every item, in order; ``whole``: the
        method takes a list of items and returns one result per item. ``chunks``: the
        number of chunks on actors (default one per actor). ``here``: this process's
        copy of the object, which computes a share of the items on the direct route
        (:meth:`~.remote.Channels.map`)."""
        if self._channels is not None:
            return self._channels.map(method, items, whole, here)
        n = len(items)
        k = max(1, min(n, chunks or len(self._holders)))
        bounds = np.linspace(0, n, k + 1).round().astype(int)
        calls = [self._holders[j % len(self._holders)].call(method, items[a:b], whole)
                 for j, (a, b) in enumerate(zip(bounds[:-1], bounds[1:]))]
        deadline = time.monotonic() + self.limit  # the calls run together: one limit for all
        with self._limited(f"the calls of {method}"):
            return [x for call in calls for x in call.result(timeout=max(0.0, deadline - time.monotonic()))]

    def close(self) -> None:
        if self._channels is not None:
            self._channels.close()
            self._channels = None
        self._holders = []
        if self._futures:
            self._client.cancel(self._futures)
            self._futures = []


def spare_core(client: Any) -> bool:
    """Whether this machine has a CPU for this process beside the workers of ``client``'s
    cluster that run on it (those at a loopback address, as a local cluster's do): one
    CPU per worker thread. Where the workers take every CPU (two workers on two CPUs),
    a share computed here only makes three processes take turns on two CPUs, and a
    round of evaluations waits for whichever the system set aside."""
    from distributed.comm.addressing import get_address_host

    local = 0
    for address, threads in client.nthreads().items():
        try:
            host = get_address_host(str(address))
        except (TypeError, ValueError):
            continue
        if host in ("localhost", "::1") or host.startswith("127."):
            local += max(1, int(threads))
    return default_workers() > local


def _plain_tcp(client: Any) -> bool:
    """Whether the client's scheduler and every worker are on plain TCP."""
    from distributed.comm.addressing import parse_address

    try:
        addresses = [client.scheduler.address, *client.nthreads()]
        return all(parse_address(str(address))[0] == "tcp" for address in addresses)
    except (AttributeError, TypeError, ValueError):
        return False


# --- the executor ------------------------------------------------------------------


class _Starting:
    """A cluster started on a thread of its own while work goes on here; the thread
    also closes it (a dask client is closed where it was opened)."""

    def __init__(self, start: Callable[[], AbstractContextManager[Any]]) -> None:
        self._start = start
        self._ready = threading.Event()
        self._stop = threading.Event()
        self.client: Any = None
        self.error: BaseException | None = None
        self._thread = threading.Thread(target=self._run, name="kestova-cluster-start", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        try:
            with self._start() as client:
                self.client = client
                self._ready.set()
                self._stop.wait()
        except BaseException as exc:  # raised in the thread that waits for the cluster
            if self.error is None:
                self.error = exc
        finally:
            self._ready.set()

    def ready(self) -> bool:
        return self._ready.is_set()

    def wait(self) -> None:
        self._ready.wait()

    def close(self) -> None:
        self._stop.set()
        self._thread.join()


class Executor:
    """Where work runs: this process (no client), or a cluster, possibly still being
    started (``starting``; :meth:`up` tells when it can be used). Made by
    :func:`open_executor`, which also closes it."""

    def __init__(self, client: Any = None, starting: _Starting | None = None) -> None:
        self._client = client
        self._starting = starting
        self._shared: list[Any] = []
        self._served: list[Served] = []

    @property
    def here(self) -> bool:
        """Whether the work runs in this process (no cluster, nor one starting)."""
        return self._client is None and self._starting is None

    def up(self, wait: bool = False) -> bool:
        """Whether the cluster can take work (``wait``: once it is started); raises why
        a cluster being started could not start. False in this process."""
        starting = self._starting
        if starting is not None:
            if wait:
                starting.wait()
            if not starting.ready():
                return False
            if starting.error is not None:
                raise starting.error
            self._client = starting.client
        return self._client is not None

    @property
    def client(self) -> Any:
        """The cluster's client (None in this process or while the cluster starts)."""
        return self._client

    def threads(self) -> int:
        """Worker threads of the cluster (1 in this process)."""
        if self._client is None:
            return 1
        return int(sum(self._client.nthreads().values()))

    # -- independent chunks (the batch) ---------------------------------------------

    def share(self, values: list[Any]) -> list[Any]:
        """``values`` to be passed to :meth:`map_chunks`: on a cluster a single value
        goes to every worker once, several wherever the scheduler puts them; in this
        process they are the values themselves."""
        if self._client is None:
            return list(values)
        sent = self._client.scatter(values, broadcast=len(values) == 1, hash=False)
        self._shared.extend(sent)
        return list(sent)

    def map_chunks(self, fn: Callable[..., Any], chunks: list[Any], *args: Any,
                   name: str = "kestova") -> Iterator[tuple[int, Any, BaseException | None]]:
        """``fn(chunk, *args)`` of every chunk, as (chunk index, result, None) in the
        order of completion; on a cluster a chunk whose task failed (its worker died,
        or it could not run there) comes as (index, None, exception). In this process
        the chunks run in order and an exception of ``fn`` propagates."""
        client = self._client
        if client is None:
            for i, chunk in enumerate(chunks):
                yield i, fn(chunk, *args), None
            return
        import distributed

        dist: Any = distributed
        tag = uuid.uuid4().hex[:12]
        futures = [client.submit(fn, chunk, *args, key=f"{name}-{tag}-{i}", pure=False)
                   for i, chunk in enumerate(chunks)]
        index = {f.key: i for i, f in enumerate(futures)}
        try:
            for future in dist.as_completed(futures):
                i = index[future.key]
                if future.status == "finished":
                    result, error = future.result(), None
                else:
                    result, error = None, future.exception()
                future.release()
                yield i, result, error
        finally:
            client.cancel([f for f in futures if not f.done()])

    # -- one object, many rounds (the fit) ------------------------------------------

    def serve(self, held: Any, direct: bool = True) -> Served:
        """``held`` on every worker of the cluster (see :class:`Served`), released when
        the executor closes. The cluster must be up."""
        if not self.up():
            raise RuntimeError("the cluster is not up")
        served = Served(self._client, held, direct)
        self._served.append(served)
        return served

    def close(self) -> None:
        for served in self._served:
            served.close()
        self._served = []
        if self._shared and self._client is not None:
            self._client.cancel(self._shared)
        self._shared = []


@contextmanager
def open_executor(workers: int | None = None, scheduler: str | None = None, client: Any = None, *,
                  here: bool = False, background: bool = False,
                  timeout: float | None = None) -> Iterator[Executor]:
    """The executor of ``here`` (this process), of ``client``, of the cluster whose
    scheduler is at ``scheduler`` (reached within ``timeout`` seconds, default
    :func:`~.settings.connect_timeout`), or of a new local cluster of ``workers``
    processes (None: :func:`~.settings.default_workers`), whose workers are checked
    before any work is sent (:class:`~kestova_tools.errors.ClusterError`). With
    ``background`` a new local cluster starts on a thread of its own while the caller
    goes on (:meth:`Executor.up`); a cluster that fails to start then raises on leaving
    at the latest."""
    if here:
        yield Executor()
        return
    if background and client is None and scheduler is None:
        starting = _Starting(lambda: cluster_client(workers, None, None))
        try:
            ex = Executor(starting=starting)
            try:
                yield ex
                ex.up()  # a cluster that failed to start fails the work
            finally:
                ex.close()
        finally:
            starting.close()
        if starting.error is not None:
            raise starting.error
        return
    with cluster_client(workers, scheduler, client, timeout=timeout) as connected:
        ex = Executor(connected)
        try:
            yield ex
        finally:
            ex.close()
