"""A country's programme numbers (treatment, eligibility, prevention of vertical
transmission, cotrimoxazole) from one tidy table into a parameter set:
:func:`read_programme` reads and checks the table, :func:`set_programme` puts it into
a new parameter set.

The table has one row per year, population, sex and indicator:

==============  ==========================================================================
``year``        calendar year of the number (a year of the parameter set)
``population``  ``adults`` (or ``15+``), ``children`` (or ``0-14``), ``all`` (or
                ``all ages``: a total of adults and children), or a coarse child age
                group of the parameter set (``0-4``, ``5-9``, ``10-14`` by default)
``sex``         ``male``, ``female`` or ``both``
``indicator``   one of :data:`PROGRAMME_INDICATORS` (below)
``value``       the number, percentage (0-100) or threshold
``unit``        ``number`` or ``percent``; for the eligibility rows ``cells`` or
                ``years`` (may be left empty)
==============  ==========================================================================

Indicators:

==============================  =============  =========  ======================================
indicator                       population     unit       model inputs
==============================  =============  =========  ======================================
``on_art``                      adults, all,   number or  ``adults_on_art`` (by sex),
                                children or a  percent    ``adults_on_art_is_percent``;
                                coarse group              ``hc_art_val``, ``hc_art_isperc``,
                                                          ``hc_art_is_age_spec``
``art_eligibility_cd4``         adults, both   cells      ``idx_hm_elig``
``art_eligibility_age``         children, both years      ``hc_art_elig_age``
``pmtct_option_a``              adults,        number or  ``PMTCT`` regimen 0 ... 6 and
``pmtct_option_b``              female (or     percent    ``PMTCT_input_is_percent``
``pmtct_single_dose``           both)
``pmtct_dual``
``pmtct_art_before_pregnancy``
``pmtct_art_early_pregnancy``
``pmtct_art_late_pregnancy``
``cotrimoxazole``               children, both number or  ``ctx_val``, ``ctx_val_is_percent``
                                               percent
==============================  =============  =========  ======================================

What the numbers mean:

* ``on_art`` of adults: the number of adults (15+) on treatment at the end of the year
  (31 December), or the percentage of the adults eligible for treatment (untreated
  eligible plus treated) who are on it. Of children (0-14, both sexes): the number on
  treatment at the end of the year, or the percentage of the children in need
  (eligible untreated, treated and those who died on treatment in the year). By coarse
  group: a year that gives one group gives all three, in one unit (the children's total
  of the year is their sum, or for percentages their mean, which the model reads only
  when the next year gives a total).
* ``art_eligibility_cd4``: adults are eligible when their CD4 count is below the value:
  one of the boundaries of the model's CD4 stages (50, 100, 200, 250, 350, 500 cells/uL),
  ``all`` (or any value above 500: everybody) or ``none`` (0). From the year given until
  the next one given; the years before the first keep the parameter set's own.
* ``art_eligibility_age``: every child younger than the value (whole years, 0-15,
  ``all`` = 15) is eligible, whatever the CD4; held like the CD4 threshold.
* ``pmtct_*``: mothers on each regimen in the year, as numbers of women or as
  percentages of the women living with HIV giving birth (0-100, at most 100 in all; the
  model takes percentages as percentages). A year that gives one regimen gives all
  seven: the regimens not listed that year are 0, and all seven share one unit.
* ``cotrimoxazole``: children receiving cotrimoxazole in the year, a number, or the
  percentage of the children in need (the model's proportion is the percentage / 100).

Rules:

* A both-sexes number of adults is split into women and men by the parameter set's own
  share of women on treatment in that year where it gives adults as numbers, else by
  :data:`WOMEN_SHARE_ON_ART` (women are about 60 % of adults on treatment in
  eastern and southern Africa). A both-sexes percentage applies to each sex as it is.
* An all-ages number of people on treatment: the children or the adults given apart
  in the same year, in the same unit, take precedence and the rest are the other
  group; otherwise a share :data:`CHILD_SHARE_ON_ART` of it is children. An all-ages
  percentage applies to adults and children as it is (but for a group given apart).
* Years between two given years are interpolated linearly, each input on its own, when
  both years are in the same unit (and, for children, by the same ages); otherwise
  the earlier year's value holds until the later year. After the last given year its
  value holds (a programme does not stop when its reports do). Before the first given
  year the number is 0.
* Inputs the table does not name keep the parameter set's values. Treatment starts
  (``ts_art_start``) no later than the first year with adults on treatment, and the
  year before the first with children on treatment.

Timing. The parameter set's year y is the state of the middle of year y (the UN's
populations are of 1 July): the model's step y runs from mid-year y - 1 to mid-year
y. A number of year y is the count of 31 December of year y: the engine starts to move
towards it in the second half of step y, reaches it at the middle of step y + 1
(31 December), and lets it go in the first half of step y + 2. So the results of year
y + 1 hold the number of people on treatment halfway between the counts of the two
Decembers, y and y + 1 (when there are enough people to treat). Children's numbers
follow the same rule (the step of year y aims at the mean of the numbers of y - 1 and
y). Cotrimoxazole of year y is read by the step of year y + 1 (the twelve months
around 31 December of year y); prevention of vertical transmission of year y is set
against the births of the model's year y; eligibility of year y holds in step y.
"""

