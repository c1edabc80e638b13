"""The Python face of the extension: module contents, constructors, properties."""

import gc
import subprocess
import sys
import weakref
from pathlib import Path

import numpy as np
import pytest
from model_inputs import (
    BASE_STATE_SHAPES, CHILD_STATE_SHAPES, CLASSES as GROUP_CLASSES, FLOAT_SCALARS, GROUP_FIELDS,
    INT_SCALARS, STATE_SHAPES, build_parameters, build_state, zero_state_arrays,
)

import kestova

CLASSES = [
    "Demography", "Incidence", "NaturalHistory", "Art", "Children", "Options",
    "BaseModelParameters", "ChildModelParameters", "Parameters",
    "BaseModelState", "ChildModelState", "State", "Transmission",
]
# Inputs the constructors convert into arrays of their own.
COPY_FIELDS = {"idx_hm_elig", "h_art_stage_dur", "hc_art_elig_cd4"}
FUNCTIONS = ["project_single_year_cpp", "set_initial_state_cpp", "run_model_cpp", "run_model_transmission_cpp"]


def test_module_exports_exactly_thirteen_classes_and_four_functions_in_order():
    assert kestova.__doc__ == "pybind11 kestova plugin"
    public = [name for name in vars(kestova) if not name.startswith("__")]
    assert public == CLASSES + FUNCTIONS


@pytest.mark.parametrize(
    "name, doc",
    [
        ("project_single_year_cpp", "Project a single year of the model"),
        ("set_initial_state_cpp", "Set initial state from the parameters"),
        ("run_model_cpp", "Run a simulation model over a specified number of time steps"),
        ("run_model_transmission_cpp", "Run a simulation model with incidence driven by transmission"),
    ],
)
def test_function_signature_and_docstring(name, doc):
    lines = getattr(kestova, name).__doc__.rstrip("\n").split("\n")
    assert lines[1:] == ["", doc]
    assert lines[0].startswith(name + "(")


def test_function_signatures_name_their_arguments():
    assert kestova.run_model_cpp.__doc__.startswith(
        "run_model_cpp(params: kestova.Parameters, proj_years: int, save_steps: list[int]) -> dict"
    )
    assert kestova.run_model_transmission_cpp.__doc__.startswith(
        "run_model_transmission_cpp(params: kestova.Parameters, transmission: kestova.Transmission, "
        "proj_years: int, save_steps: list[int]) -> dict"
    )
    assert kestova.project_single_year_cpp.__doc__.startswith(
        "project_single_year_cpp(time_step: int, pars: kestova.Parameters, "
        "state_curr: kestova.State, state_next: kestova.State) -> None"
    )


def _other_python():
    for candidate in ("/usr/bin/python3", "python3.11", "python3.13"):
        try:
            out = subprocess.run(
                [candidate, "-c", "import sys; print(sys.version_info[:2] != (3, 12))"],
                capture_output=True, text=True, timeout=30,
            )
        except (OSError, subprocess.TimeoutExpired):
            continue
        if out.returncode == 0 and out.stdout.strip() == "True":
            return candidate
    return None


def test_module_refuses_to_load_into_another_python():
    other = _other_python()
    if other is None:
        pytest.skip("no Python other than 3.12 on this machine")
    code = (
        "import importlib.machinery, importlib.util, sys\n"
        f"loader = importlib.machinery.ExtensionFileLoader('kestova', {kestova.__file__!r})\n"
        f"spec = importlib.util.spec_from_file_location('kestova', {kestova.__file__!r}, loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([other, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(
        "Python version mismatch: module was compiled for Python 3.12, "
        "but the interpreter version is incompatible: "
    )


class TestOptions:
    def test_fields(self):
        o = kestova.Options(10, 30, 66)
        assert (o.hts_per_year, o.dt, o.ts_art_start, o.hAG_15plus) == (10, 1.0 / 10, 30, 66)
        assert (o.p_idx_fertility_first, o.p_fertility_age_groups, o.p_idx_hiv_first_adult) == (15, 35, 15)
        assert (o.adult_incidence_first_age_group, o.pAG_INCIDPOP, o.hIDX_15PLUS) == (15, 35, 0)

    def test_zero_substeps_give_infinite_dt(self):
        assert kestova.Options(0, 30, 66).dt == float("inf")

    @pytest.mark.parametrize("args", [(10.0, 30, 66), (10, 30), (10, 30, 66, 1), (10, 30, 2**31)])
    def test_bad_arguments(self, args):
        with pytest.raises(TypeError):
            kestova.Options(*args)

    def test_fields_are_read_only(self):
        o = kestova.Options(10, 30, 66)
        with pytest.raises(AttributeError):
            o.dt = 0.5


