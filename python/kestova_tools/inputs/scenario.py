"""The built-in default scenario: a fictional country with a generalised HIV epidemic,
projected in 61 yearly steps labelled 1970 to 2030.

Every input is made here from a small parametric form; the constants below are the
assumptions, and each block says where its form and its order of magnitude come
from. Nothing is read from a file. The scenario is meant to be plausible and to
exercise every step of the model, not to describe a real country; its orders of
magnitude follow published figures for eastern and southern Africa, cited below. The
figures quoted for the projection ("prevalence peaks at ...", "median survival ...")
are derived from runs of the model by the toolkit's tests.

Timing. Time step t is labelled ``1970 + t``. Step 0 is the base population of
1970 (no one living with HIV); step t projects the year ending at mid-year
``1970 + t``. Programme targets of a year (adults and children on treatment) are
the numbers reached by the end of that calendar year, which the model reaches at
the middle of the following step.

Demography
    * Mortality other than HIV follows a Siler hazard
      mu(x) = a1 exp(-b1 x) + a2 + a3 exp(b3 x) (an infant/child term, a constant
      adult term and a Gompertz old-age term). Its child, adult and old-age terms
      fall exponentially with a linear "improvement" index k = (year - 1970) / 60,
      giving life expectancy at birth (without HIV) of 42.0 (men) and 45.3 (women)
      in 1970, 55.1 and 58.0 in 2000 and 65.0 and 67.4 by 2030; women's hazards are
      0.88 times men's. Sub-Saharan Africa had a life expectancy at birth of 41-46
      years around 1970, with one child in four or five dying before age five (UN
      World Population Prospects); here a fifth of the children born in 1971 and 7 %
      of those born in 2025 have died five years later. One-year survival
      probabilities are ratios of the survival function S(x) at mid-year ages
      (x + 0.5); births survive to the end of their year with the mean of S over the
      first year; the open group 80+ with the ratio of person-years above 81.5 and
      80.5.
    * Fertility: a gamma-shaped age schedule over ages 15-49 (shape 4.0, scale
      3.6 years falling to 3.35 by 2030: mean age at childbearing 29.1 falling to
      28.2), scaled to a total fertility rate falling logistically (width 13 years)
      from 6.8 in 1970 towards a floor of 3.3, half-way in 2010: 6.3 in 1990, 5.8 in
      2000, 4.4 in 2021 and 3.95 in 2030, the course of sub-Saharan Africa (UN World
      Population Prospects: about 6.7 around 1970 and 4.3 in 2021, falling slowly).
      ``total_fertility_rate`` is the sum of the age rates.
    * Sex ratio at birth 1.03 boys per girl (boys' share 0.5074).
    * Net migration: a net outflow of 3,000 people a year, spread over ages by a
      bell-shaped labour-migration peak at age 24 (scale 7 years) plus a small
      children's component falling with age, split equally by sex.
    * Base population 1970: the stable population of the 1970 life table growing at
      2.9 % a year, 5.0 million people.

Adult incidence
    * ``total_rate`` (HIV-negative 15-49, per person-year): a logistic rise centred
      on 1988 (width 2.5 years) to a level of 4 % a year, times a logistic decline
      centred on 2000 (width 3.5 years) towards a floor of 5 % of that level. The
      product peaks at 3.1 % a year in 1994 and falls to 0.2 % by 2030; adult (15-49)
      prevalence then peaks at 19.1 % in 1999.
    * Relative risk by age, one curve per sex: exp(-z^2 / 2) with
      z = ln((age - 10) / (peak - 10)) / s, the shape of a log-normal density of
      age - 10 (without its 1/x factor), equal to 1 at the peak. Men peak at 30
      (s = 0.6), women at 20 (s = 0.8); no floor and no step: men's risk at 15-19 is
      0.23 of their peak on average (0.07 at 15, 0.41 at 19), women's 0.26 at 45-49
      and 0.05 at 80. Incidence in population cohorts of the region peaks in the
      twenties among women and some years later among men, and men's is low but not
      nil in their late teens (rural KwaZulu-Natal, Barnighausen et al., AIDS 2008).
    * Female-to-male incidence rate ratio 1.5 up to 1995, falling linearly to 1.3 by
      2005 as men's incidence catches up in a mature epidemic, then rising linearly to
      1.65 by 2020 and constant thereafter, as male circumcision (about 60 % less risk
      for circumcised men in three trials: Auvert et al., PLoS Med 2005; Bailey et al.,
      Lancet 2007; Gray et al., Lancet 2007) scales up and lowers men's incidence
      more than women's. The levels are chosen, within that course, so
      that the young keep the sex pattern of the surveys below.
    * What this gives among the living (denominator: people alive, HIV-negative or
      living with HIV). At 15-24 prevalence is 3.4-3.5 times as high among women as
      among men in 2000-2005 (9.4 % against 2.8 % in 2005), 3.1 in 2010 and 2.0-2.4
      from 2015, when children infected around birth, as many boys as girls, reach
      these ages (women are 67-70 % of people aged 15-24 living with HIV from 2015).
      In 2005 prevalence peaks at 30-34 among women (32 %) and at 35-39 among men
      (25 %), and women are 59-61 % of adults living with HIV from 2000. Published:
      national surveys of eastern and southern Africa from 2005 on report
      female-to-male ratios of about 2-3.5 at 15-24 (Zimbabwe DHS 2005-06: about 11 %
      against 4 %), and the Population-based HIV Impact Assessments of 2015-2017
      about 2-3; women's prevalence peaks at 25-34 and men's at 30-39 (Demographic and
      Health Surveys); women are about 60 % of adults living with HIV in sub-Saharan
      Africa (UNAIDS).

Adult natural history (seven CD4 stages >500, 350-499, 250-349, 200-249, 100-199,
50-99, <50 cells/uL)
    * Mean times in stages 0-5 of 4.9, 3.25, 3.25, 1.3, 2.5 and 1.25 years at ages
      15-24, shortened by a factor of 1.05, 1.2, 1.35 and 1.9 at ages 25-34, 35-44,
      45-54 and 55+ (men progress 5 % faster than women). Untreated HIV mortality by
      stage 0.003, 0.006, 0.013, 0.026, 0.068, 0.225 and 0.675 per year with the same
      age factors.
    * New infections start in stages 0-3 with shares 0.69, 0.18, 0.09, 0.04 up to age
      20; above it a share of 0.006 per year of age of each stage starts one stage
      lower (0.61 above 500 at 40, 0.57 at 50).
    * The natural history this implies (``kestova_tools.workflows.natural_history``, net of
      other causes of death): median survival from infection of 11.8 years for men
      and 12.25 for women infected at 20, 10.5 and 10.9 at 30, 9.1 and 9.5 at 40, 7.3
      and 7.5 at 50; 62-64 % of those infected at 20 and 24-27 % of those infected at
      50 alive ten years later. Published: 12.5 years at ages 15-24 at seroconversion
      falling to 7.9 at 45-54 (CASCADE Collaboration, Babiker et al., Lancet 2000);
      11.5, 10.5, 9.5 and 6.3 years at 15-24, 25-34, 35-44 and 45+ among South African
      miners, 9-11.5 years in African cohorts overall (Todd et al., AIDS 2007; ALPHA
      network). Median times from infection at 30 to CD4 below 500, 350 and 200
      (deaths censored) of 1.2, 4.1-4.3 and 7.8-8.15 years (men-women), against 1.19,
      4.19 and 7.93 years (Lodi et al., Clin Infect Dis 2011); shorter at older ages.
    * Untreated mortality in eligible stages is scaled by their untreated share
      (``scale_cd4_mortality`` 1).

Adult treatment (from 2003, ``ts_art_start`` 33)
    * Eligibility: CD4 below 200 (stage 4) until 2009, below 350 in 2010-2012,
      below 500 in 2013-2015, everybody from 2016.
    * Mortality on treatment by CD4 stage at initiation and duration (first six
      months, next six months, after a year) falls from 0.20 (under 50 cells, first
      six months) to 0.004 (over 500, after a year), rising with age like the
      untreated rates but by half as much; a calendar factor falls from 1 in 2005 to
      about 0.76 by 2030. Duration stages of six months each; 2.5 % stop treatment
      each year and return to their untreated stage.
    * Targets: numbers of adults on treatment at the end of 2003-2009 (8,000 rising
      to 195,000, 60 % of them women; ``ADULTS_ON_ART_NUMBERS``), then proportions of
      those eligible or on treatment from 2010 (0.66 of women and 0.58 of men in
      2010, rising linearly to 0.90 and 0.85 by 2025 and 0.92 and 0.88 by 2030): the
      switch from numbers to proportions happens in 2010. Coverage of all adults
      living with HIV reaches 78.5 % in 2020, 86.8 % in 2025 and 89.7 % in 2030, the
      level of 95 % diagnosed and 95 % of them on treatment.
    * Initiations are allocated half by eligible numbers and half by expected
      untreated mortality (``initiation_mortality_weight`` 0.5).

Births to women living with HIV and vertical transmission
    * Relative fertility of women living with HIV: 1.45 at age 15 falling to 0.55 by
      age 30 (an exponential decay with a four-year scale); by CD4 stage 1.0 (stage 0)
      down to 0.45 (<50); on treatment 0.85 at 15 rising to 1.0 by 35.
      ``local_adj_factor`` 1. Births to women living with HIV are computed in every
      year (``mat_prev_input`` 0); the input-mode shares are filled with 0.25 (CD4
      <200) and 0.40 (>=350) for completeness.
    * Without prophylaxis the perinatal transmission probability is 0.17, 0.26 and
      0.33 for mothers with CD4 >=350, 200-349 and <200; breastfeeding transmits
      0.35 %, 0.65 % and 0.95 % per month: about 26 % early in the epidemic, when most
      mothers have high counts, and 29 % by 2000. Row 7 (mothers infected during
      pregnancy, 0.35 and 1.25 % a month) is carried for completeness; rows the model
      does not read repeat the row above them.
    * Regimens (perinatal probability; breastfeeding rate per month): prophylaxis A
      and B 0.041 (no breastfeeding transmission in the model), single-dose 0.12;
      0.0035, dual 0.064; 0.0035, ART before pregnancy 0.01; 0.0010, ART started early
      in pregnancy 0.015; 0.0010, ART started late 0.05; 0.0015.
    * Coverage is given as numbers of mothers from 2002 to 2010 (single-dose first,
      then dual, prophylaxis and the first women on ART; ``PMTCT_NUMBERS``), and as
      percentages of women giving birth from 2011 (``PMTCT_PERCENT``: 65 % in all in
      2011, 72 % in 2015, 88 % in 2020 and 96 % by 2030, with treatment before and
      during pregnancy growing faster than prophylaxis B and the dual regimen are
      phased out by 2015), so that coverage never falls and vertical transmission,
      once prevention has started in 2002, falls every year: 16 % in 2010, 11 % in
      2015, 7 % in 2020 and 4.3 % in 2030. Retention:
      0.97 of mothers on ART before pregnancy and 0.95 of those starting early stay
      on; 0.5 % a month leave in the first year of breastfeeding, 0.3 % after.
    * Breastfeeding: the share no longer breastfed in two-month interval m is
      0.04 + 0.96 (1 - exp(-(t / L)^2.2)) at the middle month t of the interval, with
      L = 21 months (untreated mothers, 1970) falling linearly to 17 by 2030, and
      L = 15 months for mothers on prophylaxis or treatment.
    * Nosocomial infections: 30 a year to 2005, falling linearly to 0 by 2015 (the
      model adds them from the first year of child treatment).

Children
    * Age 0-4 CD4 categories (CD4 % >30, 26-30, 21-25, 16-20, 11-15, 5-10, <5): new
      infections 0.64, 0.10, 0.10, 0.07, 0.03, 0.03, 0.03; progression 0.55 a year
      from every category. Ages 5-14 (CD4 counts >1000, 750-999, 500-749, 350-499,
      200-349, <200): progression 0.30, 0.30, 0.30, 0.25, 0.25 a year. At age 5
      children move to the count categories by a banded matrix (each column sums to
      1), and at 15 to adult stages.
    * Untreated mortality: 0.22, 0.30, 0.38, 0.48, 0.60, 0.75, 0.85 a year by
      category at age 0 after perinatal infection; times 0.6 / 0.5 / 0.4 for
      breastfeeding infections in months 0-6 / 6-12 / after 12, and times 1, 0.75,
      0.5, 0.4, 0.35 at ages 0-4. Ages 5-14: 0.005, 0.008, 0.015, 0.03, 0.08, 0.25 a
      year, all timing categories. Without treatment or cotrimoxazole about 30 % of
      the children infected around birth in a year have died by the end of that
      year, half by the end of the next and about 70 % by the end of the fourth year
      after it (age 4).
    * Cotrimoxazole lowers untreated child HIV mortality by 33 %; coverage is given
      as proportions (every year), 0 until 2003, rising linearly to 0.8 by 2015.
    * Eligibility for treatment: CD4 of 15 % or less (ages 0-4) or below 200 cells
      (5-14) until 2007; from 2008 all children under 1 and, above that age, CD4 of
      25 % or less / below 350; all under 2 in 2010-2012; all under 5 in 2013-2015,
      with CD4 below 500 above that age; all children from 2016.
    * Mortality on treatment by CD4 category: in the first year 0.03-0.10 a year at
      age 0 (0.015-0.08 at 5-14), after it 0.008-0.025 (0.004-0.015), lower with age
      at 1-4 (factors 0.8, 0.7, 0.6, 0.6); a calendar factor falls from 1 in 2005 to
      about 0.67 by 2030. Infants get a larger share of initiations (weights 1.4 at
      age 0, 1.2 at 1, 1.0 above).
    * Targets (coarse groups 0-4, 5-9, 10-14): numbers of children on treatment,
      all ages together, 2004-2009 (800 rising to 17,000); numbers by coarse group
      2010-2012 (21,000 to 28,300 in all), the switch to and from age-specific
      targets; then proportions of the children in need, on treatment or dead on
      treatment from 2013, 0.40 rising to 0.80 by 2030.

Options: 10 sub-steps a year, 66 adult age groups, treatment from 2003.
"""

