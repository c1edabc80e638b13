"""``kestova-run``: project the built-in default scenario or a parameter set from a
NetCDF file, print the key indicators every few years, and write the results file
and the summary figure."""

from __future__ import annotations

import argparse
import math
import shlex
import sys
import textwrap
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:  # imported when a command needs it: --help needs none of it
    import numpy as np
    import xarray as xr

EXIT_OK = 0
EXIT_INPUT = 1  # the input file is missing, unreadable or not a usable parameter set
EXIT_USAGE = 2  # the command line itself is wrong (argparse's own code)
EXIT_OUTPUT = 3  # an output file could not be written
EXIT_CLUSTER = 4  # a batch's cluster could not be started or reached

DEFAULT_OUTPUT_DIR = Path("kestova-output")
RESULTS_NAME = "kestova-results.nc"
FIGURE_NAME = "kestova-summary.png"

EPILOG = f"""\
outputs:
  The results file (NetCDF-4) holds the 26 state arrays of every year with labelled
  dimensions, and the yearly indicators (population, people living with HIV,
  prevalence and incidence 15-49, new infections, HIV deaths, treatment, births to
  women living with HIV, vertical transmission, cotrimoxazole need). The figure
  shows the main indicators, in the format its name asks for (.png, .pdf, .svg, ...).
  Both go to {DEFAULT_OUTPUT_DIR}/ unless told otherwise; their paths are printed at
  the end. Every file is written under a temporary name and renamed into place, so a
  failed write never leaves a truncated file.

inputs:
  Every input must lie in its valid range (probabilities and shares between 0 and 1,
  rates, counts and factors not negative, distributions summing to 1, proportions and
  percentages where their flags say so); the first value outside it stops the command
  with an error naming the variable, the cell and the range. A result with a negative
  or non-finite number of people (inputs valid one by one but extreme together) gives
  a one-line warning.

exit status:
  {EXIT_OK}  the projection ran and its outputs were written
  {EXIT_INPUT}  the input file is missing, is not NetCDF, or is not a usable parameter set
     (a variable missing, of the wrong dimensions or with a value outside its range)
  {EXIT_USAGE}  the command line is wrong
  {EXIT_OUTPUT}  an output file could not be written
  {EXIT_CLUSTER}  (--draws) the cluster could not be started or reached
"""


class CliError(Exception):
    def __init__(self, message: str, code: int) -> None:
        super().__init__(message)
        self.code = code


def build_parser() -> argparse.ArgumentParser:
    """The argument parser; other run modes add their own argument groups to it."""
    parser = argparse.ArgumentParser(
        prog="kestova-run",
        description=(
            "Project a population and its HIV epidemic year by year with kestova: the "
            "built-in default scenario (a fictional country, 1970-2030) or a parameter set "
            "read from a NetCDF file. Prints a table of key indicators and writes a results "
            "file and a summary figure."
        ),
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    inputs = parser.add_argument_group("input")
    inputs.add_argument(
        "-i", "--input", metavar="FILE", type=Path,
        help="NetCDF parameter set to project (as written by --write-inputs or "
             "kestova_tools.save_parameters); default: the built-in default scenario",
    )
    outputs = parser.add_argument_group("output")
    outputs.add_argument(
        "-o", "--output-dir", metavar="DIR", type=Path, default=DEFAULT_OUTPUT_DIR,
        help=f"directory for the results file and the figure, created if needed "
             f"(default: ./{DEFAULT_OUTPUT_DIR})",
    )
    outputs.add_argument(
        "--results", metavar="FILE", type=Path,
        help=f"path of the results file (default: DIR/{RESULTS_NAME})",
    )
    outputs.add_argument(
        "--figure", metavar="FILE", type=Path,
        help=f"path of the summary figure, in the format its name asks for: .png, .pdf, .svg, "
             f"... (default: DIR/{FIGURE_NAME})",
    )
    outputs.add_argument("--no-figure", action="store_true",
                         help="do not draw the figure (not with --figure)")
    outputs.add_argument(
        "--write-inputs", metavar="FILE", type=Path,
        help="also write the parameter set that was projected to FILE (NetCDF), to edit "
             "and project again with --input",
    )
    outputs.add_argument(
        "--every", metavar="N", type=positive_int, default=5,
        help="print one table row every N years, counted from the first year (default: 5)",
    )
    return parser


def _whole_number(text: str, minimum: int) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < minimum:
        raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {value}")
    return value


def non_negative_int(text: str) -> int:
    """An option value that must be a whole number of 0 or more."""
    return _whole_number(text, 0)


def positive_int(text: str) -> int:
    """An option value that must be a whole number of 1 or more."""
    return _whole_number(text, 1)


def _one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split()) or type(exc).__name__


