"""kestova-run --draws: a batch from the command line, run as a separate process."""

import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest
import xarray as xr

import kestova
import kestova_tools as kt
from toolkit_support import without_file_attrs
from kestova_tools.workflows import batch


def installed() -> bool:
    site = Path(sysconfig.get_paths()["purelib"]).resolve()
    return Path(kt.__file__).resolve().is_relative_to(site)


def kestova_run(*args, cwd, timeout=300, env=None):
    """The console script when the package is installed, else the module of the source
    tree; ``env``: variables set for it."""
    env = {**os.environ, **(env or {})}
    if installed():
        command = [str(Path(sys.executable).parent / "kestova-run")]
    else:
        command = [sys.executable, "-m", "kestova_tools.cli"]
        env["PYTHONPATH"] = os.pathsep.join(
            # the toolkit under test first: the extension's folder may hold an installed copy too
            [str(Path(kt.__file__).resolve().parents[1]), str(Path(kestova.__file__).resolve().parent)]
        )
    return subprocess.run([*command, *args], cwd=cwd, capture_output=True, text=True, timeout=timeout, env=env)


def open_nc(path):
    with xr.open_dataset(path, engine="h5netcdf") as ds:
        return ds.load()


@pytest.fixture(scope="module")
def two_workers(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("batch-cli")
    return kestova_run("--draws", "12", "--workers", "2", "--seed", "5", "--every", "10", cwd=cwd), cwd


def test_batch_on_two_workers_prints_medians_and_writes_its_files(two_workers):
    done, cwd = two_workers
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert out.startswith("kestova: 12 draws of the built-in default scenario, seed 5, "
                          "on a local cluster of 2 worker processes\n")
    assert "median of 12 draws (0 failed):" in out
    assert [int(line.split()[0]) for line in out.splitlines() if line[:4].isdigit()] == list(range(1970, 2031, 10))
    assert out.splitlines()[-3:] == [
        "draws:   kestova-output/kestova-draws.nc",
        "summary: kestova-output/kestova-batch-summary.nc",
        "figure:  kestova-output/kestova-fan-chart.png",
    ]
    # the progress, in plain lines (stderr is no terminal here)
    assert "draws: 12/12 (100%), 0 failed" in done.stderr and "\r" not in done.stderr

    draws = open_nc(cwd / "kestova-output/kestova-draws.nc")
    xr.testing.assert_identical(draws["sample"], batch.sample_factors(12, seed=5))
    summary = open_nc(cwd / "kestova-output/kestova-batch-summary.nc")
    median = summary["prevalence_15_49"].sel(stat="median", year=2000).item()
    assert median == pytest.approx(np.median(draws["prevalence_15_49"].sel(year=2000).values), rel=1e-12)
    row_2000 = next(line for line in out.splitlines() if line.startswith("2000"))
    assert row_2000.split()[3] == f"{100 * median:.1f}%"
    assert (cwd / "kestova-output/kestova-fan-chart.png").read_bytes()[:4] == b"\x89PNG"


def test_serial_and_existing_cluster_runs_write_the_same_draws(two_workers, tmp_path):
    _, cwd = two_workers
    on_two = open_nc(cwd / "kestova-output/kestova-draws.nc")
    serial = kestova_run("--draws", "12", "--workers", "0", "--seed", "5", "--no-figure",
                         "--results", "serial.nc", "--summary", "s.nc", cwd=tmp_path)
    assert serial.returncode == 0, serial.stderr
    assert "on this process" in serial.stdout and not (tmp_path / "kestova-output").exists()
    xr.testing.assert_identical(without_file_attrs(open_nc(tmp_path / "serial.nc")), without_file_attrs(on_two))
    with batch.local_client(1) as client:
        address = client.scheduler.address
        remote = kestova_run("--draws", "12", "--scheduler", address, "--seed", "5", "--no-figure",
                             "-o", "remote", cwd=tmp_path)
    assert remote.returncode == 0, remote.stderr
    assert f"on the cluster at {address}" in remote.stdout
    xr.testing.assert_identical(without_file_attrs(open_nc(tmp_path / "remote/kestova-draws.nc")),
                                without_file_attrs(on_two))


def test_every_draw_failing_exits_1_and_keeps_the_errors(tmp_path):
    ds = kt.default_scenario()
    ds["total_rate"].loc[{"year": 2010}] = 1.0  # valid, but the three draws of seed 0 scale it up
    kt.save_parameters(ds, tmp_path / "broken.nc")
    done = kestova_run("-i", "broken.nc", "--draws", "3", "--workers", "0", cwd=tmp_path)
    assert done.returncode == 1
    assert "kestova-run: warning: 3 of 3 draws failed" in done.stderr
    assert "draw 0 (incidence_scale=" in done.stderr
    assert "kestova-run: error: every draw failed; their errors are in kestova-output/kestova-draws.nc" in done.stderr
    draws = open_nc(tmp_path / "kestova-output/kestova-draws.nc")
    assert all(str(e).startswith("ParameterError: variable 'total_rate' must be between 0 and 1")
               for e in draws["error"].values)
    assert not (tmp_path / "kestova-output/kestova-batch-summary.nc").exists()


@pytest.mark.parametrize("args, message", [
    (["--workers", "2"], "--workers needs --draws"),
    (["--seed", "3", "--scheduler", "tcp://127.0.0.1:8786"], "--scheduler, --seed needs --draws"),
    (["--draws", "2", "--workers", "1", "--scheduler", "tcp://127.0.0.1:8786"], "exclude each other"),
    (["--draws", "0"], "must be at least 1"),
    (["--draws", "2", "--workers", "-1"], "must be at least 0"),
    (["--draws", "2", "--seed", "x"], "expected a whole number"),
])
def test_batch_usage_errors(args, message, tmp_path):
    done = kestova_run(*args, cwd=tmp_path)
    assert done.returncode == 2
    assert message in done.stderr
    assert not (tmp_path / "kestova-output").exists()


@pytest.mark.parametrize("address, timeout, message", [
    ("notaurl", "", "malformed scheduler address 'notaurl'"),
    ("http://127.0.0.1:8786", "", "unknown scheme http:// in scheduler address"),
    # nothing listens on port 1 of the loopback interface: tried for the time set
    ("tcp://127.0.0.1:1", "0.2", "cannot reach the scheduler at tcp://127.0.0.1:1 within 0.2 s"),
    ("tcp://127.0.0.1:1", "soon", "KESTOVA_CONNECT_TIMEOUT must be a positive number of seconds, got 'soon'"),
])
def test_cluster_problems_exit_4_in_one_line_before_the_header(address, timeout, message, tmp_path):
    done = kestova_run("--draws", "3", "--scheduler", address, cwd=tmp_path, timeout=120,
                       env={"KESTOVA_CONNECT_TIMEOUT": timeout})
    assert done.returncode == 4, done.stderr
    assert done.stdout == ""  # no header claiming a cluster that is not there
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"kestova-run: error: {message}"), done.stderr
    assert not (tmp_path / "kestova-output").exists()