from __future__ import annotations

from functools import partial
from typing import TYPE_CHECKING

import numpy as np

from .demography import stable_population, survival_from_survivorship

if TYPE_CHECKING:  # the plain arrays of the scenario need no xarray
    import xarray as xr

__all__ = ["default_scenario", "FIRST_YEAR", "LAST_YEAR", "ART_START_YEAR"]

FIRST_YEAR = 1970
LAST_YEAR = 2030
ART_START_YEAR = 2003
HTS_PER_YEAR = 10

YEARS = np.arange(FIRST_YEAR, LAST_YEAR + 1)
T = YEARS.size
AGES = np.arange(81)
FERT_AGES = np.arange(15, 50)
ADULT_AGES = np.arange(15, 81)


def _logistic(x: np.ndarray, centre: float, width: float) -> np.ndarray:
    return np.asarray(1.0 / (1.0 + np.exp(-(x - centre) / width)))


def _ramp(years: np.ndarray, points: dict[int, float]) -> np.ndarray:
    """Piecewise-linear interpolation between (year, value) points, flat outside."""
    xs = np.array(sorted(points))
    return np.asarray(np.interp(years, xs, [points[x] for x in xs]))


def _step(years: np.ndarray, points: dict[int, float]) -> np.ndarray:
    """A step function: the value of the latest listed year at or before each year."""
    xs = sorted(points)
    out = np.empty(years.shape)
    for i, y in enumerate(years):
        out[i] = points[max([x for x in xs if x <= y], default=xs[0])]
    return out


