"""The monitor's dashboard in headless Chromium (Debian's chromium and
chromium-driver, through Debian's python3-selenium), against a monitor whose
database the test seeds."""

import base64
import hashlib
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import tempfile
import time
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

import pytest

from conftest import seed_results, start_monitor, stored_run

HOSTILE = '<img src=x onerror="window.__pwned=1">"\'\\'
SEEDED = "http://seed.example:8080"


def chromium(*extra):
    """Headless Chromium through its driver, with extra arguments; a
    generator that yields it and quits it."""
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    binary, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if not binary or not driver:
        pytest.skip("chromium and chromium-driver are not installed")
    profile = tempfile.mkdtemp(prefix="velkor-chromium-")
    options = Options()
    options.binary_location = binary
    for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--window-size=1200,1600", f"--user-data-dir={profile}",
                *extra):
        options.add_argument(arg)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium will not start as root without it
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    b = webdriver.Chrome(service=Service(driver), options=options)
    try:
        yield b
    finally:
        b.quit()
        shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture
def browser():
    yield from chromium()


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
    seed_results(db, (stored_run(*r) for r in rows))
    return rows


@pytest.fixture
def dashboard(velkor_cli, tmp_path):
    """Seeds a database with seed(db), then starts a monitor with no targets
    of its own (and extra options) serving it; returns (database path, the
    seeded rows, base URL)."""
    started = []

    def start(seed, *extra):
        db = tmp_path / "r.db"
        rows = seed(db)
        started.append(start_monitor(velkor_cli, "--db", str(db), *extra, serve=True))
        return db, rows, started[-1].base

    yield start
    for m in started:
        m.stop()


def test_dashboard_shows_the_database(dashboard, browser):
    _, _, base = dashboard(seed)
    browser.get(base + "/")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if len(browser.find_elements("css selector", "#charts canvas")) == 6:
            break
        time.sleep(0.2)
    counts = browser.execute_script(
        "return Object.values(Chart.instances).map(c => c.data.datasets.map(d => d.data.length));")
    # per target: rates (download, upload, failed), latency (ping, jitter, failed) and
    # latency under load (idle, during download, during upload, failed), a failure a gap in
    # each line; the LAN target has no jitter; runs without probes leave the last empty
    assert sorted(counts) == sorted([[21, 21, 1], [21, 21, 1], [1, 1, 1, 1], [3, 3, 0], [3, 0],
                                     [0, 0, 0, 0]])
    headings = [h.text for h in browser.find_elements("css selector", "#charts h2")]
    assert sorted(headings) == sorted([SEEDED, HOSTILE]), "the hostile name shows as text"
    assert browser.execute_script("return window.__pwned === undefined;")
    assert browser.find_elements("css selector", "img") == []
    cells = [td.text for td in browser.find_elements("css selector", "#runs td")]
    assert "failed: Ping failed against server" in cells


def test_the_runs_table_pages_and_filters_through_the_api(dashboard, browser):
    _, rows, base = dashboard(seed)
    browser.get(base + "/")

    def choose(select, value):  # as a user's pick: the value, then the event
        browser.execute_script("const s = document.querySelector(arguments[0]);"
                               "s.value = arguments[1]; s.dispatchEvent(new Event('change'));",
                               select, value)

    def table():
        wait_for(browser, "return document.querySelectorAll('#runs tbody tr').length > 0;")
        time.sleep(0.3)
        return (browser.find_element("css selector", "#runs-count").text,
                [tr.find_elements("css selector", "td")[1].text
                 for tr in browser.find_elements("css selector", "#runs tbody tr")],
                [tr.find_elements("css selector", "td")[-1].text
                 for tr in browser.find_elements("css selector", "#runs tbody tr")])
    count, targets, _ = table()
    assert count == f"1–20 of {len(rows)}" and len(targets) == 20
    browser.find_element("css selector", "#runs-older").click()
    wait_for(browser, "return document.querySelector('#runs-count').textContent.startsWith('21');")
    count, targets, _ = table()
    assert count == f"21–{len(rows)} of {len(rows)}" and len(targets) == len(rows) - 20
    assert browser.find_element("css selector", "#runs-older").get_attribute("disabled")
    browser.find_element("css selector", "#runs-newer").click()
    wait_for(browser, "return document.querySelector('#runs-count').textContent.startsWith('1–');")
    choose("#runs-result", "failed")
    wait_for(browser, "return document.querySelector('#runs-count').textContent === '1–1 of 1';")
    _, _, results = table()
    assert results == ["failed: Ping failed against server"]
    choose("#runs-result", "")
    choose("#runs-target", HOSTILE)
    wait_for(browser, "return document.querySelector('#runs-count').textContent === '1–3 of 3';")
    _, targets, _ = table()
    assert targets == [HOSTILE] * 3


