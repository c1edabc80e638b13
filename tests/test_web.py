"""The scenario page: its server refuses what it must with a message (bad values,
oversized or invalid uploads, unknown tabs), keeps the tabs apart, warns off the
loopback address; and in a real headless Chromium the page loads, answers a control
by redrawing its charts and its averted table in the right direction, and shows the
message of a bad upload."""

import os
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import xarray as xr
from kestova_tools.web.app import create_app
from kestova_tools.web.server import is_loopback
from kestova_tools.web.sessions import Sessions
from starlette.testclient import TestClient

ARTIFACTS = Path(os.environ.get("KESTOVA_TEST_ARTIFACTS") or Path(__file__).parent / "artifacts")
MORE = {"start": 2025, "adult_target": 100, "adult_year": 2028}
LESS = {"start": 2025, "adult_target": 40, "adult_year": 2028}


@pytest.fixture(scope="module")
def client():
    return TestClient(create_app())


def open_tab(client):
    sid = client.post("/api/session").json()["session"]
    r = client.post("/api/source", json={"session": sid, "kind": "default"})
    assert r.status_code == 200, r.text
    return sid


def deaths_averted(answer):
    return next(row["median"] for row in answer["averted"] if row["averted"] == "hiv_deaths")


@pytest.mark.parametrize("controls, words", [
    ({"start": 2025, "adult_target": 150, "adult_year": 2030}, "art_coverage[2030] must be finite and within 0-100"),
    ({"start": 2025, "adult_target": "lots", "adult_year": 2030}, "must be a number, got 'lots'"),
    ({"start": 2025, "adult_target": 90, "adult_year": 2020}, "must lie within 2025-2030"),
    ({"start": 2025, "child_target": None, "child_year": 2030}, "child_art_coverage[2030] must be a number, got None"),
    ({"start": 2025, "pmtct_target": 90, "pmtct_year": 2029.5}, "must be a whole year"),
    ({"start": 2025, "factor": -1}, "rate_factor must be finite and at least 0"),
    ({"start": 1900}, "start year 1900 must be a projected year 1971-2030"),
    ({"start": 2025, "speed": 3}, "unknown control 'speed'"),
])
def test_a_bad_value_is_a_message(client, controls, words):
    sid = open_tab(client)
    r = client.post("/api/scenario", json={"session": sid, "controls": controls})
    assert r.status_code == 400 and words in r.json()["error"], r.text


def test_requests_out_of_turn_are_refused(client):
    r = client.post("/api/scenario", json={"session": "forged", "controls": MORE})
    assert r.status_code == 400 and "reload the page" in r.json()["error"]
    r = client.post("/api/scenario", content=b"{not json", headers={"Content-Type": "application/json"})
    assert r.status_code == 400 and "not JSON" in r.json()["error"]
    sid = client.post("/api/session").json()["session"]
    assert "no source loaded" in client.post("/api/scenario", json={"session": sid, "controls": MORE}).json()["error"]


def test_uploads_are_checked(client, tmp_path):
    sid = open_tab(client)
    not_a_set = tmp_path / "other.nc"
    xr.Dataset({"x": ("t", np.arange(3.0))}).to_netcdf(not_a_set, engine="h5netcdf")
    for name, content, words in [("junk.nc", b"\x89 not a netcdf file", "junk.nc is neither a parameter set nor a fit"),
                                 ("other.nc", not_a_set.read_bytes(), "other.nc is neither a parameter set nor a fit"),
                                 ("empty.nc", b"", "empty.nc is empty")]:
        r = client.post("/api/upload", data={"session": sid}, files={"file": (name, content)})
        assert r.status_code == 400 and words in r.json()["error"], r.text
        assert "/tmp" not in r.json()["error"]  # the server's own paths are never shown
    import kestova_tools as kt

    good = tmp_path / "set.nc"
    kt.save_parameters(kt.select_years(kt.default_scenario(), 1970, 2035), good)
    r = client.post("/api/upload", data={"session": sid}, files={"file": ("mine.nc", good.read_bytes())})
    assert r.status_code == 200 and r.json()["last_year"] == 2035 and r.json()["source"] == "parameter set mine.nc"


def test_an_oversized_request_is_refused_unread():
    small = TestClient(create_app(limit=4096))
    sid = small.post("/api/session").json()["session"]
    r = small.post("/api/upload", data={"session": sid}, files={"file": ("big.nc", b"\0" * 10_000)})
    assert r.status_code == 413 and "larger than the limit of 4096 bytes" in r.json()["error"]


def test_tabs_do_not_mix(client):
    a, b = open_tab(client), open_tab(client)
    more = client.post("/api/scenario", json={"session": a, "controls": MORE}).json()
    less = client.post("/api/scenario", json={"session": b, "controls": LESS}).json()
    assert deaths_averted(more) > 0 > deaths_averted(less)
    for sid, answer in ((a, more), (b, less)):
        csv = client.get("/api/csv", params={"session": sid, "table": "averted"}).text
        assert f"{deaths_averted(answer):.6g}" in csv


