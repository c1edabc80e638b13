"""The files the toolkit writes: CF attributes on every variable of the results and the
input files, and writes that never leave a truncated file under the final name."""

import contextlib
import io
import re
import shutil
import subprocess

import h5py
import numpy as np
import pytest
import xarray as xr

import kestova_tools as kt
import kestova_tools.data.netcdf
from kestova_tools.cli import run as cli
from kestova_tools.data.files import OutputError, kestova_version, write_atomically
from kestova_tools.schema import STATE_DIMS
from kestova_tools.data.parameters import compressed


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    where = tmp_path_factory.mktemp("files")
    params = kt.default_scenario()
    results = kt.run(params)
    kt.save_results(results, where / "results.nc", kt.indicators(results, params), command="kestova-run -o x")
    kt.save_parameters(params, where / "inputs.nc")
    return where


def raw_attrs(path):
    """Every variable's attributes as stored (h5py: no decoding by a reader)."""
    out = {}
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            if isinstance(obj, h5py.Dataset):
                out[name] = {k: v for k, v in obj.attrs.items() if not k.startswith(("_", "DIMENSION", "REFERENCE",
                                                                                      "CLASS", "NAME"))}
        f.visititems(visit)
        out[""] = dict(f.attrs)
    return out


def text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


@pytest.mark.parametrize("name", ["results.nc", "inputs.nc"])
def test_every_variable_and_coordinate_has_a_long_name_and_data_have_units(written, name):
    attrs = raw_attrs(written / name)
    with xr.open_dataset(written / name, engine="h5netcdf") as ds:
        data, coords = list(ds.data_vars), list(ds.coords)
        dims = set(ds.dims)
    assert data and coords
    for var in data + coords:
        assert text(attrs[var].get("long_name", "")), f"{name}: {var} has no long_name"
    for var in data:
        assert text(attrs[var].get("units", "")), f"{name}: {var} has no units"
    for var in coords:
        if var.endswith("_label"):  # labels of the categories of a dimension
            assert var[: -len("_label")] in dims


@pytest.mark.parametrize("name, command", [("results.nc", "kestova-run -o x"),
                                           ("inputs.nc", "kestova_tools.save_parameters")])
def test_both_files_say_their_conventions_source_title_and_history(written, name, command):
    top = {k: text(v) for k, v in raw_attrs(written / name)[""].items()}
    assert top["Conventions"] == "CF-1.10"
    assert top["title"] == kt.default_scenario().attrs["title"]
    assert top["source"]
    assert top["kestova_version"] == kestova_version()
    assert top["history"].endswith(f": {command} (kestova {kestova_version()})")


def test_results_carry_the_kind_of_each_state_array_and_the_labels_of_child_cd4(written):
    with xr.open_dataset(written / "results.nc", engine="h5netcdf") as ds:
        assert ds["p_total_pop"].attrs["units"] == "persons" and ds["p_total_pop"].attrs["kind"] == "stock"
        assert ds["p_hiv_deaths"].attrs["units"] == "persons per year" and ds["p_hiv_deaths"].attrs["kind"] == "flow"
        assert ds["births"].attrs["units"] == "births per year"
        assert ds["ctx_mean"].attrs["units"] == "1"
        assert all(ds[n].attrs["long_name"] for n in STATE_DIMS)
        assert ds["child_cd4_label"].values[0] == ">30% at 0-4, >1000 at 5-14"
        assert ds["age"].attrs["units"] == "years"
        assert "flow indicators are missing (NaN)" in ds.attrs["note"]
        assert np.isnan(ds["hiv_deaths_adult"].values[0])


