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
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(kt.__file__).resolve().parents[1]), *os.environ.get("PYTHONPATH", "").split(os.pathsep)]))
    done = subprocess.run(["unshare", "-rm", sys.executable, "-c", FULL_DISK, str(disk), json.dumps(command())],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.splitlines()[-1])
    assert report["code"] == 3
    assert report["stderr"].splitlines() == [f"kestova-run: error: cannot write {disk}/r.nc: no space left on device"]
    assert report["library"] == [f"cannot write {disk}/p.nc: no space left on device"] * 3
    assert report["left_open"] == 0  # HDF5 holds no file (nor its space) after a failed write
    assert report["files"] == ["p.nc", "r.nc"]
    assert report["old"] == "the previous results"