# (group header, column header, indicator, format); neighbouring columns of one group
# share the group header
COLUMNS: tuple[tuple[str, str, str, str], ...] = (
    ("", "year", "year", "year"),
    ("pop.", "(M)", "total_population", "millions"),
    ("PLHIV", "(k)", "plhiv", "thousands"),
    ("prev.", "15-49", "prevalence_15_49", "percent"),
    ("incid.", "/1000", "incidence_15_49", "per1000"),
    ("infections (k)", "adults", "new_infections_adult", "thousands"),
    ("infections (k)", "children", "new_infections_child", "thousands"),
    ("HIV deaths (k)", "adults", "hiv_deaths_adult", "thousands"),
    ("HIV deaths (k)", "children", "hiv_deaths_child", "thousands"),
    ("on ART (k)", "adults", "adults_on_art", "thousands"),
    ("on ART (k)", "children", "children_on_art", "thousands"),
    ("ART", "cover.", "art_coverage_adult", "percent"),
    ("vert.", "transm.", "vertical_transmission", "percent"),
)
TABLE_NOTE = (
    "PLHIV: people living with HIV; prev./incid.: prevalence and incidence at ages 15-49; "
    "ART cover.: adults on treatment / adults living with HIV; vert. transm.: share of "
    "births to women with HIV infected; k: thousands, M: millions; -: no projected year yet"
)


def _cell(value: float, kind: str) -> str:
    if kind == "year":
        return f"{int(value)}"
    if not math.isfinite(value):
        return "-"
    if kind == "millions":
        return f"{value / 1e6:.2f}"
    if kind == "thousands":
        return f"{value / 1e3:,.1f}"
    if kind == "percent":
        return f"{100 * value:.1f}%"
    return f"{1000 * value:.2f}"  # per1000


def indicator_table(ind: Mapping[Any, Any], every: int = 5) -> str:
    """A fixed-width table of the key indicators, one row every ``every`` years
    (and the last year): of a dataset of indicators along ``year``, or of plain arrays
    keyed by indicator name and ``year``."""
    import numpy as np

    def column(name: str) -> Any:
        values = ind[name]
        if hasattr(values, "dims"):  # a labelled variable: its values along the year axis
            values = values.transpose("year").values
        return np.asarray(values)

    years = [int(y) for y in column("year")]
    shown = list(range(0, len(years), every))  # positions on the year axis
    if years[-1] not in [years[i] for i in shown]:
        shown.append(len(years) - 1)
    # each column's values read once, along the year axis
    columns = [column(name) for _, _, name, _ in COLUMNS]
    rows = [[_cell(float(values[i]), kind) for values, (_, _, _, kind) in zip(columns, COLUMNS)] for i in shown]
    widths = [max(len(c[1]), *(len(r[i]) for r in rows)) for i, c in enumerate(COLUMNS)]
    sep = "  "
    # group headers, centred over their columns; single-column groups widen the column
    spans: list[tuple[str, list[int]]] = []
    for i, (group, _, _, _) in enumerate(COLUMNS):
        if spans and group and spans[-1][0] == group:
            spans[-1][1].append(i)
        else:
            spans.append((group, [i]))
    for group, cols in spans:
        if len(cols) == 1:
            widths[cols[0]] = max(widths[cols[0]], len(group))
    top = []
    for group, cols in spans:
        width = sum(widths[i] for i in cols) + len(sep) * (len(cols) - 1)
        top.append(group.rjust(width) if len(cols) == 1 else group.center(width))
    lines = [
        sep.join(top),
        sep.join(c[1].rjust(w) for c, w in zip(COLUMNS, widths)),
    ]
    lines += [sep.join(v.rjust(w) for v, w in zip(r, widths)) for r in rows]
    return "\n".join(lines)


