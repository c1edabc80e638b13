"""Type stubs of the compiled extension module ``kestova`` (pybind11 kestova plugin).

Array arguments of view fields must be writeable, Fortran-ordered NumPy arrays of
float64 (``int32`` for flags and indices); they are shared with the model, not
copied. Copy fields (``Art.idx_hm_elig``, ``Art.h_art_stage_dur``,
``Children.hc_art_elig_cd4``) accept anything NumPy converts. Properties are
read-only; arrays read from them are read-only views. The constructors of the
parameter classes and of ``State`` take their arguments by position only.
"""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, TypeAlias

import numpy as np
from numpy.typing import ArrayLike, NDArray

_F64: TypeAlias = NDArray[np.float64]
_I32: TypeAlias = NDArray[np.int32]
_F64Like: TypeAlias = ArrayLike
_I32Like: TypeAlias = ArrayLike
_Float: TypeAlias = SupportsFloat | SupportsIndex

class Demography:
    def __init__(
        self,
        base_pop: _F64,
        survival_probability: _F64,
        net_migration: _F64,
        age_specific_fertility_rate: _F64,
        births_sex_prop: _F64,
        /,
    ) -> None: ...
    @property
    def base_pop(self) -> _F64: ...
    @property
    def survival_probability(self) -> _F64: ...
    @property
    def net_migration(self) -> _F64: ...
    @property
    def age_specific_fertility_rate(self) -> _F64: ...
    @property
    def births_sex_prop(self) -> _F64: ...

class Incidence:
    def __init__(
        self,
        total_rate: _F64,
        relative_risk_age: _F64,
        relative_risk_sex: _F64,
        /,
    ) -> None: ...
    @property
    def total_rate(self) -> _F64: ...
    @property
    def relative_risk_age(self) -> _F64: ...
    @property
    def relative_risk_sex(self) -> _F64: ...

class NaturalHistory:
    def __init__(
        self,
        cd4_mortality: _F64,
        cd4_progression: _F64,
        cd4_initial_distribution: _F64,
        scale_cd4_mortality: SupportsIndex,
        /,
    ) -> None: ...
    @property
    def cd4_mortality(self) -> _F64: ...
    @property
    def cd4_progression(self) -> _F64: ...
    @property
    def cd4_initial_distribution(self) -> _F64: ...
    @property
    def scale_cd4_mortality(self) -> int: ...

class Art:
    def __init__(
        self,
        idx_hm_elig: _I32Like,
        mortality: _F64,
        mortaility_time_rate_ratio: _F64,
        dropout: _F64,
        adults_on_art: _F64,
        adults_on_art_is_percent: _I32,
        h_art_stage_dur: _F64Like,
        initiation_mortality_weight: _Float,
        /,
    ) -> None: ...
    @property
    def idx_hm_elig(self) -> _I32: ...
    @property
    def mortality(self) -> _F64: ...
    @property
    def mortaility_time_rate_ratio(self) -> _F64: ...
    @property
    def dropout(self) -> _F64: ...
    @property
    def adults_on_art(self) -> _F64: ...
    @property
    def adults_on_art_is_percent(self) -> _I32: ...
    @property
    def h_art_stage_dur(self) -> _F64: ...
    @property
    def initiation_mortality_weight(self) -> float: ...

