"""Times the scenario page in headless Chromium: a control's change to the last of its
charts' redraw events (performance.now() in the page around them: the request, the
run on the server and the redraw). Not a test.

    PYTHONPATH=python python benchmarks/bench_app.py [--changes 20] [--fit FILE.nc]

1. The default scenario: ``--changes`` moves of the adults' treatment target, the
   median and the slowest milliseconds.
2. A transmission fit with 200 posterior draws (``--fit``, else one made here with
   few walkers and steps: only its number of draws matters to the time), uploaded
   through the page, then the same moves.
"""

from __future__ import annotations

import argparse
import socket
import sys
import tempfile
import threading
import time
import warnings
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from test_web import _set, _wait, headless_chromium  # noqa: E402


def serve() -> tuple[object, str]:
    import uvicorn
    from kestova_tools.web.app import create_app

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    srv = uvicorn.Server(uvicorn.Config(create_app(), host="127.0.0.1", port=port, log_level="warning"))
    threading.Thread(target=srv.run, daemon=True).start()
    while not srv.started:
        time.sleep(0.05)
    return srv, f"http://127.0.0.1:{port}/"


def timed_changes(driver, changes: int) -> tuple[np.ndarray, np.ndarray]:
    """Milliseconds of each change, one at a time, as the page measures them, and of
    the server's part (the runs and their summaries)."""
    times, server = [], []
    for k in range(changes):
        n = driver.execute_script("return window.kestova.times.length")
        _set(driver, "adult_target", 70 + k % 30)
        _wait(driver, f"return window.kestova.times.length > {n}", "the redraw", timeout=60)
        times.append(driver.execute_script("return window.kestova.times[window.kestova.times.length - 1]"))
        server.append(driver.execute_script("return window.kestova.server[window.kestova.server.length - 1]"))
    return np.asarray(times), np.asarray(server)


def made_fit(folder: Path) -> Path:
    import kestova_tools as kt

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        f = kt.fit(kt.default_scenario(), ROOT / "examples" / "survey-prevalence.csv", model="transmission",
                   draws=200, walkers=14, steps=60, seed=1, max_mode_evaluations=300, progress=False)
    return f.save(folder / "fit-200-draws.nc")


def report(label: str, measured: tuple[np.ndarray, np.ndarray]) -> None:
    ms, server = measured
    print(f"{label}: change to redrawn charts median {np.median(ms):.0f} ms (slowest {ms.max():.0f} ms) over "
          f"{ms.size} changes; of which the server's median {np.median(server):.0f} ms")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--changes", type=int, default=20)
    parser.add_argument("--fit", type=Path)
    args = parser.parse_args()
    srv, url = serve()
    driver = headless_chromium()
    try:
        driver.get(url)
        _wait(driver, "return window.kestova && window.kestova.redraws > 0", "the first charts")
        timed_changes(driver, 2)  # warm-up
        report("default scenario", timed_changes(driver, args.changes))
        with tempfile.TemporaryDirectory() as folder:
            fit = args.fit or made_fit(Path(folder))
            n = driver.execute_script("return window.kestova.redraws")
            driver.find_element("id", "upload").send_keys(str(fit.resolve()))
            _wait(driver, f"return window.kestova.redraws > {n}", "the fit's first charts", timeout=120)
            draws = driver.execute_script("return document.getElementById('source').textContent")
            timed_changes(driver, 1)
            report(f"fit ({draws})", timed_changes(driver, args.changes))
    finally:
        driver.quit()
        srv.should_exit = True  # type: ignore[attr-defined]


if __name__ == "__main__":
    main()
