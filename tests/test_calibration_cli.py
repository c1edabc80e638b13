"""kestova-fit: one-line errors with the exit codes of kestova-run, a short fit of the
example data end to end, and the example CSV against its recipe."""

import importlib.util
import os
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import kestova
import kestova_tools as kt
from kestova_tools.cli import fit as cli_fit
from kestova_tools.cli.common import EXIT_INPUT, EXIT_OK, EXIT_OUTPUT, EXIT_USAGE

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "survey-prevalence.csv"
HEADER = "year,sex,age_min,age_max,prevalence,n\n"


def installed() -> bool:
    site = Path(sysconfig.get_paths()["purelib"]).resolve()
    return Path(kt.__file__).resolve().is_relative_to(site)


def run_cli(*args):
    """The console script when the package is installed, else the module from the source
    tree, with the extension and toolkit of this test process."""
    env = os.environ.copy()
    if installed():
        script = Path(sys.executable).parent / "kestova-fit"
        assert script.is_file(), f"console script missing: {script}"
        command = [str(script)]
    else:
        env["PYTHONPATH"] = os.pathsep.join(
            [str(Path(kt.__file__).resolve().parents[1]), str(Path(kestova.__file__).resolve().parent)])
        command = [sys.executable, "-m", "kestova_tools.cli.fit"]
    return subprocess.run([*command, *map(str, args)], capture_output=True, text=True, env=env, timeout=600)


@pytest.mark.parametrize("body, message", [
    ("2000,both,15,90,0.1,500\n", "line 2, column 'age_max': age 90 is outside the ages 0-80 of survey rows"),
    ("2000,both,15,49,1.5,500\n", "line 2, column 'prevalence': 1.5 is not a fraction in [0, 1]"),
    ("2040,both,15,49,0.1,500\n", "line 2, column 'year': 2040 is outside the projection 1970-2030"),
    ("2000,both,15,49,0.1,-3\n", "line 2, column 'n': the sample size must be positive"),
])
def test_bad_data_files_give_one_line_errors(tmp_path, capsys, body, message):
    path = tmp_path / "data.csv"
    path.write_text(HEADER + body)
    assert cli_fit.main([str(path), "-o", str(tmp_path / "out"), "--no-progress"]) == EXIT_INPUT
    err = capsys.readouterr().err.strip()
    assert err.count("\n") == 0 and err.startswith("kestova-fit: error: ") and message in err


def test_missing_inputs_and_unwritable_output(tmp_path, capsys):
    assert cli_fit.main([str(tmp_path / "none.csv")]) == EXIT_INPUT
    assert "data file not found" in capsys.readouterr().err
    assert cli_fit.main([str(EXAMPLE), "--input", str(tmp_path / "none.nc")]) == EXIT_INPUT
    assert "input file not found" in capsys.readouterr().err
    blocker = tmp_path / "file"
    blocker.write_text("")
    assert cli_fit.main([str(EXAMPLE), "-o", str(blocker / "sub")]) == EXIT_OUTPUT
    err = capsys.readouterr().err.strip()
    assert err.startswith("kestova-fit: error: cannot create directory") and "\n" not in err


def test_an_unreachable_scheduler_exits_4_in_one_line(tmp_path, capsys, monkeypatch):
    from kestova_tools.cli.common import EXIT_CLUSTER

    monkeypatch.setenv("KESTOVA_CONNECT_TIMEOUT", "0.2")
    code = cli_fit.main([str(EXAMPLE), "--scheduler", "tcp://127.0.0.1:1", "--no-progress",
                         "-o", str(tmp_path / "out")])
    assert code == EXIT_CLUSTER
    err = capsys.readouterr().err.strip()
    assert err.startswith("kestova-fit: error: cannot reach the scheduler at tcp://127.0.0.1:1 within 0.2 s")
    assert "\n" not in err


@pytest.mark.parametrize("files, message", [
    ({}, "the scheduler at tls://127.0.0.1:1 is reached over TLS, which needs the dask setting "
         "distributed.comm.tls.ca-file"),
    ({"ca-file": "ca.pem", "client.cert": "gone.pem"},
     "the TLS file {tmp}/gone.pem of the dask setting distributed.comm.tls.client.cert does not exist"),
    ({"ca-file": "ca.pem", "client.cert": "ca.pem"}, "cannot reach the scheduler at tls://127.0.0.1:1 within 0.2 s"),
])
def test_a_tls_scheduler_takes_its_certificates_from_the_dask_settings(tmp_path, capsys, monkeypatch,
                                                                       files, message):
    import dask

    from kestova_tools.cli.common import EXIT_CLUSTER

    (tmp_path / "ca.pem").write_text("")  # no certificate in it: refused by the TLS library
    monkeypatch.setenv("KESTOVA_CONNECT_TIMEOUT", "0.2")
    settings = {f"distributed.comm.tls.{k}": str(tmp_path / v) for k, v in files.items()}
    with dask.config.set(settings):
        code = cli_fit.main([str(EXAMPLE), "--scheduler", "tls://127.0.0.1:1", "--no-progress",
                             "-o", str(tmp_path / "out")])
    err = capsys.readouterr().err
    assert code == EXIT_CLUSTER and err.count("\n") == 1
    assert err.startswith("kestova-fit: error: " + message.format(tmp=tmp_path))


