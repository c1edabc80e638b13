"""``kestova-run``: project the built-in default scenario or a parameter set from a
NetCDF file, print the key indicators every few years, and write the results file
and the summary figure."""

from __future__ import annotations

import argparse
import sys
import textwrap
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING

from ..errors import KestovaError, one_line
from .common import (
    EXIT_BROKEN_PIPE,
    EXIT_CLUSTER,
    EXIT_INPUT,
    EXIT_INTERNAL,
    EXIT_INTERRUPTED,
    EXIT_OK,
    EXIT_OUTPUT,
    EXIT_TERMINATED,
    EXIT_USAGE,
    TABLE_NOTE,
    CliError,
    RunInputs,
    check_distinct,
    check_output_arguments,
    command_line,
    guarded,
    indicator_table,
    load_inputs,
    output_paths,
    positive_int,
    prepare_path,
    write_error,
)
from .scenarios import HELP

if TYPE_CHECKING:  # imported when a command needs it: --help needs none of it
    import numpy as np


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
  failed write never leaves a truncated file; the files of one run replace the old
  ones together, once all are written. Two outputs, or an output and the input, that
  name one file are refused before the run, and so is a directory that cannot be
  written.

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
  {EXIT_INTERNAL} a fault of kestova itself: the traceback is shown; please report it
  {EXIT_INTERRUPTED} interrupted (Ctrl-C), {EXIT_TERMINATED} terminated (SIGTERM): no output is left half written
  {EXIT_BROKEN_PIPE} standard output closed by its reader (e.g. piped into head): stopped there