def _f(a: np.ndarray) -> np.ndarray:
    return np.asfortranarray(a, dtype=np.float64)


# --- Demography ------------------------------------------------------------------

SILER = {"a1": 0.275, "b1": 1.3, "a2": 0.0093, "a3": 0.00011, "b3": 0.085}
SILER_DECLINE = {"a1": 1.26, "a2": 1.28, "a3": 0.4}  # exponential decline per unit of k
FEMALE_HAZARD_RATIO = 0.88


def _survival_function(year: int, female: bool, x: np.ndarray) -> np.ndarray:
    k = (year - FIRST_YEAR) / 60.0
    f = FEMALE_HAZARD_RATIO if female else 1.0
    a1 = SILER["a1"] * np.exp(-SILER_DECLINE["a1"] * k) * f
    a2 = SILER["a2"] * np.exp(-SILER_DECLINE["a2"] * k) * f
    a3 = SILER["a3"] * np.exp(-SILER_DECLINE["a3"] * k) * f
    b1, b3 = SILER["b1"], SILER["b3"]
    # cumulative hazard of the Siler model, in closed form
    cum = a1 / b1 * (1 - np.exp(-b1 * x)) + a2 * x + a3 / b3 * (np.exp(b3 * x) - 1)
    return np.asarray(np.exp(-cum))