class _Inputs:
    """The parameter set of a run: the model's arrays (checked), the years, the global
    attributes and, when it was read from a file, the labelled set."""

    def __init__(self, arrays: dict[str, Any], years: np.ndarray, attrs: Mapping[str, Any],
                 dataset: xr.Dataset | None = None) -> None:
        self.arrays, self.years, self.attrs, self.dataset = arrays, years, dict(attrs), dataset

    def labelled(self) -> xr.Dataset:
        """The labelled parameter set (built from the arrays for the default scenario)."""
        if self.dataset is None:
            from .scenario import default_scenario

            self.dataset = default_scenario()
        return self.dataset


def _load_inputs(path: Path | None) -> _Inputs:
    """The built-in default scenario as plain arrays (no xarray), or the parameter set
    of a file."""
    from ._checks import ParameterError

    if path is None:
        from ._checks import check_arrays
        from .scenario import ATTRS, YEARS, default_arrays

        try:
            return _Inputs(check_arrays(default_arrays(), YEARS), YEARS, ATTRS)
        except ParameterError as exc:  # the model would refuse the scenario
            raise CliError(f"the projection failed: {_one_line(exc)}", EXIT_INPUT) from exc
    from . import load_parameters
    from .parameters import model_arrays

    try:
        ds = load_parameters(path)
    except FileNotFoundError as exc:
        raise CliError(_one_line(exc), EXIT_INPUT) from exc
    except ParameterError as exc:
        raise CliError(_one_line(exc), EXIT_INPUT) from exc
    return _Inputs(model_arrays(ds, copy=False), ds.variables["year"].values, ds.attrs, ds)


def _prepare(path: Path) -> Path:
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise CliError(f"cannot create directory {path.parent}: {exc.strerror or exc}", EXIT_OUTPUT) from exc
    return path


def check_output_arguments(args: argparse.Namespace) -> None:
    """Refuses --figure with --no-figure, and a figure name that asks for no format
    matplotlib writes (CliError, exit status 2), before anything is projected."""
    if args.no_figure and args.figure is not None:
        raise CliError("--figure and --no-figure exclude each other", EXIT_USAGE)
    if args.figure is not None:
        from ._files import figure_format

        try:
            figure_format(args.figure)
        except ValueError as exc:
            raise CliError(_one_line(exc), EXIT_USAGE) from exc


def command_line() -> str:
    """The command as typed, for the history of the files it writes."""
    return shlex.join(["kestova-run", *sys.argv[1:]])


def _run_reporting_stocks(inputs: _Inputs) -> tuple[dict[str, np.ndarray], dict[str, np.ndarray]]:
    """The run of every year on the fast path and its indicators, with a warning about
    impossible stocks printed as one line."""
    from ._outputs import stock_problem
    from .fast import Projection

    projection = Projection.from_arrays(inputs.arrays, inputs.years, inputs.attrs)
    outputs = projection.run("all")
    problem = stock_problem(outputs, projection.years)
    if problem is not None:
        print(f"kestova-run: warning: {_one_line(Exception(problem))}", file=sys.stderr)
    return outputs, projection.indicators(outputs)


def _write_error(exc: OSError) -> CliError:
    from ._files import OutputError

    text = str(exc) if isinstance(exc, OutputError) else f"cannot write output: {_one_line(exc)}"
    return CliError(text, EXIT_OUTPUT)


