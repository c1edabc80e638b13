"""``kestova-fit``: fit the adult incidence of a parameter set (default: the built-in
scenario; a file, or a country built from the UN's tables, with its programme data) to
prevalence data from a CSV file; print the data against the fit and the fitted epidemic
with 95 % intervals; write the fit's NetCDF file and figure, the estimates table and the
comparison with published estimates."""

from __future__ import annotations

import argparse
import math
import shlex
import sys
import textwrap
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ..errors import KestovaError, KestovaWarning, one_line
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
    CliError,
    check_distinct,
    guarded,
    non_negative_int,
    positive_int,
    prepare_path,
)
from .scenarios import HELP

if TYPE_CHECKING:  # imported when the fit needs it: --help needs none of it
    import xarray as xr

DEFAULT_OUTPUT_DIR = Path("kestova-output")
FIT_NAME = "kestova-fit.nc"
FIGURE_NAME = "kestova-fit.png"
COMPARISON_NAME = "kestova-comparison.png"

EPILOG = f"""\
data:
  A CSV file with one observation a row and the columns year, sex (both, male,
  female), age_min and age_max (inclusive single ages: 0-80 for survey rows, 80 the
  open group 80+; 15-80 for clinic rows), prevalence (a fraction), se (its standard
  error) or n (the effective sample size), and optionally source (survey, the
  default, or anc for antenatal clinic prevalence) and nonsampling_sd (a row's
  non-sampling error on the logit scale; clinic rows 0.2 unless given).

programme:
  With --programme, a CSV file of treatment and prevention numbers by year (columns
  year, population, sex, indicator, value, unit; docs/countries.md, "Programme
  numbers") applied to the parameter set of --input, --country or the default
  scenario before the fit.

published:
  With --published, a CSV file with the columns year, indicator (a name of the
  estimates table, e.g. plhiv, new_infections, prevalence_15_49), value and optionally
  lower and upper, in the estimates' units (fractions, persons, per person-year):
  printed beside the fit with the ratio fit/published and whether each value lies in
  the fitted 95% interval, and drawn on a figure.

outputs:
  The fit file (NetCDF-4) holds the quantiles 0.025, 0.5 and 0.975 of every indicator
  by year, the fitted incidence of every posterior draw, the draws of the curve's
  parameters, the observations beside the fit, the convergence diagnostics and the
  parameter set (read it back with kestova_tools.load_fit), and the estimates table.
  The figure is a PNG of the data against the fitted prevalence and of the fitted
  incidence. Both go to {DEFAULT_OUTPUT_DIR}/ unless told otherwise. --csv writes the
  estimates table (year, indicator, median, lower, upper, units: the median and 95%
  interval of every estimate in every year); --published adds {COMPARISON_NAME}.
  The paths written are printed at the end.

exit status:
  {EXIT_OK}  the fit ran and its outputs were written (a one-line warning on stderr
     tells of poor convergence, or of a fit that does not match its data, naming the
     rows)
  {EXIT_INPUT}  the data or the parameter file is missing or unusable, or the fit failed
  {EXIT_USAGE}  the command line is wrong
  {EXIT_OUTPUT}  an output file could not be written
  {EXIT_CLUSTER}  the cluster could not be started or reached
  {EXIT_INTERNAL} a fault of kestova itself: the traceback is shown; please report it
  {EXIT_INTERRUPTED} interrupted (Ctrl-C), {EXIT_TERMINATED} terminated (SIGTERM): no output is left half written
  {EXIT_BROKEN_PIPE} standard output closed by its reader (e.g. piped into head): stopped there
"""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kestova-fit",
        description=textwrap.fill(
            "Fit the adult HIV incidence of a kestova parameter set to HIV prevalence "
            "measured in household surveys (and antenatal clinics), with posterior "
            "uncertainty. Prints the data against the fit and the fitted incidence, people "
            "living with HIV, new infections and HIV deaths with 95% intervals; writes the "
            "fit file and a figure.", width=86
        ),
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("data", metavar="DATA.csv", type=Path, help="the prevalence observations")
    parser.add_argument("-i", "--input", metavar="PARAMS.nc", type=Path,
                        help="NetCDF parameter set whose incidence is fitted (default: the built-in "
                             "default scenario)")
    parser.add_argument("--country", metavar="NAME",
                        help="fit the parameter set of a country (name or ISO3 code) built from the "
                             "installed UN World Population Prospects, 1970-2030; not with --input")
    parser.add_argument("--programme", metavar="PROGRAMME.csv", type=Path,
                        help="treatment and prevention numbers applied to the parameter set")
    parser.add_argument("--published", metavar="PUBLISHED.csv", type=Path,
                        help="published estimates to set beside the fit (table and figure)")
    parser.add_argument("--scenario", metavar="FILE.toml", type=Path,
                        help=HELP + ", over the fit's posterior draws")
    parser.add_argument("--model", choices=("logistic", "spline", "transmission", "auto"), default="logistic",
                        help="the incidence model: a logistic or spline curve, or transmission (incidence "
                             "from a fitted transmission rate r(t) and the people living with HIV on and off "
                             "treatment, so that treatment scenarios change infections); auto: each of the "
                             "three fitted and compared by leave-one-out prediction (PSIS-LOO), the logistic "
                             "kept unless a converged model is clearly better (by 4 elpd and twice the error; 4 "
                             "alone where the logistic disagrees with the data), "
                             "at three fits' time (default: logistic)")
    parser.add_argument("--pattern", choices=("auto", "fit", "fixed"), default="auto",
                        help="the age and sex pattern of incidence (female to male ratio, each sex's peak "
                             "age and spread): fit it, keep the parameter set's (fixed), or auto: fit it "
                             "where the survey rows hold both sexes, each in at least three age bands "
                             "that do not overlap (default: auto)")
    parser.add_argument("--draws", metavar="N", type=positive_int, default=1000,
                        help="posterior draws kept (default: 1000)")
    parser.add_argument("--steps", metavar="N", type=positive_int, default=None,
                        help="steps of every walker of the sampler, the first quarter of them "
                             "burn-in (default: 768, the first 256 burn-in, growing where "
                             "R-hat or an effective sample size falls short)")
    parser.add_argument("--walkers", metavar="N", type=positive_int, default=None,
                        help="walkers of the ensemble sampler, even (default: 24, or two a "
                             "parameter and two more where that is more)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", metavar="K", type=non_negative_int, default=0,
                       help="worker processes of a local dask cluster (default: 0, in this process)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="address of the scheduler of an existing dask cluster (e.g. "
                            "tcp://127.0.0.1:8786; tls:// with the certificates of dask's "
                            "distributed.comm.tls settings)")
    parser.add_argument("--seed", metavar="S", type=non_negative_int, default=0,
                        help="seed of the sampler (default: 0); the same seed gives the same fit")
    parser.add_argument("-o", "--output-dir", metavar="DIR", type=Path, default=DEFAULT_OUTPUT_DIR,
                        help=f"directory for the fit file and the figure (default: ./{DEFAULT_OUTPUT_DIR})")
    parser.add_argument("--csv", metavar="FILE", type=Path,
                        help="write the estimates table (median and 95%% interval by year) as CSV")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar on stderr")
    parser.add_argument("--every", metavar="N", type=positive_int, default=5,
                        help="print one row of the fitted epidemic every N years (default: 5)")
    return parser


def _pct(v: float) -> str:
    from ..schema.display import display

    return display("percent").cell(v, suffix=False)


def data_table(fit: object) -> str:
    """The observations against the fitted median and 95 % interval (percent)."""
    from ..calibration.data import data_interval

    d = fit.data  # type: ignore[attr-defined]
    lo, hi = data_interval(d["prevalence"].to_numpy(float), d["se"].to_numpy(float))
    head = ["year", "source", "sex", "ages", "data %", "95% interval", "fit %", "95% interval"]
    rows = []
    for k, r in enumerate(d.itertuples()):
        rows.append([str(r.year), r.source, r.sex, f"{r.age_min}-{r.age_max}", _pct(r.prevalence),
                     f"{_pct(lo[k])}-{_pct(hi[k])}", _pct(r.fitted_median),
                     f"{_pct(r.fitted_lower)}-{_pct(r.fitted_upper)}"])
    widths = [max(len(h), *(len(row[i]) for row in rows)) for i, h in enumerate(head)]
    lines = ["  ".join(h.rjust(w) for h, w in zip(head, widths))]
    lines += ["  ".join(c.rjust(w) for c, w in zip(row, widths)) for row in rows]
    return "\n".join(lines)


def pattern_lines(fit: Any) -> list[str]:
    """The fitted age and sex pattern (median [95 % interval]) and a blank line, or
    the line saying the parameter set's pattern was kept."""
    table = fit.pattern()
    if table is None:
        return ["age and sex pattern of incidence: the parameter set's (not fitted)", ""]
    cells = [f"{name} {r['median']:.3g} [{r['lower']:.3g}-{r['upper']:.3g}]" for name, r in table.iterrows()]
    return ["age and sex pattern of incidence, fitted (female to male ratio in 2005, its factor a decade, "
            "peak ages, spreads): " + "; ".join(cells), ""]


# (column header, indicator, display kind of kestova_tools.schema.display)
EPIDEMIC = (
    ("incidence /1000", "incidence", "per1000"),
    ("PLHIV (k)", "plhiv", "thousands"),
    ("new infections (k)", "new_infections_adult", "thousands"),
    ("HIV deaths (k)", "hiv_deaths_adult", "thousands"),
)


def epidemic_table(fit: object, every: int = 5) -> str:
    """Fitted incidence (total_rate), people living with HIV, adult infections and
    adult HIV deaths: median [95 % interval], every ``every`` years and the last."""
    import numpy as np

    from ..schema.display import display

    ind = fit.indicators  # type: ignore[attr-defined]
    incidence = fit.incidence  # type: ignore[attr-defined]
    years = [int(y) for y in ind["year"].values]
    shown = years[::every]
    if years[-1] not in shown:
        shown.append(years[-1])
    q_inc = np.quantile(incidence.values, [0.025, 0.5, 0.975], axis=0)
    cells: list[list[str]] = []
    for y in shown:
        t = years.index(y)
        row = [str(y)]
        for _, name, kind in EPIDEMIC:
            show = display(kind)
            if name == "incidence":
                lo, mid, hi = q_inc[:, t]
            else:
                lo, mid, hi = (float(ind[name].sel(year=y, quantile=q)) for q in (0.025, 0.5, 0.975))
            if not math.isfinite(mid):
                row.append("-")
            else:
                row.append(f"{show.number(mid)} [{show.number(lo)}-{show.number(hi)}]")
        cells.append(row)
    head = ["year"] + [h for h, *_ in EPIDEMIC]
    widths = [max(len(h), *(len(r[i]) for r in cells)) for i, h in enumerate(head)]
    lines = ["  ".join(h.rjust(w) for h, w in zip(head, widths))]
    lines += ["  ".join(c.rjust(w) for c, w in zip(r, widths)) for r in cells]
    return "\n".join(lines)


def _parameters(args: argparse.Namespace) -> tuple[xr.Dataset, str]:
    """The parameter set the arguments ask for (a file, a country or the default
    scenario, with --programme applied) and the words naming it."""
    from ..data.parameters import load_parameters
    from ..inputs.scenario import default_scenario

    if args.input is not None and args.country is not None:
        raise CliError("--input and --country cannot be given together", EXIT_USAGE)
    try:
        if args.country is not None:
            from ..inputs.country import country_scenario

            # (the programme within: the HIV deaths taken out of the UN's mortality are those
            # of the epidemic with its treatment)
            parameters = country_scenario(args.country, programme=args.programme)
            source = f"country {args.country}"
        else:
            parameters = default_scenario() if args.input is None else load_parameters(args.input)
            source = "the built-in default scenario" if args.input is None else str(args.input)
            if args.programme is not None:
                from ..inputs.programme import set_programme

                parameters = set_programme(parameters, args.programme)
    except (FileNotFoundError, KestovaError) as exc:
        raise CliError(one_line(exc), EXIT_INPUT) from exc
    return parameters, source if args.programme is None else f"{source} with the programme of {args.programme}"


def _yes_no(value: object) -> str:
    import pandas as pd  # type: ignore[import-untyped]

    return "-" if pd.isna(value) else ("yes" if value else "no")


def comparison_table(fit: object, published: object) -> str:
    """The published values beside the fitted median and 95 % interval: one line each."""
    from ..figures.comparison import display_kind
    from ..schema.display import display
    from ..workflows.compare import compare

    table = compare(fit, published)
    head = ["year", "indicator", "published", "fit", "95% interval", "ratio", "inside", "overlap"]
    rows = []
    for r in table.itertuples():
        show = display(display_kind(r.indicator))
        given = show.cell(r.value)
        if math.isfinite(r.published_lower):
            given += f" [{show.cell(r.published_lower)}-{show.cell(r.published_upper)}]"
        rows.append([str(r.year), r.indicator, given, show.cell(r.median),
                     f"{show.cell(r.lower)}-{show.cell(r.upper)}",
                     f"{r.ratio:.2f}" if math.isfinite(r.ratio) else "-",
                     _yes_no(r.inside), _yes_no(r.overlap)])
    widths = [max(len(h), *(len(row[i]) for row in rows)) for i, h in enumerate(head)]
    lines = ["  ".join(h.rjust(w) for h, w in zip(head, widths))]
    lines += ["  ".join(c.rjust(w) for c, w in zip(row, widths)) for row in rows]
    return "\n".join(lines)


def run_fit(args: argparse.Namespace) -> int:
    from ..calibration import fit, read_data
    from ..data.files import input_problem, replaced_together
    from ..errors import ClusterError

    outputs_to: dict[str, Path | None] = {
        "the fit file": args.output_dir / FIT_NAME, "the figure": args.output_dir / FIGURE_NAME,
        "--csv": args.csv,
        "the comparison figure": args.output_dir / COMPARISON_NAME if args.published is not None else None}
    scenarios = None
    if args.scenario is not None:
        from .scenarios import read_scenario_file, scenario_paths

        outputs_to.update(scenario_paths(args.output_dir))
    check_distinct({"DATA.csv": args.data, "--input": args.input, "--programme": args.programme,
                    "--published": args.published, "--scenario": args.scenario}, outputs_to)
    if args.scenario is not None:
        scenarios = read_scenario_file(args.scenario)
    parameters, source = _parameters(args)
    problem = input_problem(args.data)
    if problem not in (None, "not found"):  # (a missing file is worded by read_data)
        raise CliError(f"data file {args.data} {problem}", EXIT_INPUT)
    with warnings.catch_warnings(record=True) as caught:  # the data's own look (percent-like values)
        warnings.simplefilter("always", KestovaWarning)
        try:
            data = read_data(args.data, parameters["year"].values)
        except (FileNotFoundError, KestovaError) as exc:
            raise CliError(one_line(exc), EXIT_INPUT) from exc
    _report_warnings(caught)
    published = None
    if args.published is not None:
        from ..workflows.compare import read_published

        try:
            published = read_published(args.published, parameters["year"].values)
        except (FileNotFoundError, KestovaError) as exc:
            raise CliError(one_line(exc), EXIT_INPUT) from exc
    # before the fit: a directory that cannot be written fails at once
    paths = {what: prepare_path(path) for what, path in outputs_to.items() if path is not None}
    if args.scheduler is not None:
        where = f"on the cluster at {args.scheduler}"
    elif args.workers == 0:
        where = "in this process"
    else:
        where = f"on a local cluster of {args.workers} worker process{'es' if args.workers != 1 else ''}"
    print(f"kestova-fit: {len(data)} observations from {args.data}; {args.model} incidence of {source}; "
          f"{args.draws} draws, seed {args.seed}, {where}", flush=True)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", KestovaWarning)
        try:
            result = fit(parameters, data, model=args.model, draws=args.draws, seed=args.seed,
                         workers=args.workers, scheduler=args.scheduler, progress=not args.no_progress,
                         walkers=args.walkers, steps=args.steps, pattern=args.pattern)
        except ClusterError as exc:
            raise CliError(one_line(exc), EXIT_CLUSTER) from exc
        except (OSError, TimeoutError) as exc:  # the cluster went away during the fit
            raise CliError(f"the cluster could not run the fit: {one_line(exc)}", EXIT_CLUSTER) from exc
        except KestovaError as exc:
            raise CliError(f"the fit failed: {one_line(exc)}", EXIT_INPUT) from exc
    _report_warnings(caught)

    d = result.diagnostics
    print()
    print("data against the fit (prevalence, percent; 95% intervals):")
    print(data_table(result))
    print()
    print("fitted epidemic: median [95% interval] (incidence: total_rate, adults 15-49 per 1000 "
          "HIV-negative; PLHIV: people living with HIV; infections and deaths: adults)")
    print(epidemic_table(result, args.every))
    print()
    for line in pattern_lines(result):
        print(line)
    for line in agreement_lines(result):
        print(line)
    print()
    if result.comparison is not None:
        print("models compared by leave-one-out prediction of the rows (PSIS-LOO; elpd: expected log "
              "predictive density, larger is better; dse: standard error of the difference; weight: stacking):")
        print(comparison_lines(result.comparison))
        print(str(d.attrs.get("model_choice", "")))
        print()
    if published is not None:
        print()
        print("published estimates against the fit (people in thousands; ratio: fitted median / "
              "published; inside: the published value lies in the fitted 95% interval; overlap: the "
              "published interval meets it):")
        print(comparison_table(result, published))
    print()
    print(f"sampler: {d.attrs['walkers']} walkers x {d.attrs['steps']} steps ({d.attrs['burn_in']} burn-in), "
          f"{d.attrs['evaluations']} evaluations in {d.attrs['seconds']:.1f} s; acceptance "
          f"{d.attrs['acceptance_fraction']:.2f}; R-hat max {float(d['rhat'].max()):.3f}, "
          f"effective sample size min {float(d['ess'].min()):.0f}")
    if scenarios is not None:
        from .scenarios import report_scenarios

        try:
            written_scenarios = report_scenarios(
                result, scenarios, {k: paths[k] for k in scenario_paths(args.output_dir)},
                workers=args.workers, scheduler=args.scheduler, progress=not args.no_progress)
        except OSError as exc:
            raise CliError(f"cannot write output: {one_line(exc)}", EXIT_OUTPUT) from exc
    try:
        command = shlex.join(["kestova-fit", *sys.argv[1:]])
        with replaced_together():  # the outputs of the fit replace the old ones together
            written = [("fit", result.save(paths["the fit file"], command=command)),
                       ("figure", result.plot(paths["the figure"]))]
            if "--csv" in paths:
                written.append(("estimates", result.save_estimates(paths["--csv"])))
            if published is not None:
                from ..figures.comparison import save_comparison_figure

                written.append(("comparison", save_comparison_figure(
                    result, published, paths["the comparison figure"])))
    except OSError as exc:
        raise CliError(f"cannot write output: {one_line(exc)}", EXIT_OUTPUT) from exc
    if scenarios is not None:
        written += written_scenarios
    width = max(len(label) for label, _ in written) + 2
    for label, path in written:
        print(f"{label + ':':<{max(8, width)}}{path}")
    return EXIT_OK


def agreement_lines(result: Any) -> list[str]:
    """The checks of the fit against its rows, and the rows of a misfit named."""
    from ..calibration.fitting import data_agreement, disagreement

    a = data_agreement(result.data)
    lines = [f"checks of the fit against the data: {a.outside} of {a.rows} rows have their fitted median outside "
             f"their 95% interval and {a.beyond} lie beyond their 95% predictive interval (chance explains at "
             f"most {a.allowed}); {len(a.extreme)} farther than chance explains among {a.rows} rows"]
    if a.run is not None:
        r = a.run
        lines.append(f"strongest run of residuals by year and sex: {r.source} {r.sex}, {r.first_year}-{r.last_year} "
                     f"({r.years} years) {r.side} the fit, together {abs(r.z):.1f} standard errors, chance "
                     f"{r.chance:.2g}")
    message = disagreement(result.data, a)
    lines.append("the fit agrees with the data" if message is None else f"MISFIT: {message}")
    return lines


def comparison_lines(table: Any) -> str:
    columns = [c for c in ("rank", "elpd", "elpd_diff", "dse", "p", "weight", "diag_elpd") if c in table.columns]
    shown = table[columns].copy()
    for c in ("elpd", "elpd_diff", "dse", "p", "weight"):
        if c in shown:
            shown[c] = shown[c].map(lambda v: "" if v is None or v != v else f"{float(v):.2f}")
    return str(shown.to_string())



def _report_warnings(caught: list[warnings.WarningMessage]) -> None:
    """The toolkit's warnings caught (convergence, disagreement with the data, the data's
    look) as one line each on stderr; any other warning passed on as it came."""
    for w in caught:
        if issubclass(w.category, KestovaWarning):
            print(f"kestova-fit: warning: {one_line(w.message)}", file=sys.stderr)  # type: ignore[arg-type]
        else:
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)

def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    return guarded("kestova-fit", lambda: run_fit(args))


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