from __future__ import annotations

import datetime
import math
import os
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from ..data.tidy import blank, finite_number, read_csv_text
from ..errors import DataError
from ..schema.dims import ADULT_CD4_LABELS
from .scenario import WOMEN_SHARE_ON_ART

if TYPE_CHECKING:
    import pandas as pd  # type: ignore[import-untyped]
    import xarray as xr

__all__ = ["read_programme", "set_programme", "PROGRAMME_INDICATORS", "PMTCT_REGIMENS",
           "CHILD_SHARE_ON_ART", "WOMEN_SHARE_ON_ART", "CD4_THRESHOLDS"]

COLUMNS = ("year", "population", "sex", "indicator", "value", "unit")
# children 0-14 among all people on treatment, where a total is split: about 5 % in
# eastern and southern Africa in the 2010s (UNAIDS, Global AIDS Update)
CHILD_SHARE_ON_ART = 0.05

# the prevention regimens in the order of the model's PMTCT rows
PMTCT_REGIMENS = (
    "pmtct_option_a", "pmtct_option_b", "pmtct_single_dose", "pmtct_dual",
    "pmtct_art_before_pregnancy", "pmtct_art_early_pregnancy", "pmtct_art_late_pregnancy",
)


@dataclass(frozen=True)
class Indicator:
    """A programme indicator: the populations, sexes and units its rows may take."""

    name: str
    populations: tuple[str, ...]
    sexes: tuple[str, ...]
    units: tuple[str, ...]
    description: str


_COUNTS = ("number", "percent")
PROGRAMME_INDICATORS: dict[str, Indicator] = {i.name: i for i in (
    Indicator("on_art", ("adults", "children", "all", "group"), ("male", "female", "both"), _COUNTS,
              "people on antiretroviral treatment at the end of the year, or the percentage of those eligible"),
    Indicator("art_eligibility_cd4", ("adults",), ("both",), ("cells",),
              "adults are eligible for treatment below this CD4 count (cells/uL), from this year on"),
    Indicator("art_eligibility_age", ("children",), ("both",), ("years",),
              "every child younger than this age (years) is eligible for treatment, from this year on"),
    *(Indicator(name, ("adults",), ("female", "both"), _COUNTS,
                f"mothers on prevention regimen {k} ({name[6:].replace('_', ' ')}): a number or percentage")
      for k, name in enumerate(PMTCT_REGIMENS)),
    Indicator("cotrimoxazole", ("children",), ("both",), _COUNTS,
              "children receiving cotrimoxazole: a number, or the percentage of those in need"),
)}

_POPULATIONS = {"adults": "adults", "15+": "adults", "children": "children", "0-14": "children",
                "all": "all", "all ages": "all", "0+": "all"}
_SEXES = ("male", "female", "both")
_UNITS = {"number": "number", "percent": "percent", "%": "percent", "cells": "cells",
          "cells/ul": "cells", "years": "years"}


def _stage_bounds() -> tuple[int, ...]:
    """The lower CD4 bound of each adult stage (">500" is 500, "<50" is 0)."""
    bounds = []
    for label in ADULT_CD4_LABELS:
        text = label.lstrip("<>")
        bounds.append(0 if label.startswith("<") else int(text.split("-")[0]))
    return tuple(bounds)


_LOWER = _stage_bounds()
# eligible below the threshold v: stage m when its whole range lies below v, i.e. the
# stage above it starts at v or lower; so each boundary v gives its first eligible stage
CD4_THRESHOLDS: dict[int, int] = {v: m + 1 for m, v in enumerate(_LOWER[:-1]) if v > 0}
NO_STAGE = len(_LOWER)  # idx_hm_elig of no stage eligible