@pytest.fixture(scope="module")
def cluster():
    from kestova_tools.compute.cluster import _worker_ready, local_client

    with local_client(2) as client:
        # the workers' imports done before a time limit of a second runs
        client.run(_worker_ready)
        client.run(importlib.import_module, "kestova_tools.calibration")
        yield client


STALLED = (r"the worker at tcp://\S+ gave no answer within 1 s \(a stalled worker\? "
           r"KESTOVA_WORKER_TIMEOUT sets the limit\)")


@pytest.mark.parametrize("signal_name, here, message", [
    ("SIGSTOP", False, STALLED),
    ("SIGSTOP", True, STALLED),  # this process computing a share meanwhile
    ("SIGKILL", False, r"the connection to a worker was lost \(\w+Error"),  # the nanny starts another
])
def test_a_stalled_or_killed_worker_ends_the_fit_in_one_line_with_exit_4(cluster, tmp_path, capsys, monkeypatch,
                                                                        signal_name, here, message):
    import re
    import signal
    import threading

    from kestova_tools.calibration import sampling
    from kestova_tools.cli.common import EXIT_CLUSTER
    from kestova_tools.compute import remote

    monkeypatch.setattr(sampling, "spare_core", lambda client: here)

    cluster.wait_for_workers(2, timeout=60)
    victim = min(cluster.run(os.getpid).values())
    sent = []
    first_map = remote.Channels.map

    def map_after_the_signal(self, *args, **kwargs):
        if not sent:  # the fit's first round over the direct connections
            os.kill(victim, getattr(signal, signal_name))
            sent.append(victim)
        return first_map(self, *args, **kwargs)

    monkeypatch.setattr(remote.Channels, "map", map_after_the_signal)
    monkeypatch.setenv("KESTOVA_WORKER_TIMEOUT", "1")
    # were the fit to wait for ever, the worker goes on after 60 s and the fit ends with 0
    resume = threading.Timer(60, lambda: os.kill(victim, signal.SIGCONT))
    resume.start()
    try:
        code = cli_fit.main([str(EXAMPLE), "--scheduler", cluster.scheduler.address, "--no-progress",
                             "--draws", "20", "--walkers", "16", "--steps", "10", "-o", str(tmp_path / "out")])
    finally:
        resume.cancel()
        if signal_name == "SIGSTOP":
            os.kill(victim, signal.SIGCONT)
    out, err = capsys.readouterr()
    assert sent and code == EXIT_CLUSTER, err
    assert "Traceback" not in out + err and err.count("\n") == 1
    assert re.fullmatch(f"kestova-fit: error: {message}.*\n", err)
    assert not (tmp_path / "out" / "kestova-fit.nc").exists()


@pytest.mark.parametrize("args", [
    ["--model", "cubic"], ["--workers", "2", "--scheduler", "tcp://127.0.0.1:8786"], ["--draws", "0"],
    ["--seed", "-1"], ["--pattern", "free"],
])
def test_usage_errors(args, capsys):
    with pytest.raises(SystemExit) as stop:
        cli_fit.main([str(EXAMPLE), *args])
    assert stop.value.code == EXIT_USAGE


def test_short_fit_of_the_example_end_to_end(tmp_path):
    out = tmp_path / "out"
    done = run_cli(EXAMPLE, "--draws", "30", "--walkers", "16", "--steps", "12", "--seed", "3",
                   "--no-progress", "-o", out)
    assert done.returncode == EXIT_OK, done.stderr
    assert "R-hat" in done.stderr and done.stderr.startswith("kestova-fit: warning:")  # short chains
    text = done.stdout
    assert "data against the fit" in text and "fitted epidemic" in text
    table = text.split("data against the fit")[1].split("fitted epidemic")[0].strip().splitlines()
    assert len(table) == 1 + 1 + 40  # title, header, one line per observation
    assert (out / "kestova-fit.nc").is_file() and (out / "kestova-fit.png").is_file()
    assert f"fit:    {out / 'kestova-fit.nc'}" in text
    from kestova_tools import load_fit

    fit = load_fit(out / "kestova-fit.nc")
    assert fit.incidence.sizes["draw"] == 30 and len(fit.data) == len(EXAMPLE.read_text().splitlines()) - 1


