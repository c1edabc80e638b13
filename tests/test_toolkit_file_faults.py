"""Faults on files and paths: a full disk, colliding or unwritable outputs, inputs that
are not files, huge variables, interrupts. Nothing written before is ever lost."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import kestova_tools as kt
from kestova_tools.errors import OutputError

# The full disk: a 5 MB tmpfs, nearly filled, in a private mount namespace; inside it
# the command line and the library write, and report what they left.
FULL_DISK = r"""
import json, os, subprocess, sys
disk, command = sys.argv[1], json.loads(sys.argv[2])
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=5m", "tmpfs", disk], check=True)
with open(f"{disk}/r.nc", "wb") as f:
    f.write(b"the previous results")
with open(f"{disk}/fill", "wb") as f:  # the disk full, then 100 KB free
    try:
        f.write(bytes(6_000_000))
    except OSError:
        pass
os.truncate(f"{disk}/fill", os.path.getsize(f"{disk}/fill") - 100_000)
run = subprocess.run([*command, "--results", f"{disk}/r.nc", "--no-figure"], capture_output=True, text=True)
import kestova_tools as kt
from kestova_tools.errors import OutputError
fds = len(os.listdir("/proc/self/fd"))
library = []
for _ in range(3):
    try:
        kt.save_parameters(kt.default_scenario(), f"{disk}/p.nc")
    except OutputError as exc:
        library.append(str(exc))
left_open = len(os.listdir("/proc/self/fd")) - fds
os.unlink(f"{disk}/fill")
kt.save_parameters(kt.default_scenario(), f"{disk}/p.nc")  # the space of the failed writes is free again
print(json.dumps({"code": run.returncode, "stderr": run.stderr, "library": library, "left_open": left_open,
                  "files": sorted(os.listdir(disk)), "old": open(f"{disk}/r.nc", "rb").read().decode()}))
"""


def _env():
    """The environment of a command run from this process: the toolkit under test and
    the extension of this process first."""
    import kestova

    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(kt.__file__).resolve().parents[1]), str(Path(kestova.__file__).resolve().parent)]))


def _namespaces() -> str | None:
    """Why a private mount namespace cannot be had here, or None."""
    if shutil.which("unshare") is None:
        return "needs unshare (util-linux)"
    done = subprocess.run(["unshare", "-rm", "true"], capture_output=True, text=True)
    return None if done.returncode == 0 else f"no private mount namespace here: {done.stderr.strip()}"


@pytest.mark.skipif(_namespaces() is not None, reason=str(_namespaces()))
def test_a_full_disk_is_one_line_exit_3_and_no_partial_file(tmp_path):
    from test_toolkit_cli import command

    disk = tmp_path / "disk"
    disk.mkdir()
    done = subprocess.run(["unshare", "-rm", sys.executable, "-c", FULL_DISK, str(disk), json.dumps(command())],
                          capture_output=True, text=True, timeout=120, env=_env())
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.splitlines()[-1])
    assert report["code"] == 3
    assert report["stderr"].splitlines() == [f"kestova-run: error: cannot write {disk}/r.nc: no space left on device"]
    assert report["library"] == [f"cannot write {disk}/p.nc: no space left on device"] * 3
    assert report["left_open"] == 0  # HDF5 holds no file (nor its space) after a failed write
    assert report["files"] == ["p.nc", "r.nc"]
    assert report["old"] == "the previous results"


# A directory that exists but cannot be written (a read-only file system): each command
# given is run with its outputs there.
READ_ONLY = r"""
import json, os, subprocess, sys
disk, commands = sys.argv[1], json.loads(sys.argv[2])
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk], check=True)
os.mkdir(f"{disk}/out")
subprocess.run(["mount", "-o", "remount,ro", disk], check=True)
done = [subprocess.run([*c, "-o", f"{disk}/out"], capture_output=True, text=True) for c in commands]
print(json.dumps([[d.returncode, d.stdout, d.stderr] for d in done]))
"""


@pytest.mark.skipif(_namespaces() is not None, reason=str(_namespaces()))
def test_a_directory_that_cannot_be_written_is_refused_before_the_work(tmp_path):
    from test_calibration_cli import EXAMPLE
    from test_toolkit_cli import command

    disk = tmp_path / "disk"
    disk.mkdir()
    fit = [sys.executable, "-m", "kestova_tools.cli.fit", str(EXAMPLE), "--no-progress"]
    commands = [[*command(), "--draws", "2", "--workers", "0"], fit]
    done = subprocess.run(["unshare", "-rm", sys.executable, "-c", READ_ONLY, str(disk), json.dumps(commands)],
                          capture_output=True, text=True, timeout=120, env=_env())
    assert done.returncode == 0, done.stderr[-2000:]
    batch, fitted = json.loads(done.stdout.splitlines()[-1])
    for (code, out, err), prog, name in [(batch, "kestova-run", "kestova-draws.nc"),
                                         (fitted, "kestova-fit", "kestova-fit.nc")]:
        assert (code, out) == (3, "")  # nothing projected, drawn or fitted first
        assert err.splitlines() == [f"{prog}: error: cannot write {disk}/out/{name}: read-only file system"]


# --- outputs that collide, refused before anything is read or run ---------------------------


@pytest.fixture
def user_files(tmp_path, monkeypatch):
    """A working directory holding a parameter file and old outputs of the user's."""
    monkeypatch.chdir(tmp_path)
    kt.save_parameters(kt.default_scenario(), tmp_path / "P.nc")
    (tmp_path / "o").mkdir()
    for name in ("o/a.png", "r.nc", "d.nc"):
        (tmp_path / name).write_bytes(b"the user's " + name.encode())
    return tmp_path