class Children:
    def __init__(
        self,
        hc_nosocomial: _F64,
        hc1_cd4_dist: _F64,
        hc_cd4_transition: _F64,
        hc1_cd4_mort: _F64,
        hc2_cd4_mort: _F64,
        hc1_cd4_prog: _F64,
        hc2_cd4_prog: _F64,
        ctx_effect: _Float,
        ctx_val: _F64,
        hc_art_elig_age: _I32,
        hc_art_elig_cd4: _F64Like,
        hc_art_mort_rr: _F64,
        hc1_art_mort: _F64,
        hc2_art_mort: _F64,
        hc_art_isperc: _I32,
        hc_art_val: _F64,
        hc_art_init_dist: _F64,
        adult_cd4_dist: _F64,
        fert_mult_by_age: _F64,
        fert_mult_off_art: _F64,
        fert_mult_on_art: _F64,
        total_fertility_rate: _F64,
        local_adj_factor: _Float,
        PMTCT: _F64,
        vertical_transmission_rate: _F64,
        PMTCT_transmission_rate: _F64,
        PMTCT_dropout: _F64,
        PMTCT_input_is_percent: _I32,
        breastfeeding_duration_art: _F64,
        breastfeeding_duration_no_art: _F64,
        mat_hiv_births: _F64,
        mat_prev_input: _I32,
        prop_lt200: _F64,
        prop_gte350: _F64,
        incrate: _F64,
        ctx_val_is_percent: _I32,
        hc_art_is_age_spec: _I32,
        hc_age_coarse: _F64,
        /,
    ) -> None: ...
    @property
    def hc_nosocomial(self) -> _F64: ...
    @property
    def hc1_cd4_dist(self) -> _F64: ...
    @property
    def hc_cd4_transition(self) -> _F64: ...
    @property
    def hc1_cd4_mort(self) -> _F64: ...
    @property
    def hc2_cd4_mort(self) -> _F64: ...
    @property
    def hc1_cd4_prog(self) -> _F64: ...
    @property
    def hc2_cd4_prog(self) -> _F64: ...
    @property
    def ctx_effect(self) -> float: ...
    @property
    def ctx_val(self) -> _F64: ...
    @property
    def hc_art_elig_age(self) -> _I32: ...
    @property
    def hc_art_elig_cd4(self) -> _F64: ...
    @property
    def hc_art_mort_rr(self) -> _F64: ...
    @property
    def hc1_art_mort(self) -> _F64: ...
    @property
    def hc2_art_mort(self) -> _F64: ...
    @property
    def hc_art_isperc(self) -> _I32: ...
    @property
    def hc_art_val(self) -> _F64: ...
    @property
    def hc_art_init_dist(self) -> _F64: ...
    @property
    def adult_cd4_dist(self) -> _F64: ...
    @property
    def fert_mult_by_age(self) -> _F64: ...
    @property
    def fert_mult_off_art(self) -> _F64: ...
    @property
    def fert_mult_on_art(self) -> _F64: ...
    @property
    def total_fertility_rate(self) -> _F64: ...
    @property
    def local_adj_factor(self) -> float: ...
    @property
    def PMTCT(self) -> _F64: ...
    @property
    def vertical_transmission_rate(self) -> _F64: ...
    @property
    def PMTCT_transmission_rate(self) -> _F64: ...
    @property
    def PMTCT_dropout(self) -> _F64: ...
    @property
    def PMTCT_input_is_percent(self) -> _I32: ...
    @property
    def breastfeeding_duration_art(self) -> _F64: ...
    @property
    def breastfeeding_duration_no_art(self) -> _F64: ...
    @property
    def mat_hiv_births(self) -> _F64: ...
    @property
    def mat_prev_input(self) -> _I32: ...
    @property
    def prop_lt200(self) -> _F64: ...
    @property
    def prop_gte350(self) -> _F64: ...
    @property
    def incrate(self) -> _F64: ...
    @property
    def ctx_val_is_percent(self) -> _I32: ...
    @property
    def hc_art_is_age_spec(self) -> _I32: ...
    @property
    def hc_age_coarse(self) -> _F64: ...

class Options:
    def __init__(
        self, hts_per_year: SupportsIndex, ts_art_start: SupportsIndex, hAG_15plus: SupportsIndex, /
    ) -> None: ...
    @property
    def hts_per_year(self) -> int: ...
    @property
    def dt(self) -> float: ...
    @property
    def p_idx_fertility_first(self) -> int: ...
    @property
    def p_fertility_age_groups(self) -> int: ...
    @property
    def p_idx_hiv_first_adult(self) -> int: ...
    @property
    def adult_incidence_first_age_group(self) -> int: ...
    @property
    def pAG_INCIDPOP(self) -> int: ...
    @property
    def ts_art_start(self) -> int: ...
    @property
    def hAG_15plus(self) -> int: ...
    @property
    def hIDX_15PLUS(self) -> int: ...

class BaseModelParameters:
    def __init__(
        self,
        options: Options,
        demography: Demography,
        incidence: Incidence,
        natural_history: NaturalHistory,
        art: Art,
        /,
    ) -> None: ...
    @property
    def options(self) -> Options: ...
    @property
    def demography(self) -> Demography: ...
    @property
    def incidence(self) -> Incidence: ...
    @property
    def natural_history(self) -> NaturalHistory: ...
    @property
    def art(self) -> Art: ...

class ChildModelParameters:
    def __init__(self, children: Children, /) -> None: ...
    @property
    def children(self) -> Children: ...

class Parameters:
    def __init__(self, base: BaseModelParameters, children: ChildModelParameters, /) -> None: ...
    @property
    def base(self) -> BaseModelParameters: ...
    @property
    def children(self) -> ChildModelParameters: ...