@pytest.mark.parametrize("option, fitted", [("fit", True), ("auto", False)])
def test_the_pattern_option_fits_the_age_and_sex_pattern_or_keeps_the_parameter_sets(tmp_path, capsys, option,
                                                                                     fitted):
    out = tmp_path / "out"
    assert cli_fit.main([str(EXAMPLE), "--pattern", option, "--draws", "20", "--walkers", "28", "--steps", "4",
                         "--no-progress", "-o", str(out)]) == EXIT_OK
    text = capsys.readouterr().out
    names = set(kt.load_fit(out / "kestova-fit.nc").samples["parameter"].values)
    assert ("sex_ratio" in names) is fitted  # the example's two age bands a sex: auto keeps the set's
    assert ("age and sex pattern of incidence, fitted" in text) is fitted
    assert ("age and sex pattern of incidence: the parameter set's" in text) is not fitted


def test_a_fit_that_misses_its_data_warns_in_one_line_naming_the_rows(tmp_path, capsys):
    """Fractions given as percentages below 1: exit 0, with one line each for the
    toolkit's warnings, the disagreement naming rows and advising to divide by 100."""
    lines = EXAMPLE.read_text().splitlines()
    head = lines[0].split(",")
    at = head.index("prevalence")
    rows = [r.split(",") for r in lines[1:]]
    for r in rows:
        r[at] = f"{min(float(r[at]) * 3.5, 0.99):.4f}"
    path = tmp_path / "percent.csv"
    path.write_text("\n".join([lines[0]] + [",".join(r) for r in rows]) + "\n")
    code = cli_fit.main([str(path), "--draws", "20", "--walkers", "14", "--steps", "16", "--no-progress",
                         "-o", str(tmp_path / "out")])
    out, err = capsys.readouterr()
    assert code == EXIT_OK
    warned = err.strip().splitlines()
    assert warned and all(w.startswith("kestova-fit: warning: ") for w in warned), err
    assert any("the fit does not match the data" in w and "divide them by 100" in w and " survey " in w
               for w in warned), err
    # the table's own look, before the fit, as one line too (not a Python warning)
    assert any("prevalence above 0.6" in w and "percent.csv, lines 2, 3" in w for w in warned), err
    # the output says it too, after the checks against the data, the rows named
    checks = out.split("checks of the fit against the data: ")[1]
    assert re.match(r"\d+ of 40 rows have their fitted median outside", checks)
    assert "\nMISFIT: the fit does not match the data: " in checks and " survey " in checks.split("MISFIT")[1]


def test_progress_is_plain_lines_when_stderr_is_redirected(tmp_path):
    done = run_cli(EXAMPLE, "--draws", "20", "--walkers", "16", "--steps", "20", "--seed", "3", "-o", tmp_path)
    assert done.returncode == EXIT_OK, done.stderr
    assert "\r" not in done.stderr
    counted = [line.split()[:2] for line in done.stderr.splitlines() if line.endswith(" s")]
    # a line at every tenth of each stage's work (at least one unit) and at its end, in
    # the order the stages run: 5 burn-in steps, 15 kept steps, 20 draws summarised at once
    assert counted == ([["burn-in:", f"{k}/5"] for k in range(1, 6)]
                       + [["posterior:", f"{k}/15"] for k in (2, 4, 6, 8, 10, 12, 14, 15)]
                       + [["draws:", "20/20"]]), done.stderr


def _recipe(name):
    spec = importlib.util.spec_from_file_location(name, ROOT / "examples" / f"{name}.py")
    recipe = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(recipe)
    return recipe


def test_example_csv_matches_its_recipe():
    assert EXAMPLE.read_text() == _recipe("make_survey_data").render(), (
        "examples/survey-prevalence.csv no longer matches its recipe (the default scenario changed?): "
        "rerun examples/make_survey_data.py")


def test_country_example_matches_its_recipe():
    recipe = _recipe("make_country_example")
    surveys, published = recipe.render(recipe.truth())
    assert (recipe.FOLDER / "surveys.csv").read_text() == surveys, "rerun examples/make_country_example.py"
    assert (recipe.FOLDER / "published.csv").read_text() == published, "rerun examples/make_country_example.py"