def _contents(where):
    return {str(p.relative_to(where)): p.read_bytes() for p in sorted(where.rglob("*")) if p.is_file()}


COLLISIONS = [
    (["--results", "o/a.png", "--figure", "o/a.png"], "--results and --figure name the same file (o/a.png)"),
    (["--results", "r.nc", "--write-inputs", "./o/../r.nc"], "--results and --write-inputs name the same file"),
    (["--input", "P.nc", "--results", "P.nc"], "--results names the input file P.nc (--input): it would be overwritten"),
    (["--draws", "20", "--results", "d.nc", "--summary", "d.nc"], "--results and --summary name the same file (d.nc)"),
    (["--input", "P.nc", "-o", ".", "--write-inputs", "kestova-results.nc"],
     "the results file and --write-inputs name the same file"),
]


@pytest.mark.parametrize("args, message", COLLISIONS)
def test_outputs_naming_one_file_are_refused_before_the_run(user_files, capsys, args, message):
    from kestova_tools.cli import run as cli_run

    before = _contents(user_files)
    assert cli_run.main(args) == 2
    out, err = capsys.readouterr()
    assert out == "" and len(err.splitlines()) == 1 and err.startswith("kestova-run: error: ") and message in err
    assert _contents(user_files) == before


def test_a_link_to_the_input_is_the_input(user_files, capsys):
    from kestova_tools.cli import fit as cli_fit

    (user_files / "o" / "kestova-fit.nc").symlink_to(user_files / "P.nc")
    before = _contents(user_files)
    assert cli_fit.main(["missing.csv", "--input", "P.nc", "-o", "o"]) == 2
    assert capsys.readouterr().err.splitlines() == [
        "kestova-fit: error: the fit file names the input file P.nc (--input): it would be overwritten"]
    assert _contents(user_files) == before


# --- paths that are not files ------------------------------------------------------------


def _not_files(where):
    """A directory, a FIFO, a link to /dev/zero and a link to nothing, by name."""
    (where / "a-dir").mkdir()
    os.mkfifo(where / "a-fifo")
    (where / "zeros").symlink_to("/dev/zero")
    (where / "dangling").symlink_to(where / "nothing")
    return {"a-dir": "is a directory, not a file", "a-fifo": "is a FIFO, not a file",
            "zeros": "is a character device, not a file", "dangling": "is a link to a missing file"}


@pytest.mark.python_only
@pytest.mark.parametrize("name", ["a-dir", "a-fifo", "zeros", "dangling"])
def test_an_input_that_is_not_a_file_is_named_for_what_it_is(tmp_path, capsys, name):
    from kestova_tools.cli import run as cli_run

    reason = _not_files(tmp_path)[name]
    assert cli_run.main(["--input", str(tmp_path / name), "--no-figure", "-o", str(tmp_path / "out")]) == 1
    assert capsys.readouterr().err.splitlines() == [f"kestova-run: error: input file {tmp_path / name} {reason}"]
    with pytest.raises(kt.ParameterError, match=f"^input file .*{name} {reason}$"):
        kt.load_parameters(tmp_path / name)


def test_fit_data_that_is_a_fifo_is_refused_without_waiting_for_a_writer(tmp_path):
    from test_calibration_cli import run_cli

    _not_files(tmp_path)
    done = run_cli(tmp_path / "a-fifo", "-o", tmp_path / "out", "--no-progress")
    assert done.returncode == 1
    assert done.stderr.splitlines() == [f"kestova-fit: error: data file {tmp_path / 'a-fifo'} is a FIFO, not a file"]


@pytest.mark.parametrize("name", ["a-fifo", "zeros"])
def test_an_output_that_is_not_a_file_is_left_alone(tmp_path, name):
    _not_files(tmp_path)
    with pytest.raises(OutputError, match=f"^cannot write .*{name}: is a (FIFO|character device), not a file$"):
        kt.save_parameters(kt.default_scenario(), tmp_path / name)
    assert (tmp_path / name).is_fifo() or (tmp_path / name).resolve() == Path("/dev/zero")
    assert Path("/dev/zero").is_char_device()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a-dir", "a-fifo", "dangling", "zeros"]


