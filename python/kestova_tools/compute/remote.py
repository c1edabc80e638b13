"""Direct connections from a fit to the workers of a dask cluster.

An ensemble sampler asks for the log posteriors of a few walkers, waits, and asks
again: a fit makes over a thousand such rounds, each worth a few model runs per
worker. Through dask (an actor call) a round trip costs milliseconds of messages,
serialisation and thread hand-overs, as much as a third of the work it carries. So each
worker, reached once through dask, opens a listening socket on its own host; the fit
connects to it, proves it knows a secret key sent through dask (the HMAC challenge of
``multiprocessing.connection``, both ways, before anything is unpickled), hands over
the posterior, and from then on sends pieces of work and receives their results on
that connection, a round trip of a fraction of a millisecond.

Every worker has two pieces in hand, so that it never waits for the next one, and
whichever worker is free takes the next piece; the pieces shrink with the inputs left
(a quarter of them over two workers, down to single inputs at the end), so that a
round of the sampler takes few messages, and a slower worker (a busy core) does less
of it while the workers still finish together. The fit may compute a share itself
(``here``): it hands out the workers' first pieces, then takes single inputs while
no answer is waiting, so that it computes instead of sleeping through every round
(the sampler's next move cannot start before the round ends).
The results are put back in the order of the inputs, and every input gives the same
value wherever it is computed: the draws do not depend on the workers.

No wait for a worker lasts for ever: a worker that holds work and has sent nothing for
:func:`~.settings.worker_timeout` seconds (a stopped process, a frozen host), or whose
connection takes longer than that to read or write, fails the fit with a
:class:`ChannelError` naming the worker and the limit. The workers themselves wait for
the fit without a limit (it computes between rounds), until it closes the connection.

Only for clusters on plain TCP: a cluster secured by TLS is reached through dask's
own encrypted connections (see :class:`kestova_tools.calibration.sampling.Evaluator`).
"""

from __future__ import annotations

import pickle
import secrets
import selectors
import socket
import struct
import threading
import time
from collections import deque
from multiprocessing import AuthenticationError
from multiprocessing.connection import Connection, answer_challenge, deliver_challenge
from typing import Any

from ..errors import ChannelError
from .cluster import run_on_workers
from .settings import WORKER_TIMEOUT_VARIABLE, worker_timeout

__all__ = ["Channels", "ChannelError", "call_chunk", "serve", "ACCEPT_TIMEOUT", "CONNECT_TIMEOUT", "DEPTH"]

ACCEPT_TIMEOUT = 20.0  # seconds a worker waits for the fit to connect
CONNECT_TIMEOUT = 5.0  # seconds the fit tries a worker before it goes through dask instead
DEPTH = 2  # pieces in the hands of every worker


def call_chunk(posterior: Any, method: str, chunk: list[Any], whole: bool) -> list[Any]:
    """One method of the posterior over a chunk of inputs, item by item or (``whole``)
    on the chunk at once."""
    fn = getattr(posterior, method)
    return list(fn(chunk)) if whole else [fn(item) for item in chunk]


# --- on the worker -------------------------------------------------------------------


def serve(authkey: bytes, dask_worker: Any = None) -> tuple[str, int]:
    """Run on every worker by ``Client.run``: listens on the worker's host for the fit's
    connection (one, within :data:`ACCEPT_TIMEOUT`) and serves it on a thread of its
    own until the fit closes it. Returns the (host, port) to connect to."""
    from distributed.comm.addressing import get_address_host

    host = get_address_host(dask_worker.address) if dask_worker is not None else "127.0.0.1"
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    try:
        listener.bind((host, 0))
        listener.listen(1)
        listener.settimeout(ACCEPT_TIMEOUT)
        address = listener.getsockname()[:2]
    except BaseException:
        listener.close()
        raise
    threading.Thread(target=_session, args=(listener, authkey), daemon=True,
                     name="kestova-fit-evaluations").start()
    return str(address[0]), int(address[1])


def _accept(listener: socket.socket, authkey: bytes) -> Connection | None:
    """The first connection that proves it holds ``authkey`` before the deadline."""
    deadline = time.monotonic() + ACCEPT_TIMEOUT
    try:
        while (left := deadline - time.monotonic()) > 0:
            listener.settimeout(left)
            try:
                sock, _ = listener.accept()
            except OSError:  # the deadline passed
                return None
            try:
                conn = _connection(sock, left)
            except OSError:
                continue
            try:
                deliver_challenge(conn, authkey)
                answer_challenge(conn, authkey)
            except (OSError, EOFError, AuthenticationError):  # a stranger, or too slow: nothing is unpickled
                conn.close()
                continue
            _limit(conn, None)
            return conn
        return None
    finally:
        listener.close()


