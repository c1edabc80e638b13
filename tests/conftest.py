import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from model_inputs import build_parameters, copy_state, load_inputs, state_at_end_of  # noqa: E402

# Which tests the sanitized run (scripts/run-sanitized-tests.sh, with
# KESTOVA_EXTENSION_TESTS_ONLY=1) leaves out. It exists to find memory and undefined-
# behaviour errors in the extension, so it needs only the tests that reach the
# extension's code: anything that builds a kestova object or runs a projection, in
# this process or in a child (the command lines, the fuzz worker, dask workers). A
# test that never calls into kestova (argument and CSV parsing, the layering of the
# toolkit, type checking with mypy, demography on plain arrays) only repeats under the
# sanitizers what the release run already checks, several times slower. The rule is
# decided per test module: a module is listed here only when none of its tests reaches
# the extension; a single test elsewhere that never does is marked ``python_only``.
# Tests marked ``statistical`` are left out too: they fit many simulated data sets to
# check what the fits conclude (coverage of a true curve, a misfit found, a prior
# left alone), through the same runs of the engine that the other fit tests make, so
# under the sanitizers they would only repeat those runs for minutes.
# The release run (scripts/run-tests.sh) runs every test.
PYTHON_ONLY_MODULES = frozenset({
    "test_calibration_data.py",  # reading and checking observation tables
    "test_toolkit_demography.py",  # survival and stable populations on plain arrays
    "test_toolkit_layers.py",  # the toolkit's import graph, read from its sources
})


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "python_only: never calls into the extension; left out of the sanitized run"
    )
    config.addinivalue_line(
        "markers", "browser: drives the scenario page in headless Chromium; left out of the sanitized run, "
                   "where the page's server tests reach the same code without the browser's minutes"
    )
    config.addinivalue_line(
        "markers", "statistical: checks what fits of simulated data conclude, through runs the other fit tests "
                   "make too; left out of the sanitized run"
    )


def pytest_collection_modifyitems(config, items):
    if os.environ.get("KESTOVA_EXTENSION_TESTS_ONLY") != "1":
        return
    kept, python_only = [], []
    for item in items:
        only_python = (item.path.name in PYTHON_ONLY_MODULES or item.get_closest_marker("python_only")
                       or item.get_closest_marker("browser") or item.get_closest_marker("statistical"))
        (python_only if only_python else kept).append(item)
    if python_only:
        config.hook.pytest_deselected(items=python_only)
        items[:] = kept


REFERENCE_CASES = (
    "generalised_epidemic",
    "coarse_age_child_targets",
    "proportion_targets",
    "input_maternal_prevalence",
    "sparse_population",
)


@pytest.fixture
def inputs():
    """Inputs of the generalised-epidemic reference case (fresh arrays per test)."""
    return load_inputs("generalised_epidemic")


@pytest.fixture
def params(inputs):
    return build_parameters(inputs)


@pytest.fixture(scope="module")
def start_of_year(request):
    """The state of the generalised epidemic at the end of year T - 1, T being the year
    that the requesting test module projects (its constant ``T``)."""
    return state_at_end_of(build_parameters(load_inputs("generalised_epidemic")), request.module.T - 1)


@pytest.fixture
def curr(start_of_year):
    """A fresh copy of ``start_of_year`` for one test."""
    return copy_state(start_of_year)


@pytest.fixture(scope="session")
def fuzz_worker():
    """A child process running property-test cases (tests/fuzz_worker.py), so that
    a crash of the extension fails the test that caused it."""
    from fuzz_worker import Worker

    with Worker() as worker:
        yield worker