@dataclass(frozen=True)
class _Row:
    where: str  # "FILE, line N" or "programme, row N"
    year: int
    population: str  # adults, children, all or a child age group "a-b"
    sex: str
    indicator: str
    value: float
    unit: str


def _at(row: _Row, column: str) -> str:
    return f"{row.where}, column '{column}'"


def _data_lines(path: Path) -> list[int]:
    """The line numbers of the lines read as header and rows (not blank, not comments)."""
    with path.open(encoding="utf-8", errors="replace") as f:
        return [i for i, line in enumerate(f, 1) if line.strip() and not line.lstrip().startswith("#")]


def _records(source: Any) -> tuple[list[dict[str, Any]], list[str]]:
    """The rows of the table as dictionaries of its (lower-cased) columns, and the
    words naming each row in messages."""
    import pandas as pd

    if isinstance(source, pd.DataFrame):
        frame, label, lines = source.reset_index(drop=True), "programme", None
    elif isinstance(source, (str, os.PathLike)):
        path = Path(source)
        if not path.is_file():
            raise FileNotFoundError(f"programme file not found: {path}")
        frame = read_csv_text(path)
        label, lines = str(path), _data_lines(path)[1:]
    else:
        raise TypeError(f"programme must be a CSV path or a pandas DataFrame, not {type(source).__name__}")
    frame = frame.rename(columns={c: str(c).strip().lower() for c in frame.columns})
    missing = [c for c in COLUMNS if c not in frame.columns]
    if missing:
        raise DataError(f"{label}: missing column '{missing[0]}' (needs {', '.join(COLUMNS)})")
    if len(frame) == 0:
        raise DataError(f"{label}: no rows")
    if "where" in frame.columns:  # a table read before: its rows keep their names
        where = [str(w) for w in frame["where"]]
    else:
        where = [f"{label}, line {lines[i]}" if lines is not None and i < len(lines) else f"{label}, row {i}"
                 for i in range(len(frame))]
    return frame.to_dict("records"), where


def _word(value: Any, where: str, allowed: Iterable[str]) -> str:
    allowed = tuple(allowed)
    word = "" if blank(value) else " ".join(str(value).strip().lower().split())
    if word not in allowed:
        shown = "missing value" if not word else f"got {value!r}"
        raise DataError(f"{where}: expected one of {', '.join(allowed)}; {shown}")
    return word


def _population(value: Any, where: str, indicator: Indicator) -> str:
    word = "" if blank(value) else " ".join(str(value).strip().lower().split())
    population = _POPULATIONS.get(word)
    if population is None and "group" in indicator.populations:
        first, dash, last = word.partition("-")
        if dash and first.isdigit() and last.isdigit() and int(first) <= int(last) <= 14:
            return f"{int(first)}-{int(last)}"
    if population is None or population not in indicator.populations:
        words = [w for w, p in _POPULATIONS.items() if p in indicator.populations]
        if "group" in indicator.populations:
            words.append("a child age group such as 0-4")
        raise DataError(f"{where}: {indicator.name} is for {', '.join(words)}; got {value!r}")
    return population


def _value(record: dict[str, Any], where: str, indicator: Indicator, unit: str) -> float:
    text = record["value"]
    if blank(text):
        raise DataError(f"{where}: missing value")
    word = str(text).strip().lower()
    if indicator.name == "art_eligibility_cd4":
        if word in ("all", "none", "inf"):  # inf: a table read before
            return 0.0 if word == "none" else math.inf
        v = finite_number(text, where)
        if v > max(CD4_THRESHOLDS) or v == 0 or v in CD4_THRESHOLDS:
            return v
        raise DataError(f"{where}: a CD4 threshold is a boundary of the model's CD4 stages "
                        f"({', '.join(map(str, sorted(CD4_THRESHOLDS)))}), all (above 500) or none; got {text!r}")
    if indicator.name == "art_eligibility_age":
        if word == "all":
            return 15.0
        v = finite_number(text, where)
        if v != round(v) or not 0 <= v <= 15:
            raise DataError(f"{where}: an eligibility age is a whole number of years 0-15 (or all); got {text!r}")
        return v
    v = finite_number(text, where)
    if v < 0:
        raise DataError(f"{where}: a {unit} cannot be below 0; got {text!r}")
    if unit == "percent" and v > 100:
        raise DataError(f"{where}: a percent is at most 100; got {text!r}")
    return v