def _connection(sock: socket.socket, handshake_seconds: float) -> Connection:
    """A message connection on a connected socket, blocking, its reads and writes
    limited to ``handshake_seconds`` until :func:`_limit` lifts the limit."""
    try:
        sock.settimeout(None)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = Connection(sock.detach())
    except BaseException:
        sock.close()
        raise
    _limit(conn, handshake_seconds)
    return conn


def _limit(conn: Connection, seconds: float | None) -> None:
    """Reads and writes of ``conn`` fail after ``seconds`` of waiting (None: never)."""
    micro = 0 if seconds is None else max(1, round(seconds * 1e6))
    value = struct.pack("ll", micro // 1_000_000, micro % 1_000_000)
    sock = socket.socket(fileno=conn.fileno())
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, value)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, value)
    finally:
        sock.detach()


def _session(listener: socket.socket, authkey: bytes) -> None:
    conn = _accept(listener, authkey)
    if conn is None:
        return
    with conn:
        try:
            try:
                posterior = pickle.loads(conn.recv_bytes())
            except (EOFError, OSError):
                raise
            except Exception as exc:  # e.g. a class this worker cannot import: the fit goes through dask
                conn.send(("error", f"{type(exc).__name__}: {exc}", 0.0))
                return
            conn.send(("ok", None, 0.0))
            while True:
                method, chunk, whole = conn.recv()
                start = time.thread_time()
                try:
                    reply: tuple[str, Any, float] = ("ok", call_chunk(posterior, method, chunk, whole), 0.0)
                except Exception as exc:  # the fit raises it
                    reply = ("error", exc, 0.0)
                reply = (reply[0], reply[1], time.thread_time() - start)
                try:
                    conn.send(reply)
                except (pickle.PicklingError, TypeError, AttributeError) as exc:
                    conn.send(("error", RuntimeError(f"{type(exc).__name__}: {exc}"), reply[2]))
        except (EOFError, OSError):  # the fit closed the connection, or went away
            return


# --- in the fit ----------------------------------------------------------------------


