"""Prevalence observations: reading, checking and the sampling uncertainty of each row.

An observation is one row of a tidy table:

==================  ======================================================================
``year``            calendar year of the survey (mid-year; a year of the projection)
``sex``             ``both``, ``male`` or ``female``
``age_min``         youngest single age covered: 0-80 for a survey (0 for all ages or
                    children), 15-80 for an antenatal clinic row
``age_max``         oldest single age covered, inclusive (``age_min``-80, 80 being the
                    open group 80+): all ages are 0-80, adults 15-80, children 0-14
``prevalence``      the measured HIV prevalence, a fraction in [0, 1] (not a percentage)
``se``              its standard error (a fraction), or
``n``               the effective sample size (a design-adjusted number of people tested)
``source``          optional: the kind of row, ``survey`` (household survey, the
                    default) or ``anc`` (pregnant women attending antenatal clinics);
                    :mod:`.observations` has the kinds
``nonsampling_sd``  optional: the row's non-sampling error on the logit scale, added in
                    variance to its sampling error; blank or absent: the kind's default,
                    0 for a survey, 0.2 for a clinic row (:mod:`.observations` says why)
==================  ======================================================================

A row may give ``se``, ``n`` or both (``se`` is then used). Where only ``n`` is given
the standard error is the binomial one, sqrt(p (1 - p) / n). A prevalence of exactly 0
or 1 has no finite logit: such a row needs ``n``, and its prevalence is taken as the
empirical logit's (p n + 0.5) / (n + 1).

A survey row's band may hold children, adults or both: the model's prevalence of the
band counts the people living with HIV of those ages over the living people of those
ages. Antenatal clinic rows are women: their ``sex`` must be ``female``. The model
compares them with the prevalence among all the women giving birth in the year (births
to women living with HIV over all births), whatever ages the row names.

Percentages. A prevalence above 1 is refused (the message gives the fraction it would
be as a percentage). A prevalence in percent below 1 (0.9 meaning 0.9 %) reads as a
fraction, so the rule is a warning, :class:`~kestova_tools.errors.DataWarning`, naming
every row whose prevalence is above :data:`PERCENT_LIKE` = 0.6: no household survey of
a national population has measured a band's prevalence that high (the highest, among
women in their thirties in the most affected countries, are about a half), nor has a
clinic series. The warning says to divide the column by 100 if it is in percent. A
table in percent whose values all lie at or below 0.6 % cannot be told from fractions
by its look; the fit then disagrees with its data. A table that is already a checked
one (it has the column ``prevalence_used`` that this function adds) is not warned about
again.
"""

from __future__ import annotations

import math
import os
import warnings
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd  # type: ignore[import-untyped]
import xarray as xr

from ..data.tidy import blank as _blank
from ..data.tidy import finite_number, read_csv_text
from ..errors import DataError, DataWarning
from ..schema import ADULTS
from .observations import OBSERVATIONS, SEXES, expit, logit

__all__ = ["DataError", "DataWarning", "read_data", "data_interval", "COLUMNS", "SEXES", "SOURCES",
           "ADULT_AGES", "PERCENT_LIKE"]

Z95 = 1.959963984540054  # the normal quantile of a two-sided 95 % interval

COLUMNS = ("year", "sex", "age_min", "age_max", "prevalence", "se", "n", "source", "nonsampling_sd")
REQUIRED = ("year", "sex", "age_min", "age_max", "prevalence")
SOURCES = tuple(OBSERVATIONS)
ADULT_AGES = (ADULTS.first, ADULTS.last)
PERCENT_LIKE = 0.6  # a prevalence above it is warned about as a likely percentage
NAMED_ROWS = 10  # rows a warning names before it counts the rest
# Separators a table is often written with instead of the comma, and their names.
OTHER_DELIMITERS = {";": "semicolons", "\t": "tabs", "|": "vertical bars"}


def _frame(source: Any) -> tuple[pd.DataFrame, str, int]:
    """The table as strings-or-numbers, its label for messages, and the number of the
    first data row as the user sees it (a CSV's line number, or 0 for a table)."""
    if isinstance(source, pd.DataFrame):
        return source.reset_index(drop=True), "data", 0
    if isinstance(source, xr.Dataset):
        frame = source.to_dataframe()
        if frame.index.names != [None]:
            frame = frame.reset_index(drop=True)
        return frame, "data", 0
    if isinstance(source, (str, os.PathLike)):
        path = Path(source)
        if not path.is_file():
            raise FileNotFoundError(f"data file not found: {path}")
        frame = read_csv_text(path, lambda exc: _delimiter_hint([_first_line(path)])
                              if isinstance(exc, pd.errors.ParserError) else "")
        return frame, str(path), 2
    raise TypeError(f"data must be a CSV path, a pandas DataFrame or an xarray Dataset, "
                    f"not {type(source).__name__}")