class BaseModelState:
    """Views on 12 caller-owned float64 arrays of fixed shape."""

    def __init__(
        self,
        p_total_pop: _F64,  # shape (81, 2)
        births: _F64,  # shape (1)
        p_total_pop_natural_deaths: _F64,  # shape (81, 2)
        p_hiv_pop: _F64,  # shape (81, 2)
        p_hiv_pop_natural_deaths: _F64,  # shape (81, 2)
        h_hiv_adult: _F64,  # shape (7, 66, 2)
        h_art_adult: _F64,  # shape (3, 7, 66, 2)
        h_hiv_deaths_no_art: _F64,  # shape (7, 66, 2)
        p_infections: _F64,  # shape (81, 2)
        h_hiv_deaths_art: _F64,  # shape (3, 7, 66, 2)
        h_art_initiation: _F64,  # shape (7, 66, 2)
        p_hiv_deaths: _F64,  # shape (81, 2)
    ) -> None: ...
    @property
    def p_total_pop(self) -> _F64: ...
    @property
    def births(self) -> _F64: ...
    @property
    def p_total_pop_natural_deaths(self) -> _F64: ...
    @property
    def p_hiv_pop(self) -> _F64: ...
    @property
    def p_hiv_pop_natural_deaths(self) -> _F64: ...
    @property
    def h_hiv_adult(self) -> _F64: ...
    @property
    def h_art_adult(self) -> _F64: ...
    @property
    def h_hiv_deaths_no_art(self) -> _F64: ...
    @property
    def p_infections(self) -> _F64: ...
    @property
    def h_hiv_deaths_art(self) -> _F64: ...
    @property
    def h_art_initiation(self) -> _F64: ...
    @property
    def p_hiv_deaths(self) -> _F64: ...

class ChildModelState:
    """Views on 14 caller-owned float64 arrays of fixed shape."""

    def __init__(
        self,
        hc1_hiv_pop: _F64,  # shape (7, 4, 5, 2)
        hc2_hiv_pop: _F64,  # shape (6, 4, 10, 2)
        hc1_art_pop: _F64,  # shape (3, 7, 5, 2)
        hc2_art_pop: _F64,  # shape (3, 6, 10, 2)
        hc1_noart_aids_deaths: _F64,  # shape (7, 4, 5, 2)
        hc2_noart_aids_deaths: _F64,  # shape (6, 4, 10, 2)
        hc1_art_aids_deaths: _F64,  # shape (3, 7, 5, 2)
        hc2_art_aids_deaths: _F64,  # shape (3, 6, 10, 2)
        hiv_births: _F64,  # shape (1)
        hc_art_total: _F64,  # shape (4)
        hc_art_init: _F64,  # shape (4)
        hc_art_need_init: _F64,  # shape (7, 4, 15, 2)
        ctx_need: _F64,  # shape (1)
        ctx_mean: _F64,  # shape (1)
    ) -> None: ...
    @property
    def hc1_hiv_pop(self) -> _F64: ...
    @property
    def hc2_hiv_pop(self) -> _F64: ...
    @property
    def hc1_art_pop(self) -> _F64: ...
    @property
    def hc2_art_pop(self) -> _F64: ...
    @property
    def hc1_noart_aids_deaths(self) -> _F64: ...
    @property
    def hc2_noart_aids_deaths(self) -> _F64: ...
    @property
    def hc1_art_aids_deaths(self) -> _F64: ...
    @property
    def hc2_art_aids_deaths(self) -> _F64: ...
    @property
    def hiv_births(self) -> _F64: ...
    @property
    def hc_art_total(self) -> _F64: ...
    @property
    def hc_art_init(self) -> _F64: ...
    @property
    def hc_art_need_init(self) -> _F64: ...
    @property
    def ctx_need(self) -> _F64: ...
    @property
    def ctx_mean(self) -> _F64: ...

class State:
    def __init__(self, base: BaseModelState, children: ChildModelState, /) -> None: ...
    @property
    def base(self) -> BaseModelState: ...
    @property
    def children(self) -> ChildModelState: ...

class Transmission:
    """The inputs of incidence driven by transmission, owned (converted from anything
    NumPy converts)."""

    def __init__(
        self,
        rate: _F64Like,
        infectiousness: _F64Like,
        art_infectiousness: _Float,
        seed_step: SupportsIndex,
        seed_rate: _Float,
    ) -> None: ...
    @property
    def rate(self) -> _F64: ...
    @property
    def infectiousness(self) -> _F64: ...
    @property
    def art_infectiousness(self) -> float: ...
    @property
    def seed_step(self) -> int: ...
    @property
    def seed_rate(self) -> float: ...

def project_single_year_cpp(
    time_step: SupportsIndex, pars: Parameters, state_curr: State, state_next: State
) -> None:
    """Project a single year of the model"""

def set_initial_state_cpp(state: State, pars: Parameters) -> None:
    """Set initial state from the parameters"""

def run_model_cpp(
    params: Parameters, proj_years: SupportsIndex, save_steps: Sequence[SupportsIndex]
) -> dict[str, NDArray[np.float64]]:
    """Run a simulation model over a specified number of time steps"""

def run_model_transmission_cpp(
    params: Parameters,
    transmission: Transmission,
    proj_years: SupportsIndex,
    save_steps: Sequence[SupportsIndex],
) -> dict[str, NDArray[np.float64]]:
    """Run a simulation model with incidence driven by transmission"""
