"""A fit's estimates beside published ones: :func:`compare`.

    import kestova_tools as kt
    f = kt.fit(parameters, "surveys.csv")
    table = kt.compare(f, "published.csv")        # or kt.compare(f.estimates(), frame)
    kt.save_comparison_figure(f, "published.csv", "comparison.png")

A published series is a tidy table (DataFrame or CSV file) with the columns ``year``,
``indicator`` (an estimate's name, :data:`kestova_tools.schema.ESTIMATES`), ``value``
and optionally ``lower`` and ``upper`` (its own 95 % interval), in the estimate's units:
prevalence, coverage and vertical transmission as fractions, numbers of people as
persons, incidence per person-year.
"""

from __future__ import annotations

import math
import os
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd  # type: ignore[import-untyped]

from ..data.tidy import blank as _blank
from ..data.tidy import read_csv_text
from ..errors import DataError
from ..schema import ESTIMATES

__all__ = ["compare", "read_published", "estimates_table", "PUBLISHED_COLUMNS", "COMPARISON_COLUMNS"]

PUBLISHED_COLUMNS = ("year", "indicator", "value", "lower", "upper")
ESTIMATE_COLUMNS = ("year", "indicator", "median", "lower", "upper")
COMPARISON_COLUMNS = ("year", "indicator", "value", "published_lower", "published_upper", "median",
                      "lower", "upper", "ratio", "inside", "overlap")
# estimates in these units are shares: a published value above 1 is taken for a percentage
_FRACTION = "fraction"


def estimates_table(estimates: Any) -> pd.DataFrame:
    """The estimates of a fit (anything with an ``estimates()`` method, such as a
    :class:`~kestova_tools.Fit`) or a table as :meth:`kestova_tools.Fit.estimates`
    gives it."""
    if callable(getattr(estimates, "estimates", None)):
        estimates = estimates.estimates()
    if not isinstance(estimates, pd.DataFrame):
        raise TypeError(f"estimates must be a fit or the DataFrame of its estimates(), not {type(estimates).__name__}")
    missing = [c for c in ESTIMATE_COLUMNS if c not in estimates.columns]
    if missing:
        raise DataError(f"estimates: missing column '{missing[0]}' (needs {', '.join(ESTIMATE_COLUMNS)})")
    return estimates


def _published_frame(source: Any) -> tuple[pd.DataFrame, str, int]:
    if isinstance(source, pd.DataFrame):
        return source.reset_index(drop=True), "published", 0
    if isinstance(source, (str, os.PathLike)):
        path = Path(source)
        if not path.is_file():
            raise FileNotFoundError(f"published file not found: {path}")
        return read_csv_text(path), str(path), 2
    raise TypeError(f"published must be a CSV path or a pandas DataFrame, not {type(source).__name__}")


def _number(value: Any, where: str) -> float:
    try:
        number = float(value.strip() if isinstance(value, str) else value)
    except (TypeError, ValueError):
        raise DataError(f"{where}: expected a number, got {value!r}") from None
    if not math.isfinite(number) or number < 0:
        raise DataError(f"{where}: expected a finite number of 0 or more, got {value!r}")
    return number


