"""What the command lines share: exit codes, the one-line error of a command and the
report of a fault of the toolkit's own, option types, the indicator table, reading the
inputs of a run and preparing output paths."""

from __future__ import annotations

import argparse
import shlex
import signal
import sys
import threading
import traceback
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ..errors import KestovaError, one_line

if TYPE_CHECKING:  # imported when a command needs it: --help needs none of it
    import numpy as np
    import xarray as xr

EXIT_OK = 0
EXIT_INPUT = 1  # the input file is missing, unreadable or not a usable parameter set
EXIT_USAGE = 2  # the command line itself is wrong (argparse's own code)
EXIT_OUTPUT = 3  # an output file could not be written
EXIT_CLUSTER = 4  # a batch's cluster could not be started or reached
EXIT_INTERNAL = 70  # a fault of the toolkit's own (EX_SOFTWARE): the traceback is shown
EXIT_INTERRUPTED = 128 + signal.SIGINT  # Ctrl-C (130)
EXIT_TERMINATED = 128 + signal.SIGTERM  # SIGTERM (143)
EXIT_BROKEN_PIPE = 128 + signal.SIGPIPE  # the reader of standard output went away (141)

INTERNAL_NOTE = "this is a fault of kestova, please report it with the command and the traceback above"


class CliError(Exception):
    """What a command reports before it exits: a one-line message and the exit code."""

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message)
        self.code = code


class Terminated(BaseException):
    """SIGTERM, raised where the command is, so that it ends as Ctrl-C does: its
    temporary files removed and old outputs left as they were."""


