"""The documentation site: it builds offline with no warning (a broken link or
reference, or a docstring naming an object that no longer exists, fails the build), and
every Python example on its pages runs."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import kestova

ROOT = Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"
SOURCE = ROOT / "python"


def mkdocs(*args, cwd):
    try:
        import mkdocs  # noqa: F401
        import mkdocstrings  # noqa: F401
    except ImportError:
        pytest.fail("the docs extra is not installed: scripts/setup-env.sh test docs")
    env = {**os.environ, "NO_MKDOCS_2_WARNING": "1"}
    return subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=300)


@pytest.mark.python_only
def test_site_builds_strictly_with_the_api_reference(tmp_path):
    done = mkdocs("-f", str(ROOT / "mkdocs.yml"), "-d", str(tmp_path / "site"), cwd=ROOT)
    assert done.returncode == 0 and "WARNING" not in done.stderr, done.stderr
    api = (tmp_path / "site" / "api" / "index.html").read_text()
    for name in ("kestova_tools.data.parameters.save_parameters", "kestova_tools.model.projection.Projection",
                 "kestova_tools.calibration.fitting.fit"):
        assert f'id="{name}"' in api, name
    # the docstrings' roles shown as code, never as raw text
    assert ":func:`" not in api and ":class:`" not in api


PACKAGE = '''\
"""A package. See :func:`{target}`."""


def present():
    """Present."""
'''
PAGE = "# Page\n\n{text}\n\n::: pkg\n"
CONFIG = f"""\
site_name: check
strict: true
plugins:
  - autorefs
  - mkdocstrings:
      handlers:
        python:
          paths: [src]
          options:
            docstring_style: sphinx
            extensions:
              - {DOCS / "hooks" / "roles.py"}:SphinxRoles
validation:
  unrecognized_links: warn
  anchors: warn
"""


# (the docstring's reference, the page's text, what the warning names); the first row is sound
CASES = [
    ("present", "[a function][pkg.present], [home](index.md)", None),
    ("pkg.absent", "[a function][pkg.present]", "'pkg.absent', which does not exist"),
    ("present", "[a function][pkg.gone]", "pkg.gone"),
    ("present", "[elsewhere](nowhere.md)", "nowhere.md"),
]


@pytest.mark.python_only
@pytest.mark.parametrize("target, text, named", CASES)
def test_a_broken_reference_fails_the_build(tmp_path, target, text, named):
    (tmp_path / "src" / "pkg").mkdir(parents=True)
    (tmp_path / "src" / "pkg" / "__init__.py").write_text(PACKAGE.format(target=target))
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "index.md").write_text(PAGE.format(text=text))
    (tmp_path / "mkdocs.yml").write_text(CONFIG)
    done = mkdocs(cwd=tmp_path)
    if named is None:
        assert done.returncode == 0, done.stderr
    else:
        assert done.returncode != 0 and named in done.stderr, done.stderr


def python_examples(page: Path) -> str:
    return "\n".join(re.findall(r"^```python\n(.*?)^```", page.read_text(), flags=re.S | re.M))


PAGES = sorted(p.name for p in DOCS.glob("*.md") if python_examples(p))


def test_pages_have_examples():
    assert {"main-job.md", "inputs.md", "results.md", "fitting.md", "batch.md"} <= set(PAGES)


@pytest.mark.parametrize("page", PAGES)
def test_every_python_example_of_a_page_runs(tmp_path, page):
    # the examples of a page run one after the other, from the root of a checkout
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    script = tmp_path / "examples.py"
    script.write_text(python_examples(DOCS / page))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(SOURCE), str(Path(kestova.__file__).resolve().parent)])}
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, textwrap.shorten(done.stderr, 4000)
