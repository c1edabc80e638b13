"""Each tab's state: the source it projects (the default scenario, a country, an
uploaded parameter set or fit), the baseline projected once over its draws, and the
last comparison (what the CSV downloads hold). Bounded in number, expiring when idle."""

from __future__ import annotations

import math
import secrets
import tempfile
import threading
import time
import warnings
from collections import OrderedDict
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from ..errors import ArgumentError, FitError, KestovaError, ParameterError, one_line
from ..workflows.scenarios import QUANTILES, ProjectedBaseline, Scenario

if TYPE_CHECKING:
    import pandas as pd  # type: ignore[import-untyped]
    import xarray as xr

    from ..calibration.fitting import Fit
    from ..workflows.scenarios import ScenarioComparison

__all__ = ["MAX_SESSIONS", "SESSION_IDLE_SECONDS", "MAX_DRAWS", "PageSession", "Sessions", "read_upload",
           "CHARTS", "scenario_of"]

MAX_SESSIONS = 32  # tabs served at once; the one idle longest gives way to a new one
SESSION_IDLE_SECONDS = 2 * 3600.0  # a tab's state is forgotten after this long unused
MAX_DRAWS = 200  # posterior draws of a fit projected per change (evenly spread over the fit's)

# the charts of the page: the name, the key indicators summed for it, its title and unit
CHARTS: tuple[tuple[str, tuple[str, ...], str, str], ...] = (
    ("plhiv", ("plhiv",), "People living with HIV", "persons"),
    ("new_infections", ("new_infections",), "New HIV infections, all ages", "persons per year"),
    ("hiv_deaths", ("hiv_deaths",), "HIV deaths, all ages", "persons per year"),
    ("on_art", ("adults_on_art", "children_on_art"), "People on treatment, all ages", "persons"),
    ("prevalence_15_49", ("prevalence_15_49",), "HIV prevalence, ages 15-49", "percent"),
)
SCENARIO_NAME = "scenario"


def read_upload(content: bytes, filename: str) -> tuple[str, Any]:
    """A parameter set or a fit from the bytes of an uploaded file, checked by the
    toolkit's readers (from a temporary file deleted at once): ("parameters",
    Dataset) or ("fit", Fit). :class:`~kestova_tools.errors.ParameterError` naming the
    file when it is neither."""
    from ..calibration.fitting import load_fit
    from ..data.parameters import load_parameters

    name = Path(filename or "upload").name
    if not content:
        raise ParameterError(f"{name} is empty")
    with tempfile.TemporaryDirectory(prefix="kestova-upload-") as folder:
        path = Path(folder) / "upload.nc"
        path.write_bytes(content)

        def named(exc: BaseException) -> str:
            return one_line(exc).replace(str(path), name)

        try:
            return "fit", load_fit(path)
        except FitError as exc:
            fit_problem = named(exc)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                ds = load_parameters(path)
            ds.load()
            return "parameters", ds
        except (ParameterError, OSError) as exc:
            if "is not a kestova fit file" in fit_problem:
                raise ParameterError(f"{name} is neither a parameter set nor a fit: {named(exc)}") from None
            raise ParameterError(fit_problem) from None


def _number(controls: Mapping[str, Any], key: str) -> Any:
    value = controls.get(key)
    if isinstance(value, float) and value.is_integer() and key.endswith("year"):
        return int(value)
    return value


def _percent_input(ds: xr.Dataset, name: str, flag: str, year: int, index: Any = ()) -> float | None:
    """The set's own input ``name`` in ``year`` as a percentage, when it is one."""
    years = np.asarray(ds["year"].values).tolist()
    if year not in years:
        return None
    t = years.index(year)
    values = np.asarray(ds[name].values)[index + (t,)]
    if not np.all(np.asarray(ds[flag].values)[..., t]):
        return 0.0 if not np.any(values) else None  # no programme yet: 0 whatever the unit
    return float(np.mean(values)) * 100.0  # adults: both sexes' mean