def test_population_arrays_say_they_keep_the_children_who_died_of_hiv(written):
    params = kt.default_scenario()
    results = kt.run(params)
    ind = kt.indicators(results, params)
    with xr.open_dataset(written / "results.nc", engine="h5netcdf") as ds:
        attrs = {name: ds[name].attrs for name in ("p_total_pop", "p_hiv_pop")}
    for name, var in attrs.items():
        assert "counting the children who died of HIV" in var["long_name"], name
        assert "not taken out of this array" in var["comment"], name
    assert "not the people living with HIV" in attrs["p_hiv_pop"]["long_name"]
    # every name the comment points to exists, as an array or an indicator
    named = set(re.findall(r"\b(?:h|hc\d|p)_[a-z_]+|\bplhiv\w*|total_population", attrs["p_hiv_pop"]["comment"]))
    assert {"h_hiv_adult", "h_art_adult", "hc1_hiv_pop", "hc2_art_pop", "plhiv", "plhiv_child"} <= named
    assert named <= set(STATE_DIMS) | set(kt.INDICATORS)
    # what the attributes say, in a run: the stage arrays are the people living with HIV,
    # p_hiv_pop holds more (children's HIV deaths kept), and total_population sums p_total_pop
    year = results.sel(year=2020)
    stages = sum(float(year[n].sum()) for n in ("h_hiv_adult", "h_art_adult", "hc1_hiv_pop", "hc2_hiv_pop",
                                                  "hc1_art_pop", "hc2_art_pop"))
    assert stages == pytest.approx(float(ind["plhiv"].sel(year=2020)), rel=1e-12)
    assert float(year["p_hiv_pop"].sum()) > 1.2 * stages
    living = float(year["p_total_pop"].sum()) - float(year["p_hiv_pop"].sum()) + stages
    assert living == pytest.approx(float(ind["total_population"].sel(year=2020)), rel=1e-12)
    assert float(year["p_total_pop"].sum()) > living


def test_flags_carry_their_cf_flag_values(written):
    with xr.open_dataset(written / "inputs.nc", engine="h5netcdf") as ds:
        flag = ds["adults_on_art_is_percent"].attrs
        assert list(flag["flag_values"]) == [0, 1] and flag["flag_meanings"] == "no yes"
        assert ds["survival_probability"].attrs["valid_values"] == "between 0 and 1 (a probability)"


def test_saving_a_loaded_file_adds_a_line_to_its_history(written, tmp_path):
    loaded = kt.load_parameters(written / "inputs.nc")
    kt.save_parameters(loaded, tmp_path / "again.nc", command="my-script")
    history = kt.load_parameters(tmp_path / "again.nc").attrs["history"].splitlines()
    assert len(history) == 2 and history[0] == loaded.attrs["history"] and "my-script" in history[1]


TITLE = kt.default_scenario().attrs["title"]


def _scaled(ds):
    ds["total_rate"] = ds["total_rate"] * 0.8
    return ds


def _saved_scaled(ds, path):
    kt.save_parameters(_scaled(ds), path)
    return kt.load_parameters(path)


def _written_by_xarray(ds, path):
    _scaled(ds).to_netcdf(path, engine="h5netcdf")
    return kt.load_parameters(path)


# how a set is made from the default's file: (the set, whether its inputs differ from the
# default's, whether they differ from those it was last read or written with)
EDITS = {
    "loaded as written": (lambda ds, path: ds, False, False),
    "loaded and changed": (lambda ds, path: _scaled(ds), True, True),
    "changed, saved, read back": (_saved_scaled, True, False),
    "changed by another writer, read back": (_written_by_xarray, True, True),
    "changed twice": (lambda ds, path: _scaled(_saved_scaled(ds, path)), True, True),
    "the default changed in memory": (lambda ds, path: _scaled(kt.default_scenario()), True, True),
}