def _survival() -> np.ndarray:
    sp = np.empty((82, 2, T))
    for t, year in enumerate(YEARS.tolist()):
        for s in (0, 1):
            sp[:, s, t] = survival_from_survivorship(partial(_survival_function, int(year), s == 1))
    return sp


TFR_START, TFR_FLOOR, TFR_MID_YEAR, TFR_WIDTH = 6.8, 3.3, 2010.0, 13.0
FERT_SHAPE, FERT_SCALE, FERT_SCALE_2030 = 4.0, 3.6, 3.35


def _tfr() -> np.ndarray:
    """Logistic decline from TFR_START in the first year towards TFR_FLOOR."""
    decline = _logistic(YEARS.astype(float), TFR_MID_YEAR, -TFR_WIDTH)
    return np.asarray(TFR_FLOOR + (TFR_START - TFR_FLOOR) * decline / decline[0])


def _asfr() -> np.ndarray:
    tfr = _tfr()
    scale = _ramp(YEARS, {1970: FERT_SCALE, 2030: FERT_SCALE_2030})
    x = FERT_AGES - 15 + 0.5
    out = np.empty((35, T))
    for t in range(T):
        shape = x ** (FERT_SHAPE - 1) * np.exp(-x / scale[t])
        out[:, t] = tfr[t] * shape / shape.sum()
    return out


BOYS_SHARE = 1.03 / 2.03
NET_MIGRATION_PER_YEAR = -3000.0


def _net_migration() -> np.ndarray:
    a = AGES.astype(float)
    labour = np.exp(-((a - 24.0) / 7.0) ** 2)
    children = 0.25 * np.exp(-a / 6.0)
    shape = labour + children
    shape /= shape.sum()
    out = np.empty((81, 2, T))
    out[:, 0, :] = out[:, 1, :] = (0.5 * NET_MIGRATION_PER_YEAR * shape)[:, None]
    return out


BASE_POPULATION, BASE_GROWTH = 5.0e6, 0.029


def _base_population() -> np.ndarray:
    pop = np.empty((81, 2))
    for s, share in ((0, BOYS_SHARE), (1, 1 - BOYS_SHARE)):
        pop[:, s] = stable_population(partial(_survival_function, FIRST_YEAR, s == 1), BASE_GROWTH, share)
    return pop * BASE_POPULATION / pop.sum()


# --- Adult incidence -------------------------------------------------------------

INCIDENCE_LEVEL, INCIDENCE_RISE, INCIDENCE_RISE_WIDTH = 0.040, 1988.0, 2.5
INCIDENCE_FALL, INCIDENCE_FALL_WIDTH, INCIDENCE_FLOOR = 2000.0, 3.5, 0.05


