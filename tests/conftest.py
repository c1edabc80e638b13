import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from model_inputs import build_parameters, load_inputs  # noqa: E402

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


@pytest.fixture(scope="session")
def fuzz_worker():
    """A child process running property-test cases (tests/fuzz_worker.py), so that
    a crash of the extension fails the test that caused it."""
    from fuzz_worker import Worker

    with Worker() as worker:
        yield worker