@pytest.mark.parametrize("how", EDITS)
def test_a_changed_set_is_written_with_its_title_marked_edited(written, tmp_path, how):
    make, edited, since_last = EDITS[how]
    ds = make(kt.load_parameters(written / "inputs.nc"), tmp_path / "step.nc")
    kt.save_parameters(ds, tmp_path / "out.nc", command="my-script")
    out = kt.load_parameters(tmp_path / "out.nc")
    assert out.attrs["title"] == (TITLE + " (edited)" if edited else TITLE)
    last = out.attrs["history"].splitlines()[-1]
    assert "my-script" in last and ("inputs changed" in last) == since_last
    # the file records the digest of what it holds: read back and written again, unchanged
    kt.save_parameters(out, tmp_path / "again.nc")
    again = kt.load_parameters(tmp_path / "again.nc")
    assert again.attrs["title"] == out.attrs["title"] and "inputs changed" not in again.attrs["history"].splitlines()[-1]


def test_kestova_run_writes_an_edited_input_file_with_its_title_marked(written, tmp_path, capsys):
    edited = tmp_path / "edited.nc"
    _scaled(kt.load_parameters(written / "inputs.nc")).to_netcdf(edited, engine="h5netcdf")
    assert cli.main(["--input", str(edited), "--no-figure", "-o", str(tmp_path / "out"),
                     "--write-inputs", str(tmp_path / "out" / "inputs.nc")]) == 0
    assert f"  {TITLE} (edited)\n" in capsys.readouterr().out
    for name in ("inputs.nc", "kestova-results.nc"):
        with xr.open_dataset(tmp_path / "out" / name, engine="h5netcdf") as ds:
            assert ds.attrs["title"] == TITLE + " (edited)", name


# --- writes through a temporary name ------------------------------------------------


def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path):
    target = tmp_path / "out.nc"
    target.write_bytes(b"the previous results")

    def half_then_fail(tmp):
        tmp.write_bytes(b"half a fi")
        raise RuntimeError("disk gone")

    with pytest.raises(RuntimeError, match="disk gone"):
        write_atomically(target, half_then_fail)
    assert target.read_bytes() == b"the previous results"
    assert [p.name for p in tmp_path.iterdir()] == ["out.nc"]


def test_an_interrupted_save_leaves_nothing_under_the_final_name(tmp_path, monkeypatch):
    results = kt.run(kt.default_scenario())

    def interrupted(path, *args, **kwargs):  # the writer opening its file
        with open(path, "wb") as f:
            f.write(b"\x89HDF\r\n\x1a\n truncated")
        raise KeyboardInterrupt

    monkeypatch.setattr(kestova_tools.data.netcdf.h5py, "File", interrupted)
    with pytest.raises(KeyboardInterrupt):
        kt.save_results(results, tmp_path / "results.nc")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("where, reason", [("missing/out.nc", "no such directory"),
                                           ("a-file/out.nc", "is not a directory"),
                                           ("a-dir", "is a directory")])
def test_a_file_that_cannot_be_written_is_one_plain_error(tmp_path, where, reason):
    (tmp_path / "a-file").write_text("x")
    (tmp_path / "a-dir").mkdir()
    with pytest.raises(OutputError) as raised:
        kt.save_parameters(kt.default_scenario(), tmp_path / where)
    assert str(raised.value).startswith(f"cannot write {tmp_path / where}: ")
    assert reason in str(raised.value) and "\n" not in str(raised.value)
    assert isinstance(raised.value, OSError)


def test_a_written_file_has_the_permissions_of_a_new_file(tmp_path):
    import os
    import stat

    path = kt.save_parameters(kt.default_scenario(), tmp_path / "inputs.nc")
    mask = os.umask(0)
    os.umask(mask)
    assert stat.S_IMODE(path.stat().st_mode) == 0o666 & ~mask


def test_a_library_error_is_worded_by_its_error_number(tmp_path):
    def full_disk(tmp):
        raise OSError("Unable to synchronously create file (unable to open file: name = 'x', errno = 28, "
                      "error message = 'No space left on device', flags = 13, o_flags = 242)")

    with pytest.raises(OutputError, match=r"^cannot write .*out\.nc: no space left on device$"):
        write_atomically(tmp_path / "out.nc", full_disk)
    assert list(tmp_path.iterdir()) == []