def test_a_small_batch_runs_in_this_process_by_default(tmp_path):
    done = kestova_run("--draws", "3", "--no-figure", "--every", "30", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("kestova: 3 draws of the built-in default scenario, seed 0, on this process\n")


def test_a_failing_summary_says_the_draws_were_written(tmp_path, monkeypatch, capsys):
    from kestova_tools.cli import run as cli_run
    from kestova_tools.errors import OutputError

    def disk_filled_meanwhile(summary, path, *_, **__):
        raise OutputError(path, "no space left on device")

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr("kestova_tools.workflows.summaries.save_summary", disk_filled_meanwhile)
    assert cli_run.main(["--draws", "2", "--no-figure", "--summary", "summary.nc"]) == 3
    err = capsys.readouterr().err
    assert "kestova-run: error: cannot write summary.nc: no space left on device" in err
    assert "(the draws were written to kestova-output/kestova-draws.nc)" in err
    assert open_nc(tmp_path / "kestova-output/kestova-draws.nc").sizes["draw"] == 2


def test_a_summary_directory_that_cannot_be_made_is_refused_before_the_draws(tmp_path):
    (tmp_path / "blocker").write_text("a file where a directory is wanted")
    done = kestova_run("--draws", "2", "--no-figure", "--summary", "blocker/summary.nc", cwd=tmp_path)
    assert done.returncode == 3 and done.stdout == ""
    assert done.stderr.splitlines() == ["kestova-run: error: cannot create directory blocker: File exists"]
    assert not (tmp_path / "kestova-output" / "kestova-draws.nc").exists()


@pytest.mark.parametrize("args, code, message", [
    (["--no-figure", "--figure", "fan.png"], 2, "--figure and --no-figure exclude each other"),
    (["--figure", "fan.docx"], 2, "cannot write figure fan.docx: '.docx' is not a figure format"),
    (["--results", "taken"], 3, "cannot write taken: is a directory"),
])
def test_batch_output_options_are_refused_in_one_line(tmp_path, args, code, message):
    (tmp_path / "taken").mkdir()
    done = kestova_run("--draws", "2", "--workers", "0", *args, cwd=tmp_path)
    assert done.returncode == code
    lines = done.stderr.splitlines()
    assert lines[-1].startswith(f"kestova-run: error: {message}"), done.stderr


@pytest.mark.python_only
def test_a_script_without_the_main_guard_is_told_why_its_workers_fail(tmp_path):
    """Worker processes import the script anew: without the guard each tries to start workers of its own
    and the cluster fails; the error names the cause and the fix."""
    script = tmp_path / "unguarded.py"
    script.write_text("import kestova_tools as kt\n"
                      "from kestova_tools.workflows.batch import run_draws\n"
                      "run_draws(kt.default_scenario(), 2, seed=1, workers=1, progress=False)\n")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(
        [str(Path(kt.__file__).resolve().parents[1]), str(Path(kestova.__file__).resolve().parent)])}
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300, env=env)
    assert done.returncode != 0
    last = done.stderr.strip().splitlines()[-1]
    assert "the local cluster could not be started" in last
    assert "unguarded.py has no 'if __name__ == \"__main__\":' block" in last