def read_published(source: Any, years: Any = None) -> pd.DataFrame:
    """Reads and checks a published series (a CSV path or a DataFrame; the module's
    notes give its columns). ``years``: the years the estimates span, when known; a
    published year outside them is refused. Returns a new DataFrame with the columns of
    :data:`PUBLISHED_COLUMNS` (``lower``/``upper`` missing where not given). Raises
    :class:`~kestova_tools.errors.DataError` naming the first bad row and column: an
    indicator that is not an estimate's name, a value that is missing, negative or not a
    number, a share given in percent (above 1), an interval that does not hold its
    value, a repeated year and indicator; or FileNotFoundError."""
    frame, label, first = _published_frame(source)
    frame = frame.rename(columns={c: str(c).strip().lower() for c in frame.columns})
    for column in PUBLISHED_COLUMNS[:3]:
        if column not in frame.columns:
            raise DataError(f"{label}: missing column '{column}' (needs year, indicator, value; "
                            "optionally lower and upper)")
    if len(frame) == 0:
        raise DataError(f"{label}: no published values")
    span = None if years is None or len(years) == 0 else (int(np.min(years)), int(np.max(years)))
    rows: list[dict[str, Any]] = []
    seen: dict[tuple[int, str], str] = {}
    for i, record in enumerate(frame.to_dict("records")):
        row = f"line {first + i}" if first else f"row {i}"

        def at(column: str) -> str:
            return f"{label}, {row}, column '{column}'"

        if _blank(record["year"]):
            raise DataError(f"{at('year')}: missing value")
        year_value = _number(record["year"], at("year"))
        if year_value != round(year_value):
            raise DataError(f"{at('year')}: expected a whole number, got {record['year']!r}")
        year = int(year_value)
        if span is not None and not span[0] <= year <= span[1]:
            raise DataError(f"{at('year')}: {year} is outside the estimates' years {span[0]}-{span[1]}")
        name = "" if _blank(record["indicator"]) else str(record["indicator"]).strip()
        if name not in ESTIMATES:
            raise DataError(f"{at('indicator')}: {name!r} is not an estimate; expected one of "
                            f"{', '.join(ESTIMATES)}")
        units = ESTIMATES[name][1]
        values: dict[str, float] = {}
        for column in ("value", "lower", "upper"):
            given = record.get(column)
            if _blank(given):
                if column == "value":
                    raise DataError(f"{at('value')}: missing value")
                values[column] = math.nan
                continue
            values[column] = _number(given, at(column))
            if units == _FRACTION and values[column] > 1.0:
                raise DataError(f"{at(column)}: {values[column]:g} is not a fraction in [0, 1] for {name} "
                                "(a percentage? divide it by 100)")
        lo, hi = values["lower"], values["upper"]
        if math.isnan(lo) != math.isnan(hi):
            raise DataError(f"{at('lower' if math.isnan(lo) else 'upper')}: missing value (lower and upper "
                            "go together)")
        if not math.isnan(lo) and not lo <= values["value"] <= hi:
            raise DataError(f"{at('value')}: {values['value']:g} lies outside its interval {lo:g}-{hi:g}")
        key = (year, name)
        if key in seen:
            raise DataError(f"{label}, {row}: {name} in {year} is given already ({seen[key]})")
        seen[key] = row
        rows.append({"year": year, "indicator": name, **values})
    return pd.DataFrame(rows, columns=list(PUBLISHED_COLUMNS))


def compare(estimates: Any, published: Any) -> pd.DataFrame:
    """A published series (:func:`read_published`) beside a fit's estimates (a
    :class:`~kestova_tools.Fit` or its :meth:`~kestova_tools.Fit.estimates`): one row
    a published value, with the columns of :data:`COMPARISON_COLUMNS`: the published
    ``value`` and its interval (``published_lower``, ``published_upper``; missing where
    not given), the fit's ``median``, ``lower`` and ``upper``, ``ratio`` (fitted median
    / published value), ``inside`` (the published value lies within the fitted 95 %
    interval) and ``overlap`` (the published interval meets the fitted one; missing
    where the published value has no interval). ``inside`` is missing where the fit has
    no value (a flow in the first year). A DataError names a published row whose
    indicator is not an estimate."""
    table = estimates_table(estimates)
    given = read_published(published, table["year"].to_numpy())
    fitted = table.loc[:, list(ESTIMATE_COLUMNS)].drop_duplicates(["year", "indicator"])
    out = given.rename(columns={"lower": "published_lower", "upper": "published_upper"}).merge(
        fitted, on=["year", "indicator"], how="left", validate="one_to_one")
    value = out["value"].to_numpy(float)
    median, lo, hi = (out[c].to_numpy(float) for c in ("median", "lower", "upper"))
    p_lo, p_hi = out["published_lower"].to_numpy(float), out["published_upper"].to_numpy(float)
    with np.errstate(divide="ignore", invalid="ignore"):
        out["ratio"] = median / value
    known = np.isfinite(lo) & np.isfinite(hi)
    out["inside"] = pd.array(np.where(known, (value >= lo) & (value <= hi), False), dtype="boolean")
    out.loc[~known, "inside"] = pd.NA
    has_interval = known & np.isfinite(p_lo) & np.isfinite(p_hi)
    out["overlap"] = pd.array(np.where(has_interval, (p_lo <= hi) & (p_hi >= lo), False), dtype="boolean")
    out.loc[~has_interval, "overlap"] = pd.NA
    return out.loc[:, list(COMPARISON_COLUMNS)]
