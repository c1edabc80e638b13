"""The toolkit's errors and warnings, under one base each.

Every error the toolkit raises for something the user can mend (an input, a data
table, an output path, a cluster) is a :class:`KestovaError`, also an instance of the
built-in class it was before (``ParameterError`` is a ``ValueError``, ``OutputError``
an ``OSError``, ...), so that code catching those keeps working. Its message is one
line. The command lines turn exactly these into one-line messages and exit codes;
anything else reaching them is a fault of the toolkit's own, shown with its traceback.
Every warning is a :class:`KestovaWarning`.

Nothing here imports anything beyond the standard library.
"""

from __future__ import annotations

import numbers
import os
from pathlib import Path
from typing import Final

__all__ = [
    "KestovaError", "KestovaWarning", "ParameterError", "OutputError", "FigureFormatError",
    "ClusterError", "ChannelError", "DataError", "FitError", "SamplingError", "ArgumentError", "ResultWarning", "BatchWarning",
    "ConvergenceWarning", "DataWarning", "DisagreementWarning", "one_line", "MESSAGE_LIMIT", "count_argument",
]

MESSAGE_LIMIT: Final = 500  # characters of a foreign exception's message kept by one_line


class KestovaError(Exception):
    """An error of the toolkit's: something the user can mend, said in one line."""


class KestovaWarning(UserWarning):
    """A warning of the toolkit's."""


class ParameterError(KestovaError, ValueError):
    """A parameter set (or a file holding one) that the model cannot use."""


class OutputError(KestovaError, OSError):
    """An output file that could not be written: ``cannot write FILE: reason``."""

    def __init__(self, path: str | os.PathLike[str], reason: str) -> None:
        super().__init__(f"cannot write {path}: {reason}")
        self.path = Path(path)
        self.reason = reason

    def __str__(self) -> str:
        return str(self.args[0])


class FigureFormatError(OutputError, ValueError):
    """A figure file name that asks for no format matplotlib writes: a ValueError of
    the name, and an :class:`OutputError` of the file that cannot be written."""


class ClusterError(KestovaError, RuntimeError):
    """A cluster that could not be started or reached, or whose workers cannot run
    the model; the message is one line."""


class ChannelError(ClusterError):
    """A direct connection to a worker could not be made, was lost (the worker died),
    or stayed silent past its time limit (the worker stalled): a fault of the cluster,
    never of the work it was given."""


class DataError(KestovaError, ValueError):
    """A data table (prevalence observations, programme numbers) that cannot be used;
    the message is one line naming the row and the column."""


class FitError(KestovaError, ValueError):
    """A fit that cannot be made or a file that does not hold one."""


class SamplingError(FitError, RuntimeError):
    """The sampler could not go on: no place found for its walkers where the posterior
    is finite."""


class ArgumentError(KestovaError, ValueError):
    """A value given to a toolkit function that it cannot take: a seed below 0, a
    number of draws or workers out of range, a year outside the projection, an option
    it does not know."""


def count_argument(name: str, value: object, minimum: int = 0) -> int:
    """``value`` of the count argument ``name`` (a seed, a number of draws, walkers,
    steps or workers) as an int: a whole number (a Python or NumPy integer, never a
    boolean, a float or a text) of at least ``minimum``; :class:`ArgumentError` naming
    the argument otherwise. The one check of every count a public function takes."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < minimum:
        raise ArgumentError(f"{name} must be a whole number >= {minimum}, got {value!r}")
    return int(value)


class ResultWarning(KestovaWarning):
    """Issued after a run whose results hold an impossible stock (a negative or
    non-finite number of people): inputs that are valid one by one but extreme together,
    for instance more emigrants than people."""


class BatchWarning(KestovaWarning):
    """Issued when some draws of a batch failed."""


class ConvergenceWarning(KestovaWarning):
    """The posterior draws may not represent the posterior: R-hat or the effective
    sample size is poor. The message says the likely cause: data too few to inform the
    curve, or chains too short (with the steps to ask for)."""


class DisagreementWarning(KestovaWarning):
    """A fit that does not match its data: more rows lie outside their 95 % intervals
    than the sampling error explains. The message names the rows (year, sex, ages,
    source, observed against fitted) and, where the data look like percentages, says
    so."""


class DataWarning(KestovaWarning):
    """A table of observations that reads, but whose own values look wrong: for
    instance prevalences that seem to be percentages written below 1 (0.9 for 0.9 %).
    The message names the rows and how to mend them."""


def one_line(exc: BaseException, *, named: bool = False, limit: int | None = None) -> str:
    """The message of ``exc`` on one line (white space folded): the one text every
    front end shows of an error, and every file records of a failure. With ``named``, as
    ``"<type>: <message>"``; cut at ``limit`` characters when one is given. An
    exception without a message gives its type's name."""
    text = " ".join(str(exc).split())
    if limit is not None and len(text) > limit:
        text = text[: limit - 3] + "..."
    if not text:
        return type(exc).__name__
    return f"{type(exc).__name__}: {text}" if named else text