def _row(record: dict[str, Any], where: str) -> _Row:
    def at(column: str) -> str:
        return f"{where}, column '{column}'"

    name = _word(record["indicator"], at("indicator"), PROGRAMME_INDICATORS)
    indicator = PROGRAMME_INDICATORS[name]
    year_value = finite_number(record["year"], at("year")) if not blank(record["year"]) else None
    if year_value is None or year_value != round(year_value):
        raise DataError(f"{at('year')}: expected a whole year, got {record['year']!r}")
    population = _population(record["population"], at("population"), indicator)
    sex = _word(record["sex"], at("sex"), _SEXES)
    if sex not in indicator.sexes:
        raise DataError(f"{at('sex')}: {name} of {population} is for {' or '.join(indicator.sexes)}; got {record['sex']!r}")
    if population != "adults" and sex != "both":
        raise DataError(f"{at('sex')}: {name} of {population} is for both sexes; got {record['sex']!r}")
    if blank(record["unit"]) and len(indicator.units) == 1:
        unit = indicator.units[0]
    else:
        unit = _UNITS.get(_word(record["unit"], at("unit"), [u for u, c in _UNITS.items() if c in indicator.units]), "")
    value = _value(record, at("value"), indicator, unit)
    if name in PMTCT_REGIMENS:
        sex = "female"  # mothers
    return _Row(where, int(year_value), population, sex, name, value, unit)


def read_programme(source: str | os.PathLike[str] | pd.DataFrame) -> pd.DataFrame:
    """The checked rows of a programme table (a CSV file or a DataFrame with the
    columns of this module's table; other columns are ignored) as a new DataFrame:
    the words of every column brought to one form (``adults``, ``children``, ``all``
    or a child age group; ``number``, ``percent``, ``cells``, ``years``), mothers'
    rows as ``female``, thresholds ``all`` and ``none`` as numbers (inf and 0), and a
    column ``where`` naming each row's line for later messages.

    Raises :class:`~kestova_tools.errors.DataError`, one line naming the row (the CSV's
    line) and the column, for an unknown indicator, population, sex or unit, a number
    below 0, a percentage above 100, a threshold the model cannot take, a row given
    twice (year, population, sex and indicator), a both-sexes row beside rows by sex
    of the same year, an all-ages total beside both adults and children, children
    given as a total beside age groups, or units that a year cannot mix; and
    FileNotFoundError for a missing file."""
    import pandas as pd

    rows = _read_rows(source)
    return pd.DataFrame({"year": [r.year for r in rows], "population": [r.population for r in rows],
                         "sex": [r.sex for r in rows], "indicator": [r.indicator for r in rows],
                         "value": [r.value for r in rows], "unit": [r.unit for r in rows],
                         "where": [r.where for r in rows]})


def _read_rows(source: Any) -> list[_Row]:
    records, where = _records(source)
    rows = [_row(record, w) for record, w in zip(records, where)]
    seen: dict[tuple[Any, ...], _Row] = {}
    for row in rows:
        key = (row.year, row.population, row.sex, row.indicator)
        if key in seen:
            raise DataError(f"{row.where}: repeats {seen[key].where.rsplit(', ', 1)[-1]} ({row.indicator}, {row.population}, "
                            f"{row.sex}, {row.year}); a number is given once")
        seen[key] = row
    by_year: dict[tuple[int, str], list[_Row]] = {}
    for row in rows:
        by_year.setdefault((row.year, "pmtct" if row.indicator in PMTCT_REGIMENS else row.indicator), []).append(row)
    for (year, name), group in by_year.items():
        _check_year(year, name, group)
    return rows


