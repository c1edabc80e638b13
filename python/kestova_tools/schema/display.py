"""How numbers are shown to a person: each display kind's factor from a quantity's own
units (people, a fraction, a rate per year), the decimals and marks of a table cell, the
units of a figure's axis and its tick labels. The command lines' tables and the figures
all read this one table.

Nothing here imports anything beyond the standard library and the toolkit's errors.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Final

from ..errors import ArgumentError

__all__ = ["Display", "DISPLAYS", "display", "tick_text"]


@dataclass(frozen=True)
class Display:
    """One way of showing a quantity: ``value * multiplier / divisor`` (one of them 1,
    so that the scaling is a single exact-as-can-be operation), written with ``digits``
    decimals, thousands separated when ``grouped``, followed by ``suffix`` in a table
    cell; ``axis`` is a figure's axis label, ``{units}`` standing for the quantity's own
    units."""

    name: str
    multiplier: float
    divisor: float
    digits: int
    grouped: bool
    suffix: str
    axis: str

    @property
    def factor(self) -> float:
        """The factor from the quantity's own units to the shown number."""
        return self.multiplier / self.divisor

    def scale(self, values: Any) -> Any:
        """``values`` (a number or a NumPy array) in the shown units."""
        return values * self.multiplier / self.divisor

    def number(self, value: float) -> str:
        """The shown number of ``value``, without the suffix."""
        return f"{self.scale(value):{',' if self.grouped else ''}.{self.digits}f}"

    def cell(self, value: float, suffix: bool = True) -> str:
        """A table cell: the shown number and the suffix, "-" for a missing value."""
        if not math.isfinite(value):
            return "-"
        return self.number(value) + (self.suffix if suffix else "")

    def axis_label(self, units: str) -> str:
        """The label of a figure axis showing a quantity of ``units``."""
        return self.axis.format(units=units).strip()


DISPLAYS: Final[dict[str, Display]] = {d.name: d for d in (
    Display("year", 1.0, 1.0, 0, False, "", "year"),
    Display("millions", 1.0, 1e6, 2, False, "", "{units} (millions)"),
    Display("thousands", 1.0, 1e3, 1, True, "", "{units} (thousands)"),
    Display("percent", 100.0, 1.0, 1, False, "%", "%"),
    Display("per1000", 1000.0, 1.0, 2, False, "", "per 1000 {units}"),  # a rate per year, per 1000
    Display("plain", 1.0, 1.0, 2, False, "", "{units}"),
)}


def display(kind: str) -> Display:
    """The display kind ``kind``; :class:`ArgumentError` (a ValueError) naming the known
    ones for another."""
    try:
        return DISPLAYS[kind]
    except KeyError:
        raise ArgumentError(f"unknown display kind '{kind}' (known: {', '.join(DISPLAYS)})") from None


def tick_text(value: float, top: float) -> str:
    """A tick label of an axis reaching ``top``: whole numbers from 5 up, else two
    significant digits."""
    return f"{value:,.0f}" if top >= 5 else f"{value:,.2g}"