class Channels:
    """One direct connection to every worker of ``client``'s cluster, each serving a copy
    of ``posterior``. Raises :class:`ChannelError` when a worker cannot be reached.
    ``timeout``: seconds any wait for a worker may last (default
    :func:`~.settings.worker_timeout`)."""

    def __init__(self, client: Any, posterior: Any, timeout: float | None = None) -> None:
        self.limit = worker_timeout() if timeout is None else float(timeout)
        key = secrets.token_bytes(32)
        addresses = run_on_workers(client, serve, key, what="the call to open their connections",
                                   timeout=self.limit)
        if not addresses:
            raise ChannelError("the cluster has no workers")
        import cloudpickle  # type: ignore[import-untyped]  # as dask sends objects, also of classes the workers cannot import

        blob = cloudpickle.dumps(posterior, protocol=pickle.HIGHEST_PROTOCOL)
        self.workers = sorted(addresses)
        self._conns: list[Connection] = []
        try:
            for worker in self.workers:
                self._conns.append(_connect(tuple(addresses[worker]), key, self.limit))
            for conn in self._conns:
                conn.send_bytes(blob)
            for conn, worker in zip(self._conns, self.workers):
                status, value, _ = conn.recv()
                if status != "ok":
                    raise ChannelError(f"the worker at {worker} could not take the posterior ({value})")
        except (OSError, EOFError, AuthenticationError) as exc:
            self.close()
            raise ChannelError(f"cannot reach a worker directly ({type(exc).__name__}: {exc})") from exc
        except BaseException:
            self.close()
            raise
        self._broken = False
        self._selector = selectors.DefaultSelector()
        for k, conn in enumerate(self._conns):
            self._selector.register(conn.fileno(), selectors.EVENT_READ, k)
        self.cpu = [0.0] * len(self._conns)
        self.critical_cpu = 0.0
        self.computed_here = 0  # inputs computed in this process (``here`` of :meth:`map`)

    def __len__(self) -> int:
        return len(self._conns)

    def map(self, method: str, items: list[Any], whole: bool, here: Any = None) -> list[Any]:
        """``method`` of the posterior over every item, computed on the workers, in the
        order of ``items``; given ``here`` (this process's copy of the posterior), a share
        of them here, one input at a time while no worker's answer waits (counted in
        :attr:`computed_here`). Adds the processor time each worker spent on it to
        :attr:`cpu`, and the largest of those to :attr:`critical_cpu`."""
        if self._broken:
            raise ChannelError("the connection to a worker was lost earlier in this fit")
        n = len(items)
        if n == 0:
            return []
        conns = self._conns
        share = (len(conns) + (here is not None)) * DEPTH
        sent: list[deque[tuple[int, int]]] = [deque() for _ in conns]
        heard = [0.0] * len(conns)  # when each worker with work in hand last answered or got it
        k = 0  # the worker being written to or read from
        results: list[Any] = [None] * n
        errors: list[BaseException] = []
        cpu = [0.0] * len(conns)
        following = 0  # the first input not sent yet

        def send(k: int) -> None:
            # pieces shrink as the inputs left do: few messages, and single inputs at
            # the end, for whichever worker is free
            nonlocal following
            a = following
            following = min(n, a + max(1, -(-(n - a) // share)))
            if not sent[k]:
                heard[k] = time.monotonic()
            conns[k].send((method, items[a:following], whole))
            sent[k].append((a, following))

        def local(a: int, b: int) -> None:
            # inputs a..b here; an error, like a worker's, is raised once every answer is in
            nonlocal following
            try:
                results[a:b] = call_chunk(here, method, items[a:b], whole)
            except Exception as exc:
                errors.append(exc)
                following = n
            self.computed_here += b - a

        try:
            for _ in range(DEPTH):
                for k in range(len(conns)):
                    if following < n:
                        send(k)
            waiting = sum(len(d) for d in sent)
            while waiting:
                k = min((j for j in range(len(conns)) if sent[j]), key=heard.__getitem__)
                computing = here is not None and following < n
                ready = self._selector.select(0.0 if computing else
                                              max(0.0, heard[k] + self.limit - time.monotonic()))
                if not ready and computing:
                    a = following
                    following += 1
                    local(a, following)
                    continue
                if not ready and time.monotonic() >= heard[k] + self.limit:
                    raise TimeoutError
                for key, _ in ready:
                    k = key.data
                    if not sent[k]:
                        raise EOFError("a worker sent what was not asked for")
                    status, value, seconds = conns[k].recv()
                    heard[k] = time.monotonic()
                    a, b = sent[k].popleft()
                    waiting -= 1
                    cpu[k] += seconds
                    if status == "ok" and len(value) != b - a:
                        status, value = "error", RuntimeError(f"{method} gave {len(value)} results for {b - a} inputs")
                    if status == "ok":
                        results[a:b] = value
                    else:
                        errors.append(value)
                        following = n  # what was sent comes back; nothing more goes
                    if following < n:
                        send(k)
                        waiting += 1
        except (TimeoutError, BlockingIOError) as exc:  # silence, or a read or write past the limit
            self._broken = True
            raise ChannelError(f"the worker at {self.workers[k]} gave no answer within {self.limit:g} s "
                               f"(a stalled worker? {WORKER_TIMEOUT_VARIABLE} sets the limit)") from exc
        except (OSError, EOFError) as exc:
            self._broken = True
            raise ChannelError(f"the connection to a worker was lost ({type(exc).__name__}: {exc})") from exc
        except BaseException:
            self._broken = True  # replies may still be on their way: the connections are out of step
            raise
        for k, seconds in enumerate(cpu):
            self.cpu[k] += seconds
        self.critical_cpu += max(cpu)
        if errors:
            raise errors[0]
        return results

    def close(self) -> None:
        selector = getattr(self, "_selector", None)
        if selector is not None:
            selector.close()
        for conn in self._conns:
            try:
                conn.close()
            except OSError:
                pass
        self._conns = []
        self._broken = True


def _connect(address: tuple[str, int], key: bytes, limit: float | None = None) -> Connection:
    """An authenticated connection to a worker's :func:`serve`, its reads and writes
    failing after ``limit`` seconds of waiting (None: never)."""
    conn = _connection(socket.create_connection(address, timeout=CONNECT_TIMEOUT), CONNECT_TIMEOUT)
    try:
        answer_challenge(conn, key)
        deliver_challenge(conn, key)
    except BaseException:
        conn.close()
        raise
    _limit(conn, limit)
    return conn
