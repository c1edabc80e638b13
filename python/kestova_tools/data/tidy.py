"""What the readers of tidy tables share (survey observations, programme numbers,
published estimates): a CSV file read as text, blank cells, numbers checked by cell."""

from __future__ import annotations

import math
from collections.abc import Callable
from pathlib import Path
from typing import Any

from ..errors import DataError

__all__ = ["read_csv_text", "blank", "finite_number"]


def read_csv_text(path: Path, hint: Callable[[Exception], str] | None = None) -> Any:
    """The CSV file ``path`` as a DataFrame of strings ('#' starts a comment; nothing
    read as missing). A file pandas cannot read is a :class:`DataError` naming it and
    the reason, followed by ``hint(exc)`` when given."""
    import pandas as pd  # type: ignore[import-untyped]

    try:
        return pd.read_csv(path, dtype=str, keep_default_na=False, skipinitialspace=True, comment="#")
    except (pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError) as exc:
        reason = " ".join(str(exc).split()) or type(exc).__name__
        raise DataError(f"{path} is not a readable CSV file ({reason}){hint(exc) if hint else ''}") from None


def blank(value: Any) -> bool:
    """Whether a cell holds nothing: None, NaN (or another missing value) or spaces."""
    if value is None:
        return True
    if isinstance(value, str):
        return value.strip() == ""
    import pandas as pd

    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def finite_number(value: Any, where: str) -> float:
    """The number in a cell, or a :class:`DataError` at ``where`` when it holds none or
    one that is not finite."""
    try:
        number = float(value.strip() if isinstance(value, str) else value)
    except (TypeError, ValueError):
        raise DataError(f"{where}: expected a number, got {value!r}") from None
    if not math.isfinite(number):
        raise DataError(f"{where}: expected a finite number, got {value!r}")
    return number