def scenario_of(base: ProjectedBaseline, controls: Mapping[str, Any]) -> Scenario:
    """The page's controls as a :class:`Scenario`: each programme target is reached by
    its year in a straight line from its baseline level in the start year; the factor
    on incidence (or the transmission rate) applies from the start year. A value the
    toolkit refuses is an :class:`~kestova_tools.errors.ArgumentError`."""
    if not isinstance(controls, Mapping):
        raise ArgumentError("the controls must be an object of names and values")
    known = {"start", "adult_target", "adult_year", "child_target", "child_year", "pmtct_target", "pmtct_year",
             "factor"}
    unknown = sorted(set(controls) - known)
    if unknown:
        raise ArgumentError(f"unknown control {unknown[0]!r} (known: {', '.join(sorted(known))})")
    start = _number(controls, "start")
    if isinstance(start, bool) or not isinstance(start, int):
        raise ArgumentError(f"start year must be a whole year, got {start!r}")
    years = base.years
    if not years[0] < start <= years[-1]:
        raise ArgumentError(f"start year {start} must be a projected year {years[0] + 1}-{years[-1]}")
    ds = base.parameters
    changes: dict[str, Any] = {}

    def target(prefix: str, what: str) -> tuple[int, Any] | None:
        value, year = controls.get(f"{prefix}_target"), _number(controls, f"{prefix}_year")
        if value is None and year is None:
            return None
        if isinstance(year, bool) or not isinstance(year, int):
            raise ArgumentError(f"{what}: the year the target is reached must be a whole year, got {year!r}")
        if not start <= year <= years[-1]:
            raise ArgumentError(f"{what}: the year the target is reached, {year}, must lie within {start}-"
                                f"{years[-1]} (from the start year to the last projected year)")
        return year, value

    adult = target("adult", "adults' treatment")
    if adult is not None:
        level = _percent_input(ds, "adults_on_art", "adults_on_art_is_percent", start, (slice(None),))
        changes["art_coverage"] = ({start: level, adult[0]: adult[1]} if adult[0] > start and level is not None
                                   else {adult[0]: adult[1]})
    child = target("child", "children's treatment")
    if child is not None:
        level_c = _percent_input(ds, "hc_art_val", "hc_art_isperc", start, (0,))
        changes["child_art_coverage"] = ({start: level_c, child[0]: child[1]}
                                         if child[0] > start and level_c is not None else {child[0]: child[1]})
    pmtct = target("pmtct", "prevention of vertical transmission")
    if pmtct is not None:
        goal = {"art_before_pregnancy": pmtct[1]}
        own: dict[str, float] = {}
        if pmtct[0] > start:
            from ..inputs.programme import PMTCT_REGIMENS

            t = years.tolist().index(start)
            given = np.asarray(ds["PMTCT"].values)[:, t]
            if bool(np.asarray(ds["PMTCT_input_is_percent"].values)[t]) or not given.any():
                own = {r: float(v) for r, v in zip(PMTCT_REGIMENS, given) if v > 0} or {"art_before_pregnancy": 0.0}
        changes["pmtct"] = {start: own, pmtct[0]: goal} if own else {pmtct[0]: goal}
    factor = controls.get("factor")
    if factor is not None and factor != 1:
        changes["rate_factor"], changes["from_year"] = factor, start
    return Scenario(SCENARIO_NAME, **changes)


def _clean(values: np.ndarray, digits: int = 6) -> list[float | None]:
    """Numbers for JSON: NaN as null."""
    return [None if not math.isfinite(v) else round(v, digits) for v in values.tolist()]


