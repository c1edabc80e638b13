"""Which NumPy arrays are shared with the model, which are copied, which are refused."""

import numpy as np
import pytest
from model_inputs import BASE_STATE_SHAPES, GROUP_FIELDS, zero_state_arrays

import kestova


def make_base_state(**replace):
    arrays = {k: v for k, v in zero_state_arrays().items() if k in BASE_STATE_SHAPES}
    arrays.update(replace)
    return kestova.BaseModelState(**arrays)


def make_incidence(inputs, **replace):
    args = {f: inputs[f"incidence/{f}"] for f in GROUP_FIELDS["incidence"]}
    args.update(replace)
    return kestova.Incidence(*args.values())


def make_art(inputs, **replace):
    args = {f: inputs[f"art/{f}"] for f in GROUP_FIELDS["art"]}
    args.update(replace)
    return kestova.Art(*args.values())


def read_only(a):
    a = a.copy(order="K")
    a.flags.writeable = False
    return a


POP = np.zeros((81, 2), order="F")

STATE_VIEW_CASES = [
    ("fortran order", POP, True),
    ("C order", np.ascontiguousarray(POP), False),
    ("asfortranarray of C order", np.asfortranarray(np.ascontiguousarray(POP)), True),
    ("strided slice", np.zeros((162, 2), order="F")[::2], False),
    ("float32", POP.astype(np.float32, order="F"), False),
    ("big-endian float64", POP.astype(">f8", order="F"), False),
    ("int64", POP.astype(np.int64, order="F"), False),
    ("read-only", read_only(POP), False),
    ("wrong shape", np.zeros((81, 3), order="F"), False),
    ("wrong rank", np.zeros((81, 2, 1), order="F"), False),
    ("list", POP.tolist(), False),
]


@pytest.mark.parametrize("label, array, accepted", STATE_VIEW_CASES, ids=[c[0] for c in STATE_VIEW_CASES])
def test_fixed_shape_view_acceptance(label, array, accepted):
    if accepted:
        state = make_base_state(p_total_pop=array)
        assert np.shares_memory(state.p_total_pop, array)
    else:
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            make_base_state(p_total_pop=array)


def test_one_dimensional_views_accept_any_contiguous_array(inputs):
    total_rate = np.ascontiguousarray(inputs["incidence/total_rate"])
    assert np.shares_memory(make_incidence(inputs, total_rate=total_rate).total_rate, total_rate)
    empty = np.zeros(0)
    assert make_incidence(inputs, total_rate=empty).total_rate.shape == (0,)
    with pytest.raises(TypeError):
        make_incidence(inputs, total_rate=total_rate[::2].copy()[::2])


def test_dynamic_view_accepts_c_order_when_one_extent_exceeds_one(inputs):
    dropout_2d = np.zeros((1, 5))  # C order, but also F-contiguous
    ratio = np.ascontiguousarray(dropout_2d)
    art = make_art(inputs, mortaility_time_rate_ratio=ratio)
    assert np.shares_memory(art.mortaility_time_rate_ratio, ratio)


def test_int_view_refuses_int64(inputs):
    flags = inputs["art/adults_on_art_is_percent"].astype(np.int64, order="F")
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        make_art(inputs, adults_on_art_is_percent=flags)


class TestCopyFields:
    def test_list_and_read_only_arrays_are_accepted(self, inputs):
        n = inputs["art/idx_hm_elig"].shape[0]
        art = make_art(inputs, idx_hm_elig=[7] * n, h_art_stage_dur=read_only(inputs["art/h_art_stage_dur"]))
        assert art.idx_hm_elig.dtype == np.int32
        assert list(art.idx_hm_elig) == [7] * n
        assert not art.idx_hm_elig.flags.writeable

    def test_unsafe_cast_raises_numpys_type_error(self, inputs):
        with pytest.raises(TypeError) as err:
            make_art(inputs, idx_hm_elig=inputs["art/idx_hm_elig"].astype(np.float64))
        assert "incompatible constructor arguments" not in str(err.value)

    def test_wrong_rank_is_an_incompatible_call(self, inputs):
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            make_art(inputs, idx_hm_elig=np.zeros((3, 3), dtype=np.int32))


def test_same_array_may_back_two_view_fields(inputs):
    shared = inputs["incidence/total_rate"]
    inc = make_incidence(inputs, relative_risk_sex=shared)
    assert np.shares_memory(inc.total_rate, inc.relative_risk_sex)
