"""``--scenario FILE`` of ``kestova-run`` and ``kestova-fit``: the alternatives of a
scenario file against its baseline, a table of the infections and deaths they avert,
the table as CSV and the figure of the scenarios' bands."""

from __future__ import annotations

import math
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ..errors import KestovaError, one_line
from .common import EXIT_INPUT, CliError

if TYPE_CHECKING:
    from ..workflows.scenario_file import ScenarioFile
    from ..workflows.scenarios import ScenarioComparison

TABLE_NAME = "kestova-scenarios.csv"
FIGURE_NAME = "kestova-scenarios.png"

HELP = ("a scenario file (TOML: a [baseline] and [[scenario]] tables of changes, see "
        "kestova_tools.workflows.scenario_file) whose alternatives are compared with the baseline: "
        f"a table of infections and deaths averted, written with the figure of the scenarios to "
        f"{TABLE_NAME} and {FIGURE_NAME} in the output directory")


def scenario_paths(output_dir: Path) -> dict[str, Path]:
    return {"the scenario table": output_dir / TABLE_NAME, "the scenario figure": output_dir / FIGURE_NAME}


def read_scenario_file(path: Path) -> ScenarioFile:
    """The scenario file, read before any work (CliError, exit status 1)."""
    from ..workflows.scenario_file import read_scenarios

    try:
        return read_scenarios(path)
    except (FileNotFoundError, KestovaError) as exc:
        raise CliError(one_line(exc), EXIT_INPUT) from exc


def _count(value: float) -> str:
    return "-" if not math.isfinite(value) else f"{value:,.0f}"


def averted_table(comparison: ScenarioComparison) -> str:
    """The averted numbers as a text table: median [95 % interval]."""
    table = comparison.averted
    names = list(dict.fromkeys(table["scenario"]))
    width = max([len("scenario"), *map(len, names)])
    cells: dict[tuple[str, str], str] = {}
    for row in table.itertuples():
        one = row.lower == row.upper  # a deterministic run (or an unchanged alternative)
        cells[(row.scenario, row.averted)] = _count(row.median) + (
            "" if one else f" [{_count(row.lower)} to {_count(row.upper)}]")
    cols = ("infections", "hiv_deaths")
    heads = {"infections": "infections averted", "hiv_deaths": "HIV deaths averted"}
    widths = {c: max(len(heads[c]), *(len(cells[(n, c)]) for n in names)) for c in cols}
    lines = [f"{'scenario':<{width}}  " + "  ".join(f"{heads[c]:>{widths[c]}}" for c in cols)]
    lines += [f"{n:<{width}}  " + "  ".join(f"{cells[(n, c)]:>{widths[c]}}" for c in cols) for n in names]
    return "\n".join(lines)


def report_scenarios(base: Any, scenarios: ScenarioFile, paths: dict[str, Path],
                     **options: Any) -> list[tuple[str, Path]]:
    """Compares the file's scenarios on ``base`` (a parameter set or a fit), prints the
    table and writes the CSV and the figure; returns what it wrote."""
    from ..data.files import write_atomically
    from ..workflows.scenarios import compare_scenarios

    try:
        comparison = compare_scenarios(base, scenarios.scenarios, baseline=scenarios.baseline,
                                       period=scenarios.period, **options)
    except KestovaError as exc:
        raise CliError(f"the scenarios failed: {one_line(exc)}", EXIT_INPUT) from exc
    first, last = comparison.period
    results = comparison.results
    draws = results.sizes["draw"]
    print()
    print(f"scenarios against '{scenarios.baseline.name}', {first}-{last} summed, all ages"
          + (f": median [95% interval] over {draws} posterior draws" if draws > 1 else
             " (one deterministic run of each)"))
    print(averted_table(comparison))
    print(f"incidence {results.attrs['incidence']}")
    table = paths["the scenario table"]
    written = [("scenarios", write_atomically(table, lambda tmp: comparison.averted.to_csv(tmp, index=False))),
               ("scenario figure", comparison.plot(paths["the scenario figure"]))]
    return written
