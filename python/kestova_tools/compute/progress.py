"""Progress of long work on stderr: a tqdm bar on a terminal; plain lines when stderr
is redirected, so that a log file gets one line at every tenth of the work (and at the
end) instead of a bar's carriage-return redraws."""

from __future__ import annotations

import math
import sys
import time
from typing import Any, Final

PLAIN_PROGRESS_STEP: Final = 0.1  # a line at every tenth of the work when stderr is no terminal


def stderr_is_terminal() -> bool:
    isatty = getattr(sys.stderr, "isatty", None)
    return bool(isatty is not None and isatty())


class Progress:
    """``total`` units of work named ``desc`` (``unit`` each), counted on stderr while
    the object is entered; nothing at all when not ``enabled``. The clock starts on
    entering. ``failed`` counts (given to :meth:`update`) appear in the plain lines
    and beside the bar when ``count_failed``."""

    def __init__(self, total: int, desc: str, unit: str, *, enabled: bool = True,
                 count_failed: bool = False) -> None:
        self.total, self.desc, self.unit = total, desc, unit
        self.enabled, self.count_failed = enabled, count_failed
        self.done = self.failed = 0
        self._bar: Any = None
        self._plain = False
        self._step = max(1, math.ceil(PLAIN_PROGRESS_STEP * total))
        self._next_line = self._step
        self._start = 0.0

    def __enter__(self) -> Progress:
        self._start = time.perf_counter()
        if self.enabled and self.total > 0:
            if stderr_is_terminal():
                from tqdm import tqdm  # type: ignore[import-untyped]

                self._bar = tqdm(total=self.total, desc=self.desc, unit=self.unit, file=sys.stderr,
                                 dynamic_ncols=True, mininterval=0.25)
            else:
                self._plain = True
        return self

    def update(self, n: int = 1, failed: int = 0) -> None:
        self.done += n
        self.failed += failed
        if self._bar is not None:
            if failed:
                self._bar.set_postfix(failed=self.failed, refresh=False)
            self._bar.update(n)
        elif self._plain and (self.done >= self._next_line or self.done == self.total):
            while self._next_line <= self.done:
                self._next_line += self._step
            elapsed = time.perf_counter() - self._start
            failures = f", {self.failed} failed" if self.count_failed else ""
            print(f"{self.desc}: {self.done}/{self.total} ({100 * self.done // self.total}%){failures}, "
                  f"{elapsed:.1f} s", file=sys.stderr, flush=True)

    def __exit__(self, *exc: object) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
