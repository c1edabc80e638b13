"""Helpers for the child-model tests: one projected year on hand-made states."""

from __future__ import annotations

import numpy as np
from model_inputs import build_parameters, project_one_year, zero_state_arrays

CHILD_AGES = 15
T_NO_ART = 20  # a year before treatment starts in the generalised-epidemic case
T_ART = 40  # a year with child treatment (ts_art_start = 31)
RNG_SEED = 20240611


def base_state(inputs) -> dict[str, np.ndarray]:
    """A year-start state: the base population, nobody living with HIV."""
    arrays = zero_state_arrays()
    arrays["p_total_pop"][:] = inputs["demography/base_pop"][:81]
    return arrays


def project(inputs, t: int, curr: dict[str, np.ndarray], nxt=None) -> dict[str, np.ndarray]:
    """Projects year t of `inputs` from `curr`; returns the next-year arrays."""
    return project_one_year(build_parameters(inputs), t, curr, nxt)


def quiet_children(inputs, t: int) -> None:
    """Year t without child events except the ones a test switches back on: no births
    to HIV-positive women, no untreated or treated child mortality, no CD4
    progression, survival 1 at the child ages, no nosocomial infections, every child
    eligible for treatment."""
    ch = "children/"
    inputs[ch + "mat_prev_input"][t] = 1
    inputs[ch + "mat_hiv_births"][t] = 0.0
    for field in ("hc1_cd4_mort", "hc2_cd4_mort", "hc1_cd4_prog", "hc2_cd4_prog",
                  "hc1_art_mort", "hc2_art_mort"):
        inputs[ch + field][...] = 0.0
    inputs["demography/survival_probability"][:CHILD_AGES + 1, :, t] = 1.0
    inputs[ch + "hc_nosocomial"][t] = 0.0
    inputs[ch + "hc_art_elig_age"][t] = 15


def filled(shape, rng, low=1.0, high=10.0) -> np.ndarray:
    return np.asfortranarray(rng.uniform(low, high, size=shape))


def untreated(arrays, a: int) -> np.ndarray:
    """Untreated children of age a by [j, d, s] (6 categories from age 5)."""
    return arrays["hc1_hiv_pop"][:, :, a, :] if a < 5 else arrays["hc2_hiv_pop"][:, :, a - 5, :]


def treated(arrays, a: int) -> np.ndarray:
    """Treated children of age a by [u, j, s]."""
    return arrays["hc1_art_pop"][:, :, a, :] if a < 5 else arrays["hc2_art_pop"][:, :, a - 5, :]


def all_children(arrays) -> float:
    return float(sum(arrays[k].sum() for k in ("hc1_hiv_pop", "hc2_hiv_pop", "hc1_art_pop", "hc2_art_pop")))