def test_a_country_without_treatment_scales_up_from_nothing(client):
    sid = client.post("/api/session").json()["session"]
    assert client.post("/api/source", json={"session": sid, "kind": "country", "country": "Kenya"}).status_code == 200
    controls = {"start": 2024, "adult_target": 90, "adult_year": 2030, "pmtct_target": 80, "pmtct_year": 2028}
    answer = client.post("/api/scenario", json={"session": sid, "controls": controls}).json()
    on_art = answer["series"]["on_art"]
    t = answer["years"].index(2024)
    # the target is reached in a straight line from the baseline's level (none) in the start year
    assert on_art["scenario"][1][t] == on_art["baseline"][1][t] == 0
    assert on_art["scenario"][1][t + 1] > 0
    assert {row["first_year"] for row in answer["averted"]} == {2024} and deaths_averted(answer) > 0
    r = client.post("/api/source", json={"session": sid, "kind": "country", "country": "Atlantis"})
    assert r.status_code == 400 and "'Atlantis' is not in the UN World Population Prospects" in r.json()["error"]


def test_sessions_are_bounded_and_expire():
    sessions = Sessions(limit=2, idle=60.0)
    first, second = sessions.new(), sessions.new()
    sessions.new()
    assert len(sessions) == 2 and sessions.get(second.id) is second
    with pytest.raises(Exception, match="expired or is unknown"):
        sessions.get(first.id)
    second.used -= 61.0
    with pytest.raises(Exception, match="expired or is unknown"):
        sessions.get(second.id)


@pytest.mark.parametrize("host, loopback", [("127.0.0.1", True), ("::1", True), ("localhost", True),
                                            ("0.0.0.0", False), ("192.168.1.4", False), ("example.org", False)])
def test_loopback_hosts(host, loopback):
    assert is_loopback(host) is loopback


@pytest.mark.python_only
def test_a_non_loopback_host_warns():
    app = shutil.which("kestova-app", path=str(Path(sys.executable).parent)) or ""
    command = [app] if app else [sys.executable, "-m", "kestova_tools.web.server"]
    proc = subprocess.Popen([*command, "--host", "0.0.0.0", "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=20)
    assert "warning: listening on 0.0.0.0, not on the loopback address" in err
    assert line.startswith("kestova-app: the scenario page is at http://0.0.0.0:")


# --- in the browser ----------------------------------------------------------------


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def server():
    import uvicorn

    port = _free_port()
    srv = uvicorn.Server(uvicorn.Config(create_app(), host="127.0.0.1", port=port, log_level="warning"))
    thread = threading.Thread(target=srv.run, daemon=True)
    thread.start()
    deadline = time.monotonic() + 20
    while not srv.started:
        assert time.monotonic() < deadline, "the page's server did not start"
        time.sleep(0.05)
    yield f"http://127.0.0.1:{port}/"
    srv.should_exit = True
    thread.join(timeout=10)


def headless_chromium():
    """Headless Chromium through its driver (scripts/setup-browser.sh installs them)."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    browser, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if not browser or not driver:
        pytest.fail("the browser tests need chromium and chromedriver: run scripts/setup-browser.sh "
                    "(as root it installs Debian's chromium and chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000",
                 "--disable-gpu"):
        options.add_argument(flag)
    return webdriver.Chrome(options=options, service=Service(driver))


@pytest.fixture(scope="module")
def browser(server):
    driver = headless_chromium()
    try:
        yield driver
    finally:
        driver.quit()


def _wait(driver, condition, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        value = driver.execute_script(condition)
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def _set(driver, element_id, value):
    """Moves a control as a user would: its value, then its input and change events."""
    driver.execute_script(
        "const e = document.getElementById(arguments[0]); e.value = arguments[1];"
        "e.dispatchEvent(new Event('input')); e.dispatchEvent(new Event('change'));", element_id, str(value))


def _redrawn(driver, before):
    _wait(driver, f"return window.kestova.redraws > {before} && !document.querySelector('#status')"
                  ".textContent.includes('…')", "the charts to be redrawn")
    return driver.execute_script("return window.kestova.averted")


@pytest.mark.browser
def test_the_page_answers_its_controls(server, browser):
    browser.get(server)
    _wait(browser, "return window.kestova && window.kestova.redraws > 0", "the first charts")
    charts = browser.execute_script("return [...document.querySelectorAll('.chart')].map(d => d.id)")
    assert len(charts) == 5 and all(browser.execute_script(
        f"return document.getElementById('{c}').querySelectorAll('.scatterlayer .trace').length >= 2")
        for c in charts)
    assert "Incidence is an input here" in browser.find_element("id", "incidence").text
    averted = []
    for target in (60, 100):
        n = browser.execute_script("return window.kestova.redraws")
        _set(browser, "adult_target", target)
        averted.append(_redrawn(browser, n))
    assert averted[1]["hiv_deaths"] > averted[0]["hiv_deaths"]  # more treatment: fewer deaths
    row = browser.find_element("css selector", "#averted tr[data-averted=hiv_deaths] .median").text
    assert row == f"{round(averted[1]['hiv_deaths']):,}"
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    assert browser.save_screenshot(str(ARTIFACTS / "scenario-page.png"))


@pytest.mark.browser
def test_a_bad_upload_shows_its_message(server, browser, tmp_path):
    browser.get(server)
    _wait(browser, "return window.kestova && window.kestova.redraws > 0", "the first charts")
    bad = tmp_path / "survey.nc"
    bad.write_text("year,prevalence\n2010,0.1\n")
    browser.find_element("id", "upload").send_keys(str(bad))
    message = _wait(browser, "const e = document.getElementById('error'); return !e.hidden && e.textContent",
                    "the upload's message")
    assert "survey.nc is neither a parameter set nor a fit" in message
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    browser.save_screenshot(str(ARTIFACTS / "scenario-page-bad-upload.png"))
