"""The batch mode of ``kestova-run`` (``--draws N``): its options, the run, the files
and the table, and the exit status of every failure.

This is the command-line side of :mod:`kestova_tools.workflows.batch`, which knows nothing of
it: the library raises exceptions (``ClusterError``, ``ParameterError``, ``OSError``)
and this module turns them into one-line messages and exit codes. The options are
described without importing NumPy, xarray or dask (``kestova-run --help`` stays fast);
the batch machinery is imported when a batch runs.
"""

from __future__ import annotations

import argparse
import sys
import textwrap
from pathlib import Path
from typing import TYPE_CHECKING, Final

if TYPE_CHECKING:
    import xarray as xr

from ..compute.settings import CONNECT_TIMEOUT, IN_PROCESS_BELOW, default_workers
from ..errors import ClusterError, one_line
from ..workflows.factors import DEFAULT_FACTOR_SPECS
from .common import (
    EXIT_CLUSTER,
    EXIT_INPUT,
    EXIT_OK,
    EXIT_OUTPUT,
    TABLE_NOTE,
    CliError,
    check_distinct,
    check_output_arguments,
    command_line,
    guarded,
    indicator_table,
    load_inputs,
    non_negative_int,
    output_paths,
    positive_int,
    prepare_path,
    write_error,
)

DRAWS_NAME: Final = "kestova-draws.nc"
SUMMARY_NAME: Final = "kestova-batch-summary.nc"
FAN_CHART_NAME: Final = "kestova-fan-chart.png"


def add_batch_arguments(parser: argparse.ArgumentParser) -> None:
    """Adds the batch options to the ``kestova-run`` parser."""
    factors = ", ".join(
        f"{name} ({', '.join(fields)}, log-sd {b:g})"
        for name, (fields, _, _, b, _) in DEFAULT_FACTOR_SPECS.items()
    )
    text = (
        "With --draws N the inputs are projected N times, each draw with its inputs "
        f"multiplied by its own factors, log-normal with median 1: {factors}. Writes every "
        f"draw's indicators (DIR/{DRAWS_NAME}, or --results), their median and 95% interval "
        f"by year (DIR/{SUMMARY_NAME}, or --summary) and a fan chart (DIR/{FAN_CHART_NAME}, "
        "or --figure), prints the medians and shows the progress on stderr. Failed draws "
        "are kept with their factors and errors in both files and listed on stderr. Exit "
        f"status 1 when every draw fails, {EXIT_CLUSTER} when the cluster cannot be started "
        "or reached."
    )
    group = parser.add_argument_group("batch of draws", textwrap.fill(text, width=86))
    group.add_argument("--draws", metavar="N", type=positive_int,
                       help="run a batch of N draws instead of one projection")
    group.add_argument("--workers", metavar="K", type=non_negative_int,
                       help=f"worker processes of a local cluster; 0 runs the draws in this "
                            f"process (default: in this process below {IN_PROCESS_BELOW} draws, "
                            f"where a cluster costs more to start than it saves; else one "
                            f"worker per CPU, here {default_workers()})")
    group.add_argument("--scheduler", metavar="ADDRESS",
                       help="address of the scheduler of an existing dask cluster (e.g. "
                            "tcp://127.0.0.1:8786; tls:// with the certificates of dask's "
                            "distributed.comm.tls settings) instead of a local cluster; it must answer "
                            f"within {CONNECT_TIMEOUT} s")
    group.add_argument("--seed", metavar="S", type=non_negative_int, default=None,
                       help="seed of the sampler (default: 0); the same seed gives the same draws")
    group.add_argument("--summary", metavar="FILE", type=Path,
                       help=f"path of the summary file (default: DIR/{SUMMARY_NAME})")


