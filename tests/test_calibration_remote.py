"""Where a fit's evaluations run: direct connections to the workers (their handshake,
their errors), dask actors where those cannot be used, a local cluster started while
the fit computes here; every route gives the values computed here, bitwise."""

import pickle
from contextlib import contextmanager
from multiprocessing import AuthenticationError
from pathlib import Path

import numpy as np
import pytest

import kestova_tools as kt
from kestova_tools.compute import remote
from kestova_tools.compute.cluster import local_client
from kestova_tools.errors import ClusterError
from kestova_tools.calibration import Posterior, incidence_model, read_data, sampling
from kestova_tools.compute import executor

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "survey-prevalence.csv"


@pytest.fixture(scope="module")
def posterior():
    scenario = kt.default_scenario()
    years = scenario["year"].values
    return Posterior(scenario, read_data(EXAMPLE, years), incidence_model("logistic", years))


@pytest.fixture(scope="module")
def positions(posterior):
    rng = np.random.default_rng(3)
    points = posterior.initial() + 0.05 * posterior.spread() * rng.standard_normal((11, posterior.ndim))
    points[4, 2] = 30.0  # a peak level outside the prior: -inf without a run
    return points


@pytest.fixture(scope="module")
def client():
    with local_client(2) as c:
        yield c


def unreachable(client, posterior):
    raise remote.ChannelError("cannot reach a worker directly (TimeoutError: timed out)")


@pytest.mark.parametrize("direct, reachable, route", [
    (True, True, "direct"), (False, True, "actors"), (True, False, "actors")])
def test_every_route_gives_the_values_computed_here(client, posterior, positions, monkeypatch,
                                                    direct, reachable, route):
    if not reachable:
        monkeypatch.setattr(executor, "Channels", unreachable)
    here = np.array([posterior(p) for p in positions])
    assert np.isneginf(here[4]) and np.isfinite(np.delete(here, 4)).all()
    summaries_here = posterior.summaries(list(positions[:3]))
    with sampling.evaluator(posterior, client=client, direct=direct) as ev:
        assert ev.route == route
        np.testing.assert_array_equal(ev(positions), here)
        np.testing.assert_array_equal(ev(positions[:1]), here[:1])  # fewer inputs than workers
        for mine, theirs in zip(summaries_here, ev.map("summaries", list(positions[:3]), whole=True)):
            for a, b in zip(mine, theirs):
                np.testing.assert_array_equal(a, b)
        assert ev.remote == len(positions) + 1 + 3


def test_an_error_on_a_worker_is_raised_here_and_the_connections_stay_in_step(client, posterior, positions):
    priors = [posterior.log_prior(p) for p in positions]
    channels = remote.Channels(client, posterior)
    try:
        assert len(channels) == 2
        wrong = [*positions[:5], positions[5][:2], *positions[6:]]  # one input of the wrong shape
        with pytest.raises(ValueError, match="expected 7 parameters"):
            channels.map("log_prior", wrong, whole=False)
        assert channels.map("log_prior", list(positions), whole=False) == priors
        assert channels.map("log_prior", [], whole=False) == []
        assert 0.0 <= channels.critical_cpu <= sum(channels.cpu)
    finally:
        channels.close()
    with pytest.raises(remote.ChannelError, match="lost earlier"):
        channels.map("log_prior", list(positions), whole=False)


def test_this_process_computes_a_share_and_its_errors_keep_the_connections_in_step(client, posterior, positions):
    here = [posterior(p) for p in positions]
    channels = remote.Channels(client, posterior)
    try:
        # the workers' first pieces (2, 2, 2 and 1 of the 11 inputs) take them milliseconds;
        # meanwhile this process computes from the eighth input on
        assert channels.map("__call__", list(positions), False, here=posterior) == here
        assert 1 <= channels.computed_here <= 4
        wrong = [*positions[:7], positions[7][:2], *positions[8:]]
        with pytest.raises(ValueError, match="expected 7 parameters"):
            channels.map("__call__", wrong, False, here=posterior)
        assert channels.map("__call__", list(positions), False, here=posterior) == here
    finally:
        channels.close()


