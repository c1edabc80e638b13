"""The kestova-run command line, run as a separate process."""

import os
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
import xarray as xr

import kestova
import kestova_tools as kt
from kestova_tools import errors
from kestova_tools.cli import run as cli_run
from kestova_tools.data.files import kestova_version
from toolkit_support import without_file_attrs


def installed() -> bool:
    site = Path(sysconfig.get_paths()["purelib"]).resolve()
    return Path(kt.__file__).resolve().is_relative_to(site)


def command() -> list[str]:
    """The console script when the package is installed, else the module from the source tree."""
    if installed():
        script = Path(sys.executable).parent / "kestova-run"
        assert script.is_file(), f"console script missing: {script}"
        return [str(script)]
    return [sys.executable, "-m", "kestova_tools.cli"]


def kestova_run(*args, cwd):
    env = os.environ.copy()
    if not installed():  # the same extension and toolkit as this test process, from any directory
        env["PYTHONPATH"] = os.pathsep.join(
            # the toolkit under test first: the extension's folder may hold an installed copy too
            [str(Path(kt.__file__).resolve().parents[1]), str(Path(kestova.__file__).resolve().parent)]
        )
    return subprocess.run([*command(), *args], cwd=cwd, capture_output=True, text=True, timeout=300, env=env)


@pytest.fixture(scope="module")
def default_run(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("default-run")
    return kestova_run("--write-inputs", "inputs/default.nc", cwd=cwd), cwd


def table_years(stdout):
    return [int(line.split()[0]) for line in stdout.splitlines() if line[:4].isdigit()]


def test_default_run_prints_the_table_every_five_years(default_run):
    done, _ = default_run
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert "built-in default scenario, 1970-2030" in done.stdout
    assert table_years(done.stdout) == list(range(1970, 2031, 5))
    header = next(line for line in done.stdout.splitlines() if line.lstrip().startswith("year"))
    for column in ("year", "(M)", "(k)", "15-49", "/1000", "adults", "children", "cover.", "transm."):
        assert column in header
    row_2000 = next(line for line in done.stdout.splitlines() if line.startswith("2000"))
    assert row_2000.split()[3].endswith("%")


def test_default_run_writes_results_and_figure_to_the_printed_paths(default_run):
    done, cwd = default_run
    printed = dict(line.split(":", 1) for line in done.stdout.splitlines()[-3:])
    assert {k: v.strip() for k, v in printed.items()} == {
        "results": "kestova-output/kestova-results.nc",
        "figure": "kestova-output/kestova-summary.png",
        "inputs": "inputs/default.nc",
    }
    assert (cwd / "kestova-output/kestova-summary.png").read_bytes()[:4] == b"\x89PNG"
    with xr.open_dataset(cwd / "kestova-output/kestova-results.nc", engine="h5netcdf") as saved:
        assert {"p_total_pop", "ctx_mean", "prevalence_15_49", "vertical_transmission"} <= set(saved.data_vars)
        assert int(saved["year"][-1]) == 2030
    written = kt.load_parameters(cwd / "inputs/default.nc")
    xr.testing.assert_identical(without_file_attrs(written), kt.default_scenario())
    assert written.attrs["history"].endswith(": kestova-run --write-inputs inputs/default.nc "
                                             f"(kestova {kestova_version()})")


def test_run_of_an_input_file_with_chosen_outputs(default_run, tmp_path):
    _, cwd = default_run
    done = kestova_run(
        "--input", str(cwd / "inputs/default.nc"), "--every", "10", "--no-figure",
        "--results", "out/run.nc", cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    assert table_years(done.stdout) == list(range(1970, 2031, 10))
    assert done.stdout.splitlines()[-1] == "results: out/run.nc"
    assert (tmp_path / "out/run.nc").is_file()
    assert not (tmp_path / "kestova-output").exists()


def _malformed(path: Path) -> None:
    kt.default_scenario().drop_vars("adults_on_art").to_netcdf(path, engine="h5netcdf")


def _out_of_range(path: Path) -> None:
    ds = kt.default_scenario()
    ds["idx_hm_elig"].loc[{"year": 2010}] = 9
    ds.to_netcdf(path, engine="h5netcdf")


BAD_INPUTS = [
    ("missing.nc", None, r"input file not found: missing\.nc"),
    ("table.nc", lambda p: p.write_text("year,total_rate\n"), r"table\.nc is not a readable NetCDF-4 file"),
    ("malformed.nc", _malformed, r"malformed\.nc: variable 'adults_on_art' is missing; expected dims \(sex=2, year\)"),
    ("out-of-range.nc", _out_of_range,
     r"out-of-range\.nc: variable 'idx_hm_elig' must be between 0 and 7 \(.*\); found 9 at year=2010"),
]


@pytest.mark.parametrize("name, make, message", BAD_INPUTS, ids=[b[0] for b in BAD_INPUTS])
def test_bad_input_file_gives_a_one_line_error(tmp_path, name, make, message):
    if make is not None:
        make(tmp_path / name)
    done = kestova_run("--input", name, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("kestova-run: error: ")
    assert re.search(message, lines[0]), lines[0]
    assert not (tmp_path / "kestova-output").exists()


def test_unwritable_output_is_a_one_line_error(tmp_path):
    (tmp_path / "blocked").write_text("a file where the output directory should be")
    done = kestova_run("--output-dir", "blocked/out", "--no-figure", cwd=tmp_path)
    assert done.returncode == 3
    assert len(done.stderr.splitlines()) == 1 and "kestova-run: error: cannot" in done.stderr


def test_help_explains_every_option(tmp_path):
    done = kestova_run("--help", cwd=tmp_path)
    assert done.returncode == 0
    for option in ("--input", "--output-dir", "--results", "--figure", "--no-figure", "--write-inputs", "--every"):
        assert option in done.stdout
    assert "exit status" in done.stdout and "kestova-output" in done.stdout


@pytest.mark.parametrize("args", [["--every", "0"], ["--no-such-option"]])
def test_bad_command_line_exits_with_usage_error(tmp_path, args):
    done = kestova_run(*args, cwd=tmp_path)
    assert done.returncode == 2
    assert "usage: kestova-run" in done.stderr


def _planted(name, cell, value):
    def make(path: Path) -> None:
        ds = kt.default_scenario()
        ds[name].loc[cell] = value
        ds.to_netcdf(path, engine="h5netcdf")

    return make


def test_a_set_outside_the_valid_ranges_exits_1_naming_variable_cell_and_range(tmp_path):
    _planted("total_rate", {"year": 1990}, -0.5)(tmp_path / "negative.nc")
    done = kestova_run("--input", "negative.nc", cwd=tmp_path)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.splitlines() == [
        "kestova-run: error: negative.nc: variable 'total_rate' must be between 0 and 1 "
        "(infections per HIV-negative person per year); found -0.5 at year=1990"
    ]
    assert not (tmp_path / "kestova-output").exists()


def test_an_impossible_result_is_one_warning_line_and_the_run_goes_on(tmp_path):
    _planted("net_migration", {"age": 30, "sex": "male", "year": 1995}, -1e7)(tmp_path / "emigration.nc")
    done = kestova_run("--input", "emigration.nc", "--no-figure", cwd=tmp_path)
    assert done.returncode == 0
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("kestova-run: warning: result 'p_total_pop' holds a negative stock, "
                               "first in 1995 at age=30, sex=male")


def test_the_title_of_an_input_file_is_printed_and_kept(default_run, tmp_path):
    _, cwd = default_run
    done = kestova_run("--input", str(cwd / "inputs/default.nc"), "--no-figure", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    title = kt.default_scenario().attrs["title"]
    assert done.stdout.splitlines()[1] == f"  {title}"
    with xr.open_dataset(tmp_path / "kestova-output/kestova-results.nc", engine="h5netcdf") as saved:
        assert saved.attrs["title"] == title


def test_the_figure_is_written_in_the_format_its_name_asks_for(tmp_path):
    done = kestova_run("--figure", "f.pdf", "--results", "r.nc", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "f.pdf").read_bytes().startswith(b"%PDF")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f.pdf", "r.nc"]  # no temporary left


@pytest.mark.parametrize("args, message", [
    (["--no-figure", "--figure", "a.png"], "--figure and --no-figure exclude each other"),
    (["--figure", "a.docx"], "cannot write figure a.docx: '.docx' is not a figure format; end the name with "
                             ".png, .pdf, .svg, .jpg, .tif, .webp, .eps or another format matplotlib writes"),
    (["--figure", "figure"], "cannot write figure figure: the name has no extension; end the name with "
                             ".png, .pdf, .svg, .jpg, .tif, .webp, .eps or another format matplotlib writes"),
])
def test_contradictory_or_unwritable_figure_options_are_refused_before_the_run(tmp_path, args, message):
    done = kestova_run(*args, cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.splitlines() == [f"kestova-run: error: {message}"]
    assert list(tmp_path.iterdir()) == []


def test_a_write_error_names_the_file_and_the_reason(tmp_path):
    (tmp_path / "taken").mkdir()
    done = kestova_run("--results", "taken", "--no-figure", cwd=tmp_path)
    assert done.returncode == 3
    assert done.stderr.splitlines() == ["kestova-run: error: cannot write taken: is a directory"]
    assert list((tmp_path / "taken").iterdir()) == []


# A fault inside each command (not a KestovaError, even if a ValueError) is reported as
# one: traceback, a line asking to report it, and the internal exit code.
FAULTS = [
    ("kestova_tools.cli.run", [], "kestova_tools.model.projection.Projection.run", ZeroDivisionError),
    ("kestova_tools.cli.run", [], "kestova_tools.data.outputs.results_file_variables", ValueError),
    ("kestova_tools.cli.run", ["--draws", "2", "--workers", "0"], "kestova_tools.workflows.summaries.summarise",
     ZeroDivisionError),
    ("kestova_tools.cli.fit", [str(Path(__file__).parent.parent / "examples" / "survey-prevalence.csv")],
     "kestova_tools.calibration.fit", RuntimeError),
]


@pytest.mark.parametrize("module, args, target, error", FAULTS, ids=["run", "run-valueerror", "draws", "fit"])
def test_a_fault_of_the_toolkit_shows_its_traceback_and_the_internal_code(
        tmp_path, monkeypatch, capsys, module, args, target, error):
    import importlib

    from kestova_tools.cli.common import EXIT_INTERNAL

    def broken(*_, **__):
        raise error("planted fault")

    monkeypatch.setattr(target, broken)
    main = importlib.import_module(module).main
    assert main([*args, "--no-figure" if "run" in module else "--no-progress", "-o", str(tmp_path / "out")]) \
        == EXIT_INTERNAL == 70
    err = capsys.readouterr().err.rstrip().splitlines()
    prog = "kestova-run" if "run" in module else "kestova-fit"
    err = err[err.index("Traceback (most recent call last):"):]  # after any progress lines
    assert err[-2] == f"{error.__name__}: planted fault"
    assert err[-1] == (f"{prog}: internal error: this is a fault of kestova, please report it with "
                       "the command and the traceback above")
    assert "error: " not in "\n".join(err[:-1]).replace(f"{error.__name__}: planted", "")
    assert f"{EXIT_INTERNAL} a fault of kestova itself" in importlib.import_module(module).build_parser().epilog


# A toolkit error that no step of a command words itself is still the user's to mend:
# one line, the code of its kind, no traceback.
@pytest.mark.parametrize("error, code", [
    (lambda: errors.ArgumentError("planted mistake"), 1),
    (lambda: errors.OutputError("out.nc", "planted mistake"), 3),
    (lambda: errors.ClusterError("planted mistake"), 4),
], ids=["argument", "output", "cluster"])
def test_a_toolkit_error_outside_the_worded_steps_is_one_line_with_its_code(tmp_path, monkeypatch, capsys, error, code):
    def broken(*_, **__):
        raise error()

    monkeypatch.setattr("kestova_tools.cli.run.indicator_table", broken)
    assert cli_run.main(["--no-figure", "-o", str(tmp_path / "out")]) == code
    err = capsys.readouterr().err.strip()
    assert err.startswith("kestova-run: error: ") and err.endswith("planted mistake") and "\n" not in err


def test_output_closed_by_its_reader_stops_with_one_line_and_the_pipe_code(tmp_path):
    # `kestova-run | head`: a reader that has gone away (here before the first line)
    env = os.environ.copy()
    if not installed():
        env["PYTHONPATH"] = os.pathsep.join(
            [str(Path(kt.__file__).resolve().parents[1]), str(Path(kestova.__file__).resolve().parent)])
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run([*command(), "--no-figure", "-o", str(tmp_path)], cwd=tmp_path, env=env,
                              stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=120)
    finally:
        os.close(write_end)
    assert done.returncode == 141, done.stderr
    assert done.stderr.strip().splitlines() == [
        "kestova-run: standard output was closed before the command ended; stopped"]