def _incidence_rate() -> np.ndarray:
    y = YEARS.astype(float)
    decline = INCIDENCE_FLOOR + (1 - INCIDENCE_FLOOR) * (1 - _logistic(y, INCIDENCE_FALL, INCIDENCE_FALL_WIDTH))
    return INCIDENCE_LEVEL * _logistic(y, INCIDENCE_RISE, INCIDENCE_RISE_WIDTH) * decline


# per sex (men, women): the age of peak risk and the log-sd of a log-normal-shaped curve
# of age - RISK_AGE_ORIGIN
RISK_PEAK_AGE = (30.0, 20.0)
RISK_LOG_SD = (0.6, 0.8)
RISK_AGE_ORIGIN = 10.0
RISK_SEX_RATIO = {1995: 1.5, 2005: 1.3, 2020: 1.65}


def _risk_curve(age: np.ndarray, peak: float, log_sd: float) -> np.ndarray:
    """Relative risk by age, 1 at ``peak``: exp(-(ln((age - c) / (peak - c)))^2 / (2 log_sd^2))
    with c = RISK_AGE_ORIGIN, the shape of a log-normal density of age - c without its 1/x."""
    z = np.log((age - RISK_AGE_ORIGIN) / (peak - RISK_AGE_ORIGIN)) / log_sd
    return np.asarray(np.exp(-0.5 * z**2))


def _relative_risk_age() -> np.ndarray:
    a = ADULT_AGES.astype(float)
    out = np.empty((66, 2, T))
    for s, (peak, log_sd) in enumerate(zip(RISK_PEAK_AGE, RISK_LOG_SD)):
        out[:, s, :] = _risk_curve(a, peak, log_sd)[:, None]
    return out


def _relative_risk_sex() -> np.ndarray:
    return _ramp(YEARS, RISK_SEX_RATIO)


# --- Adult natural history -------------------------------------------------------

STAGE_YEARS = np.array([4.9, 3.25, 3.25, 1.3, 2.5, 1.25])
UNTREATED_MORTALITY = np.array([0.003, 0.006, 0.013, 0.026, 0.068, 0.225, 0.675])
AGE_BANDS = ((15, 1.0), (25, 1.05), (35, 1.2), (45, 1.35), (55, 1.9))
MALE_PROGRESSION = 1.05
INITIAL_CD4 = np.array([0.69, 0.18, 0.09, 0.04, 0.0, 0.0, 0.0])
# share of each starting stage shifted one stage down per year of age above 20 (at most 0.35)
INITIAL_CD4_SHIFT = 0.006


def _age_factor() -> np.ndarray:
    factor = np.empty(66)
    for first, value in AGE_BANDS:
        factor[ADULT_AGES >= first] = value
    return factor


def _natural_history() -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    age = _age_factor()
    mortality = np.empty((7, 66, 2))
    progression = np.empty((6, 66, 2))
    initial = np.empty((7, 66, 2))
    for s in (0, 1):
        sex = MALE_PROGRESSION if s == 0 else 1.0
        progression[:, :, s] = (1.0 / STAGE_YEARS)[:, None] * age[None, :] * sex
        mortality[:, :, s] = UNTREATED_MORTALITY[:, None] * age[None, :]
        for g in range(66):
            # older adults start lower: shift a share of each stage one stage down
            shift = min(0.35, INITIAL_CD4_SHIFT * max(0, ADULT_AGES[g] - 20))
            dist = INITIAL_CD4 * (1 - shift)
            dist[1:] += INITIAL_CD4[:-1] * shift
            initial[:, g, s] = dist / dist.sum()
    return mortality, progression, initial


# --- Adult treatment -------------------------------------------------------------

ART_MORTALITY = np.array([
    [0.010, 0.015, 0.025, 0.040, 0.065, 0.12, 0.20],   # first six months
    [0.006, 0.008, 0.012, 0.020, 0.035, 0.06, 0.10],   # next six months
    [0.004, 0.005, 0.007, 0.010, 0.015, 0.022, 0.035],  # after a year
])
ART_DROPOUT = 0.025
# adults on treatment at the end of each year (numbers), then proportions of those
# eligible or on treatment
ADULTS_ON_ART_NUMBERS = {
    2003: 8_000, 2004: 25_000, 2005: 55_000, 2006: 90_000, 2007: 130_000, 2008: 165_000,
    2009: 195_000,
}
WOMEN_SHARE_ON_ART = 0.6
ADULT_COVERAGE_MEN = {2010: 0.58, 2025: 0.85, 2030: 0.88}
ADULT_COVERAGE_WOMEN = {2010: 0.66, 2025: 0.90, 2030: 0.92}