def check_batch_arguments(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Refuses batch options without --draws, and --workers with --scheduler."""
    if args.draws is None:
        given = [flag for flag, value in (("--workers", args.workers), ("--scheduler", args.scheduler),
                                          ("--seed", args.seed), ("--summary", args.summary))
                 if value is not None]
        if given:
            parser.error(f"{', '.join(given)} needs --draws")
    elif args.workers is not None and args.scheduler is not None:
        parser.error("--workers and --scheduler exclude each other (the cluster has its own workers)")


def run_batch_command(args: argparse.Namespace) -> int:
    """The batch mode of ``kestova-run``: draws, summary, fan chart; returns the exit
    status, reporting errors as :func:`~.common.guarded` does."""
    return guarded("kestova-run", lambda: _batch_command(args))


def _batch_command(args: argparse.Namespace) -> int:
    from contextlib import ExitStack

    from ..data.files import replaced_together
    from ..workflows import batch

    check_output_arguments(args)
    outputs_to = output_paths(args, {
        "--results": ("the draws file", args.output_dir / DRAWS_NAME),
        "--summary": ("the summary file", args.output_dir / SUMMARY_NAME),
        "--figure": ("the fan chart", None if args.no_figure else args.output_dir / FAN_CHART_NAME),
        "--write-inputs": ("the inputs file", None),
    })
    check_distinct({"--input": args.input}, outputs_to)
    draws_path, summary_path, figure_path, inputs_path = outputs_to.values()
    parameters = load_inputs(args.input).labelled()
    assert draws_path is not None and summary_path is not None
    source = str(args.input) if args.input is not None else "built-in default scenario"
    seed = 0 if args.seed is None else args.seed
    with ExitStack() as stack:
        # The cluster is started or reached before anything is claimed about it; the
        # draws' clock (the progress) starts once it is up.
        client = None
        try:
            if args.scheduler is not None:
                client = stack.enter_context(batch.connect(args.scheduler))
                n = sum(client.nthreads().values())  # type: ignore[no-untyped-call]
                where = f"the cluster at {args.scheduler} ({n} worker thread{'s' if n != 1 else ''})"
            elif args.workers == 0 or (args.workers is None and args.draws < IN_PROCESS_BELOW):
                where = "this process"
            else:
                n = default_workers() if args.workers is None else args.workers
                try:
                    client = stack.enter_context(batch.local_client(n))
                except (OSError, TimeoutError, RuntimeError) as exc:  # dask's own failures to start
                    raise CliError(f"the local cluster could not be started: {one_line(exc)}",
                                   EXIT_CLUSTER) from exc
                where = f"a local cluster of {n} worker process{'es' if n != 1 else ''}"
        except ClusterError as exc:
            raise CliError(str(exc), EXIT_CLUSTER) from exc
        for path in outputs_to.values():
            if path is not None:
                prepare_path(path)  # before the draws: a directory that cannot be written fails at once
        print(f"kestova: {args.draws} draws of the {source}, seed {seed}, on {where}", flush=True)
        try:
            draws = batch.run_draws(parameters, args.draws, seed=seed, client=client,
                                    workers=0 if client is None else None, warn=False)
        except ClusterError as exc:
            raise CliError(str(exc), EXIT_CLUSTER) from exc
        except (OSError, TimeoutError) as exc:  # the cluster went away during the draws (a lost
            # worker's ChannelError is a ClusterError, caught above)
            raise CliError(f"the cluster could not run the draws: {one_line(exc)}", EXIT_CLUSTER) from exc

    report = batch.describe_failures(draws)
    if report:
        print(f"kestova-run: warning: {report}", file=sys.stderr)
    n_ran = draws.sizes["draw"] - int(draws.attrs["n_failed"])
    written: list[tuple[str, Path]] = []
    try:
        written.append(("draws", _save(draws, draws_path)))
    except OSError as exc:
        raise write_error(exc) from exc
    if n_ran == 0:
        raise CliError(f"every draw failed; their errors are in {draws_path}", EXIT_INPUT)
    try:
        from ..workflows.summaries import save_summary, summarise

        summary = summarise(draws)
        with replaced_together():  # the files made from the draws replace the old ones all at once
            written.append(("summary", save_summary(summary, summary_path)))
            if figure_path is not None:
                from ..figures.fan_chart import save_fan_chart

                title = str(parameters.attrs.get("title", "")) or "kestova projection"
                written.append(("figure", save_fan_chart(summary, figure_path, title=title)))
            if inputs_path is not None:
                from ..data.parameters import save_parameters

                written.append(("inputs", save_parameters(parameters, inputs_path)))
    except (OSError, CliError) as exc:
        # The draws are on disk: say so, so that a failed summary does not hide them.
        if isinstance(exc, CliError):
            message, code = str(exc), exc.code
        else:
            message, code = str(write_error(exc)), EXIT_OUTPUT
        raise CliError(f"{message} (the draws were written to {draws_path})", code) from exc

    print()
    print(f"median of {n_ran} draws ({draws.attrs['n_failed']} failed):")
    print(indicator_table(summary.sel(stat="median"), args.every))
    print()
    print(textwrap.fill(TABLE_NOTE, width=100))
    print()
    for label, path in written:
        print(f"{label + ':':<9}{path}")
    return EXIT_OK


def _save(draws: xr.Dataset, path: Path) -> Path:
    from ..data.files import file_attrs
    from ..data.netcdf import save_datasets

    return save_datasets(path, draws, file_attrs(draws.attrs, command_line()))