def _check_year(year: int, name: str, rows: list[_Row]) -> None:
    """The rows of one indicator in one year fit together."""
    last = rows[-1]
    if name == "pmtct":
        units = {r.unit for r in rows}
        if len(units) > 1:
            raise DataError(f"{_at(last, 'unit')}: the prevention regimens of {year} mix numbers and percentages")
        if units == {"percent"} and sum(r.value for r in rows) > 100 + 1e-9:
            raise DataError(f"{_at(last, 'value')}: the prevention regimens of {year} add up to more than 100 percent")
        return
    if name != "on_art":
        return
    adults = [r for r in rows if r.population == "adults"]
    if any(r.sex == "both" for r in adults) and any(r.sex != "both" for r in adults):
        row = adults[-1]
        raise DataError(f"{_at(row, 'sex')}: adults on treatment in {year} are given for both sexes and by sex")
    groups = [r for r in rows if "-" in r.population]
    children = [r for r in rows if r.population == "children"]
    if groups and children:
        raise DataError(f"{_at(last, 'population')}: children on treatment in {year} are given as a total "
                        "and by age group")
    if len({r.unit for r in groups}) > 1:
        raise DataError(f"{_at(groups[-1], 'unit')}: the child age groups of {year} mix numbers and percentages")
    total = [r for r in rows if r.population == "all"]
    if total:
        apart = [r for r in rows if r.population != "all"]
        if adults and (children or groups):
            raise DataError(f"{_at(last, 'population')}: treatment in {year} is given for all ages, adults and "
                            "children: give two of them")
        if adults and len(adults) == 1 and adults[0].sex != "both":
            raise DataError(f"{_at(adults[0], 'sex')}: treatment in {year} is given for all ages and for one sex of "
                            "adults only")
        if any(r.unit != total[0].unit for r in apart):
            raise DataError(f"{_at(last, 'unit')}: treatment in {year} is given for all ages and apart in "
                            "different units")


# --- into the parameter set ---------------------------------------------------------

def _fill(given: dict[int, tuple[np.ndarray, Any]], n: int, width: int) -> tuple[np.ndarray, list[Any]]:
    """Values [width, n] of every year index from values given at some indices, each
    with a kind (unit, ...): 0 before the first, linear between two of the same kind,
    the earlier held between two of different kinds, the last held after it; and the
    kind of every index (None before the first)."""
    out = np.zeros((width, n))
    kinds: list[Any] = [None] * n
    points = sorted(given.items())
    for i, (t, (value, kind)) in enumerate(points):
        end = points[i + 1][0] if i + 1 < len(points) else n
        out[:, t:end] = value[:, None]
        kinds[t:end] = [kind] * (end - t)
        if i + 1 < len(points) and points[i + 1][1][1] == kind:
            w = (np.arange(t, end) - t) / (end - t)
            out[:, t:end] = value[:, None] * (1 - w) + points[i + 1][1][0][:, None] * w
    return out, kinds


def _held(given: Mapping[int, float], own: np.ndarray) -> np.ndarray:
    """A step function: each given value from its year until the next given; before
    the first, the set's own values."""
    out = np.array(own, copy=True)
    for t, value in sorted(given.items()):
        out[t:] = value
    return out


def _coarse_groups(parameters: xr.Dataset) -> dict[str, int]:
    """The labels "a-b" of the coarse child age groups of the set and their index 1-3."""
    coarse = np.asarray(parameters["hc_age_coarse"].values)
    groups = {}
    for g in (1, 2, 3):
        ages = np.flatnonzero(coarse == g)
        if ages.size:
            groups[f"{ages.min()}-{ages.max()}"] = g
    return groups


def _women_share(on_art: np.ndarray, is_percent: np.ndarray, t: int) -> float:
    total = float(on_art[:, t].sum())
    if not is_percent[:, t].any() and total > 0:
        return float(on_art[1, t]) / total
    return WOMEN_SHARE_ON_ART


def _percent(row: _Row) -> bool:
    return row.unit == "percent"