def test_dashboard_over_https_with_its_certificate_trusted(dashboard, tmp_path):
    """The monitor over TLS, its certificate trusted by the browser (by the
    key's hash, as an enterprise policy pins one): the page, its script,
    Chart.js and the API all come over https, and nothing is refused."""
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    public = subprocess.run(["openssl", "x509", "-in", str(cert), "-pubkey", "-noout"],
                            check=True, capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=public,
                         check=True, capture_output=True).stdout
    spki = base64.b64encode(hashlib.sha256(der).digest()).decode()
    config = tmp_path / "web.yml"
    config.write_text(f"tls_server_config:\n  cert_file: {cert}\n  key_file: {key}\n")
    _, _, base = dashboard(seed, "--web-config", str(config))
    url = base.replace("http://127.0.0.1", "https://localhost")
    for browser in chromium(f"--ignore-certificate-errors-spki-list={spki}"):
        browser.get(url + "/")
        wait_for(browser, "return document.querySelectorAll('#charts canvas').length === 6;")
        assert browser.execute_script("return location.protocol;") == "https:"
        assert browser.execute_script("return typeof Chart;") == "function"
        errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
        assert errors == [], errors


def test_dashboard_shows_what_fires_and_the_thresholds(dashboard, browser):
    db, _, base = dashboard(seed, "--alert", "download<95Mbit/s; ping>13ms; failed",
                            "--alert", "upload<70%")
    now = int(time.time() * 1000)
    with sqlite3.connect(db, timeout=10) as c:
        c.execute("INSERT INTO alerts (rule, target, kind, alertname, started_ms, value, threshold,"
                  " unit, summary, cause) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  ("download<95Mbit/s", SEEDED, "internet", "VelkorDownloadLow", now - 3_600_000,
                   91.0, 95.0, "Mbit/s", "download 91 Mbit/s, below 95 Mbit/s " + HOSTILE, ""))
        c.execute("INSERT INTO alerts (rule, target, kind, alertname, started_ms, ended_ms,"
                  " unit, summary, cause) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  ("failed", HOSTILE, "lan", "VelkorRunFailed", now - 7_200_000,
                   now - 5_400_000, "", "the run failed", "refused"))
    browser.get(base + "/")
    lines = wait_for(browser, """
        const charts = Object.values(Chart.instances);
        if (charts.length < 6) return null;
        return charts.map(c => [c.canvas.closest('section').dataset.target,
                                c.data.datasets.filter(d => d.threshold)
                                 .map(d => [d.label, d.data.map(p => p.y)])]);""")
    assert lines, "the charts did not draw"
    by_chart = sorted(map(repr, lines))
    # each absolute rule on the chart of its figure, for every target; the
    # relative one and 'failed' have no line to draw
    expected = []
    for target in (SEEDED, HOSTILE):
        expected += [[target, [["download<95Mbit/s", [95, 95]]]], [target, [["ping>13ms", [13, 13]]]],
                     [target, []]]
    assert by_chart == sorted(map(repr, expected))
    box = browser.find_element("css selector", "#alerts")
    assert box.is_displayed()
    assert box.find_element("css selector", "h2").text == "1 alert firing"
    shown = box.find_elements("css selector", "p.alert")
    assert len(shown) == 1 and "VelkorDownloadLow (download<95Mbit/s) on " + SEEDED in shown[0].text
    assert HOSTILE in shown[0].text, "the summary shows as text"
    assert browser.execute_script("return window.__pwned === undefined;")
    assert browser.find_elements("css selector", "img") == []
    # and the target's own section says so too
    mine = browser.find_elements("css selector", f'section[data-target="{SEEDED}"] p.alert')
    assert len(mine) == 1
    # its last run succeeded, yet an alert fires for it: its state is no green "ok"
    states = {target: browser.execute_script(
        "return [...document.querySelectorAll('section')]"
        ".find(s => s.dataset.target === arguments[0]).querySelector('.state');", target)
        for target in (SEEDED, HOSTILE)}
    assert states[SEEDED].text == "degraded: VelkorDownloadLow (download<95Mbit/s)"
    assert states[SEEDED].get_attribute("class") == "state degraded"
    assert states[SEEDED].value_of_css_property("color") != \
        states[HOSTILE].value_of_css_property("color")
    assert states[HOSTILE].text == "ok", "its alert has ended"