@contextmanager
def _sigterm_raises() -> Iterator[None]:
    """SIGTERM raises :class:`Terminated` in the main thread during the block."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def terminate(_number: int, _frame: object) -> None:
        raise Terminated

    previous = signal.signal(signal.SIGTERM, terminate)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def guarded(prog: str, command: Callable[[], int]) -> int:
    """Runs ``command`` and returns its exit status. A :class:`CliError` becomes its
    one line on stderr and its code; any other :class:`~kestova_tools.errors.KestovaError`
    (something the user can mend) its one line and :data:`EXIT_OUTPUT` (a file that cannot
    be written), :data:`EXIT_CLUSTER` (a cluster) or :data:`EXIT_INPUT` (anything else).
    Ctrl-C and SIGTERM are one line and :data:`EXIT_INTERRUPTED` or
    :data:`EXIT_TERMINATED`, after the command's temporary files are removed; standard output
    closed by its reader (``| head``) one line and :data:`EXIT_BROKEN_PIPE`. Anything
    else is a fault of the toolkit: its traceback, one line asking to report it, and
    :data:`EXIT_INTERNAL`."""
    try:
        with _sigterm_raises():
            return command()
    except CliError as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return exc.code
    except KestovaError as exc:
        from ..errors import ClusterError, OutputError

        code = (EXIT_OUTPUT if isinstance(exc, OutputError)
                else EXIT_CLUSTER if isinstance(exc, ClusterError) else EXIT_INPUT)
        print(f"{prog}: error: {one_line(exc)}", file=sys.stderr)
        return code
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except Terminated:
        print(f"{prog}: terminated (SIGTERM)", file=sys.stderr)
        return EXIT_TERMINATED
    except BrokenPipeError:
        # `kestova-run | head`: the reader took what it wanted and closed the pipe; stop as a
        # command killed by SIGPIPE would, without a traceback (and without another one when
        # the interpreter flushes standard output at exit)
        import os

        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        print(f"{prog}: standard output was closed before the command ended; stopped", file=sys.stderr)
        return EXIT_BROKEN_PIPE
    except Exception:
        traceback.print_exc()
        print(f"{prog}: internal error: {INTERNAL_NOTE}", file=sys.stderr)
        return EXIT_INTERNAL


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


# (group header, column header, indicator, display kind of kestova_tools.schema.display);
# neighbouring columns of one group share the group header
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


def indicator_table(ind: Mapping[Any, Any], every: int = 5) -> str:
    """A fixed-width table of the key indicators, one row every ``every`` years
    (and the last year): of a dataset of indicators along ``year``, or of plain arrays
    keyed by indicator name and ``year``."""
    import numpy as np

    from ..schema.display import display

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
    shows = [display(kind) for _, _, _, kind in COLUMNS]
    rows = [[show.cell(float(values[i])) for values, show in zip(columns, shows)] for i in shown]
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


class RunInputs:
    """The parameter set of a run: the model's arrays (checked), the years, the global
    attributes and, when it was read from a file, the labelled set."""

    def __init__(self, arrays: dict[str, Any], years: np.ndarray, attrs: Mapping[str, Any],
                 dataset: xr.Dataset | None = None) -> None:
        self.arrays, self.years, self.attrs, self.dataset = arrays, years, dict(attrs), dataset

    def labelled(self) -> xr.Dataset:
        """The labelled parameter set (built from the arrays for the default scenario)."""
        if self.dataset is None:
            from ..inputs.scenario import default_scenario

            self.dataset = default_scenario()
        return self.dataset


def load_inputs(path: Path | None) -> RunInputs:
    """The built-in default scenario as plain arrays (no xarray), or the parameter set
    of a file."""
    if path is None:
        from ..data.checks import check_arrays
        from ..inputs.scenario import ATTRS, YEARS, default_arrays

        try:
            return RunInputs(check_arrays(default_arrays(), YEARS), YEARS, ATTRS)
        except KestovaError as exc:  # the model would refuse the scenario
            raise CliError(f"the projection failed: {one_line(exc)}", EXIT_INPUT) from exc
    from ..data.parameters import load_parameters, model_arrays

    try:
        ds = load_parameters(path)
    except (FileNotFoundError, KestovaError) as exc:
        raise CliError(one_line(exc), EXIT_INPUT) from exc
    return RunInputs(model_arrays(ds, copy=False), ds.variables["year"].values, ds.attrs, ds)


def prepare_path(path: Path) -> Path:
    """Creates the directory of an output ``path`` when needed and makes sure a file
    can be written there (CliError, exit status 3), before the work that fills it."""
    from ..data.files import check_writable

    try:
        path.parent.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise CliError(f"cannot create directory {path.parent}: {exc.strerror or exc}", EXIT_OUTPUT) from exc
    try:
        return check_writable(path)
    except OSError as exc:
        raise CliError(str(exc), EXIT_OUTPUT) from exc


def output_paths(args: argparse.Namespace, defaults: Mapping[str, tuple[str, Path | None]]) -> dict[str, Path | None]:
    """The output paths of a command, keyed by the option that names each (or, for a
    path left to its default, by what the file is): ``defaults`` maps each option to
    (what the file is, its default path; None where the file is not written)."""
    paths: dict[str, Path | None] = {}
    for option, (what, default) in defaults.items():
        given = getattr(args, option.lstrip("-").replace("-", "_"))
        paths[option if given is not None else what] = given if given is not None else default
    return paths


def check_distinct(inputs: Mapping[str, Path | None], outputs: Mapping[str, Path | None]) -> None:
    """Refuses (CliError, exit status 2), before anything is read or run, two outputs
    that are one file, or an output that is one of the inputs: keyed by the option
    that names each path, compared once links and ``..`` are resolved."""
    from ..data.files import same_file

    given = [(option, path) for option, path in outputs.items() if path is not None]
    for i, (option, path) in enumerate(given):
        for other, earlier in given[:i]:
            if same_file(path, earlier):
                raise CliError(f"{other} and {option} name the same file ({path}): each output needs "
                               "its own", EXIT_USAGE)
        for other, source in inputs.items():
            if source is not None and same_file(path, source):
                raise CliError(f"{option} names the input file {source} ({other}): it would be "
                               "overwritten", EXIT_USAGE)


def check_output_arguments(args: argparse.Namespace) -> None:
    """Refuses --figure with --no-figure, and a figure name that asks for no format
    matplotlib writes (CliError, exit status 2), before anything is projected."""
    if args.no_figure and args.figure is not None:
        raise CliError("--figure and --no-figure exclude each other", EXIT_USAGE)
    if args.figure is not None:
        from ..data.files import figure_format

        try:
            figure_format(args.figure)
        except KestovaError as exc:
            raise CliError(one_line(exc), EXIT_USAGE) from exc


def command_line() -> str:
    """The command as typed, for the history of the files it writes."""
    return shlex.join(["kestova-run", *sys.argv[1:]])


def write_error(exc: OSError) -> CliError:
    from ..data.files import OutputError

    text = str(exc) if isinstance(exc, OutputError) else f"cannot write output: {one_line(exc)}"
    return CliError(text, EXIT_OUTPUT)
