"""Writing output files: every file is written under a temporary name in its own
directory and renamed into place, so that a failed or interrupted write never leaves a
truncated file under the final name; and the global attributes every NetCDF file of
the toolkit carries (CF conventions, the kestova version, the history of the file)."""

from __future__ import annotations

import errno
import os
import re
import signal
import stat
import tempfile
import threading
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager
from contextvars import ContextVar
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

from ..errors import FigureFormatError, OutputError

__all__ = [
    "OutputError", "FigureFormatError", "write_atomically", "figure_format", "save_figure", "kestova_version", "file_attrs",
    "CONVENTIONS", "replaced_together", "check_writable", "input_problem", "same_file",
]

CONVENTIONS = "CF-1.10"


def _reason(exc: OSError) -> str:
    """Why a write failed, in a few words: the system's text for its error number, also
    when the number is only inside the message (as HDF5 words its errors)."""
    number = exc.errno
    if number is None:
        found = re.search(r"errno\s*=\s*(\d+)", str(exc))
        number = int(found.group(1)) if found else None
    if number is not None and number in errno.errorcode:
        return os.strerror(number).lower()
    text = " ".join(str(exc).split())
    return text[:200] or type(exc).__name__


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


# the files written under temporary names inside replaced_together(), waiting to be
# renamed into place: (temporary, final path)
_STAGED: ContextVar[list[tuple[Path, Path]] | None] = ContextVar("kestova_staged_files", default=None)


def _not_a_file(path: Path) -> str | None:
    """Why an existing ``path`` cannot be replaced by an output file, or None."""
    try:
        mode = path.stat().st_mode
    except OSError:
        return None
    if stat.S_ISDIR(mode):
        return "is a directory"
    if not stat.S_ISREG(mode):
        return f"is {_kind(mode)}, not a file"
    return None


def _kind(mode: int) -> str:
    for test, name in ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISDIR, "a directory")):
        if test(mode):
            return name
    return "not a regular file"


def write_atomically(path: str | os.PathLike[str], write: Callable[[Path], object]) -> Path:
    """Calls ``write(temporary)`` with a fresh file name beside ``path``, then renames that
    file to ``path``; returns ``path``. The temporary file is removed when ``write``
    fails or is interrupted, and the file under ``path`` (if any) is left as it was.
    Inside :func:`replaced_together` the rename waits for the end of the block.

    Raises :class:`OutputError` ("cannot write FILE: no such directory", ...) when the
    file cannot be written; other exceptions of ``write`` pass through unchanged.
    """
    path = Path(path)
    directory = path.parent
    if not directory.exists():
        raise OutputError(path, "no such directory")
    if not directory.is_dir():
        raise OutputError(path, f"{directory} is not a directory")
    problem = _not_a_file(path)
    if problem is not None:
        raise OutputError(path, problem)
    staged = _STAGED.get()
    if staged is not None and any(same_file(path, final) for _, final in staged):
        raise OutputError(path, "written twice by one run")
    try:
        fd, name = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".part", dir=directory)
    except OSError as exc:
        raise OutputError(path, _reason(exc)) from exc
    os.close(fd)
    temporary = Path(name)
    try:
        try:
            write(temporary)
            os.chmod(temporary, 0o666 & ~_umask())  # as an ordinary new file, not 0600
            if staged is None:
                os.replace(temporary, path)
        except OSError as exc:
            raise OutputError(path, _reason(exc)) from exc
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
    if staged is not None:
        staged.append((temporary, path))
    return path


@contextmanager
def replaced_together() -> Iterator[None]:
    """Every file written (by :func:`write_atomically`) inside the block replaces its
    old file when the block ends without an error, all of them at once; when the block
    fails or is interrupted, every new file is removed and the old ones are left as they
    were. The renames at the end are not interrupted by Ctrl-C or SIGTERM (a signal
    arriving then is acted on after them)."""
    staged: list[tuple[Path, Path]] = []
    token = _STAGED.set(staged)
    try:
        yield
    except BaseException:
        for temporary, _ in staged:
            temporary.unlink(missing_ok=True)
        raise
    finally:
        _STAGED.reset(token)
    with _signals_held():
        for i, (temporary, path) in enumerate(staged):
            try:
                os.replace(temporary, path)
            except OSError as exc:
                for left, _ in staged[i:]:
                    left.unlink(missing_ok=True)
                raise OutputError(path, _reason(exc)) from exc


