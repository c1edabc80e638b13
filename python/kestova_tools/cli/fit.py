"""``kestova-fit``: fit the adult incidence of a parameter set (default: the built-in
scenario) to prevalence data from a CSV file; print the data against the fit and the
fitted epidemic with 95 % intervals; write the fit's NetCDF file and figure."""

from __future__ import annotations

import argparse
import math
import shlex
import sys
import textwrap
import warnings
from collections.abc import Sequence
from pathlib import Path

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

DEFAULT_OUTPUT_DIR = Path("kestova-output")
FIT_NAME = "kestova-fit.nc"
FIGURE_NAME = "kestova-fit.png"

EPILOG = f"""\
data:
  A CSV file with one observation a row and the columns year, sex (both, male,
  female), age_min and age_max (inclusive single ages, 15-80), prevalence (a
  fraction), se (its standard error) or n (the effective sample size), and optionally
  source (survey, the default, or anc for antenatal clinic prevalence).

outputs:
  The fit file (NetCDF-4) holds the quantiles 0.025, 0.5 and 0.975 of every indicator
  by year, the fitted incidence of every posterior draw, the draws of the curve's
  parameters, the observations beside the fit, the convergence diagnostics and the
  parameter set (read it back with kestova_tools.load_fit). The figure is a PNG of the
  data against the fitted prevalence and of the fitted incidence. Both go to
  {DEFAULT_OUTPUT_DIR}/ unless told otherwise; their paths are printed at the end.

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
    parser.add_argument("--model", choices=("logistic", "spline"), default="logistic",
                        help="the incidence curve (default: logistic)")
    parser.add_argument("--draws", metavar="N", type=positive_int, default=1000,
                        help="posterior draws kept (default: 1000)")
    parser.add_argument("--steps", metavar="N", type=positive_int, default=None,
                        help="steps of every walker of the sampler, the first quarter of them "
                             "burn-in (default: 1280)")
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


def run_fit(args: argparse.Namespace) -> int:
    from ..calibration import fit, read_data
    from ..data.files import input_problem, replaced_together
    from ..data.parameters import load_parameters
    from ..errors import ClusterError
    from ..inputs.scenario import default_scenario

    outputs_to = {"the fit file": args.output_dir / FIT_NAME, "the figure": args.output_dir / FIGURE_NAME}
    check_distinct({"DATA.csv": args.data, "--input": args.input}, outputs_to)
    try:
        parameters = default_scenario() if args.input is None else load_parameters(args.input)
    except (FileNotFoundError, KestovaError) as exc:
        raise CliError(one_line(exc), EXIT_INPUT) from exc
    problem = input_problem(args.data)
    if problem not in (None, "not found"):  # (a missing file is worded by read_data)
        raise CliError(f"data file {args.data} {problem}", EXIT_INPUT)
    try:
        data = read_data(args.data, parameters["year"].values)
    except (FileNotFoundError, KestovaError) as exc:
        raise CliError(one_line(exc), EXIT_INPUT) from exc
    # before the fit: a directory that cannot be written fails at once
    fit_path, figure_path = (prepare_path(path) for path in outputs_to.values())
    source = str(args.input) if args.input is not None else "the built-in default scenario"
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
                         walkers=args.walkers, steps=args.steps)
        except ClusterError as exc:
            raise CliError(one_line(exc), EXIT_CLUSTER) from exc
        except (OSError, TimeoutError) as exc:  # the cluster went away during the fit
            raise CliError(f"the cluster could not run the fit: {one_line(exc)}", EXIT_CLUSTER) from exc
        except KestovaError as exc:
            raise CliError(f"the fit failed: {one_line(exc)}", EXIT_INPUT) from exc
    for w in caught:
        if issubclass(w.category, KestovaWarning):  # convergence, disagreement with the data, ...
            print(f"kestova-fit: warning: {one_line(w.message)}", file=sys.stderr)  # type: ignore[arg-type]
        else:
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)

    d = result.diagnostics
    print()
    print("data against the fit (prevalence, percent; 95% intervals):")
    print(data_table(result))
    print()
    print("fitted epidemic: median [95% interval] (incidence: total_rate, adults 15-49 per 1000 "
          "HIV-negative; PLHIV: people living with HIV; infections and deaths: adults)")
    print(epidemic_table(result, args.every))
    print()
    print(f"sampler: {d.attrs['walkers']} walkers x {d.attrs['steps']} steps ({d.attrs['burn_in']} burn-in), "
          f"{d.attrs['evaluations']} evaluations in {d.attrs['seconds']:.1f} s; acceptance "
          f"{d.attrs['acceptance_fraction']:.2f}; R-hat max {float(d['rhat'].max()):.3f}, "
          f"effective sample size min {float(d['ess'].min()):.0f}")
    try:
        command = shlex.join(["kestova-fit", *sys.argv[1:]])
        with replaced_together():  # the fit file and its figure replace the old ones together
            written = [("fit", result.save(fit_path, command=command)), ("figure", result.plot(figure_path))]
    except OSError as exc:
        raise CliError(f"cannot write output: {one_line(exc)}", EXIT_OUTPUT) from exc
    for label, path in written:
        print(f"{label + ':':<8}{path}")
    return EXIT_OK


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    return guarded("kestova-fit", lambda: run_fit(args))


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
