"""The files the toolkit writes: CF attributes on every variable of the results and the
input files, and writes that never leave a truncated file under the final name."""

import h5py
import numpy as np
import pytest
import xarray as xr

import kestova_tools as kt
from kestova_tools._files import OutputError, kestova_version, write_atomically
from kestova_tools._schema import STATE_DIMS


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

    def interrupted(self, path, *args, **kwargs):
        with open(path, "wb") as f:
            f.write(b"\x89HDF\r\n\x1a\n truncated")
        raise KeyboardInterrupt

    monkeypatch.setattr(xr.Dataset, "to_netcdf", interrupted)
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
