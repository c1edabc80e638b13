"""Property tests: any argument to any constructor, then a run, a year or the
initial state. The face refuses what it cannot view with TypeError, parameter
checks refuse what the model would read out of bounds with ValueError naming the
field, and nothing crashes (every case runs in a child process)."""

from __future__ import annotations

from fuzz_strategies import (
    ARRAY_KEYS, CHECK_MESSAGE, FLOAT_SCALAR_KEYS, INCOMPATIBLE, INT_SCALAR_KEYS, OPTION_KEYS,
    STATE_SHAPES, YEARS, arguments_for, fuzz_settings, predicted_refusal, qualified_name,
    state_arguments,
)
from hypothesis import given
from hypothesis import strategies as st

PARAMETER_KEYS = ARRAY_KEYS + INT_SCALAR_KEYS + FLOAT_SCALAR_KEYS + list(OPTION_KEYS)
FUZZ = fuzz_settings(150)

# Errors that NumPy raises for an argument it cannot convert to a copy field.
NUMPY_CONVERSION_ERRORS = {"TypeError", "ValueError", "OverflowError"}


@st.composite
def replacements(draw, keys, arguments):
    size = draw(st.sampled_from([1, 1, 2, 3]))
    chosen = draw(st.lists(st.sampled_from(keys), min_size=1, max_size=size, unique=True))
    return {key: draw(arguments(key)) for key in chosen}


calls = st.one_of(
    st.tuples(st.just("run_model_cpp"), st.integers(0, YEARS)).map(
        lambda c: (c[0], c[1], [max(c[1] - 1, 0)])),
    st.tuples(st.just("project_single_year_cpp"), st.integers(1, YEARS - 1)),
    st.just(("set_initial_state_cpp",)),
)


def check_outcome(outcome, replaced, stage):
    """The outcome of a case whose arguments `replaced` ((key, argument) pairs) were
    changed at `stage` ("parameters" or "state") and whose call is otherwise valid."""
    assert outcome["stage"] not in ("recipe", "base"), outcome
    refusals = [(key, predicted_refusal(key, value)) for key, value in replaced]
    must_refuse = [key for key, refused in refusals if refused]
    copy_fields = [key for key, refused in refusals if refused is None]
    if outcome["status"] == "ok":
        assert not must_refuse, f"accepted {must_refuse}: {outcome}"
        return
    kind, message = outcome["type"], outcome["message"]
    assert message.strip(), outcome
    if outcome["stage"] == stage:
        # Refused at construction: by the face's acceptance rules, or by NumPy
        # converting the argument of a copy field.
        if kind == "TypeError" and INCOMPATIBLE in message:
            assert must_refuse or copy_fields, f"refused acceptable arguments: {outcome}"
        else:
            assert copy_fields and kind in NUMPY_CONVERSION_ERRORS, outcome
        return
    assert outcome["stage"] == "call", outcome
    assert not must_refuse, f"accepted {must_refuse}: {outcome}"
    assert kind == "ValueError", outcome
    named = [qualified_name(key) for key, _ in replaced if "/" in key]
    options_changed = any(key in OPTION_KEYS for key, _ in replaced)
    # A failed check names the field it found short or out of range; changed
    # options change which fields are read, so any field may be named then.
    assert (any(message.startswith(name) for name in named)
            or (options_changed and CHECK_MESSAGE.match(message))), outcome


@FUZZ
@given(replace=replacements(PARAMETER_KEYS, arguments_for), call=calls)
def test_any_parameter_argument(fuzz_worker, replace, call):
    case = {"base": "generalised_epidemic", "replace": replace, "call": call,
            "state_curr": {"mode": "run"}}
    check_outcome(fuzz_worker(case), list(replace.items()), "parameters")


@FUZZ
@given(curr=replacements(list(STATE_SHAPES), state_arguments),
       nxt=replacements(list(STATE_SHAPES), state_arguments),
       time_step=st.integers(1, YEARS - 1), which=st.sampled_from(["curr", "next", "both"]))
def test_any_state_argument(fuzz_worker, curr, nxt, time_step, which):
    curr = curr if which != "next" else {}
    nxt = nxt if which != "curr" else {}
    case = {"base": "generalised_epidemic", "call": ("project_single_year_cpp", time_step),
            "state_curr": {"mode": "run", "replace": curr}, "state_next": {"replace": nxt}}
    outcome = fuzz_worker(case)
    # State contents are not checked: any accepted state gives a result.
    check_outcome(outcome, list(curr.items()) + list(nxt.items()), "state")
    assert outcome["curr_written"] == [], outcome

