"""Incidence driven by transmission: the inputs of a projection whose adult incidence
follows from the people living with HIV rather than from an input curve.

Each projected year t, at its start (the state the year begins from), the engine sets
the adult incidence ``total_rate`` of the year (infections per HIV-negative person-year
at ages 15-49) to

    total_rate[t] = r(t) * I(t) / N(t)         (+ seed_rate in the year seed_year)

where, over ages 15-49,

* I(t) = sum over CD4 stages m of infectiousness[m] * (untreated adults in stage m
  + art_infectiousness * adults on treatment who started it in stage m);
* N(t) is the living population: the HIV-negative (``p_total_pop - p_hiv_pop``) plus
  the adults living with HIV of the stage arrays (``h_hiv_adult``, ``h_art_adult``).

So r(t) is the number of new infections a year per unit of infectiousness (an untreated
adult with CD4 350-499 is one unit), per person in the population: treatment lowers
I(t) and with it the next years' infections. The rate used each year comes back with
the run (``total_rate`` of its result); the parameter set's own ``total_rate`` is not
read and not changed. The existing input-driven run (``kestova.run_model_cpp``) is
untouched by any of this.

**Seed.** With nobody living with HIV, I(t) = 0 and an epidemic never starts: the seed
adds an incidence ``seed_rate`` (per person-year, 15-49) in the single year
``seed_year``, a pulse of infections from which r(t) grows the epidemic, as in
transmission-rate models of generalised epidemics that start from an initial pulse
(Hogan DR, Salomon JA, AIDS 2012;26 Suppl 1:S1-S7; Bao L et al., Sex Transm Infect
2012;88 Suppl 2:i3-i10). A seed of 0 gives no epidemic unless the population starts
with people living with HIV.

**Infectiousness by CD4 stage** (:data:`DEFAULT_INFECTIOUSNESS`, relative to the
chronic phase), from the hazards of transmission by stage of infection of
Hollingsworth TD, Anderson RM, Fraser C, J Infect Dis 2008;198:687-693: primary
infection 26 times the chronic phase for 2.9 months (0.24 years); the late phase 7
times for about 9 months, followed by some 10 months of AIDS without transmission.
The model has no stage of recent infection, so the excess of primary infection, 25 x
0.24 = 6 chronic-phase years, is spread over the mean time in stage 0 (CD4 > 500, 4.9
years at young ages in the default scenario): 1 + 6 / 4.9 = 2.2. The late phase and
the AIDS months together, 7 x 0.75 / 1.6 = 3.3 on average, are given to CD4 below 200
(stages 4-6). Stages 1-3 (CD4 200-499) are the chronic phase, 1.

**On treatment** (:data:`DEFAULT_ART_INFECTIOUSNESS`): 0.08 of the untreated of the
same stage, the rate ratio of transmission from partners on treatment in African
serodiscordant couples (Donnell D et al., Lancet 2010;375:2092-2098: 92 % lower);
the trial of early treatment found 96 % (Cohen MS et al., N Engl J Med
2011;365:493-505) and 93 % over its whole follow-up (Cohen MS et al., N Engl J Med
2016;375:830-839), among adults more often suppressed than a national programme's.
An input: 1 makes treatment change no infections.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import kestova
import numpy as np

from ..errors import ParameterError
from ..schema import ADULT_CD4_LABELS

__all__ = ["TransmissionInputs", "DEFAULT_INFECTIOUSNESS", "DEFAULT_ART_INFECTIOUSNESS"]

# relative infectiousness of untreated adults by CD4 stage (module docstring)
DEFAULT_INFECTIOUSNESS: tuple[float, ...] = (2.2, 1.0, 1.0, 1.0, 3.3, 3.3, 3.3)
# relative infectiousness on treatment (module docstring)
DEFAULT_ART_INFECTIOUSNESS = 0.08


def _non_negative(name: str, values: np.ndarray) -> None:
    bad = ~(np.isfinite(values) & (values >= 0.0))
    if np.any(bad):
        where = int(np.flatnonzero(bad.ravel())[0])
        at = f"[{where}]" if values.ndim else ""
        raise ParameterError(f"transmission input '{name}'{at} must be finite and at least 0, "
                             f"got {values.ravel()[where].item()!r}")


def _checked_rate(rate: Any) -> np.ndarray:
    """``rate`` as a read-only copy, one value per year (or one for all), each finite
    and at least 0 (ParameterError otherwise)."""
    checked = np.array(rate, dtype=np.float64, copy=True)
    if checked.ndim > 1:
        raise ParameterError(f"transmission input 'rate' must be one value per year, got shape {checked.shape}")
    _non_negative("rate", checked)
    checked.flags.writeable = False
    return checked


def _checked_number(name: str, value: Any) -> float:
    """The input ``name``, a finite number of at least 0 (ParameterError otherwise)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ParameterError(f"transmission input '{name}' must be a number, got {value!r}")
    _non_negative(name, np.asarray(float(value)))
    return float(value)