INTERNET = "http://speedtest.example.net"
LAN = "192.0.2.10:5203"
HALF_HOUR = 1_800_000


def seed_week(db, now):
    """Two targets over a week, a run every half hour but for three hours
    when the monitor was down: an internet line around 95/40 Mbit/s that
    dips in the evenings, and a LAN peer near 940 Mbit/s that was down for
    two hours on the third night and fails again since the last hour.
    Returns the rows."""
    rng = random.Random(7)
    rows = []
    for i in range(7 * 48):
        if 200 <= i < 206:
            continue  # the monitor was down for three hours on the fifth day
        t = now - i * HALF_HOUR - 60_000
        evening = datetime.fromtimestamp(t / 1000, timezone.utc).hour in (18, 19, 20)
        idle = 11 + rng.random() * 2
        rows.append((t, INTERNET, "internet", 11 + rng.random() * 3, 0.8 + rng.random(),
                     (70 if evening else 94) + rng.random() * 4, 38 + rng.random() * 3, 6100, "",
                     idle, (180 if evening else 60) + rng.random() * 20, 90 + rng.random() * 30))
        lan_down = i < 2 or 96 <= i < 100
        if lan_down:
            rows.append((t + 5000, LAN, "lan", None, None, None, None, 5021,
                         f"{LAN} accepted the connection but did not answer the ping",
                         None, None, None))
        else:
            rows.append((t + 5000, LAN, "lan", 0.3 + rng.random() * 0.2, None,
                         935 + rng.random() * 6, 930 + rng.random() * 6, 4230, "",
                         0.2, 1.5 + rng.random(), 1.2 + rng.random()))
    def probed(idle, download, upload):
        if idle is None:
            return None
        return {"idle": {"median_ms": idle, "samples": 20}, "download": {"median_ms": download},
                "upload": {"median_ms": upload}, "rpm": 60000 / ((download + upload) / 2)}
    seed_results(db, (stored_run(*r[:9], loaded=probed(*r[9:])) for r in rows))
    return rows