def _adult_art() -> dict[str, np.ndarray | float]:
    age = 1.0 + 0.5 * (_age_factor() - 1.0)
    mortality = np.empty((3, 7, 66, 2))
    mortality[:] = ART_MORTALITY[:, :, None, None] * age[None, None, :, None]
    ratio = 0.75 + 0.25 * np.exp(-np.maximum(YEARS - 2005, 0) / 8.0)
    time_ratio = np.repeat(ratio[None, :], 3, axis=0)
    elig = _step(YEARS, {1970: 4, 2010: 2, 2013: 1, 2016: 0}).astype(np.int32)

    on_art = np.zeros((2, T))
    is_percent = np.zeros((2, T), dtype=np.int32)
    for t, year in enumerate(YEARS.tolist()):
        if year in ADULTS_ON_ART_NUMBERS:
            total = ADULTS_ON_ART_NUMBERS[year]
            on_art[:, t] = (1 - WOMEN_SHARE_ON_ART) * total, WOMEN_SHARE_ON_ART * total
        elif year > max(ADULTS_ON_ART_NUMBERS):
            is_percent[:, t] = 1
            on_art[0, t] = _ramp(np.array([year]), ADULT_COVERAGE_MEN)[0]
            on_art[1, t] = _ramp(np.array([year]), ADULT_COVERAGE_WOMEN)[0]
    return {
        "idx_hm_elig": elig,
        "mortality": mortality,
        "mortaility_time_rate_ratio": time_ratio,
        "dropout": np.where(YEARS >= ART_START_YEAR, ART_DROPOUT, 0.0),
        "adults_on_art": on_art,
        "adults_on_art_is_percent": is_percent,
        "h_art_stage_dur": np.array([0.5, 0.5, 1.0]),
        "initiation_mortality_weight": 0.5,
    }


# --- Children ----------------------------------------------------------------------

HC1_NEW_CD4 = np.array([0.64, 0.10, 0.10, 0.07, 0.03, 0.03, 0.03])
HC1_PROGRESSION = np.full(6, 0.55)
HC2_PROGRESSION = np.array([0.30, 0.30, 0.30, 0.25, 0.25])
HC1_MORTALITY = np.array([0.22, 0.30, 0.38, 0.48, 0.60, 0.75, 0.85])
HC1_TIMING_FACTOR = np.array([1.0, 0.6, 0.5, 0.4])
HC1_AGE_FACTOR = np.array([1.0, 0.75, 0.5, 0.4, 0.35])
HC2_MORTALITY = np.array([0.005, 0.008, 0.015, 0.03, 0.08, 0.25])
HC1_ART_MORTALITY = np.array([
    [0.030, 0.035, 0.040, 0.050, 0.065, 0.080, 0.100],  # first year, first half
    [0.020, 0.025, 0.030, 0.035, 0.045, 0.060, 0.080],  # first year, second half
    [0.008, 0.009, 0.010, 0.012, 0.015, 0.020, 0.025],  # later years
])
HC2_ART_MORTALITY = np.array([
    [0.015, 0.018, 0.022, 0.030, 0.045, 0.080],
    [0.010, 0.012, 0.015, 0.020, 0.030, 0.050],
    [0.004, 0.005, 0.006, 0.008, 0.010, 0.015],
])
CTX_EFFECT = 0.33
# children on treatment at the end of each year: all children, then by coarse group
# (0-4, 5-9, 10-14), then proportions of the children in need, on treatment or dead on it
CHILD_ART_NUMBERS = {2004: 800, 2005: 2500, 2006: 5500, 2007: 9000, 2008: 13000, 2009: 17000}
CHILD_ART_NUMBERS_BY_GROUP = {
    2010: (11000, 6500, 3500), 2011: (12500, 7800, 4700), 2012: (13500, 9000, 5800),
}
CHILD_ART_COVERAGE = {2013: 0.40, 2030: 0.80}


def _cd4_transition() -> np.ndarray:
    """[6, 7]: age-5 count category of each age-4 percentage category (columns sum to 1)."""
    m = np.zeros((6, 7))
    m[0, 0], m[1, 0] = 0.7, 0.3
    m[0, 1], m[1, 1], m[2, 1] = 0.3, 0.5, 0.2
    m[1, 2], m[2, 2], m[3, 2] = 0.3, 0.5, 0.2
    m[2, 3], m[3, 3], m[4, 3] = 0.3, 0.5, 0.2
    m[3, 4], m[4, 4] = 0.4, 0.6
    m[4, 5], m[5, 5] = 0.5, 0.5
    m[5, 6] = 1.0
    return m


def _adult_cd4_dist() -> np.ndarray:
    """[7, 6]: adult CD4 stage at 15 of each child count category at 14 (columns sum to 1)."""
    m = np.zeros((7, 6))
    m[0, 0] = m[0, 1] = m[0, 2] = 1.0
    m[1, 3] = 1.0
    m[2, 4], m[3, 4] = 0.5, 0.5
    m[4, 5], m[5, 5], m[6, 5] = 0.6, 0.3, 0.1
    return m


