"""Writing output files: every file is written under a temporary name in its own
directory and renamed into place, so that a failed or interrupted write never leaves a
truncated file under the final name; and the global attributes every NetCDF file of
the toolkit carries (CF conventions, the kestova version, the history of the file)."""

from __future__ import annotations

import errno
import os
import re
import tempfile
from collections.abc import Callable, Mapping
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

from ..errors import FigureFormatError, OutputError

__all__ = [
    "OutputError", "FigureFormatError", "write_atomically", "figure_format", "save_figure", "kestova_version", "file_attrs",
    "CONVENTIONS",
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


def write_atomically(path: str | os.PathLike[str], write: Callable[[Path], object]) -> Path:
    """Calls ``write(temporary)`` with a fresh file name beside ``path``, then renames that
    file to ``path``; returns ``path``. The temporary file is removed when ``write``
    fails or is interrupted, and the file under ``path`` (if any) is left as it was.

    Raises :class:`OutputError` ("cannot write FILE: no such directory", ...) when the
    file cannot be written; other exceptions of ``write`` pass through unchanged.
    """
    path = Path(path)
    directory = path.parent
    if not directory.exists():
        raise OutputError(path, "no such directory")
    if not directory.is_dir():
        raise OutputError(path, f"{directory} is not a directory")
    if path.is_dir():
        raise OutputError(path, "is a directory")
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
            os.replace(temporary, path)
        except OSError as exc:
            raise OutputError(path, _reason(exc)) from exc
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
    return path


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