def wait_for(browser, script, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = browser.execute_script(script)
        if value:
            return value
        time.sleep(0.2)
    pytest.fail("the page did not get there: " + script)


def x_ticks(browser):
    """(value, label) of the time axis of every chart on the page."""
    return browser.execute_script(
        "return Object.values(Chart.instances).map(c => c.scales.x.ticks.map(t => "
        "[t.value, Array.isArray(t.label) ? t.label.join(' ') : t.label]));")


def test_dashboard_summary_ticks_and_times(dashboard, browser):
    now = int(time.time() * 1000)
    _, rows, base = dashboard(lambda db: seed_week(db, now))
    kolkata = ZoneInfo("Asia/Kolkata")  # UTC+05:30: its round hours are not UTC's
    browser.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": "Asia/Kolkata"})
    browser.get(base + "/")
    wait_for(browser, "return document.querySelectorAll('#charts canvas').length === 6 && "
                      "document.querySelectorAll('.summary').length === 2;")

    # the summary above each target's charts, against the seeded rows
    for target in (INTERNET, LAN):
        mine = sorted((r for r in rows if r[1] == target), key=lambda r: r[0])
        last = mine[-1]
        section = f'section[data-target="{target}"]'
        state = browser.find_element("css selector", section + " .state")
        day = [r for r in mine if r[0] >= now - 86_400_000 and not r[8]]
        if target == LAN:
            first_failure = mine[-2][0]  # the last two runs failed
            assert state.text.startswith("failing since "), state.text
            assert state.text.endswith(": " + last[8])
            assert state.get_attribute("data-failing-since") == str(first_failure)
        else:
            assert state.text == "ok"
        for figure, column in (("ping", 3), ("download", 5), ("upload", 6)):
            median = browser.find_element("css selector",
                                          f'{section} td.median[data-figure="{figure}"]')
            assert float(median.get_attribute("data-value")) == pytest.approx(
                statistics.median(r[column] for r in day)), (target, figure)
            shown = browser.find_element("css selector",
                                         f'{section} td.last[data-figure="{figure}"]')
            if last[column] is None:
                assert shown.text == "–"
            else:
                assert float(shown.get_attribute("data-value")) == pytest.approx(last[column])
        runs = browser.find_element("css selector", section + " th.median").text
        failed = sum(1 for r in mine if r[0] >= now - 86_400_000 and r[8])
        assert f"({len([r for r in mine if r[0] >= now - 86_400_000])} runs" in runs
        assert (f", {failed} failed)" in runs) == (failed > 0)

    # the time axis: round local times that suit the span, each label once
    def check_ticks(step_ms, is_round):
        for ticks in x_ticks(browser):
            values = [value for value, _ in ticks]
            labels = [label for _, label in ticks]
            assert 6 <= len(ticks) <= 8, ticks
            assert {b - a for a, b in zip(values, values[1:])} == {step_ms}, ticks
            assert len(set(labels)) == len(labels), labels
            for value in values:
                assert is_round(datetime.fromtimestamp(value / 1000, kolkata)), (value, ticks)
    check_ticks(3 * 3_600_000, lambda t: t.minute == 0 and t.hour % 3 == 0)  # 24 h
    browser.find_element("css selector", 'button[data-range="604800000"]').click()
    time.sleep(1)
    wait_for(browser, "return document.querySelectorAll('#charts canvas').length === 6;")
    check_ticks(86_400_000, lambda t: (t.hour, t.minute) == (0, 0))  # 7 d: local midnights
    midnight = x_ticks(browser)[0][0][0]
    utc = datetime.fromtimestamp(midnight / 1000, timezone.utc)
    assert (utc.hour, utc.minute) == (18, 30), "local midnight, not UTC's"

    # the table's times are local too, with UTC on hover
    first = browser.find_element("css selector", "#runs tbody tr td")
    newest = max(r[0] for r in rows)
    local = datetime.fromtimestamp(newest / 1000, kolkata)
    assert first.text.endswith(local.strftime("%H:%M")), first.text
    assert first.get_attribute("title") == datetime.fromtimestamp(
        newest / 1000, timezone.utc).strftime("%Y-%m-%d %H:%M UTC")

    # no line across a failure or an outage: each is a gap (a null) in every line; the
    # LAN target's latency chart has no jitter; each failure is a red band where it was
    lines = browser.execute_script(
        "return Object.values(Chart.instances).map(c => [c.canvas.closest('section').dataset.target,"
        " c.data.datasets.map(d => [d.label, d.data.map(p => [p.x, p.y])])]);")
    lan_failures = sorted(r[0] for r in rows if r[1] == LAN and r[8])
    internet_runs = sorted(r[0] for r in rows if r[1] == INTERNET)
    outage = next(b for a, b in zip(internet_runs, internet_runs[1:]) if b - a > 2 * HALF_HOUR)
    for target, datasets in lines:
        labels = [label for label, _ in datasets]
        assert labels in (["download", "upload", "failed"], ["ping", "jitter", "failed"],
                          ["ping", "failed"],
                          ["idle", "during download", "during upload", "failed"]), labels
        if target == LAN:
            assert labels != ["ping", "jitter", "failed"], "no jitter for a LAN target"
        for label, points in datasets:
            if label == "failed":
                continue
            gaps = [x for x, y in points if y is None]
            failures = lan_failures if target == LAN else []
            outages = [x for x in gaps if x not in failures]
            assert [x for x in gaps if x in failures] == failures, (label, gaps)
            assert len(outages) == 1 and outage - 4 * HALF_HOUR < outages[0] < outage, (label, gaps)
    band = browser.execute_script("""
        const c = Object.values(Chart.instances).find(c => c.canvas.closest('section').dataset.target
                                                         === arguments[0]);
        const x = Math.round(c.scales.x.getPixelForValue(arguments[1]));
        const y = Math.round((c.chartArea.top + c.chartArea.bottom) / 2);
        const ratio = c.canvas.width / c.canvas.clientWidth;
        return Array.from(c.ctx.getImageData(x * ratio, y * ratio, 1, 1).data);""",
        LAN, lan_failures[len(lan_failures) // 2])
    assert band[0] > band[1] + 20 and band[0] > band[2] + 20, f"no red band: {band}"

    # latency under load: a point for each run that was probed; the last run's RPM above
    for target, datasets in lines:
        for label, points in datasets:
            if label.startswith("during "):
                values = [y for _, y in points if y is not None]
                assert len(values) == sum(1 for r in rows if r[1] == target and not r[8]), label
    last_internet = max((r for r in rows if r[1] == INTERNET), key=lambda r: r[0])
    rpm = browser.find_element("css selector",
                               f'section[data-target="{INTERNET}"] td.last[data-figure="rpm"]')
    assert float(rpm.get_attribute("data-value")) == pytest.approx(  # a whole number
        60000 / ((last_internet[10] + last_internet[11]) / 2), abs=0.5)

    # a page load asks for nothing it does not have (no /favicon.ico 404)
    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == [], errors

    # on a narrow screen the page keeps its width, the table scrolls, no time wraps
    browser.set_window_size(420, 900)
    browser.refresh()
    wait_for(browser, "return document.querySelectorAll('#runs tbody tr').length > 0;")
    fits = browser.execute_script(
        "const t = document.querySelector('#runs').parentNode;"
        "const text = document.createRange();"
        "text.selectNodeContents(document.querySelector('#runs tbody td'));"
        "return [document.documentElement.scrollWidth <= window.innerWidth + 1,"
        "        t.scrollWidth > t.clientWidth, text.getClientRects().length];")
    assert fits == [True, True, 1], fits
    # and each target's figures, last and usual, are on the screen, none scrolled off
    outside = browser.execute_script(
        "return Array.from(document.querySelectorAll('.summary td')).filter("
        "  td => td.getBoundingClientRect().right > window.innerWidth + 1).length;")
    assert outside == 0
    browser.set_window_size(1280, 1600)
    browser.refresh()
    wait_for(browser, "return document.querySelectorAll('#charts canvas').length === 6;")
    # at 1280 px a target's charts stand side by side and fill its width
    filled = browser.execute_script("""
        const s = document.querySelector('section[data-target]');
        const g = s.querySelector('.chart-grid').getBoundingClientRect();
        const charts = Array.from(s.querySelectorAll('.chart')).map(c => c.getBoundingClientRect());
        const row = charts.filter(c => Math.abs(c.top - charts[0].top) < 2);
        return [row.length, row.reduce((w, c) => w + c.width, 0) / g.width,
                g.width / s.getBoundingClientRect().width];""")
    assert filled[0] >= 2 and filled[1] >= 0.9 and filled[2] >= 0.95, filled
    browser.set_window_size(1200, 1600)

    shot = os.environ.get("VELKOR_SCREENSHOT")
    if shot:
        browser.refresh()
        wait_for(browser, "return document.querySelectorAll('#charts canvas').length === 6;")
        browser.find_element("css selector", 'button[data-range="604800000"]').click()
        time.sleep(1)
        assert browser.save_screenshot(shot)
