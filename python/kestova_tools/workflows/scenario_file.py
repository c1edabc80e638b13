"""Scenario files: a baseline and alternatives in TOML, :func:`read_scenarios`.

    # what if treatment rose faster?
    period = [2020, 2030]            # optional: the years the averted numbers sum over

    [baseline]                       # optional: the changes every scenario starts from
    end_year = 2030

    [[scenario]]
    name = "unchanged"               # no change: averts exactly nothing

    [[scenario]]
    name = "20 points more treatment"
    coverage_rise = 20               # percentage points over the baseline's coverage
    from_year = 2020

    [[scenario]]
    name = "95 % coverage by 2025"
    art_coverage = { 2022 = 85, 2025 = 95 }

    [[scenario]]
    name = "faster prevention of vertical transmission"
    [scenario.pmtct]
    2022 = { art_before_pregnancy = 60, art_early_pregnancy = 30 }

A ``[[scenario]]`` table takes ``name`` (required) and the changes of
:class:`~kestova_tools.workflows.scenarios.Scenario`: ``art_coverage``,
``art_numbers``, ``child_art_coverage`` (tables year = value), ``coverage_rise``, ``pmtct`` (a table year = a
table regimen = percent), ``rate_factor``, ``from_year``, ``end_year``; ``[baseline]``
the same but ``coverage_rise`` (and ``name``, default "baseline"). A key the format
does not know is refused by name, with its line.
"""

from __future__ import annotations

import os
import re
import tomllib
from dataclasses import dataclass, fields
from pathlib import Path
from typing import Any

from ..errors import ArgumentError, DataError
from .scenarios import Scenario

__all__ = ["ScenarioFile", "read_scenarios", "SCENARIO_KEYS"]

SCENARIO_KEYS = tuple(f.name for f in fields(Scenario))
TOP_KEYS = ("period", "baseline", "scenario")


@dataclass(frozen=True)
class ScenarioFile:
    """What a scenario file holds: the baseline, the alternatives and the period
    (None: :func:`~kestova_tools.compare_scenarios`' default)."""

    baseline: Scenario
    scenarios: list[Scenario]
    period: tuple[int, int] | None


def _line(text: str, key: str, after: int = 0) -> str:
    """", line N" of the first line from line ``after`` on that sets ``key`` or opens
    its table ("" if none does)."""
    pattern = re.compile(rf"^\s*(\[+\s*)?([\w.\"' -]*\.)?[\"']?{re.escape(key)}[\"']?\s*(=|\])")
    for n, line in enumerate(text.splitlines()[after:], start=after + 1):
        if pattern.match(line):
            return f", line {n}"
    return ""


def _tables(text: str, header: str) -> list[int]:
    """The line indices (from 0) of the headers ``header`` opens."""
    pattern = re.compile(rf"^\s*{re.escape(header)}\s*(#.*)?$")
    return [n for n, line in enumerate(text.splitlines()) if pattern.match(line)]


def _scenario(table: Any, where: str, text: str, at: int, default_name: str | None) -> Scenario:
    if not isinstance(table, dict):
        raise DataError(f"{where}: must be a table of changes")
    for key in table:
        if key not in SCENARIO_KEYS:
            raise DataError(f"{where}{_line(text, key, at)}: unknown key '{key}' (known: {', '.join(SCENARIO_KEYS)})")
    values = dict(table)
    if "name" not in values:
        if default_name is None:
            raise DataError(f"{where}{_line(text, 'scenario', at)}: a scenario needs a name")
        values["name"] = default_name
    try:
        return Scenario(**values)
    except ArgumentError as exc:
        raise DataError(f"{where}: {exc}") from None


def read_scenarios(path: str | os.PathLike[str]) -> ScenarioFile:
    """Reads and checks a scenario file (the module's format). FileNotFoundError, or
    :class:`~kestova_tools.errors.DataError` naming the file, the line or key, and
    what is wrong."""
    path = Path(path)
    if not path.is_file():
        raise FileNotFoundError(f"scenario file not found: {path}")
    text = path.read_text(encoding="utf-8")
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        raise DataError(f"{path}: not a TOML file: {exc}") from None
    for key in data:
        if key not in TOP_KEYS:
            raise DataError(f"{path}{_line(text, key)}: unknown key '{key}' (known: {', '.join(TOP_KEYS)})")
    period = data.get("period")
    if period is not None:
        if (not isinstance(period, list) or len(period) != 2
                or not all(isinstance(y, int) and not isinstance(y, bool) for y in period)):
            raise DataError(f"{path}{_line(text, 'period')}: period must be two years [first, last], got {period!r}")
        period = (int(period[0]), int(period[1]))
    heads = _tables(text, "[baseline]")
    baseline = _scenario(data.get("baseline", {}), f"{path}: [baseline]", text, heads[0] if heads else 0, "baseline")
    tables = data.get("scenario", [])
    if not isinstance(tables, list) or not tables:
        raise DataError(f"{path}: no [[scenario]] table: give at least one alternative")
    heads = _tables(text, "[[scenario]]")
    scenarios = [_scenario(t, f"{path}: scenario {k + 1}", text, heads[k] if k < len(heads) else 0, None)
                 for k, t in enumerate(tables)]
    return ScenarioFile(baseline, scenarios, period)