def run_single(args: argparse.Namespace) -> int:
    """One projection: read or build the inputs, run, print, write."""
    check_output_arguments(args)
    inputs = _load_inputs(args.input)
    source = str(args.input) if args.input is not None else "built-in default scenario"
    try:
        outputs, ind = _run_reporting_stocks(inputs)
    except (ValueError, RuntimeError) as exc:  # the toolkit or the model refused the inputs
        raise CliError(f"the projection failed: {_one_line(exc)}", EXIT_INPUT) from exc

    years = inputs.years
    given_title = str(inputs.attrs.get("title", ""))
    title = given_title or "kestova projection"
    print(f"kestova: {source}, {int(years[0])}-{int(years[-1])} ({years.size} years)")
    if given_title:
        print(f"  {given_title}")
    print()
    print(indicator_table({"year": years, **ind}, args.every))
    print()
    print(textwrap.fill(TABLE_NOTE, width=100))
    print()

    command = command_line()
    results_path = _prepare(args.results or args.output_dir / RESULTS_NAME)
    written: list[tuple[str, Path]] = []
    try:
        written.append(("results", _save_results(outputs, ind, inputs, results_path, command)))
        if not args.no_figure:
            from .plot import save_summary_figure
            from .results import indicator_dataset

            figure_path = _prepare(args.figure or args.output_dir / FIGURE_NAME)
            figure = save_summary_figure(indicator_dataset(ind, years), figure_path, title=title)
            written.append(("figure", figure))
        if args.write_inputs is not None:
            from . import save_parameters

            written.append(("inputs", save_parameters(inputs.labelled(), _prepare(args.write_inputs),
                                                      command=command)))
    except OSError as exc:
        raise _write_error(exc) from exc
    for label, path in written:
        print(f"{label + ':':<9}{path}")
    return EXIT_OK


def _save_results(outputs: Mapping[str, np.ndarray], ind: Mapping[str, np.ndarray], inputs: _Inputs,
                  path: Path, command: str) -> Path:
    """The results file of a run, as :func:`kestova_tools.save_results` writes the
    results and indicators of ``kt.run`` (one writer), from the raw arrays."""
    from ._files import write_atomically
    from ._netcdf import write_netcdf
    from ._outputs import RESULTS_NOTE, results_file_attrs, results_file_variables

    variables = results_file_variables(outputs, inputs.years, ind)
    kept = {k: v for k, v in inputs.attrs.items() if k == "title"}  # as kt.run keeps them
    attrs = results_file_attrs({"note": RESULTS_NOTE, **kept}, command)
    return write_atomically(path, lambda tmp: write_netcdf(tmp, variables, attrs))


class _Unavailable:
    """An import finder (for ``sys.meta_path``) that makes the named packages
    unavailable: ``import`` raises ModuleNotFoundError, as for a package that is not
    installed."""

    def __init__(self, *names: str) -> None:
        self.names = names

    def find_spec(self, fullname: str, path: object = None, target: object = None) -> None:
        if fullname.split(".")[0] in self.names:
            raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)
        return None


def _single_run_without_dask(args: argparse.Namespace) -> int:
    """A single projection run as the program itself, with dask unavailable.

    xarray's NetCDF writer, when dask is installed, imports dask, dask.array and
    dask.distributed (about a second of start-up here, more than the rest of the
    command) only to find out that our datasets hold no dask arrays; with dask
    unavailable it skips all that. Only for ``kestova-run`` run as a program: the
    choice sticks in xarray's caches for the rest of the process, which then ends.
    """
    if any(name in sys.modules for name in ("dask", "distributed")):
        return run_single(args)
    blocker = _Unavailable("dask", "distributed")
    sys.meta_path.insert(0, blocker)
    try:
        return run_single(args)
    finally:
        sys.meta_path.remove(blocker)


def main(argv: Sequence[str] | None = None) -> int:
    from .cli_batch import add_batch_arguments, check_batch_arguments, run_batch_command

    parser = build_parser()
    add_batch_arguments(parser)
    args = parser.parse_args(argv)
    check_batch_arguments(parser, args)
    try:
        if args.draws is not None:
            return run_batch_command(args)
        if argv is None:  # the program itself (kestova-run, python -m kestova_tools.cli)
            return _single_run_without_dask(args)
        return run_single(args)
    except CliError as exc:
        print(f"kestova-run: error: {exc}", file=sys.stderr)
        return exc.code


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
