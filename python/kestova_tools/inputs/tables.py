"""A country's demographic tables in the UN World Population Prospects' tidy form,
read from a folder of CSV files or a mapping of DataFrames, checked for their units
and brought to arrays by single age: the readers behind
:func:`kestova_tools.inputs.country.country_scenario`.

Each table has one row per year, sex and age group, with the UN's column names:
``Time`` (the year), ``Sex`` (``Male``, ``Female`` or ``Total``), ``AgeGrpStart`` and
``AgeGrpSpan`` (years; -1 for the open last group) and the measure:

========== ======================================================= ===================
table      measure                                                 unit (stated)
========== ======================================================= ===================
population ``Value``: people by sex and age group, open last group thousands or persons
mortality  ``mx`` (death rates) or ``qx`` (probabilities of dying) per person
fertility  ``ASFR`` by age group, or ``CBR`` (no age columns)       per 1,000 women /
                                                                    per 1,000 people
migration  ``Value`` by sex and age, or by year alone; or ``CNMR``  thousands or persons
                                                                    / per 1,000 people
sex_ratio  ``Value``: boys born per 100 girls                      per 100
========== ======================================================= ===================

Units are never guessed: the caller states them (the UN's by default) and a table
whose values are only plausible in the other unit is refused with a message that
says so.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal

import numpy as np

from ..errors import ParameterError
from .demography import single_ages

if TYPE_CHECKING:
    import pandas as pd  # type: ignore[import-untyped]

__all__ = [
    "TABLES",
    "REQUIRED",
    "Units",
    "read_tables",
    "population_table",
    "mortality_table",
    "fertility_table",
    "migration_table",
    "sex_ratio_table",
]

TABLES = ("population", "mortality", "fertility", "migration", "sex_ratio")
REQUIRED = ("population", "mortality", "fertility")
SEXES = ("Male", "Female")  # the model's sex 0 and 1

PopulationUnit = Literal["thousands", "persons"]
FertilityUnit = Literal["per 1000", "per woman"]

# bounds that no country's figures pass in the right unit
_MOST_PEOPLE = 2.0e9  # persons: more than any country
_FEWEST_PEOPLE = 500.0  # persons: fewer than any country
_HIGHEST_ASFR = 1.0  # births per woman a year
_LOWEST_ASFR_PER_1000 = 1.0  # a schedule whose peak is below 1 per 1,000 is per woman


@dataclass(frozen=True)
class Units:
    """The units of the tables: ``population`` and ``migration`` counts in
    ``"thousands"`` (the UN's) or ``"persons"``, ``fertility`` rates ``"per 1000"``
    women (the UN's) or ``"per woman"``."""

    population: PopulationUnit = "thousands"
    migration: PopulationUnit = "thousands"
    fertility: FertilityUnit = "per 1000"

    def __post_init__(self) -> None:
        for name, allowed in (("population", ("thousands", "persons")), ("migration", ("thousands", "persons")),
                              ("fertility", ("per 1000", "per woman"))):
            if getattr(self, name) not in allowed:
                raise ParameterError(
                    f"unit of the {name} table must be one of {', '.join(map(repr, allowed))}, "
                    f"got {getattr(self, name)!r}"
                )

    def people(self, name: str) -> float:
        return 1000.0 if getattr(self, name) == "thousands" else 1.0


def read_tables(source: str | os.PathLike[str] | Mapping[str, Any]) -> dict[str, pd.DataFrame]:
    """The tables of ``source``: a folder holding ``population.csv``, ``mortality.csv``
    and ``fertility.csv`` (and, when known, ``migration.csv`` and ``sex_ratio.csv``), or
    a mapping of those names to DataFrames. Returns the DataFrames by name."""
    import pandas as pd

    tables: dict[str, pd.DataFrame] = {}
    if isinstance(source, Mapping):
        unknown = sorted(set(map(str, source)) - set(TABLES))
        if unknown:
            raise ParameterError(f"unknown table {unknown[0]!r}; the tables are {', '.join(TABLES)}")
        for name, frame in source.items():
            if not isinstance(frame, pd.DataFrame):
                raise ParameterError(f"table {name!r} must be a pandas DataFrame, got {type(frame).__name__}")
            tables[str(name)] = frame
    else:
        folder = Path(source)
        if not folder.is_dir():
            raise ParameterError(f"tables folder {str(folder)!r} does not exist or is not a folder")
        for name in TABLES:
            path = folder / f"{name}.csv"
            if path.is_file():
                try:
                    tables[name] = pd.read_csv(path, keep_default_na=False, na_values=[""])
                except (OSError, ValueError) as error:
                    raise ParameterError(f"cannot read table {str(path)!r}: {error}") from None
    missing = [name for name in REQUIRED if name not in tables]
    if missing:
        raise ParameterError(f"the {missing[0]} table is missing from the tables given (needed: {', '.join(REQUIRED)})")
    return tables


def _columns(frame: pd.DataFrame, name: str, needed: tuple[str, ...]) -> None:
    missing = [c for c in needed if c not in frame.columns]
    if missing:
        raise ParameterError(
            f"the {name} table has no column {missing[0]!r}; its columns are {', '.join(map(str, frame.columns))}"
        )
    for column in needed:
        values = frame[column].to_numpy()
        if column != "Sex" and not np.all(np.isfinite(np.asarray(values, dtype=np.float64))):
            raise ParameterError(f"the {name} table has a missing or non-numeric value in column {column!r}")


def _by_sex(frame: pd.DataFrame, name: str) -> tuple[dict[str, pd.DataFrame], float]:
    """Rows of each model sex (its own, or the ``Total`` rows for both) and the share
    of each row's people that are of that sex (1, or 0.5 for ``Total`` rows)."""
    sexes = set(frame["Sex"].astype(str))
    unknown = sorted(sexes - {*SEXES, "Total"})
    if unknown:
        raise ParameterError(f"the {name} table has Sex {unknown[0]!r}; expected Male, Female or Total")
    if set(SEXES) <= sexes:
        return {s: frame[frame["Sex"] == s] for s in SEXES}, 1.0
    if "Total" in sexes and not sexes & set(SEXES):
        total = frame[frame["Sex"] == "Total"]
        return {s: total for s in SEXES}, 0.5
    raise ParameterError(f"the {name} table must give both Male and Female rows, or Total rows alone")


def _groups(rows: pd.DataFrame) -> tuple[np.ndarray, np.ndarray]:
    rows = rows.sort_values("AgeGrpStart")
    return rows["AgeGrpStart"].to_numpy(np.float64), rows["AgeGrpSpan"].to_numpy(np.float64)


def _years(frame: pd.DataFrame) -> np.ndarray:
    return np.unique(frame["Time"].to_numpy(np.int64))


def population_table(frame: pd.DataFrame, units: Units) -> tuple[np.ndarray, np.ndarray]:
    """The years of a population table and its people [year, 81, 2] by single age
    0-79 and the open group 80+ (:func:`single_ages` of each year and sex, the open
    group the rest of the total)."""
    _columns(frame, "population", ("Time", "Sex", "AgeGrpStart", "AgeGrpSpan", "Value"))
    scale = units.people("population")
    years = _years(frame)
    out = np.empty((years.size, 81, 2))
    by_sex, share = _by_sex(frame, "population")
    for i, year in enumerate(years.tolist()):
        total = 0.0
        for s, sex in enumerate(SEXES):
            rows = by_sex[sex][by_sex[sex]["Time"] == year].sort_values("AgeGrpStart")
            starts, spans = _groups(rows)
            values = rows["Value"].to_numpy(np.float64) * scale * share
            if np.any(values < 0):
                raise ParameterError(f"the population table has a negative number of people in {year}")
            out[i, :80, s] = single_ages(starts, spans, values, 0, 80)
            out[i, 80, s] = values.sum() - out[i, :80, s].sum()
            total += values.sum()
        if total > _MOST_PEOPLE:
            raise ParameterError(
                f"the population table gives {total:.4g} people in {year}, more than any country: "
                f"it looks like persons, not {units.population}; give the population unit 'persons'"
            )
        if total < _FEWEST_PEOPLE:
            raise ParameterError(
                f"the population table gives {total:.4g} people in {year}, fewer than any country: "
                f"it looks like thousands, not {units.population}; give the population unit 'thousands'"
            )
    return years, out


def mortality_table(frame: pd.DataFrame) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The years of a life table of ``mx`` (or ``qx``) by sex and age group, the
    starts of its age groups and its death rates [year, 2, group] per person-year
    (``qx`` turned to rates by
    :func:`~kestova_tools.inputs.demography.rates_from_probabilities`)."""
    from .demography import rates_from_probabilities

    measure = "mx" if "mx" in frame.columns else "qx"
    _columns(frame, "mortality", ("Time", "Sex", "AgeGrpStart", "AgeGrpSpan", measure))
    years = _years(frame)
    by_sex, _ = _by_sex(frame, "mortality")
    starts0, spans0 = _groups(by_sex["Male"][by_sex["Male"]["Time"] == years[0]])
    rates = np.empty((years.size, 2, starts0.size))
    for i, year in enumerate(years.tolist()):
        for s, sex in enumerate(SEXES):
            rows = by_sex[sex][by_sex[sex]["Time"] == year].sort_values("AgeGrpStart")
            starts, spans = _groups(rows)
            if starts.shape != starts0.shape or np.any(starts != starts0) or np.any(spans != spans0):
                raise ParameterError(f"the mortality table must use the same age groups in every year and sex ({sex}, {year})")
            values = rows[measure].to_numpy(np.float64)
            if measure == "qx":
                values = rates_from_probabilities(starts, spans, values)
            young = starts < 80
            if np.any(values < 0):
                raise ParameterError(f"the mortality table has a negative {measure} in {year}")
            if measure == "mx" and np.any(values[young & (starts > 0)] > 1.0):
                raise ParameterError(
                    f"the mortality table has death rates above 1 per person-year below age 80 in {year}: "
                    "it looks per 1,000; give mx per person-year"
                )
            rates[i, s] = values
    if spans0[-1] > 0:
        raise ParameterError("the mortality table needs an open last age group (AgeGrpSpan -1)")
    return years, starts0, rates


def fertility_table(frame: pd.DataFrame, units: Units) -> tuple[np.ndarray, np.ndarray]:
    """The years of a fertility table and its age-specific rates [year, 35] per woman
    at single ages 15-49 (:func:`single_ages` of the births of each group, the rate
    times its width). Rates at ages outside 15-49 are left out."""
    _columns(frame, "fertility", ("Time", "AgeGrpStart", "AgeGrpSpan", "ASFR"))
    if "Sex" in frame.columns:
        frame = frame[frame["Sex"].astype(str).isin(["Female", "Total"])]
    scale = 1e-3 if units.fertility == "per 1000" else 1.0
    years = _years(frame)
    out = np.empty((years.size, 35))
    for i, year in enumerate(years.tolist()):
        rows = frame[frame["Time"] == year].sort_values("AgeGrpStart")
        starts, spans = _groups(rows)
        rates = rows["ASFR"].to_numpy(np.float64)
        if np.any(rates < 0):
            raise ParameterError(f"the fertility table has a negative rate in {year}")
        peak = float(rates.max()) if rates.size else 0.0
        if units.fertility == "per woman" and peak > _HIGHEST_ASFR:
            raise ParameterError(
                f"the fertility table has {peak:g} births per woman a year in {year}, more than any woman: "
                "it looks per 1,000 women; give the fertility unit 'per 1000'"
            )
        if units.fertility == "per 1000" and 0 < peak < _LOWEST_ASFR_PER_1000:
            raise ParameterError(
                f"the fertility table's highest rate is {peak:g} per 1,000 women in {year}: "
                "it looks per woman; give the fertility unit 'per woman'"
            )
        inside = (starts + np.where(spans > 0, spans, 1) > 15) & (starts < 50)
        births = rates[inside] * scale * np.where(spans[inside] > 0, spans[inside], 1)
        out[i] = single_ages(np.maximum(starts[inside], 15), np.minimum(
            spans[inside], 50 - np.maximum(starts[inside], 15)), births, 15, 50)
    return years, out


def crude_table(frame: pd.DataFrame, name: str, measure: str) -> tuple[np.ndarray, np.ndarray]:
    """The years and the crude rates per 1,000 people of a table of ``Time`` and
    ``measure`` (``CBR`` or ``CNMR``)."""
    _columns(frame, name, ("Time", measure))
    rows = frame.sort_values("Time")
    return rows["Time"].to_numpy(np.int64), rows[measure].to_numpy(np.float64)


def migration_table(frame: pd.DataFrame, units: Units) -> tuple[np.ndarray, np.ndarray | None, np.ndarray]:
    """A net migration table: by sex and age (its years, None, people [year, 81, 2]
    by age at the end of the year; ``Total`` rows split equally), or by year alone
    (its years, the totals [year] in persons, and an empty array): the builder spreads
    those over ages and sexes."""
    scale = units.people("migration")
    if "AgeGrpStart" not in frame.columns:
        _columns(frame, "migration", ("Time", "Value"))
        rows = frame.groupby("Time", sort=True)["Value"].sum()
        return rows.index.to_numpy(np.int64), rows.to_numpy(np.float64) * scale, np.empty(0)
    _columns(frame, "migration", ("Time", "Sex", "AgeGrpStart", "AgeGrpSpan", "Value"))
    years = _years(frame)
    by_sex, share = _by_sex(frame, "migration")
    out = np.empty((years.size, 81, 2))
    for i, year in enumerate(years.tolist()):
        for s, sex in enumerate(SEXES):
            rows = by_sex[sex][by_sex[sex]["Time"] == year].sort_values("AgeGrpStart")
            starts, spans = _groups(rows)
            values = rows["Value"].to_numpy(np.float64) * scale * share
            out[i, :80, s] = _spread_signed(starts, spans, values)
            out[i, 80, s] = values.sum() - out[i, :80, s].sum()
    return years, None, out


def _spread_signed(starts: np.ndarray, spans: np.ndarray, values: np.ndarray) -> np.ndarray:
    """Net migrants (of either sign) of each group by single age 0-79: the spline of
    :func:`single_ages` on numbers that may fall, whose totals it keeps exactly."""
    if np.all(values >= 0):
        return single_ages(starts, spans, values, 0, 80)
    # the splitting is linear in the numbers: split the inflows and outflows apart
    inflow = single_ages(starts, spans, np.maximum(values, 0), 0, 80)
    return np.asarray(inflow - single_ages(starts, spans, np.maximum(-values, 0), 0, 80))


def sex_ratio_table(frame: pd.DataFrame) -> tuple[np.ndarray, np.ndarray]:
    """The years of a table of the sex ratio at birth and the boys' share of births."""
    _columns(frame, "sex_ratio", ("Time", "Value"))
    rows = frame.sort_values("Time")
    ratio = rows["Value"].to_numpy(np.float64)
    if np.any((ratio > 0.8) & (ratio < 1.3)):
        raise ParameterError(
            f"the sex ratio at birth is {ratio[(ratio > 0.8) & (ratio < 1.3)][0]:g}: it looks like boys "
            "per girl; give boys born per 100 girls"
        )
    if np.any((ratio < 80) | (ratio > 130)):
        raise ParameterError(f"the sex ratio at birth must be between 80 and 130 boys per 100 girls, got {ratio.min():g}")
    return rows["Time"].to_numpy(np.int64), np.asarray(ratio / (100.0 + ratio))
