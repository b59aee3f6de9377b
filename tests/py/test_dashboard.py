"""The monitor's dashboard in headless Chromium (Debian's chromium and
chromium-driver, through Debian's python3-selenium), against a monitor whose
database the test seeds."""

import os
import shutil
import sqlite3
import subprocess
import tempfile
import time

import pytest

from conftest import free_port, stop, wait_for_port

HOSTILE = '<img src=x onerror="window.__pwned=1">"\'\\'
SEEDED = "http://seed.example:8080"


@pytest.fixture
def browser():
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if not chromium or not driver:
        pytest.skip("chromium and chromium-driver are not installed")
    profile = tempfile.mkdtemp(prefix="velkor-chromium-")
    options = Options()
    options.binary_location = chromium
    for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--window-size=1200,1600", f"--user-data-dir={profile}"):
        options.add_argument(arg)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium will not start as root without it
    b = webdriver.Chrome(service=Service(driver), options=options)
    try:
        yield b
    finally:
        b.quit()
        shutil.rmtree(profile, ignore_errors=True)


def seed(db):
    now = int(time.time() * 1000)
    rows = []
    for i in range(20):
        rows.append((now - i * 900_000, SEEDED, "internet", 12.0 + i % 3, 1.5, 90.0 + i, 40.0 + i,
                     6100, ""))
    rows.append((now - 30 * 60_000 + 1, SEEDED, "internet", None, None, None, None, 900,
                 "Ping failed against server"))
    for i in range(3):
        rows.append((now - i * 600_000, HOSTILE, "lan", 0.4, None, 900.0, 880.0, 4200, ""))
    with sqlite3.connect(db, timeout=10) as c:
        c.executemany("INSERT INTO results (started_ms, target, kind, ping_ms, jitter_ms,"
                      " download_mbps, upload_mbps, duration_ms, error)"
                      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)


def test_dashboard_shows_the_database(velkor_cli, browser, tmp_path):
    db = tmp_path / "r.db"
    port = free_port()
    proc = subprocess.Popen([velkor_cli, "monitor", "--serve", str(free_port()), "--db", str(db),
                             "--listen", f"127.0.0.1:{port}"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert wait_for_port(port, proc)
        seed(db)
        browser.get(f"http://127.0.0.1:{port}/")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if len(browser.find_elements("css selector", "#charts canvas")) == 4:
                break
            time.sleep(0.2)
        counts = browser.execute_script(
            "return Object.values(Chart.instances).map(c => c.data.datasets.map(d => d.data.length));")
        # per target: rates (download, upload, failed) and latency (ping, jitter, failed)
        assert sorted(counts) == sorted([[20, 20, 1], [20, 20, 1], [3, 3, 0], [3, 0, 0]])
        headings = [h.text for h in browser.find_elements("css selector", "#charts h2")]
        assert sorted(headings) == sorted([SEEDED, HOSTILE]), "the hostile name shows as text"
        assert browser.execute_script("return window.__pwned === undefined;")
        assert browser.find_elements("css selector", "img") == []
        cells = [td.text for td in browser.find_elements("css selector", "#runs td")]
        assert "failed: Ping failed against server" in cells
        shot = os.environ.get("VELKOR_SCREENSHOT", str(tmp_path / "dashboard.png"))
        assert browser.save_screenshot(shot)
        assert os.path.getsize(shot) > 10_000
    finally:
        stop(proc)
