"""Batch runs: a two-worker LocalCluster gives bitwise the results of serial runs, the
seeded sampler, failed draws kept with their inputs, and the summaries."""

import io
import re
import sys

import numpy as np
import pytest
import xarray as xr

import kestova_tools as kt
from kestova_tools.compute import cluster as _cluster
from kestova_tools.workflows import batch
from kestova_tools.figures.fan_chart import PANELS, fan_chart, save_fan_chart
from kestova_tools.workflows.summaries import STATS, save_summary, summarise


@pytest.fixture(scope="module")
def scenario():
    return kt.default_scenario()


@pytest.fixture(scope="module")
def cluster():
    """A client of a two-worker local cluster, shared by the tests of this module."""
    with batch.local_client(2) as client:
        yield client


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def assert_bitwise_equal(left: xr.Dataset, right: xr.Dataset):
    xr.testing.assert_identical(left, right)
    for name in left.data_vars:
        if left[name].dtype.kind == "f":
            assert np.array_equal(bits(left[name].values), bits(right[name].values)), name


@pytest.fixture(scope="module")
def serial_draws(scenario):
    return batch.run_draws(scenario, 6, seed=11, workers=0, states=True, progress=False)


def test_two_worker_cluster_gives_bitwise_the_serial_results(scenario, cluster, serial_draws):
    on_cluster = batch.run_draws(scenario, 6, seed=11, client=cluster, states=True, progress=False)
    assert on_cluster.sizes["draw"] == 6 and on_cluster.attrs["n_failed"] == 0
    assert_bitwise_equal(serial_draws, on_cluster)
    # draws differ from one another, so the comparison above is not of six copies
    assert np.unique(serial_draws["plhiv"].values[:, -1]).size == 6


def test_existing_cluster_by_scheduler_address(scenario, cluster, serial_draws):
    address = cluster.scheduler.address
    again = batch.run_draws(scenario, 6, seed=11, scheduler=address, progress=False)
    assert_bitwise_equal(serial_draws[list(again.data_vars)], again)


def test_a_draw_is_the_scenario_with_its_factors_applied(scenario, serial_draws):
    draw = 4
    sample = serial_draws["sample"].sel(draw=draw)
    scaled = scenario.copy(deep=True)
    for name, factor in batch.DEFAULT_FACTORS.items():
        for field in factor.fields:
            scaled[field] = scenario[field] * float(sample.sel(factor=name))
    direct = kt.run(scaled)
    for name in ("p_total_pop", "h_art_adult", "hc1_hiv_pop", "p_hiv_deaths"):
        assert np.array_equal(bits(direct[name].values), bits(serial_draws[name].sel(draw=draw).values)), name
    ind = kt.indicators(direct, scaled)
    np.testing.assert_array_equal(ind["plhiv"].values, serial_draws["plhiv"].sel(draw=draw).values)


def test_draws_in_many_cluster_tasks_come_back_in_draw_order(scenario, cluster):
    # 41 draws on 2 threads: 14 tasks of 3 draws (the last of 2), finishing in any order
    assert batch.chunk_size(41, 2) == 3
    factors = {"incidence_scale": batch.Factor(("total_rate",), "uniform", 0.5, 1.5)}
    short = scenario.isel(year=slice(0, 15))
    done = batch.run_draws(short, 41, seed=3, factors=factors, client=cluster, progress=False)
    np.testing.assert_array_equal(done["draw"].values, np.arange(41))
    # more incidence, more infections: the order of infections follows the order of the factor
    scale = done["sample"].sel(factor="incidence_scale").values
    infections = done["new_infections_adult"].sel(year=1984).values
    assert np.array_equal(np.argsort(scale), np.argsort(infections))


@pytest.mark.parametrize("n_draws, threads, size", [
    (1, 2, 1), (19, 2, 1), (40, 2, 3), (400, 2, 32), (10_000, 2, 32), (400, 64, 1), (400, 0, 32),
])
def test_chunk_size(n_draws, threads, size):
    assert batch.chunk_size(n_draws, threads) == size


# --- the sampler -------------------------------------------------------------------