# --- inputs read lazily, within a limit -----------------------------------------------------


def _with_variable(tmp_path, name, dims, sizes):
    """The default set in a file, with one more variable declared along new dimensions
    of ``sizes`` and never written (a few bytes on disk)."""
    import h5netcdf
    import h5py

    path = tmp_path / "P.nc"
    ds = kt.default_scenario()
    kt.save_parameters(ds, path)
    if name in ds:  # the input's own values kept under another name
        with h5py.File(path, "a") as f:
            f.move(name, f"old_{name}")
    with h5netcdf.File(path, "a") as f:
        for dim, size in sizes.items():
            f.dimensions[dim] = size
        f.create_variable(name, dims, "f8", chunks=tuple(min(n, 1 << 16) for n in [
            f.dimensions[d].size for d in dims]), fillvalue=0.0)
    assert path.stat().st_size < 2_000_000
    return path


def test_an_unused_variable_is_never_read(tmp_path):
    # 8 TiB of fill values: reading them would be refused for want of memory
    path = _with_variable(tmp_path, "unused", ("n",), {"n": 2**40})
    ds = kt.load_parameters(path)
    assert "unused" not in ds.variables and "n" not in ds.dims
    assert kt.default_scenario().equals(ds)


def test_an_input_that_would_take_gigabytes_is_refused_before_it_is_read(tmp_path):
    path = _with_variable(tmp_path, "total_rate", ("year", "n"), {"n": 10_000_000})  # 61 x 10^7 doubles
    with pytest.raises(kt.ParameterError, match=(
            r": its inputs would take 4,654 MiB of memory, more than the 256 MiB a parameter set may; "
            r"the largest is 'total_rate' \(year 61 x n 10000000\)$")):
        kt.load_parameters(path)


# --- interrupts: one line, the signal's exit code, old outputs whole ------------------------------


def _interrupt():
    raise KeyboardInterrupt


def _terminate():
    import signal
    import time

    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(10)  # the signal arrives first


@pytest.mark.parametrize("stop, code, line", [(_interrupt, 130, "kestova-run: interrupted"),
                                              (_terminate, 143, "kestova-run: terminated (SIGTERM)")],
                         ids=["ctrl-c", "sigterm"])
def test_an_interrupt_during_the_figure_leaves_the_old_outputs_together(tmp_path, monkeypatch, capsys, stop, code,
                                                                         line):
    import signal

    from kestova_tools.cli import run as cli_run
    from kestova_tools.data.files import write_atomically

    out = tmp_path / "out"
    out.mkdir()
    (out / "kestova-results.nc").write_bytes(b"old results")
    (out / "kestova-summary.png").write_bytes(b"old figure")

    def stopped_halfway(ind, path, **_):
        def write(tmp):
            tmp.write_bytes(b"\x89PNG half")
            stop()
        return write_atomically(path, write)

    class Escaped(Exception):
        pass

    def callers_handler(*_):  # the handler of the caller, in place again after the command
        raise Escaped

    monkeypatch.setattr("kestova_tools.figures.summary.save_summary_figure", stopped_halfway)
    previous = signal.signal(signal.SIGTERM, callers_handler)
    try:
        code_returned = cli_run.main(["-o", str(out)])
    except (KeyboardInterrupt, Escaped) as exc:
        pytest.fail(f"the command let {type(exc).__name__} through")
    finally:
        handler = signal.signal(signal.SIGTERM, previous)
    assert code_returned == code
    assert capsys.readouterr().err.splitlines() == [line]
    assert _contents(out) == {"kestova-results.nc": b"old results", "kestova-summary.png": b"old figure"}
    assert handler is callers_handler


@pytest.mark.parametrize("number, code, line", [(2, 130, "kestova-fit: interrupted"),
                                                (15, 143, "kestova-fit: terminated (SIGTERM)")],
                         ids=["sigint", "sigterm"])
def test_a_fit_stopped_by_a_signal_ends_in_one_line_and_leaves_nothing(tmp_path, number, code, line):
    from test_calibration_cli import EXAMPLE

    fit = subprocess.Popen([sys.executable, "-m", "kestova_tools.cli.fit", str(EXAMPLE), "-o", str(tmp_path / "out"),
                            "--no-progress"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=_env())
    try:
        assert fit.stdout.readline().startswith("kestova-fit: ")  # the fit has begun
        fit.send_signal(number)
        _, err = fit.communicate(timeout=60)
    finally:
        fit.kill()
    assert fit.returncode == code
    assert err.splitlines() == [line]
    assert list((tmp_path / "out").iterdir()) == []