def test_country_tables_match_their_recipe():
    recipe = _recipe("make_country_tables")
    made = recipe.render()
    assert sorted(made) == ["fertility.csv", "migration.csv", "mortality.csv", "population.csv", "sex_ratio.csv"]
    for name, text in made.items():
        assert (recipe.FOLDER / name).read_text() == text, (
            f"examples/country-tables/{name} no longer matches its recipe (the default scenario changed?): "
            "rerun examples/make_country_tables.py")


# --- a country, its programme, the estimates table and the published estimates -------

PROGRAMME = ROOT / "examples" / "country-tables" / "programme.csv"
PUBLISHED = "year,indicator,value,lower,upper\n2010,plhiv,1500000,1300000,1700000\n2015,new_infections,50000,,\n"


@pytest.mark.parametrize("args, code, message", [
    (["--input", "{tmp}/p.nc", "--country", "Kenya"], EXIT_USAGE, "--input and --country cannot be given together"),
    (["--csv", "{tmp}/out/kestova-fit.nc"], EXIT_USAGE, "the fit file and --csv name the same file"),
    (["--csv", str(EXAMPLE)], EXIT_USAGE, f"--csv names the input file {EXAMPLE} (DATA.csv)"),
    (["--published", "{tmp}/bad.csv"], EXIT_INPUT,
     "bad.csv, line 3, column 'indicator': 'prevalence' is not an estimate"),
    (["--published", "{tmp}/none.csv"], EXIT_INPUT, "published file not found"),
    (["--country", "Atlantis"], EXIT_INPUT, "country 'Atlantis' is not in the UN World Population Prospects"),
    (["--programme", "{tmp}/programme.csv"], EXIT_INPUT,
     "programme.csv, line 2, column 'indicator': expected one of on_art,"),
    (["--programme", "{tmp}/none.csv"], EXIT_INPUT, "none.csv"),
])
def test_country_csv_and_published_faults_end_in_one_line_before_the_fit(tmp_path, capsys, args, code, message):
    (tmp_path / "bad.csv").write_text("year,indicator,value\n2010,plhiv,1\n2010,prevalence,0.1\n")
    (tmp_path / "programme.csv").write_text("year,population,sex,indicator,value,unit\n"
                                            "2010,adults,both,art_people,100,number\n")
    argv = [str(EXAMPLE), "-o", str(tmp_path / "out"), "--no-progress",
            *(a.replace("{tmp}", str(tmp_path)) for a in args)]
    assert cli_fit.main(argv) == code
    err = capsys.readouterr().err.strip()
    assert err.startswith("kestova-fit: error: ") and "\n" not in err and message in err, err
    assert not (tmp_path / "out" / "kestova-fit.nc").exists()


def test_a_country_fit_writes_the_estimates_and_the_comparison(tmp_path, capsys):
    import pandas as pd

    from kestova_tools.schema import ESTIMATES

    published = tmp_path / "published.csv"
    published.write_text(PUBLISHED)
    out = tmp_path / "out"
    code = cli_fit.main([str(EXAMPLE), "--country", "Kenya", "--programme", str(PROGRAMME), "--draws", "16", "--walkers", "16", "--steps", "8",
                         "--no-progress", "-o", str(out), "--csv", str(tmp_path / "estimates.csv"),
                         "--published", str(published)])
    text = capsys.readouterr().out
    assert code == EXIT_OK
    assert f"incidence of country Kenya with the programme of {PROGRAMME};" in text
    comparison = text.split("published estimates against the fit")[1].split("sampler:")[0].strip().splitlines()
    assert len(comparison) == 1 + 1 + 2 and comparison[1].split()[:2] == ["year", "indicator"]
    assert comparison[2].split()[:2] == ["2010", "plhiv"] and comparison[3].split()[-1] == "-"  # no interval
    table = pd.read_csv(tmp_path / "estimates.csv")
    assert list(table["indicator"].unique()) == list(ESTIMATES) and table["year"].max() == 2030
    fit = kt.load_fit(out / "kestova-fit.nc")
    pd.testing.assert_frame_equal(table, fit.estimates(), check_dtype=False, rtol=1e-9)
    assert "Kenya" in fit.diagnostics.attrs["title"]
    # the programme's numbers on treatment (none without it: a country's programmes are off);
    # the year 2012 holds the mean of the counts of 31 December 2011 (between 2010's 240,000
    # and 2012's 355,000) and 2012
    on_art = table[table["indicator"] == "adults_on_art"].set_index("year")["median"]
    assert on_art[2003] == 0 and on_art[2012] == pytest.approx(((240_000 + 355_000) / 2 + 355_000) / 2, rel=1e-9)
    for label, path in (("estimates:", tmp_path / "estimates.csv"), ("comparison:", out / "kestova-comparison.png")):
        assert f"{label:<12}{path}" in text and path.is_file()