def test_sampler_is_seeded_per_draw():
    a = batch.sample_factors(8, seed=5)
    xr.testing.assert_identical(a, batch.sample_factors(8, seed=5))
    xr.testing.assert_identical(a.isel(draw=slice(0, 3)), batch.sample_factors(3, seed=5))
    assert not np.array_equal(a.values, batch.sample_factors(8, seed=6).values)
    # draw i: the i-th child of the seed, one number per factor in the given order
    rng = np.random.default_rng(np.random.SeedSequence(5).spawn(8)[6])
    want = [f.a * np.exp(f.b * rng.standard_normal()) for f in batch.DEFAULT_FACTORS.values()]
    np.testing.assert_array_equal(a.sel(draw=6).values, want)
    assert list(a["factor"].values) == list(batch.DEFAULT_FACTORS)


def test_sampler_distributions():
    factors = {
        "wide": batch.Factor("total_rate", "lognormal", 2.0, 0.3),
        "flat": batch.Factor(("dropout",), "uniform", 0.5, 0.8),
    }
    s = batch.sample_factors(4000, seed=1, factors=factors)
    logs = np.log(s.sel(factor="wide").values)
    assert abs(np.median(logs) - np.log(2.0)) < 0.02 and abs(logs.std() - 0.3) < 0.015
    flat = s.sel(factor="flat").values
    assert flat.min() >= 0.5 and flat.max() < 0.8 and abs(flat.mean() - 0.65) < 0.01