# --- the results writer against xarray's ------------------------------------------------


def ncdump_header(path):
    """``ncdump -h`` of a file (the NetCDF library's own reading), without the line of
    its name and its history (which holds the time)."""
    done = subprocess.run(["ncdump", "-h", str(path)], capture_output=True, text=True, check=True)
    return [line for line in done.stdout.splitlines()[1:] if ":history = " not in line]


def read_back(path, group=None):
    """The dataset xarray reads from a file (or a group of it), and what a user sees of
    each variable's dtype and encoding (but for the file's name)."""
    with xr.open_dataset(path, engine="h5netcdf", group=group) as opened:
        ds = opened.load()
    # the encoding as text, where a missing value (NaN) equals another
    seen = {name: (var.dtype, repr(sorted((k, v) for k, v in var.encoding.items() if k != "source")))
            for name, var in ds.variables.items()}
    return ds, seen


def write_every_way(tmp_path, change):
    """The results file written by save_results, by xarray's own writer (as results
    files were written before) and, for the results as run, by the command from the
    run's raw arrays: (the toolkit's files, xarray's file)."""
    params = kt.default_scenario()
    results = kt.run(params)
    ind = kt.indicators(results, params)
    if change != "as run":
        results = results.drop_vars("age").assign_coords(run_label=("run", ["a", "b"]))
    ours = kt.save_results(results, tmp_path / "ours.nc", ind, command="kestova-run")
    ds = xr.merge([results, ind], combine_attrs="override")
    with h5py.File(ours) as f:
        ds.attrs = {k: text(v) for k, v in f.attrs.items() if not k.startswith("_") and k != "coordinates"}
    ds.to_netcdf(tmp_path / "xarray.nc", engine="h5netcdf", encoding=compressed(ds))
    paths = [ours]
    if change == "as run":
        with contextlib.redirect_stdout(io.StringIO()):
            assert cli.main(["--no-figure", "-o", str(tmp_path / "cli")]) == 0
        paths.append(tmp_path / "cli" / cli.RESULTS_NAME)
    return paths, tmp_path / "xarray.nc"


CHANGES = ["as run", "a dimension without coordinate, a coordinate of no variable"]


@pytest.mark.parametrize("change", CHANGES)
def test_results_files_are_those_xarray_writes(tmp_path, change):
    paths, theirs = write_every_way(tmp_path, change)
    want, want_seen = read_back(theirs)
    for path in paths:
        got, seen = read_back(path)
        assert list(got.variables) == list(want.variables) and list(got.dims) == list(want.dims)
        assert seen == want_seen
        history = got.attrs.pop("history")
        assert ": kestova-run" in history and history.endswith(f" (kestova {kestova_version()})")
        got.attrs["history"] = want.attrs["history"]
        xr.testing.assert_identical(got, want)


@pytest.mark.skipif(shutil.which("ncdump") is None, reason="needs ncdump (netcdf-bin)")
@pytest.mark.parametrize("change", CHANGES)
def test_the_netcdf_library_reads_them_as_it_reads_xarrays_file(tmp_path, change):
    paths, theirs = write_every_way(tmp_path, change)
    for path in paths:
        assert ncdump_header(path) == ncdump_header(theirs)
        # and the values too: ncdump reads every array without an error
        subprocess.run(["ncdump", str(path)], check=True, stdout=subprocess.DEVNULL)


def test_a_variable_named_after_a_dimension_it_does_not_lie_along_is_refused(tmp_path):
    from kestova_tools.data.netcdf import Variable, write_netcdf

    bad = [Variable("a", ("x",), np.arange(3.0)), Variable("x", ("y",), np.arange(2.0))]
    with pytest.raises(ValueError, match="variable 'x' lies along .* not along the dimension of its name"):
        write_netcdf(tmp_path / "bad.nc", bad, {})