@dataclass(frozen=True)
class TransmissionInputs:
    """The inputs of incidence driven by transmission (module docstring), checked when
    made (:class:`~kestova_tools.ParameterError` naming the input).

    ``rate``: r(t), one value per year of the projection (or one for all years);
    ``infectiousness``: the 7 CD4 stages' relative infectiousness (stage 0 CD4 > 500);
    ``art_infectiousness``: on treatment, relative to the untreated of the same stage;
    ``seed_year``: the calendar year of the seed pulse, ``seed_rate`` its incidence.
    """

    rate: np.ndarray
    seed_year: int
    seed_rate: float
    infectiousness: np.ndarray = field(default_factory=lambda: np.array(DEFAULT_INFECTIOUSNESS))
    art_infectiousness: float = DEFAULT_ART_INFECTIOUSNESS

    def __post_init__(self) -> None:
        rate = _checked_rate(self.rate)
        stages = np.array(self.infectiousness, dtype=np.float64, copy=True)
        if stages.shape != (len(ADULT_CD4_LABELS),):
            raise ParameterError(f"transmission input 'infectiousness' must hold one value per CD4 stage "
                                 f"({len(ADULT_CD4_LABELS)}), got shape {stages.shape}")
        _non_negative("infectiousness", stages)
        art_infectiousness = _checked_number("art_infectiousness", self.art_infectiousness)
        seed_rate = _checked_number("seed_rate", self.seed_rate)
        if isinstance(self.seed_year, (bool, np.bool_)) or not isinstance(self.seed_year, (int, np.integer)):
            raise ParameterError(f"transmission input 'seed_year' must be a whole year, got {self.seed_year!r}")
        stages.flags.writeable = False
        object.__setattr__(self, "rate", rate)
        object.__setattr__(self, "infectiousness", stages)
        object.__setattr__(self, "seed_year", int(self.seed_year))
        object.__setattr__(self, "seed_rate", seed_rate)
        object.__setattr__(self, "art_infectiousness", art_infectiousness)

    def replace(self, **changes: Any) -> TransmissionInputs:
        """A copy with the inputs named changed (and checked)."""
        return dataclasses.replace(self, **changes)

    def with_rate(self, rate: np.ndarray, seed_rate: float) -> TransmissionInputs:
        """:meth:`replace` of ``rate`` and ``seed_rate`` alone, which alone are checked:
        the other inputs, checked when these were made, are shared (a fit makes one for
        every evaluation)."""
        changed = {"rate": _checked_rate(rate), "seed_rate": _checked_number("seed_rate", seed_rate)}
        new = object.__new__(TransmissionInputs)
        for f in dataclasses.fields(self):
            object.__setattr__(new, f.name, changed.get(f.name, getattr(self, f.name)))
        return new

    def for_years(self, years: Sequence[int] | np.ndarray) -> kestova.Transmission:
        """The engine's record of these inputs for a projection of ``years``
        (ParameterError for a rate of another length or a seed outside the projected
        years, 1 to the last)."""
        years = np.asarray(years)
        n = int(years.size)
        rate = np.broadcast_to(self.rate, (n,)) if self.rate.ndim == 0 else self.rate
        if rate.shape != (n,):
            raise ParameterError(f"transmission input 'rate' must hold one value per year of the projection "
                                 f"({n}), got {rate.shape[0]}")
        step = self.seed_year - int(years[0])
        if n >= 2 and not 1 <= step <= n - 1:
            raise ParameterError(f"transmission input 'seed_year' must be a projected year "
                                 f"{int(years[0]) + 1}-{int(years[-1])}, got {self.seed_year}")
        return kestova.Transmission(np.ascontiguousarray(rate), self.infectiousness, self.art_infectiousness,
                                    step, self.seed_rate)