def _row(first: int, i: int) -> str:
    return f"line {first + i}" if first else f"row {i}"


def _where(label: str, first: int, i: int, column: str) -> str:
    return f"{label}, {_row(first, i)}, column '{column}'"


def _number(value: Any, where: str) -> float:
    if _blank(value):
        raise DataError(f"{where}: missing value")
    return finite_number(value, where)


def _whole(value: Any, where: str) -> int:
    number = _number(value, where)
    if number != round(number):
        raise DataError(f"{where}: expected a whole number, got {value!r}")
    return int(number)


def _word(value: Any, allowed: tuple[str, ...], where: str, default: str | None = None) -> str:
    if _blank(value):
        if default is not None:
            return default
        raise DataError(f"{where}: missing value")
    word = str(value).strip().lower()
    if word not in allowed:
        raise DataError(f"{where}: expected one of {', '.join(allowed)}, got {value!r}")
    return word


def _first_line(path: Path) -> str:
    """The first line of a text file that is not a comment ("" when there is none)."""
    with path.open(encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.strip() and not line.lstrip().startswith("#"):
                return line.rstrip("\r\n")
    return ""


def _delimiter_hint(columns: Any) -> str:
    """For a header read as one column that holds another separator: the words saying
    so, to follow a message ("" otherwise)."""
    if len(columns) != 1:
        return ""
    header = str(columns[0])
    for delimiter, name in OTHER_DELIMITERS.items():
        if delimiter in header and "," not in header:
            return f"; the file seems to separate its columns with {name} ({delimiter!r}), not commas"
    return ""


def read_data(source: Any, years: np.ndarray | None = None) -> pd.DataFrame:
    """Reads and checks prevalence observations from a CSV file, a pandas DataFrame or an
    xarray Dataset (one variable per column along one dimension).

    ``years``: the years of the projection; every observation's year must be one of
    them. Returns a new DataFrame with the columns of :data:`COLUMNS` (``se`` filled in
    from ``n`` where missing; ``n`` missing where not given; ``nonsampling_sd`` the
    kind's default where not given; the prevalence used for a row of 0 or 1 in
    ``prevalence_used``). Raises :class:`DataError` with a one-line message naming the
    first malformed row and column, or the first row that repeats an earlier one (the
    same values once read: fitted twice, it would count as two observations), or
    FileNotFoundError. Warns with :class:`DataWarning`, naming the rows, when
    prevalences look like percentages (above :data:`PERCENT_LIKE`).
    """
    frame, label, first = _frame(source)
    frame = frame.rename(columns={c: str(c).strip().lower() for c in frame.columns})
    missing = [c for c in REQUIRED if c not in frame.columns]
    if missing:
        raise DataError(f"{label}: missing column '{missing[0]}' (needs {', '.join(REQUIRED)} and se or n)"
                        + _delimiter_hint(frame.columns))
    if "se" not in frame.columns and "n" not in frame.columns:
        raise DataError(f"{label}: missing column 'se' or 'n' (the sampling uncertainty of each row)")
    if len(frame) == 0:
        raise DataError(f"{label}: no observations")
    span = None if years is None else (int(np.min(years)), int(np.max(years)))
    checked = "prevalence_used" in frame.columns  # read by this function before
    percent_like: list[int] = []

    rows: list[dict[str, Any]] = []
    seen: dict[tuple[Any, ...], int] = {}
    for i, record in enumerate(frame.to_dict("records")):
        def at(column: str) -> str:
            return _where(label, first, i, column)

        year = _whole(record["year"], at("year"))
        if span is not None and not span[0] <= year <= span[1]:
            raise DataError(f"{at('year')}: {year} is outside the projection {span[0]}-{span[1]}")
        source_kind = _word(record.get("source"), SOURCES, at("source"), default="survey")
        kind = OBSERVATIONS[source_kind]
        sex = _word(record["sex"], SEXES, at("sex"))
        refusal = kind.refuse_sex(sex)
        if refusal is not None:
            raise DataError(f"{at('sex')}: {refusal}, got {record['sex']!r}")
        age_min = _whole(record["age_min"], at("age_min"))
        age_max = _whole(record["age_max"], at("age_max"))
        for column, age in (("age_min", age_min), ("age_max", age_max)):
            if not kind.ages.holds(age):
                raise DataError(f"{at(column)}: age {age} is outside the ages {kind.ages.first}-{kind.ages.last} "
                                f"of {source_kind} rows")
        if age_max < age_min:
            raise DataError(f"{at('age_max')}: {age_max} is below age_min {age_min}")
        prevalence = _number(record["prevalence"], at("prevalence"))
        if not 0.0 <= prevalence <= 1.0:
            hint = f" (it looks like a percentage: {prevalence / 100:g})" if 1.0 < prevalence <= 100.0 else ""
            raise DataError(f"{at('prevalence')}: {prevalence!r} is not a fraction in [0, 1]{hint}")
        if prevalence > PERCENT_LIKE:
            percent_like.append(i)
        se = n = math.nan
        if "se" in record and not _blank(record["se"]):
            se = _number(record["se"], at("se"))
            if se <= 0:
                raise DataError(f"{at('se')}: the standard error must be positive, got {se!r}")
        if "n" in record and not _blank(record["n"]):
            n = _number(record["n"], at("n"))
            if n <= 0:
                raise DataError(f"{at('n')}: the sample size must be positive, got {n!r}")
        if math.isnan(se) and math.isnan(n):
            raise DataError(f"{at('se')}: missing value (give se or n)")
        used = prevalence
        if prevalence in (0.0, 1.0):
            if math.isnan(n):
                raise DataError(f"{at('n')}: a prevalence of {prevalence:g} needs the sample size n")
            used = (prevalence * n + 0.5) / (n + 1.0)
        if math.isnan(se):
            se = math.sqrt(used * (1.0 - used) / n)
        nonsampling = float(getattr(kind, "nonsampling_sd", 0.0))
        if "nonsampling_sd" in record and not _blank(record["nonsampling_sd"]):
            nonsampling = _number(record["nonsampling_sd"], at("nonsampling_sd"))
            if nonsampling < 0:
                raise DataError(f"{at('nonsampling_sd')}: the non-sampling error must be 0 or more, "
                                f"got {nonsampling!r}")
        row = {"year": year, "sex": sex, "age_min": age_min, "age_max": age_max,
               "prevalence": prevalence, "se": se, "n": n, "source": source_kind, "nonsampling_sd": nonsampling,
               "prevalence_used": used}
        same = tuple("missing" if isinstance(v, float) and math.isnan(v) else v for v in row.values())
        earlier = seen.setdefault(same, i)
        if earlier != i:
            raise DataError(f"{label}, {_row(first, i)}: repeats {_row(first, earlier)} ({source_kind} {year}, "
                            f"{sex}, ages {age_min}-{age_max}, prevalence {prevalence:g}); "
                            "an observation is given once")
        rows.append(row)
    if percent_like and not checked:
        warnings.warn(_percent_message(label, first, percent_like), DataWarning, stacklevel=2)
    out = pd.DataFrame(rows)
    out.index.name = "observation"
    return out


def _percent_message(label: str, first: int, rows: list[int]) -> str:
    named = [_row(first, i).split()[1] for i in rows[:NAMED_ROWS]]
    which = ("lines " if first else "rows ") + ", ".join(named)
    if len(rows) > NAMED_ROWS:
        which += f" and {len(rows) - NAMED_ROWS} more"
    if len(rows) == 1:
        which = _row(first, rows[0])
    return (f"{label}, {which}: prevalence above {PERCENT_LIKE:g}, higher than any population survey has "
            f"measured; if the column 'prevalence' is in percent, divide it by 100 (0.9 % is 0.009)")


def data_dataset(data: pd.DataFrame) -> xr.Dataset:
    """The checked observations as an xarray Dataset along ``observation`` (for files)."""
    return xr.Dataset({c: ("observation", data[c].to_numpy()) for c in data.columns},
                      coords={"observation": np.arange(len(data))})


def data_frame(ds: xr.Dataset) -> pd.DataFrame:
    """The observations of :func:`data_dataset` (and any fitted columns) back as a DataFrame."""
    frame = pd.DataFrame({name: ds[name].values for name in ds.data_vars if ds[name].dims == ("observation",)})
    for column in ("sex", "source"):
        if column in frame:
            frame[column] = frame[column].astype(str)
    frame.index.name = "observation"
    return frame


def data_interval(prevalence: np.ndarray, se: np.ndarray,
                  nonsampling_sd: np.ndarray | float = 0.0) -> tuple[np.ndarray, np.ndarray]:
    """The 95 % interval of observed prevalences on the logit scale of the likelihood:
    sampling error ``se`` and, when given, non-sampling error ``nonsampling_sd`` (on the
    logit scale; a column of a checked table)."""
    p = np.clip(np.asarray(prevalence, dtype=np.float64), 1e-12, 1 - 1e-12)
    z = logit(p)
    s = np.hypot(np.asarray(se, dtype=np.float64) / (p * (1 - p)), nonsampling_sd)
    return expit(z - Z95 * s), expit(z + Z95 * s)