class TestConstructors:
    def test_parameter_groups_take_positional_arguments_only(self, inputs):
        args = [inputs[f"demography/{f}"] for f in GROUP_FIELDS["demography"]]
        kestova.Demography(*args)
        with pytest.raises(TypeError):
            kestova.Demography(base_pop=args[0], *args[1:])

    def test_state_groups_take_keywords_in_any_order(self):
        arrays = zero_state_arrays()
        base_names = list(STATE_SHAPES)[:12]
        kestova.BaseModelState(**{k: arrays[k] for k in reversed(base_names)})

    def test_none_for_a_group_is_refused(self, params):
        with pytest.raises(TypeError):
            kestova.Parameters(params.base, None)

    def test_subclass_must_call_the_bound_init(self):
        class Broken(kestova.Options):
            def __init__(self):
                pass

        with pytest.raises(TypeError, match=r"__init__\(\) must be called when overriding __init__"):
            Broken()


class TestProperties:
    def test_view_property_is_a_read_only_view_owned_by_the_object(self, inputs):
        base_pop = inputs["demography/base_pop"]
        d = kestova.Demography(*[inputs[f"demography/{f}"] for f in GROUP_FIELDS["demography"]])
        first, second = d.base_pop, d.base_pop
        assert first is not second
        for view in (first, second):
            assert np.shares_memory(view, base_pop)
            assert view.base is d
            assert not view.flags.writeable
            assert view.flags.f_contiguous
        base_pop[0, 0] = 5.0
        assert d.base_pop[0, 0] == 5.0
        with pytest.raises(ValueError):
            first[0, 0] = 1.0

    def test_property_cannot_be_assigned(self, params):
        with pytest.raises(AttributeError):
            params.base.demography.base_pop = np.zeros((81, 2), order="F")

    def test_group_property_returns_the_same_object(self, params):
        assert params.base is params.base
        assert params.base.options.hts_per_year == 10

    def test_copy_fields_are_independent_of_the_argument(self, inputs):
        elig = inputs["art/idx_hm_elig"]
        params = build_parameters(inputs)
        before = params.base.art.idx_hm_elig.copy()
        elig[:] = 3
        assert not np.shares_memory(params.base.art.idx_hm_elig, elig)
        np.testing.assert_array_equal(params.base.art.idx_hm_elig, before)

    def test_objects_keep_their_arrays_alive(self, inputs):
        expected = inputs["demography/base_pop"].copy()
        params = build_parameters({k: np.copy(v, order="K") for k, v in inputs.items()})
        inputs.clear()
        gc.collect()
        demography = params.base.demography
        del params
        gc.collect()
        np.testing.assert_array_equal(demography.base_pop, expected)

    @pytest.mark.parametrize("group", list(GROUP_FIELDS))
    def test_a_group_keeps_alive_exactly_the_arrays_it_views(self, inputs, group):
        # Views read the caller's array for the object's life; copies and scalars are
        # converted, so holding on to them would only pin the caller's memory.
        fields = GROUP_FIELDS[group]
        args = [inputs[f"{group}/{f}"].copy(order="F") for f in fields]
        args = [int(a) if f in INT_SCALARS else float(a) if f in FLOAT_SCALARS else a
                for f, a in zip(fields, args)]
        refs = {f: weakref.ref(a) for f, a in zip(fields, args) if isinstance(a, np.ndarray)}
        obj = GROUP_CLASSES[group](*args)
        del args
        gc.collect()
        alive = {f for f, ref in refs.items() if ref() is not None}
        assert alive == set(refs) - COPY_FIELDS
        del obj
        gc.collect()
        assert all(ref() is None for ref in refs.values())

    @pytest.mark.parametrize("cls, shapes", [
        (kestova.BaseModelState, BASE_STATE_SHAPES), (kestova.ChildModelState, CHILD_STATE_SHAPES),
    ])
    def test_a_state_part_keeps_alive_every_array(self, cls, shapes):
        arrays = {name: np.zeros(shape, order="F") for name, shape in shapes.items()}
        refs = {name: weakref.ref(a) for name, a in arrays.items()}
        part = cls(**arrays)
        del arrays
        gc.collect()
        assert all(ref() is not None for ref in refs.values())
        del part
        gc.collect()
        assert all(ref() is None for ref in refs.values())

    def test_group_outlives_its_parent(self, params):
        demography = params.base.demography
        del params
        gc.collect()
        assert demography.base_pop.shape == (81, 2)

    def test_state_views_share_the_callers_arrays(self):
        arrays = zero_state_arrays()
        state = build_state(arrays)
        arrays["p_total_pop"][3, 1] = 7.0
        assert state.base.p_total_pop[3, 1] == 7.0
        assert state.children.ctx_mean.shape == (1,)