# --- every other file, written by the same writer, against xarray's ----------------------


@pytest.fixture(scope="module")
def batch_draws():
    from kestova_tools.workflows import batch

    return batch.run_draws(kt.default_scenario(), 3, workers=0, warn=False)


@pytest.fixture(scope="module")
def small_fit():
    import warnings
    from pathlib import Path

    example = Path(__file__).resolve().parents[1] / "examples" / "survey-prevalence.csv"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # short chains do not converge
        return kt.fit(kt.default_scenario(), example, draws=10, walkers=16, steps=8, seed=1, progress=False)


def _save_parameters(path, draws, fit):
    kt.save_parameters(kt.default_scenario(), path)


def _save_draws(path, draws, fit):
    from kestova_tools.cli.batch import _save

    _save(draws, path)


def _save_summary(path, draws, fit):
    from kestova_tools.workflows.summaries import save_summary, summarise

    save_summary(summarise(draws), path)


def _save_fit(path, draws, fit):
    fit.save(path)


# (file, how it is written, the modules whose writer is watched, the groups below the root)
FILES = [
    ("parameters", _save_parameters, ["kestova_tools.data.netcdf"], []),
    ("draws", _save_draws, ["kestova_tools.data.netcdf"], []),
    ("summary", _save_summary, ["kestova_tools.workflows.summaries"], []),
    ("fit", _save_fit, ["kestova_tools.calibration.fitting"], ["data", "parameters"]),
]


@pytest.mark.parametrize("name, save, modules, groups", FILES, ids=[f[0] for f in FILES])
def test_every_file_reads_back_as_xarrays_own_file_of_the_same_datasets(
        tmp_path, monkeypatch, batch_draws, small_fit, name, save, modules, groups):
    """The toolkit's writer is watched for what it is given (the root dataset, its
    attributes, each group's dataset); xarray writes the same datasets, and both files
    read back alike, through xarray and through the NetCDF library."""
    import importlib

    import kestova_tools.data.netcdf as netcdf

    given = {}
    save_datasets, dataset_group = netcdf.save_datasets, netcdf.dataset_group

    def watched_save(path, ds, attrs, groups=()):
        given.update(root=ds, attrs=dict(attrs))
        return save_datasets(path, ds, attrs, groups)

    def watched_group(group, ds, *, compress=True):
        given.setdefault("groups", []).append((group, ds, compress))
        return dataset_group(group, ds, compress=compress)

    for module in modules:
        monkeypatch.setattr(importlib.import_module(module), "save_datasets", watched_save)
        if hasattr(importlib.import_module(module), "dataset_group"):
            monkeypatch.setattr(importlib.import_module(module), "dataset_group", watched_group)
    ours = tmp_path / "ours.nc"
    save(ours, batch_draws, small_fit)
    theirs = tmp_path / "xarray.nc"
    root = given["root"].copy()
    root.attrs = given["attrs"]
    root.to_netcdf(theirs, engine="h5netcdf", encoding=compressed(root))
    for group, ds, compress in given.get("groups", []):
        ds.to_netcdf(theirs, mode="a", group=group, engine="h5netcdf", encoding=compressed(ds) if compress else None)
    assert [g for g, _, _ in given.get("groups", [])] == groups
    for group in [None, *groups]:
        (got, got_seen), (want, want_seen) = read_back(ours, group), read_back(theirs, group)
        assert list(got.variables) == list(want.variables) and list(got.dims) == list(want.dims)
        assert list(got.attrs) == list(want.attrs)
        assert got_seen == want_seen  # dtypes and encodings (compression, chunks, fill values)
        xr.testing.assert_identical(got, want)
    if shutil.which("ncdump") is not None:
        assert ncdump_header(ours) == ncdump_header(theirs)
        subprocess.run(["ncdump", str(ours)], check=True, stdout=subprocess.DEVNULL)