def _treatment(rows: list[_Row], groups: dict[str, int], index: dict[int, int], own_art: np.ndarray,
               own_percent: np.ndarray) -> tuple[dict[int, dict[int, tuple[np.ndarray, Any]]],
                                                 dict[int, tuple[np.ndarray, Any]], dict[int, _Row]]:
    """The adults' targets by sex and the children's (total, groups 1-3; unit and form)
    of each given year index, after the splits of both sexes and of all ages; and the
    first row of each year."""
    adults: dict[int, dict[int, tuple[np.ndarray, Any]]] = {0: {}, 1: {}}
    children: dict[int, tuple[np.ndarray, Any]] = {}
    first: dict[int, _Row] = {}
    by_year: dict[int, list[_Row]] = {}
    for row in rows:
        by_year.setdefault(index[row.year], []).append(row)
        first.setdefault(index[row.year], row)
    for t, year_rows in by_year.items():
        adult = {r.sex: r for r in year_rows if r.population == "adults"}
        child = next((r for r in year_rows if r.population == "children"), None)
        group = {groups[r.population]: r for r in year_rows if r.population in groups}
        total = next((r for r in year_rows if r.population == "all"), None)
        for r in year_rows:
            if "-" in r.population and r.population not in groups:
                raise DataError(f"{_at(r, 'population')}: {r.population} is not a coarse child age group of the "
                                f"parameter set ({', '.join(groups)})")
        if group and len(group) < len(groups):
            r = next(iter(group.values()))
            raise DataError(f"{_at(r, 'population')}: children on treatment in {r.year} are given for some age "
                            f"groups only; give all of {', '.join(groups)}")
        # children: apart, or the share / rest of an all-ages total
        kids: float | None = None
        if group:
            values = np.array([group[g].value for g in (1, 2, 3)])
            is_pct = _percent(next(iter(group.values())))
            scale = 100.0 if is_pct else 1.0
            head = values.mean() if is_pct else values.sum()
            children[t] = (np.concatenate([[head], values]) / scale, (is_pct, True))
            kids = float(values.sum())
        elif child is not None:
            children[t] = (np.array([child.value / (100.0 if _percent(child) else 1.0), 0, 0, 0]),
                           (_percent(child), False))
            kids = child.value
        if total is not None:
            adults_apart = sum(r.value for r in adult.values()) if adult else None
            if _percent(total):
                kids_value, adults_value = total.value, total.value
            elif kids is not None:
                kids_value, adults_value = kids, total.value - kids
            elif adults_apart is not None:
                kids_value, adults_value = total.value - adults_apart, adults_apart
            else:
                kids_value = CHILD_SHARE_ON_ART * total.value
                adults_value = total.value - kids_value
            if min(kids_value, adults_value) < 0:
                raise DataError(f"{_at(total, 'value')}: {total.value:g} on treatment of all ages in {total.year} "
                                "is fewer than those given apart")
            if t not in children:
                children[t] = (np.array([kids_value / (100.0 if _percent(total) else 1.0), 0, 0, 0]),
                               (_percent(total), False))
            if not adult:
                adult = {"both": _Row(total.where, total.year, "adults", "both", "on_art", adults_value, total.unit)}
        if "both" in adult:
            r = adult["both"]
            if _percent(r):
                shares = {0: r.value / 100.0, 1: r.value / 100.0}
            else:
                women = _women_share(own_art, own_percent, t)
                shares = {0: (1 - women) * r.value, 1: women * r.value}
            for s in (0, 1):
                adults[s][t] = (np.array([shares[s]]), _percent(r))
        for s, sex in enumerate(("male", "female")):
            if sex in adult:
                r = adult[sex]
                adults[s][t] = (np.array([r.value / (100.0 if _percent(r) else 1.0)]), _percent(r))
    return adults, children, first