@pytest.mark.parametrize("workers, cpus, spare", [
    ({"tcp://127.0.0.1:4001": 1, "tcp://127.0.0.1:4002": 1}, 2, False),  # two local workers on two CPUs
    ({"tcp://127.0.0.1:4001": 1}, 2, True),
    ({"tcp://127.0.0.1:4001": 2}, 2, False),  # threads count
    ({"tcp://10.1.2.3:4001": 1, "tcp://10.1.2.4:4001": 1}, 1, True),  # workers elsewhere
])
def test_this_process_computes_a_share_only_with_a_cpu_beside_the_local_workers(monkeypatch, workers, cpus, spare):
    class Client:
        def nthreads(self):
            return workers

    monkeypatch.setattr(executor, "default_workers", lambda: cpus)
    assert executor.spare_core(Client()) is spare


def test_a_connection_without_the_key_is_refused_and_the_right_one_still_served():
    # served on threads of this process, as on a worker
    host, port = remote.serve(b"k" * 32)
    with pytest.raises(AuthenticationError):
        remote._connect((host, port), b"x" * 32)
    conn = remote._connect((host, port), b"k" * 32)
    with conn:
        conn.send_bytes(pickle.dumps({"a": 1}))
        assert conn.recv()[0] == "ok"
        conn.send(("get", ["a", "b"], False))
        status, value, seconds = conn.recv()
        assert (status, value) == ("ok", [1, None]) and seconds >= 0.0
    with remote._connect(remote.serve(b"k" * 32), b"k" * 32) as conn:  # a posterior it cannot load
        conn.send_bytes(b"not a pickle")
        status, value, _ = conn.recv()
        assert status == "error" and "UnpicklingError" in value


def test_a_local_cluster_that_cannot_start_fails_the_fit(monkeypatch, posterior):
    import kestova_tools.compute.cluster as cluster

    @contextmanager
    def broken(workers=None):
        raise OSError("no free port")
        yield

    monkeypatch.setattr(cluster, "local_client", broken)
    with pytest.raises(ClusterError, match="could not be started.*no free port"):
        with sampling.evaluator(posterior, workers=2) as ev:
            ev(posterior.initial()[None, :])  # computed here while the cluster starts
            ev.settle()
    with pytest.raises(ClusterError, match="could not be started"):  # also when nothing waited for it
        with sampling.evaluator(posterior, workers=2) as ev:
            pass


def test_a_copy_of_a_posterior_travels_on_as_its_model_inputs(posterior, positions):
    # a worker passes what it holds on to another (dask's broadcast does)
    once = pickle.loads(pickle.dumps(posterior))
    twice = pickle.loads(pickle.dumps(once))
    assert not hasattr(twice, "parameters") and twice.inputs.attrs == dict(posterior.parameters.attrs)
    for p in positions[:3]:
        assert twice(p) == posterior(p)


@pytest.mark.python_only
@pytest.mark.parametrize("setting, seconds", [(None, 60.0), (" 0.5 ", 0.5), ("0", None), ("-2", None),
                                              ("inf", None), ("soon", None)])
def test_the_time_allowed_a_worker_is_a_minute_unless_set_to_a_positive_number(monkeypatch, setting, seconds):
    from kestova_tools.compute import settings

    if setting is None:
        monkeypatch.delenv("KESTOVA_WORKER_TIMEOUT", raising=False)
    else:
        monkeypatch.setenv("KESTOVA_WORKER_TIMEOUT", setting)
    if seconds is None:
        with pytest.raises(ClusterError, match="KESTOVA_WORKER_TIMEOUT must be a positive number of seconds"):
            settings.worker_timeout()
    else:
        assert settings.worker_timeout() == seconds