@dataclass
class PageSession:
    """One tab's state. ``lock``: one request of the tab at a time."""

    id: str
    source: str = "default scenario"
    baseline: ProjectedBaseline | None = None
    comparison: ScenarioComparison | None = None
    used: float = field(default_factory=time.monotonic)
    lock: threading.Lock = field(default_factory=threading.Lock)

    def load(self, base: Fit | xr.Dataset, source: str) -> dict[str, Any]:
        """Projects the baseline of ``base`` once; what the page needs to set its controls."""
        draws = MAX_DRAWS if not _is_dataset(base) else None
        self.baseline = ProjectedBaseline(base, draws=draws)
        self.source, self.comparison = source, None
        years = self.baseline.years
        return {"source": source, "first_year": int(years[0]), "last_year": int(years[-1]),
                "draws": self.baseline.draws, "transmission": self.baseline.transmission,
                "fit": not _is_dataset(base)}

    def compare(self, controls: Mapping[str, Any]) -> dict[str, Any]:
        """The comparison of the controls' scenario against the baseline, as the page
        draws it: medians and 95 % bands of each chart, the averted table."""
        if self.baseline is None:
            raise ArgumentError("no source loaded: choose the default scenario, a country or a file first")
        started = time.perf_counter()
        scenario = scenario_of(self.baseline, controls)
        # the averted numbers count from the start year (every change begins there) to the end
        c = self.baseline.compare(scenario, (int(controls["start"]), int(self.baseline.years[-1])))
        self.comparison = c
        res = c.results
        draws = res.sizes["draw"]
        series: dict[str, Any] = {}
        for name, parts, title, unit in CHARTS:
            q = _quantiles(_chart_values(res, parts, unit))
            series[name] = {"title": title, "unit": unit,
                            "baseline": [_clean(q[i, 0]) for i in range(len(QUANTILES))],
                            "scenario": [_clean(q[i, 1]) for i in range(len(QUANTILES))]}
        averted = [{k: (v if isinstance(v, (str, int)) else _clean(np.array([v], dtype=float))[0])
                    for k, v in row.items()} for row in c.averted.to_dict("records")]
        return {"years": res["year"].values.tolist(), "series": series, "averted": averted,
                "period": list(c.period), "draws": int(draws), "transmission": self.baseline.transmission,
                "incidence": str(res.attrs["incidence"]), "description": str(res["description"].values[1]),
                "server_ms": round(1000.0 * (time.perf_counter() - started), 1)}

    def tables(self) -> tuple[pd.DataFrame, pd.DataFrame]:
        """The numbers of the last comparison: the charts' series (scenario, indicator,
        year, median, lower, upper) and the averted table."""
        import pandas as pd

        if self.comparison is None:
            raise ArgumentError("nothing projected yet in this tab")
        res = self.comparison.results
        frames = []
        for name, parts, _title, unit in CHARTS:
            q = _quantiles(_chart_values(res, parts, unit))  # (quantile, scenario, year)
            for k, scenario in enumerate(res["scenario"].values.tolist()):
                frames.append(pd.DataFrame({"scenario": scenario, "indicator": name, "unit": unit,
                                            "year": res["year"].values, "median": q[1, k], "lower": q[0, k],
                                            "upper": q[2, k]}))
        return pd.concat(frames, ignore_index=True), self.comparison.averted


def _chart_values(results: xr.Dataset, parts: tuple[str, ...], unit: str) -> np.ndarray:
    """(scenario, draw, year) of a chart: the sum of its indicators, fractions as percent."""
    values = np.asarray(results[parts[0]].values, dtype=np.float64)
    for p in parts[1:]:
        values = values + np.asarray(results[p].values, dtype=np.float64)
    return values * 100.0 if unit == "percent" else values


def _is_dataset(base: Any) -> bool:
    import xarray as xr

    return isinstance(base, xr.Dataset)


def _quantiles(values: np.ndarray) -> np.ndarray:
    """(quantile, scenario, year) of (scenario, draw, year)."""
    if values.shape[1] == 1:
        return np.repeat(values[None, :, 0], len(QUANTILES), axis=0)
    missing = np.isnan(values)
    if not (missing.any(axis=1) & ~missing.all(axis=1)).any():  # no draw failed: a year is NaN in all or none
        return np.asarray(np.quantile(values, QUANTILES, axis=1))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # draws the model could not run
        return np.asarray(np.nanquantile(values, QUANTILES, axis=1))


class Sessions:
    """The tabs' states by id: at most ``limit``, each forgotten after ``idle``
    seconds unused; ids are unguessable."""

    def __init__(self, limit: int = MAX_SESSIONS, idle: float = SESSION_IDLE_SECONDS) -> None:
        self.limit, self.idle = limit, idle
        self._states: OrderedDict[str, PageSession] = OrderedDict()
        self._lock = threading.Lock()

    def new(self) -> PageSession:
        with self._lock:
            self._expire()
            while len(self._states) >= self.limit:
                self._states.popitem(last=False)
            state = PageSession(secrets.token_urlsafe(18))
            self._states[state.id] = state
            return state

    def get(self, sid: Any) -> PageSession:
        with self._lock:
            self._expire()
            state = self._states.get(sid) if isinstance(sid, str) else None
            if state is None:
                raise KestovaError("this tab's session has expired or is unknown: reload the page")
            state.used = time.monotonic()
            self._states.move_to_end(sid)
            return state

    def __len__(self) -> int:
        return len(self._states)

    def _expire(self) -> None:
        now = time.monotonic()
        for sid in [s for s, st in self._states.items() if now - st.used > self.idle]:
            del self._states[sid]