def _apply(parameters: xr.Dataset, rows: list[_Row]) -> dict[str, np.ndarray]:
    """The inputs the programme rows set, as new arrays (the set is not changed)."""
    years = np.asarray(parameters["year"].values, dtype=np.int64)
    n = years.size
    index = {int(y): t for t, y in enumerate(years.tolist())}
    for row in rows:
        if row.year not in index:
            raise DataError(f"{_at(row, 'year')}: {row.year} is outside the parameter set's years "
                            f"{years[0]}-{years[-1]}")

    def own(name: str) -> np.ndarray:
        return np.array(parameters[name].values, copy=True)

    out: dict[str, np.ndarray] = {}
    treatment = [r for r in rows if r.indicator == "on_art"]
    ts_art_start = int(parameters["ts_art_start"].values)
    if treatment:
        adults, children, first = _treatment(treatment, _coarse_groups(parameters), index,
                                              own("adults_on_art"), own("adults_on_art_is_percent"))
        starts = []
        if adults[0] or adults[1]:
            on_art = np.zeros((2, n))
            is_percent = np.zeros((2, n), dtype=np.int32)
            for s in (0, 1):
                values, kinds = _fill(adults[s], n, 1)
                on_art[s], is_percent[s] = values[0], [bool(k) for k in kinds]
            out["adults_on_art"], out["adults_on_art_is_percent"] = on_art, is_percent
            treated = np.flatnonzero(on_art.sum(axis=0) > 0)
            if treated.size:
                starts.append(int(treated[0]))
        if children:
            values, kinds = _fill(children, n, 4)
            out["hc_art_val"] = values
            out["hc_art_isperc"] = np.array([bool(k and k[0]) for k in kinds], dtype=np.int32)
            out["hc_art_is_age_spec"] = np.array([bool(k and k[1]) for k in kinds], dtype=np.int32)
            treated = np.flatnonzero(values.sum(axis=0) > 0)
            if treated.size:
                starts.append(int(treated[0]) - 1)
        if starts and min(starts) < ts_art_start:
            if min(starts) < 2:
                row = first[min(first)]
                raise DataError(f"{_at(row, 'year')}: treatment in {row.year} is too early: the model treats from "
                                f"the third year of the projection ({years[0] + 2}) for adults, the fourth for "
                                "children")
            ts_art_start = min(starts)
            out["ts_art_start"] = np.asarray(ts_art_start, dtype=np.int32)

    pmtct: dict[int, tuple[np.ndarray, Any]] = {}
    for row in rows:
        if row.indicator in PMTCT_REGIMENS:
            t = index[row.year]
            value = pmtct.setdefault(t, (np.zeros(7), row.unit == "percent"))[0]
            value[PMTCT_REGIMENS.index(row.indicator)] = row.value
    if pmtct:
        values, kinds = _fill(pmtct, n, 7)
        out["PMTCT"], out["PMTCT_input_is_percent"] = values, np.array([bool(k) for k in kinds], dtype=np.int32)

    ctx = {index[r.year]: (np.array([r.value / (100.0 if r.unit == "percent" else 1.0)]), r.unit == "percent")
           for r in rows if r.indicator == "cotrimoxazole"}
    if ctx:
        values, kinds = _fill(ctx, n, 1)
        flags = np.array([bool(k) for k in kinds], dtype=np.int32)
        out["ctx_val"] = values[0]
        # the step of year t reads the coverage of t - 1, and the flag of t says what it is
        out["ctx_val_is_percent"] = np.concatenate([flags[:1], flags[:-1]])

    cd4 = {index[r.year]: r.value for r in rows if r.indicator == "art_eligibility_cd4"}
    if cd4:
        stages = {t: 0 if v > max(CD4_THRESHOLDS) else NO_STAGE if v == 0 else CD4_THRESHOLDS[int(v)]
                  for t, v in cd4.items()}
        out["idx_hm_elig"] = _held(stages, own("idx_hm_elig")).astype(np.int32)
    ages = {index[r.year]: r.value for r in rows if r.indicator == "art_eligibility_age"}
    if ages:
        out["hc_art_elig_age"] = _held(ages, own("hc_art_elig_age")).astype(np.int32)
    return out


def _describe(source: Any) -> str:
    return f"the programme table {os.fspath(source)}" if isinstance(source, (str, os.PathLike)) else \
        "a programme table"


def apply_programme(parameters: xr.Dataset, source: Any) -> xr.Dataset:
    """:func:`set_programme` without the final check of the whole set (for builders
    that check it once at their end)."""
    import xarray as xr

    if not isinstance(parameters, xr.Dataset):
        raise TypeError(f"parameters must be an xarray.Dataset, not {type(parameters).__name__}")
    rows = _read_rows(source)
    ds = parameters.copy()
    for key, values in _apply(parameters, rows).items():
        ds[key] = ds[key].copy(data=np.asarray(values, dtype=ds[key].dtype))
    stamp = datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds")
    history = str(parameters.attrs.get("history", ""))
    ds.attrs = {**parameters.attrs,
                "history": (history + "\n" if history else "") + f"{stamp}: programme numbers set from "
                                                                 f"{_describe(source)}"}
    return ds


def set_programme(parameters: xr.Dataset, table: str | os.PathLike[str] | pd.DataFrame) -> xr.Dataset:
    """A new, validated parameter set: ``parameters`` with the treatment, eligibility,
    prevention and cotrimoxazole inputs of the programme ``table`` (a CSV path or a
    DataFrame, see :mod:`kestova_tools.inputs.programme` for its columns, indicators,
    the rules that split and interpolate the numbers, and their timing). Inputs the
    table does not name keep their values; ``parameters`` is left as it is.

    Raises :class:`~kestova_tools.errors.DataError` naming the row and column of a row
    that cannot be used (:func:`read_programme`), or of a year outside the set's years,
    and :class:`~kestova_tools.errors.ParameterError` if the resulting set is not valid.
    """
    from ..data.parameters import validate_parameters

    ds = apply_programme(parameters, table)
    validate_parameters(ds)
    return ds