def _child_natural_history() -> dict[str, np.ndarray | float]:
    hc1_mort = (HC1_MORTALITY[:, None, None] * HC1_TIMING_FACTOR[None, :, None]
                * HC1_AGE_FACTOR[None, None, :])
    hc2_mort = np.repeat(HC2_MORTALITY[:, None, None], 4, axis=1).repeat(10, axis=2)
    return {
        "hc1_cd4_dist": HC1_NEW_CD4,
        "hc_cd4_transition": _cd4_transition(),
        "hc1_cd4_mort": hc1_mort,
        "hc2_cd4_mort": hc2_mort,
        "hc1_cd4_prog": HC1_PROGRESSION,
        "hc2_cd4_prog": HC2_PROGRESSION,
        "ctx_effect": CTX_EFFECT,
        "ctx_val": _ramp(YEARS, {2003: 0.0, 2015: 0.8}),
        "ctx_val_is_percent": np.ones(T, dtype=np.int32),
        "adult_cd4_dist": _adult_cd4_dist(),
    }


def _child_art() -> dict[str, np.ndarray]:
    elig_age = _step(YEARS, {1970: 0, 2008: 1, 2010: 2, 2013: 5, 2016: 15}).astype(np.int32)
    # threshold v: category j is eligible when v < j
    young = _step(YEARS, {1970: 3, 2008: 1})  # CD4 of 15 % or less, then 25 % or less
    old = _step(YEARS, {1970: 4, 2008: 3, 2013: 2})  # below 200, 350, then 500 cells
    elig_cd4 = np.empty((15, T))
    elig_cd4[:5, :] = young[None, :]
    elig_cd4[5:, :] = old[None, :]

    calendar = 0.65 + 0.35 * np.exp(-np.maximum(YEARS - 2005, 0) / 8.0)
    mort_rr = np.repeat(np.repeat(calendar[None, None, :], 3, axis=0), 15, axis=1)
    hc1_art = np.repeat(HC1_ART_MORTALITY.T[:, :, None], 5, axis=2) * np.array([1.0, 0.8, 0.7, 0.6, 0.6])
    hc2_art = np.repeat(HC2_ART_MORTALITY.T[:, :, None], 10, axis=2)

    val = np.zeros((4, T))
    isperc = np.zeros(T, dtype=np.int32)
    age_spec = np.zeros(T, dtype=np.int32)
    for t, year in enumerate(YEARS.tolist()):
        if year in CHILD_ART_NUMBERS:
            val[0, t] = CHILD_ART_NUMBERS[year]
        elif year in CHILD_ART_NUMBERS_BY_GROUP:
            age_spec[t] = 1
            val[1:, t] = CHILD_ART_NUMBERS_BY_GROUP[year]
            val[0, t] = sum(CHILD_ART_NUMBERS_BY_GROUP[year])
        elif year > max(CHILD_ART_NUMBERS_BY_GROUP):
            isperc[t] = 1
            val[0, t] = _ramp(np.array([year]), CHILD_ART_COVERAGE)[0]
    init_dist = np.ones((15, T))
    init_dist[0, :], init_dist[1, :] = 1.4, 1.2
    return {
        "hc_nosocomial": np.where(YEARS <= 2005, 30.0, _ramp(YEARS, {2005: 30.0, 2015: 0.0})),
        "hc_art_elig_age": elig_age,
        "hc_art_elig_cd4": elig_cd4,
        "hc_art_mort_rr": mort_rr,
        "hc1_art_mort": hc1_art,
        "hc2_art_mort": hc2_art,
        "hc_art_isperc": isperc,
        "hc_art_val": val,
        "hc_art_init_dist": init_dist,
        "hc_art_is_age_spec": age_spec,
        "hc_age_coarse": np.repeat([1.0, 2.0, 3.0], 5),
    }


def _fertility_of_women_with_hiv() -> dict[str, np.ndarray | float]:
    a = FERT_AGES.astype(float)
    return {
        "fert_mult_by_age": 0.55 + 0.9 * np.exp(-(a - 15.0) / 4.0),
        "fert_mult_off_art": np.array([1.0, 0.95, 0.9, 0.85, 0.75, 0.6, 0.45]),
        "fert_mult_on_art": np.minimum(1.0, 0.85 + 0.15 * (a - 15.0) / 20.0),
        "local_adj_factor": 1.0,
    }


VT_UNTREATED = {0: (0.17, 0.0035), 2: (0.26, 0.0065), 4: (0.33, 0.0095), 7: (0.35, 0.0125)}
PMTCT_RATES = np.array([  # perinatal probability, breastfeeding rate per month
    [0.041, 0.0], [0.041, 0.0], [0.12, 0.0035], [0.064, 0.0035],
    [0.010, 0.0010], [0.015, 0.0010], [0.050, 0.0015],
])


# mothers on each regimen (prophylaxis A, prophylaxis B, single-dose, dual, ART before
# pregnancy, ART started early, ART started late), numbers of women
PMTCT_NUMBERS = {
    2002: (0, 0, 1500, 0, 0, 0, 0),
    2003: (0, 0, 4000, 0, 0, 0, 0),
    2004: (0, 0, 8000, 0, 0, 0, 0),
    2005: (0, 0, 13000, 0, 0, 0, 0),
    2006: (0, 0, 16000, 2000, 0, 0, 0),
    2007: (1500, 0, 14000, 6000, 0, 0, 0),
    2008: (3500, 1000, 10000, 10000, 1000, 0, 0),
    2009: (5000, 2500, 7000, 12000, 2500, 1500, 0),
    2010: (5000, 4000, 4000, 11000, 5000, 3500, 1000),
}


