"""Type checking: the toolkit and the README example pass mypy --strict against the
extension's stubs, the stubs match the compiled module, and an installed kestova
exposes its stubs to type checkers."""

import os
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import kestova
import kestova_tools

ROOT = Path(__file__).resolve().parents[1]
SOURCE = ROOT / "python"


def installed(module) -> bool:
    site = Path(sysconfig.get_paths()["platlib"]).resolve()
    return Path(module.__file__).resolve().is_relative_to(site)


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs mypy --strict with one cache for the module's runs (numpy and xarray are
    analysed once)."""
    cache = tmp_path_factory.mktemp("mypy-cache")

    def run(*args, cwd, mypypath=None):
        env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
        if mypypath:
            env["MYPYPATH"] = str(mypypath)
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache),
             "--python-executable", sys.executable, *args],
            cwd=cwd, env=env, capture_output=True, text=True, timeout=600,
        )

    return run


def readme_example() -> str:
    text = (ROOT / "README.md").read_text()
    section = text[text.index("<!-- toolkit:start -->"):text.index("<!-- toolkit:end -->")]
    blocks = re.findall(r"```python\n(.*?)```", section, flags=re.S)
    assert len(blocks) == 1
    return blocks[0]


@pytest.mark.python_only
def test_toolkit_sources_pass_mypy_strict(mypy, tmp_path):
    # Checked as sources: kestova resolves to the stub beside them in python/.
    done = mypy(str(SOURCE / "kestova_tools"), str(SOURCE / "kestova.pyi"), cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def _checked_against():
    """Where the examples' imports resolve: the installation, or else the source tree."""
    return None if installed(kestova) and installed(kestova_tools) else SOURCE


def test_readme_example_type_checks_and_runs(mypy, tmp_path):
    example = tmp_path / "example.py"
    example.write_text(readme_example())
    done = mypy(str(example), cwd=tmp_path, mypypath=_checked_against())
    assert done.returncode == 0, done.stdout + done.stderr

    env = os.environ.copy()
    if not installed(kestova_tools):
        env["PYTHONPATH"] = os.pathsep.join([str(SOURCE), str(Path(kestova.__file__).resolve().parent)])
    ran = subprocess.run([sys.executable, str(example)], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr
    assert (tmp_path / "lower-incidence.png").read_bytes()[:4] == b"\x89PNG"


MISUSE = '''\
import numpy as np
import kestova

opts = kestova.Options(10, 33, 66)
reveal_type(opts.dt)
kestova.run_model_cpp(params=opts, proj_years=10, save_steps=[0])
kestova.Demography(base_pop=np.zeros((81, 2)))
'''


@pytest.mark.python_only
def test_stubs_catch_misuse_of_the_extension(mypy, tmp_path):
    (tmp_path / "misuse.py").write_text(MISUSE)
    done = mypy("misuse.py", cwd=tmp_path, mypypath=_checked_against())
    out = done.stdout
    assert 'Revealed type is "float"' in out, out
    assert 'Argument "params" to "run_model_cpp" has incompatible type "Options"; expected "Parameters"' in out, out
    assert re.search(r'Unexpected keyword argument "base_pop" for "Demography"|Too few arguments', out), out


@pytest.mark.python_only
@pytest.mark.skipif(
    not installed(kestova), reason="kestova comes from a build tree; its installed layout is checked by ./quickstart test"
)
def test_installed_extension_carries_its_stub_and_marker():
    site = Path(kestova.__file__).resolve().parent
    assert (site / "kestova.pyi").is_file()
    assert (site / "kestova" / "py.typed").is_file()
    assert (site / "kestova.pyi").read_text() == (SOURCE / "kestova.pyi").read_text()
    assert (Path(kestova_tools.__file__).parent / "py.typed").is_file()


def test_stub_matches_the_compiled_module(tmp_path):
    # pybind11 classes have their own metaclass, which a stub cannot name.
    classes = [name for name in dir(kestova) if isinstance(getattr(kestova, name), type)]
    assert len(classes) == 13
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("".join(f"kestova.{name}\n" for name in classes))
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    if not installed(kestova):
        env["MYPYPATH"] = str(SOURCE)
        env["PYTHONPATH"] = str(Path(kestova.__file__).resolve().parent)
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "kestova", "--allowlist", str(allowlist)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