@contextmanager
def _signals_held() -> Iterator[None]:
    """Holds SIGINT and SIGTERM for the block (in the main thread, where Python acts on
    signals): one arriving meanwhile is raised again after it."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    arrived: list[int] = []
    held = (signal.SIGINT, signal.SIGTERM)
    previous = {number: signal.getsignal(number) for number in held}
    for number in held:
        signal.signal(number, lambda got, _frame: arrived.append(got))
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
        for got in arrived[:1]:
            signal.raise_signal(got)


def check_writable(path: str | os.PathLike[str]) -> Path:
    """Refuses, before any work, an output ``path`` that could not be written: its
    directory missing or not a directory, not writable (tried by creating and removing
    a file in it: permissions, a read-only file system, ...), or ``path`` itself a
    directory or something other than a file. :class:`OutputError`; returns ``path``."""
    path = Path(path)
    directory = path.parent
    if not directory.is_dir():
        raise OutputError(path, "no such directory" if not directory.exists() else f"{directory} is not a directory")
    problem = _not_a_file(path)
    if problem is not None:
        raise OutputError(path, problem)
    try:
        fd, name = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".part", dir=directory)
    except OSError as exc:
        raise OutputError(path, _reason(exc)) from exc
    os.close(fd)
    os.unlink(name)
    return path


def input_problem(path: str | os.PathLike[str]) -> str | None:
    """Why ``path`` cannot be read as an input file, in a few words ("not found", "is a
    directory", "is a FIFO, not a file", ...), or None when it is a readable file.
    Never opens the file: a FIFO or a device is named, not read."""
    path = Path(path)
    try:
        mode = path.stat().st_mode
    except FileNotFoundError:
        return "is a link to a missing file" if path.is_symlink() else "not found"
    except OSError as exc:
        return f"cannot be read: {_reason(exc)}"
    if not stat.S_ISREG(mode):
        return f"is {_kind(mode)}, not a file"
    if not os.access(path, os.R_OK):
        return "cannot be read: permission denied"
    return None


def same_file(a: str | os.PathLike[str], b: str | os.PathLike[str]) -> bool:
    """Whether two paths name one file: the same path once links and ``..`` are
    resolved, or (both existing) the same file under two names."""
    a, b = Path(a), Path(b)
    if a.resolve() == b.resolve():
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def figure_formats() -> dict[str, str]:
    """The figure formats matplotlib can write, by file name extension."""
    from matplotlib.backend_bases import FigureCanvasBase

    return dict(FigureCanvasBase.get_supported_filetypes())


def figure_format(path: str | os.PathLike[str]) -> str:
    """The figure format the name of ``path`` asks for ("png", "pdf", "svg", ...);
    :class:`FigureFormatError` (a ValueError and an OSError) for a name without an
    extension or with one that is not a figure format."""
    path = Path(path)
    suffix = path.suffix.lower().lstrip(".")
    formats = figure_formats()
    if suffix not in formats:
        known = ", ".join(f".{f}" for f in ("png", "pdf", "svg", "jpg", "tif", "webp", "eps") if f in formats)
        asked = f"'.{suffix}' is not a figure format" if suffix else "the name has no extension"
        raise FigureFormatError(
            f"figure {path}", f"{asked}; end the name with {known} or another format matplotlib writes"
        )
    return suffix


def save_figure(fig: Any, path: str | os.PathLike[str], dpi: int) -> Path:
    """Writes ``fig`` in the format its file name asks for, through a temporary file."""
    fmt = figure_format(path)
    return write_atomically(path, lambda tmp: fig.savefig(tmp, dpi=dpi, format=fmt))


def kestova_version() -> str:
    """The version of the installed kestova distribution ("unknown" when not installed)."""
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("kestova")
    except PackageNotFoundError:
        return "unknown"


def file_attrs(attrs: Mapping[str, Any], command: str | None, source: str | None = None) -> dict[str, Any]:
    """The global attributes of a file written from a dataset with ``attrs``: those
    attributes, with ``Conventions``, the kestova version, ``source`` when given (or
    kept), and one more line in ``history`` naming the time, ``command`` and the version."""
    version = kestova_version()
    out = dict(attrs)
    out["Conventions"] = CONVENTIONS
    out["kestova_version"] = version
    if source is not None or "source" not in out:
        out["source"] = source or f"kestova {version}"
    stamp = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    line = f"{stamp}: {command or 'kestova_tools'} (kestova {version})"
    previous = str(out.get("history", "")).strip()
    out["history"] = f"{previous}\n{line}" if previous else line
    return out