# from 2011, percentages of women giving birth on each regimen (piecewise linear between
# the years given, flat after the last): treatment before and early in pregnancy grows
# faster than prophylaxis B and the dual regimen are phased out, so the total never falls
PMTCT_PERCENT = {
    1: {2011: 12.0, 2015: 0.0},                         # prophylaxis B
    3: {2011: 8.0, 2014: 0.0},                          # dual regimen
    4: {2011: 15.0, 2015: 32.0, 2020: 45.0, 2030: 60.0},  # ART before pregnancy
    5: {2011: 22.0, 2015: 32.0, 2020: 35.0, 2030: 30.0},  # ART started early in pregnancy
    6: {2011: 8.0, 2020: 8.0, 2030: 6.0},               # ART started late in pregnancy
}


def _vertical_transmission() -> dict[str, np.ndarray]:
    vt = np.empty((8, 2))
    for row, source in ((0, 0), (1, 0), (2, 2), (3, 2), (4, 4), (5, 4), (6, 4), (7, 7)):
        vt[row] = VT_UNTREATED[source]
    ptr = np.repeat(PMTCT_RATES[None, :, :], 5, axis=0)

    pmtct = np.zeros((7, T))
    percent = np.zeros(T, dtype=np.int32)
    for t, year in enumerate(YEARS.tolist()):
        if year in PMTCT_NUMBERS:
            pmtct[:, t] = PMTCT_NUMBERS[year]
        elif year >= 2011:
            percent[t] = 1
            y = np.array([year])
            for regimen, points in PMTCT_PERCENT.items():
                pmtct[regimen, t] = _ramp(y, points)[0]
    dropout = np.zeros((6, T))
    dropout[0, :], dropout[1, :] = 0.97, 0.95
    dropout[4, :], dropout[5, :] = 0.005, 0.003

    def weaned(length: np.ndarray) -> np.ndarray:
        mid_month = (2.0 * np.arange(18) + 1.0)[:, None]
        return np.asarray(0.04 + 0.96 * (1 - np.exp(-(mid_month / length[None, :]) ** 2.2)))

    return {
        "vertical_transmission_rate": vt,
        "PMTCT_transmission_rate": ptr,
        "PMTCT": pmtct,
        "PMTCT_input_is_percent": percent,
        "PMTCT_dropout": dropout,
        "breastfeeding_duration_no_art": weaned(_ramp(YEARS, {1970: 21.0, 2030: 17.0})),
        "breastfeeding_duration_art": weaned(np.full(T, 15.0)),
        "mat_hiv_births": np.zeros(T),
        "mat_prev_input": np.zeros(T, dtype=np.int32),
        "prop_lt200": np.full(T, 0.25),
        "prop_gte350": np.full(T, 0.40),
        "incrate": np.zeros(T),
    }


def default_arrays() -> dict[str, np.ndarray | float | int]:
    """The default scenario as plain arrays keyed by field name."""
    cd4_mortality, cd4_progression, cd4_initial = _natural_history()
    asfr = _asfr()
    values: dict[str, np.ndarray | float | int] = {
        "hts_per_year": HTS_PER_YEAR,
        "ts_art_start": ART_START_YEAR - FIRST_YEAR,
        "hAG_15plus": 66,
        "base_pop": _base_population(),
        "survival_probability": _survival(),
        "net_migration": _net_migration(),
        "age_specific_fertility_rate": asfr,
        "births_sex_prop": np.repeat(np.array([[BOYS_SHARE], [1 - BOYS_SHARE]]), T, axis=1),
        "total_rate": _incidence_rate(),
        "relative_risk_age": _relative_risk_age(),
        "relative_risk_sex": _relative_risk_sex(),
        "cd4_mortality": cd4_mortality,
        "cd4_progression": cd4_progression,
        "cd4_initial_distribution": cd4_initial,
        "scale_cd4_mortality": 1,
        "total_fertility_rate": asfr.sum(axis=0),
        **_adult_art(),
        **_child_natural_history(),
        **_child_art(),
        **_fertility_of_women_with_hiv(),
        **_vertical_transmission(),
    }
    return values


def default_scenario() -> xr.Dataset:
    """The built-in default parameter set as a labelled dataset (years 1970-2030).

    Its attributes are its ``title``, ``source`` and the digest of its inputs
    (``inputs_sha256``): a file written from it after a change has its title marked
    as edited (:func:`kestova_tools.save_parameters`)."""
    from ..data.parameters import DIGEST_ATTR, inputs_digest, parameter_dataset

    arrays = default_arrays()
    return parameter_dataset(arrays, YEARS, attrs={**ATTRS, DIGEST_ATTR: inputs_digest(arrays, YEARS)})


# the global attributes of the default scenario
ATTRS = {
    "title": "kestova default scenario: a fictional country with a generalised HIV epidemic",
    "source": "kestova_tools.inputs.scenario (parametric forms documented in that module)",
}