@pytest.mark.parametrize("make, message", [
    (lambda: batch.Factor(("no_such_input",)), "not a model input"),
    (lambda: batch.Factor(("idx_hm_elig",)), "whole numbers"),
    (lambda: batch.Factor(("total_rate",), "lognormal", 0.0, 0.1), "median > 0"),
    (lambda: batch.Factor(("total_rate",), "uniform", 2.0, 1.0), "low <= high"),
    (lambda: batch.Factor(("total_rate",), "normal"), "unknown distribution"),  # type: ignore[arg-type]
    (lambda: batch.sample_factors(0), "n_draws"),
    (lambda: batch.sample_factors(3, seed=-1), "seed"),
    (lambda: batch.sample_factors("3"), r"n_draws must be a whole number >= 1, got '3'"),
    (lambda: batch.sample_factors(3, seed=1.0), r"seed must be a whole number >= 0, got 1.0"),
    (lambda: batch.run_draws(None, 2, workers="2", progress=False), r"workers must be a whole number >= 0, got '2'"),
    (lambda: batch.local_client(True).__enter__(), "a local cluster needs at least 1 worker, got True"),
    (lambda: batch.local_client("2").__enter__(), "a local cluster needs at least 1 worker, got '2'"),
])
def test_sampler_refuses(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_refusals_before_any_draw_runs(scenario):
    with pytest.raises(kt.ParameterError, match="'dropout' is missing"):
        batch.run_draws(scenario.drop_vars("dropout"), 2, workers=0, progress=False)
    with pytest.raises(ValueError, match="set 1 has years 1970-2009, set 0 has 1970-2030: a batch shares one year axis"):
        batch.run_datasets([scenario, scenario.isel(year=slice(0, 40))], workers=0, progress=False)
    with pytest.raises(ValueError, match="workers"):
        batch.run_draws(scenario, 2, workers=-1, progress=False)
    with pytest.raises(kt.ParameterError, match="'idx_hm_elig' must be between 0 and 7"):
        batch.run_draws(_out_of_range(scenario), 2, workers=0, progress=False)


# --- failed draws -------------------------------------------------------------------


def _out_of_range(ds):
    ds = ds.copy(deep=True)
    ds["idx_hm_elig"].loc[{"year": 2010}] = 9
    return ds


BROKEN = [  # (change to the scenario, what the failed draw's error says)
    (_out_of_range, r"ParameterError: variable 'idx_hm_elig' must be between 0 and 7 .*; found 9 at year=2010"),
    (lambda ds: ds.isel(child_age=slice(0, 14)),
     r"ParameterError: variable '\w+': dimension 'child_age' has size 14, expected 15"),
    (lambda ds: ds.drop_vars("adults_on_art"), r"ParameterError: variable 'adults_on_art' is missing"),
]


def test_failed_datasets_keep_their_place_and_say_why(scenario, cluster):
    sets = [scenario] + [change(scenario) for change, _ in BROKEN] + [scenario]
    with pytest.warns(batch.BatchWarning, match=r"3 of 5 draws failed") as caught:
        done = batch.run_datasets(sets, client=cluster, progress=False)
    assert done.attrs["n_failed"] == 3
    assert done["error"].values[0] == done["error"].values[4] == ""
    for k, (_, message) in enumerate(BROKEN, start=1):
        assert re.match(message, str(done["error"].values[k])), done["error"].values[k]
        assert np.isnan(done["plhiv"].values[k]).all()
        assert f"draw {k}: " in str(caught[0].message)
    alone = kt.indicators(kt.run(scenario), scenario)
    for k in (0, 4):
        np.testing.assert_array_equal(done["plhiv"].values[k], alone["plhiv"].values)
    np.testing.assert_array_equal(batch.failures(done)["draw"].values, [1, 2, 3])


def _at_the_top_of_its_range(ds):
    ds = ds.copy(deep=True)
    ds["total_rate"].loc[{"year": 2010}] = 1.0  # the highest valid incidence
    return ds


# every draw scales incidence up, past its valid range
SCALED_UP = {**batch.DEFAULT_FACTORS, "incidence_scale": batch.Factor(("total_rate",), "uniform", 1.1, 1.5)}


def test_draws_out_of_range_fail_and_are_reported_with_their_sampled_values(scenario):
    with pytest.warns(batch.BatchWarning) as caught:
        done = batch.run_draws(_at_the_top_of_its_range(scenario), 7, seed=2, factors=SCALED_UP,
                               workers=0, progress=False)
    failed = batch.failures(done)
    assert failed.sizes["draw"] == 7
    xr.testing.assert_identical(failed["sample"], batch.sample_factors(7, seed=2, factors=SCALED_UP))
    text = str(caught[0].message)
    assert text.startswith("7 of 7 draws failed")
    first = failed["sample"].sel(draw=0).values
    assert (f"draw 0 (incidence_scale={first[0]:.6g}, progression_scale={first[1]:.6g}, "
            f"untreated_mortality_scale={first[2]:.6g}, art_mortality_scale={first[3]:.6g}): "
            "ParameterError: variable 'total_rate' must be between 0 and 1") in text
    assert text.splitlines()[-1] == "  ... and 2 more (see the 'error' variable)"
    with pytest.raises(ValueError, match="no draw of the batch ran"):
        summarise(done)


def test_a_batch_with_failures_round_trips_through_netcdf(scenario, tmp_path):
    done = batch.run_datasets([scenario, _out_of_range(scenario)], workers=0, progress=False, warn=False)
    done.to_netcdf(tmp_path / "draws.nc", engine="h5netcdf")
    with xr.open_dataset(tmp_path / "draws.nc", engine="h5netcdf") as back:
        assert list(back["error"].values) == list(done["error"].values)
        np.testing.assert_array_equal(back["plhiv"].values, done["plhiv"].values)


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_is_a_bar_on_a_terminal_and_plain_lines_in_a_file(scenario, monkeypatch):
    short = scenario.isel(year=slice(0, 10))
    monkeypatch.setattr(sys, "stderr", Terminal())
    batch.run_draws(short, 3, workers=0, progress=True)
    bar = sys.stderr.getvalue()
    assert "draws: 100%" in bar and "3/3" in bar and "\r" in bar

    monkeypatch.setattr(sys, "stderr", io.StringIO())  # redirected: no carriage returns
    batch.run_draws(short, 20, workers=0, progress=True)
    lines = sys.stderr.getvalue()
    assert "\r" not in lines
    counts = [int(re.match(r"draws: (\d+)/20 \(\d+%\), 0 failed, [\d.]+ s$", line).group(1))
              for line in lines.splitlines()]
    assert counts == list(range(2, 21, 2))  # a line at every tenth


def test_small_batches_run_in_this_process_by_default(scenario, monkeypatch):
    def no_cluster(*args, **kwargs):
        raise AssertionError("a cluster was started")

    monkeypatch.setattr(_cluster, "local_client", no_cluster)
    done = batch.run_draws(scenario.isel(year=slice(0, 10)), 3, progress=False)
    assert done.attrs["n_failed"] == 0
    assert batch.IN_PROCESS_BELOW > 3
    with pytest.raises(AssertionError, match="a cluster was started"):
        batch.run_draws(scenario.isel(year=slice(0, 10)), 3, workers=1, progress=False)


@pytest.mark.parametrize("address, message", [
    ("notaurl", "malformed scheduler address 'notaurl' (missing port number"),
    ("http://127.0.0.1:8786", "unknown scheme http:// in scheduler address"),
    ("tcp://127.0.0.1", "malformed scheduler address 'tcp://127.0.0.1'"),
    ("", "empty scheduler address"),
])
def test_malformed_scheduler_addresses_are_refused_in_one_line(address, message):
    with pytest.raises(batch.ClusterError) as caught:
        batch.check_scheduler_address(address)
    assert str(caught.value).startswith(message) and "\n" not in str(caught.value)
    assert "tcp://127.0.0.1:8786" in str(caught.value)  # what an address looks like


# --- summaries ----------------------------------------------------------------------


def synthetic_batch():
    """Five draws over three years: draw 3 failed (its values would move every
    quantile), and no draw has a value in the first year of new_infections_adult."""
    plhiv = np.array([[1.0, 10.0, 100.0], [2.0, 20.0, 200.0], [3.0, 30.0, 300.0],
                      [1e9, 1e9, 1e9], [4.0, 40.0, 400.0]])
    infections = plhiv.copy()
    infections[:, 0] = np.nan
    return xr.Dataset(
        {"plhiv": (("draw", "year"), plhiv), "new_infections_adult": (("draw", "year"), infections),
         "error": ("draw", np.array(["", "", "", "ValueError: broken", ""])),
         "sample": (("draw", "factor"), np.arange(10.0).reshape(5, 2))},
        coords={"draw": np.arange(5), "year": [2000, 2001, 2002], "factor": ["a", "b"]},
        attrs={"seed": 9},
    )


def test_summary_quantiles_over_the_draws_that_ran():
    s = summarise(synthetic_batch())
    assert s["plhiv"].dims == ("stat", "year") and s["plhiv"].shape == (3, 3)
    assert tuple(s["stat"].values) == STATS == ("lower", "median", "upper")
    np.testing.assert_allclose(s["quantile"].values, [0.025, 0.5, 0.975])
    ran = np.array([[1.0, 10.0, 100.0], [2.0, 20.0, 200.0], [3.0, 30.0, 300.0], [4.0, 40.0, 400.0]])
    np.testing.assert_allclose(s["plhiv"].values, np.quantile(ran, [0.025, 0.5, 0.975], axis=0))
    assert np.isnan(s["new_infections_adult"].values[:, 0]).all()
    np.testing.assert_allclose(s["new_infections_adult"].values[:, 1:], s["plhiv"].values[:, 1:])
    assert s.attrs["n_draws"] == 4 and s.attrs["n_failed"] == 1 and s.attrs["seed"] == 9
    assert list(s["failed_draw"].values) == [3]
    assert list(s["failed_error"].values) == ["ValueError: broken"]
    np.testing.assert_array_equal(s["failed_sample"].values, [[6.0, 7.0]])


def test_summary_interval_is_chosen():
    s = summarise(synthetic_batch(), interval=0.5)
    np.testing.assert_allclose(s["quantile"].values, [0.25, 0.5, 0.75])
    np.testing.assert_allclose(s["plhiv"].sel(year=2001).values, [17.5, 25.0, 32.5])
    with pytest.raises(ValueError, match="interval"):
        summarise(synthetic_batch(), interval=1.0)


def test_summary_file_and_fan_chart(serial_draws, tmp_path):
    s = summarise(serial_draws)
    assert set(kt.INDICATORS) <= set(s.data_vars)
    lower, median, upper = (s["prevalence_15_49"].sel(stat=k).values[1:] for k in STATS)
    assert (lower <= median).all() and (median <= upper).all() and (lower < upper).any()
    path = save_summary(s, tmp_path / "summary.nc")
    with xr.open_dataset(path, engine="h5netcdf") as back:
        np.testing.assert_array_equal(back["plhiv"].values, s["plhiv"].values)
        assert list(back["stat"].values) == list(STATS) and back.sizes["failed_draw"] == 0
    png = save_fan_chart(s, tmp_path / "fan.png", title="six draws")
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    fig = fan_chart(s)
    assert [ax.get_title() for ax in fig.axes if ax.get_visible()] == [title for _, title, _ in PANELS]


def test_a_local_cluster_starts_without_warnings_when_the_default_web_port_is_taken():
    import contextlib
    import socket
    import warnings

    with socket.socket() as taken:
        with contextlib.suppress(OSError):  # held by another program already: the same case
            taken.bind(("127.0.0.1", 8787))
            taken.listen()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with batch.local_client(1) as client:
                assert client.submit(int, "7").result() == 7


# --- where the draws run --------------------------------------------------------------


@pytest.mark.parametrize("setting, seconds", [(None, 10.0), ("0.25", 0.25), (" 3 ", 3.0)])
def test_a_scheduler_is_given_10_s_unless_the_setting_says_otherwise(scenario, monkeypatch, setting, seconds):
    import distributed

    asked = []

    def refused(address, timeout):
        asked.append(timeout)
        raise OSError("connection refused")

    monkeypatch.setattr(distributed, "Client", refused)
    if setting is None:
        monkeypatch.delenv("KESTOVA_CONNECT_TIMEOUT", raising=False)
    else:
        monkeypatch.setenv("KESTOVA_CONNECT_TIMEOUT", setting)
    with pytest.raises(batch.ClusterError) as caught:
        batch.run_draws(scenario, 2, scheduler="tcp://127.0.0.1:1", progress=False)
    assert asked == [f"{seconds}s"]
    assert str(caught.value) == (f"cannot reach the scheduler at tcp://127.0.0.1:1 within {seconds:g} s "
                                 "(connection refused)")


@pytest.mark.parametrize("setting", ["0", "-1", "nan", "inf", "soon"])
def test_a_connection_time_that_is_not_a_positive_number_is_refused(monkeypatch, setting):
    monkeypatch.setenv("KESTOVA_CONNECT_TIMEOUT", setting)
    with pytest.raises(batch.ClusterError, match=f"KESTOVA_CONNECT_TIMEOUT must be a positive number of seconds, got '{setting}'"):
        with batch.connect("tcp://127.0.0.1:1"):
            pass


def test_draws_of_one_parameter_set_in_threads_take_turns_on_its_projection(scenario):
    import pickle
    import threading

    from kestova_tools.compute.executor import ModelInputs

    short = scenario.isel(year=slice(0, 20))
    inputs = ModelInputs.of(short)
    untouched = {k: np.array(v, copy=True) for k, v in inputs.arrays.items()}
    tasks = [batch._Task(i, (("total_rate", 0.6 + 0.1 * i), ("mortality", 1.5 - 0.1 * i))) for i in range(8)]
    serial = [batch._run_task(ModelInputs.of(short), task, False).indicators for task in tasks]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # threads switch between any two steps of a draw
    try:
        got = {}
        together = threading.Barrier(2)

        def run(part):
            together.wait()
            for task in part * 5:
                got.setdefault(task.draw, []).append(batch._run_task(inputs, task, False).indicators)
        threads = [threading.Thread(target=run, args=(tasks[k::2],)) for k in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    for task, want in zip(tasks, serial):
        for value in got[task.draw]:
            assert np.array_equal(bits(value), bits(want)), task.draw
    # the arrays that travel are never changed, and a copy carries them alone
    for name, value in inputs.arrays.items():
        assert np.array_equal(value, untouched[name]), name
    copy = pickle.loads(pickle.dumps(inputs))
    assert copy._projection is None and pickle.loads(pickle.dumps(copy)).years.tolist() == inputs.years.tolist()