"""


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
    inputs.add_argument(
        "--country", metavar="NAME",
        help="build the parameter set of a country (name or ISO3 code) from the installed UN "
             "World Population Prospects (see --list-countries); not with --input or --tables",
    )
    inputs.add_argument(
        "--tables", metavar="DIR", type=Path,
        help="build the parameter set from the UN-style tables in DIR (population.csv, "
             "mortality.csv, fertility.csv, and migration.csv, sex_ratio.csv when known)",
    )
    inputs.add_argument(
        "--years", metavar="FIRST:LAST", type=year_range,
        help="project the years FIRST to LAST (default: those of the parameter set; 1970:2030 "
             "for --country and --tables)",
    )
    inputs.add_argument(
        "--programme", metavar="FILE", type=Path,
        help="set the programme numbers of the CSV table FILE (treatment, eligibility, prevention of "
             "vertical transmission, cotrimoxazole; see docs/countries.md) in the parameter set projected",
    )
    inputs.add_argument("--scenario", metavar="FILE.toml", type=Path,
                        help=HELP + "; deterministic runs of the parameter set, in place of the results "
                                    "file and the summary figure")
    inputs.add_argument("--list-countries", action="store_true",
                        help="list the countries of the installed UN data and stop")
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


def year_range(text: str) -> tuple[int, int]:
    """FIRST:LAST as two years, FIRST at least two years before LAST."""
    first, sep, last = text.partition(":")
    try:
        years = int(first), int(last)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected FIRST:LAST, two years such as 1970:2030, got {text!r}") from None
    if not sep or years[1] < years[0] + 2:
        raise argparse.ArgumentTypeError(f"expected FIRST:LAST with FIRST at least two years before LAST, got {text!r}")
    return years


def _chosen_inputs(args: argparse.Namespace) -> tuple[RunInputs, str]:
    """The inputs the arguments ask for (a file, a country, tables or the default
    scenario, over --years) and the words naming them."""
    chosen = [flag for flag, value in (("--input", args.input), ("--country", args.country),
                                       ("--tables", args.tables)) if value is not None]
    if len(chosen) > 1:
        raise CliError(f"{chosen[0]} and {chosen[1]} cannot be given together", EXIT_USAGE)
    if args.country is None and args.tables is None:
        inputs = load_inputs(args.input)
        source = str(args.input) if args.input is not None else "built-in default scenario"
        if args.years is None and args.programme is None:
            return inputs, source
        from ..inputs.programme import set_programme
        from ..inputs.years import select_years

        try:
            ds = inputs.labelled() if args.years is None else select_years(inputs.labelled(), *args.years)
            if args.programme is not None:
                ds = set_programme(ds, args.programme)
        except (KestovaError, OSError) as exc:
            raise CliError(one_line(exc), EXIT_INPUT) from exc
    else:
        from ..inputs.country import country_scenario

        source = f"country {args.country}" if args.country is not None else f"tables in {args.tables}"
        try:
            ds = country_scenario(args.country if args.country is not None else args.tables,
                                  years=args.years or (1970, 2030), programme=args.programme)
        except (KestovaError, OSError) as exc:
            raise CliError(one_line(exc), EXIT_INPUT) from exc
    from ..data.parameters import model_arrays

    return RunInputs(model_arrays(ds, copy=False), ds.variables["year"].values, ds.attrs, ds), source


def _list_countries() -> int:
    from ..inputs.wpp import countries

    try:
        names = countries()
    except KestovaError as exc:
        raise CliError(one_line(exc), EXIT_INPUT) from exc
    print("\n".join(names))
    return EXIT_OK


def _run_reporting_stocks(inputs: RunInputs) -> tuple[dict[str, np.ndarray], dict[str, np.ndarray]]:
    """The run of every year on the fast path and its indicators, with a warning about
    impossible stocks printed as one line."""
    from ..data.outputs import stock_problem
    from ..model.projection import Projection

    projection = Projection.from_arrays(inputs.arrays, inputs.years, inputs.attrs)
    outputs = projection.run("all")
    problem = stock_problem(outputs, projection.years)
    if problem is not None:
        print(f"kestova-run: warning: {one_line(Exception(problem))}", file=sys.stderr)
    return outputs, projection.indicators(outputs)


def run_scenarios(args: argparse.Namespace) -> int:
    """The alternatives of a scenario file against its baseline, one deterministic run
    each on the parameter set: the table of differences, its CSV and the figure."""
    from .scenarios import read_scenario_file, report_scenarios, scenario_paths

    paths = scenario_paths(args.output_dir)
    check_distinct({"--input": args.input, "--programme": args.programme, "--scenario": args.scenario},
                   dict(paths))
    scenarios = read_scenario_file(args.scenario)
    inputs, source = _chosen_inputs(args)
    for path in paths.values():
        prepare_path(path)
    years = inputs.years
    print(f"kestova: {source}, {int(years[0])}-{int(years[-1])} ({years.size} years); "
          f"{len(scenarios.scenarios)} scenarios from {args.scenario}")
    try:
        written = report_scenarios(inputs.labelled(), scenarios, paths)
    except OSError as exc:
        raise write_error(exc) from exc
    for label, path in written:
        print(f"{label + ':':<17}{path}")
    return EXIT_OK


def run_single(args: argparse.Namespace) -> int:
    """One projection: read or build the inputs, run, print, write."""
    if args.list_countries:
        return _list_countries()
    if args.scenario is not None:
        if args.results or args.figure or args.write_inputs or args.no_figure:
            raise CliError("--scenario writes its own table and figure: --results, --figure, --no-figure and "
                           "--write-inputs are not for it", EXIT_USAGE)
        return run_scenarios(args)
    check_output_arguments(args)
    outputs_to = output_paths(args, {
        "--results": ("the results file", args.output_dir / RESULTS_NAME),
        "--figure": ("the figure", None if args.no_figure else args.output_dir / FIGURE_NAME),
        "--write-inputs": ("the inputs file", None),
    })
    check_distinct({"--input": args.input, "--programme": args.programme}, outputs_to)
    results_path, figure_path, inputs_path = outputs_to.values()
    inputs, source = _chosen_inputs(args)
    for path in outputs_to.values():
        if path is not None:
            prepare_path(path)  # before the run: a directory that cannot be written fails at once
    try:
        outputs, ind = _run_reporting_stocks(inputs)
    except KestovaError as exc:  # the toolkit or the model refused the inputs
        raise CliError(f"the projection failed: {one_line(exc)}", EXIT_INPUT) from exc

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

    from ..data.files import replaced_together

    command = command_line()
    assert results_path is not None
    written: list[tuple[str, Path]] = []
    try:
        with replaced_together():  # the outputs of the run replace the old ones all at once, or none does
            written.append(("results", _save_results(outputs, ind, inputs, results_path, command)))
            if figure_path is not None:
                from ..data.results import indicator_dataset
                from ..figures.summary import save_summary_figure

                figure = save_summary_figure(indicator_dataset(ind, years), figure_path, title=title)
                written.append(("figure", figure))
            if inputs_path is not None:
                from ..data.parameters import save_parameters

                written.append(("inputs", save_parameters(inputs.labelled(), inputs_path, command=command)))
    except OSError as exc:
        raise write_error(exc) from exc
    for label, path in written:
        print(f"{label + ':':<9}{path}")
    return EXIT_OK


def _save_results(outputs: Mapping[str, np.ndarray], ind: Mapping[str, np.ndarray], inputs: RunInputs,
                  path: Path, command: str) -> Path:
    """The results file of a run, as :func:`kestova_tools.save_results` writes the
    results and indicators of ``kt.run`` (one writer), from the raw arrays."""
    from ..data.files import write_atomically
    from ..data.netcdf import write_netcdf
    from ..data.outputs import (
        CARRIED_ATTRS,
        RESULTS_NOTE,
        results_file_attrs,
        results_file_variables,
    )

    variables = results_file_variables(outputs, inputs.years, ind)
    kept = {k: v for k, v in inputs.attrs.items() if k in CARRIED_ATTRS}  # as kt.run keeps them
    attrs = results_file_attrs({"note": RESULTS_NOTE, **kept}, command)
    return write_atomically(path, lambda tmp: write_netcdf(tmp, variables, attrs))


def main(argv: Sequence[str] | None = None) -> int:
    from .batch import add_batch_arguments, check_batch_arguments, run_batch_command

    parser = build_parser()
    add_batch_arguments(parser)
    args = parser.parse_args(argv)
    check_batch_arguments(parser, args)
    if args.draws is not None and (args.country or args.tables or args.years or args.programme
                                   or args.list_countries or args.scenario):
        parser.error("--country, --tables, --years, --programme, --scenario and --list-countries are not for "
                     "--draws: "
                     "write the set with --write-inputs and give it to --input")
    if args.draws is not None:
        return run_batch_command(args)
    return guarded("kestova-run", lambda: run_single(args))


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
