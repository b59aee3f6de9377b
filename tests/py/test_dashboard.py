"""The monitor's dashboard in headless Chromium (Debian's chromium and
chromium-driver, through Debian's python3-selenium), against a monitor whose
database the test seeds."""

import base64
import hashlib
import os
import random
import re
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
from tls_support import bcrypt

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
    charts_drawn(browser, 4)
    counts = browser.execute_script(
        "return Object.values(Chart.instances).map(c => c.data.datasets.map(d => d.data.length));")
    # per target: rates (download, upload, failed) and latency (ping, jitter, failed), a
    # failure a gap in each line; the LAN target has no jitter; runs that were not probed
    # draw no empty charts of the probes' figures (under load, loss, TLS)
    assert sorted(counts) == sorted([[21, 21, 1], [21, 21, 1], [3, 3, 0], [3, 0]])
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


@pytest.mark.parametrize("user", [None, "admin"], ids=["open", "credentials-in-the-url"])
def test_dashboard_over_https_with_its_certificate_trusted(dashboard, tmp_path, user):
    """The monitor over TLS, its certificate trusted by the browser (by the
    key's hash, as an enterprise policy pins one): the page, its script,
    Chart.js and the API all come over https, and nothing is refused. Behind
    basic auth, opened as https://admin:pw@HOST/, a fetch of a relative URL
    would carry the page's credentials and is refused by the browser: the
    page asks on its origin, whose authorisation the browser keeps."""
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
    text = f"tls_server_config:\n  cert_file: {cert}\n  key_file: {key}\n"
    if user:
        text += f"basic_auth_users:\n  {user}: {bcrypt('pw')}\n"
    config.write_text(text)
    _, _, base = dashboard(seed, "--web-config", str(config))
    url = base.replace("http://127.0.0.1", f"https://{user}:pw@localhost" if user else "https://localhost")
    for browser in chromium(f"--ignore-certificate-errors-spki-list={spki}"):
        browser.get(url + "/")
        charts_drawn(browser, 4)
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
        if (charts.length < 4) return null;
        return charts.map(c => [c.canvas.closest('section').dataset.target,
                                c.data.datasets.filter(d => d.threshold)
                                 .map(d => [d.label, d.data.map(p => p.y)])]);""")
    assert lines, "the charts did not draw"
    by_chart = sorted(map(repr, lines))
    # each absolute rule on the chart of its figure, for every target; the
    # relative one and 'failed' have no line to draw
    expected = []
    for target in (SEEDED, HOSTILE):
        expected += [[target, [["download<95Mbit/s", [95, 95]]]], [target, [["ping>13ms", [13, 13]]]]]
    assert by_chart == sorted(map(repr, expected))
    # each line in the colour of the one series it watches, not of the others on its chart
    colours = browser.execute_script("""
        return Object.values(Chart.instances).flatMap(c => c.data.datasets.filter(d => d.threshold)
            .map(t => [t.figure, t.borderColor,
                       c.data.datasets.filter(d => !d.threshold && d.label !== 'failed')
                        .map(d => [d.label, d.borderColor])]));""")
    assert colours
    for figure, colour, series in colours:
        own = dict(series)
        assert own[figure] == colour, (figure, colour, series)
        assert all(c != colour for label, c in series if label != figure), (figure, series)
    box = browser.find_element("css selector", "#alerts")
    assert box.is_displayed()
    assert box.find_element("css selector", "h2").text == "1 alert firing"
    shown = box.find_elements("css selector", "p.alert")
    assert len(shown) == 1 and "VelkorDownloadLow (download<95Mbit/s) on " + SEEDED in shown[0].text
    assert HOSTILE in shown[0].text, "the summary shows as text"
    assert browser.execute_script("return window.__pwned === undefined;")
    assert browser.find_elements("css selector", "img") == []
    # its last run succeeded, yet an alert fires for it: its card is degraded, no green "ok"
    cards = {target: card_of(browser, target) for target in (SEEDED, HOSTILE)}
    states = {target: card.find_element("css selector", ".state") for target, card in cards.items()}
    assert states[SEEDED].text == "degraded: VelkorDownloadLow (download<95Mbit/s)"
    assert cards[SEEDED].get_attribute("data-state") == "degraded"
    for css in ("color",):
        assert states[SEEDED].value_of_css_property(css) != states[HOSTILE].value_of_css_property(css)
    assert cards[SEEDED].value_of_css_property("border-left-color") != \
        cards[HOSTILE].value_of_css_property("border-left-color")
    assert states[HOSTILE].text == "ok", "its alert has ended"
    assert cards[HOSTILE].get_attribute("data-state") == "ok"


INTERNET = "https://speedtest.example.net"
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
    def probed(target, idle, download, upload):
        if idle is None:
            return None
        # the probes' segments, a few sent again; TLS handshakes for the https target
        loaded = {"idle": {"median_ms": idle, "samples": 20}, "download": {"median_ms": download},
                  "upload": {"median_ms": upload}, "rpm": 60000 / ((download + upload) / 2)}
        for phase in ("idle", "download", "upload"):
            loaded[phase].update(segments=400, retransmitted=rng.randrange(4))
            if target.startswith("https:"):
                loaded[phase].update(tls_median_ms=loaded[phase]["median_ms"] * 2 + 3,
                                     tls_samples=10)
        return loaded
    seeded = [stored_run(*r[:9], loaded=probed(r[1], *r[9:])) for r in rows]
    seed_results(db, seeded)
    return rows, seeded


def charts_drawn(browser, count):
    """Waits until the page has drawn count charts."""
    wait_for(browser, "return typeof Chart !== 'undefined' && "
                      "Object.keys(Chart.instances).length === %d && "
                      "document.querySelectorAll('#charts canvas').length === %d;" % (count, count))


def card_of(browser, target):
    return browser.execute_script(
        "return [...document.querySelectorAll('.card')].find(c => c.dataset.target === arguments[0]);",
        target)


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


def loss_of(run):
    """A seeded run's loss in percent, as the monitor derives it."""
    phases = [run["loaded"][p] for p in ("idle", "download", "upload")]
    return 100 * sum(p["retransmitted"] for p in phases) / sum(p["segments"] for p in phases)


def test_dashboard_summary_ticks_and_times(dashboard, browser):
    now = int(time.time() * 1000)
    _, (rows, seeded), base = dashboard(lambda db: seed_week(db, now))
    kolkata = ZoneInfo("Asia/Kolkata")  # UTC+05:30: its round hours are not UTC's
    browser.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": "Asia/Kolkata"})
    browser.get(base + "/")
    # the https target: ping, rates, under load, loss and TLS; the LAN one no TLS
    charts_drawn(browser, 9)
    wait_for(browser, "return document.querySelectorAll('.card').length === 2;")

    # a card for each target, against the seeded rows
    for target in (INTERNET, LAN):
        mine = sorted((r for r in rows if r[1] == target), key=lambda r: r[0])
        last = mine[-1]
        card = f'.card[data-target="{target}"]'
        state = browser.find_element("css selector", card + " .state")
        today = [r for r in mine if r[0] >= now - 86_400_000]
        day = [r for r in today if not r[8]]
        week = [r for r in mine if not r[8]]
        if target == LAN:
            first_failure = mine[-2][0]  # the last two runs failed
            assert state.text.startswith("failing since "), state.text
            assert state.text.endswith(": " + last[8])
            assert state.get_attribute("data-failing-since") == str(first_failure)
        else:
            assert state.text == "ok"
        for figure, column in (("ping", 3), ("download", 5), ("upload", 6)):
            def value(kind):
                td = browser.find_element("css selector", f'{card} td.{kind}[data-figure="{figure}"]')
                return td.text, td.get_attribute("data-value")
            text, median = value("median")
            assert float(median) == pytest.approx(
                statistics.median(r[column] for r in day)), (target, figure)
            text, shown = value("last")
            if last[column] is None:
                assert text == "–"
            else:
                assert float(shown) == pytest.approx(last[column])
            # the day's median against the week's, as a relative rule takes the week
            usual = statistics.median(r[column] for r in week)
            text, moved = value("change")
            assert float(moved) == pytest.approx(
                (statistics.median(r[column] for r in day) - usual) / usual * 100), (target, figure)
            assert text.endswith(" %") and text[0] in "+\u22120", text
        runs = browser.find_element("css selector", card + " .runs").text
        failed = len(today) - len(day)
        assert f"24 h: {len(today)} runs" in runs, runs
        assert runs.endswith(f", {failed} failed") == (failed > 0), runs
        # the trend line: a point for each run with a download, broken where one
        # failed (each marked) or the monitor was down
        trend = browser.execute_script(
            "const t = document.querySelector(arguments[0] + ' svg.trend');"
            "return [[...t.querySelectorAll('polyline')].map("
            "          l => l.getAttribute('points').trim().split(/ +/).length),"
            "        t.querySelectorAll('rect.failed').length, t.dataset.figure];", card)
        assert trend[2] == "download"
        assert sum(trend[0]) == len(day) and trend[1] == len(today) - len(day), trend
        assert len(trend[0]) == 1, "no failure or outage inside the day: one line"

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
    charts_drawn(browser, 9)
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
                          ["ping", "failed"], ["loss", "failed"],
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
                               f'.card[data-target="{INTERNET}"] td.last[data-figure="rpm"]')
    assert float(rpm.get_attribute("data-value")) == pytest.approx(  # a whole number
        60000 / ((last_internet[10] + last_internet[11]) / 2), abs=0.5)

    # loss, of the probes' segments over the three phases; the TLS handshakes apart,
    # for the https target alone
    axes = browser.execute_script(
        "return [...document.querySelectorAll('.chart')].map("
        "  c => [c.closest('section').dataset.target, c.dataset.axis]);")
    assert sorted(a for t, a in axes if t == INTERNET) == sorted(
        ["ms", "Mbit/s", "ms under load", "% loss", "ms TLS handshake"]), axes
    assert "ms TLS handshake" not in [a for t, a in axes if t == LAN], axes
    loss = browser.execute_script(
        "return Object.values(Chart.instances).filter(c => c.canvas.parentNode.dataset.axis === "
        "'% loss' && c.canvas.closest('section').dataset.target === arguments[0])[0]"
        ".data.datasets[0].data.filter(p => p.y !== null).map(p => [p.x, p.y]);", INTERNET)
    expected = {r["started_ms"]: round(loss_of(r), 3) for r in seeded
                if r["target"] == INTERNET and r["ok"] and r["started_ms"] >= now - 7 * 86_400_000}
    assert dict(loss) == pytest.approx(expected)

    # a page load asks for nothing it does not have (no /favicon.ico 404)
    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == [], errors

    # on a narrow screen nothing scrolls sideways: each run is a block with its figures
    # named and its result, no time wraps, and each card's figures, last and usual, are
    # on the screen
    browser.set_window_size(420, 900)
    browser.refresh()
    wait_for(browser, "return document.querySelectorAll('#runs tbody tr').length > 0;")
    fits = browser.execute_script("""
        const t = document.querySelector('#runs').parentNode;
        const text = document.createRange();
        text.selectNodeContents(document.querySelector('#runs tbody td'));
        const shown = [...document.querySelectorAll('#runs td, .card td')]
            .filter(td => td.getClientRects().length);
        const label = getComputedStyle(document.querySelector('#runs td[data-label]'), '::before');
        return [document.documentElement.scrollWidth <= window.innerWidth + 1,
                t.scrollWidth <= t.clientWidth + 1, text.getClientRects().length,
                shown.filter(td => td.getBoundingClientRect().right > window.innerWidth + 1).length,
                shown.filter(td => td.classList.contains('result')).length,
                label.content];""")
    assert fits == [True, True, 1, 0, 20, '"ping ms "'], fits
    browser.set_window_size(1280, 1600)
    browser.refresh()
    charts_drawn(browser, 9)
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



def test_a_loss_of_none_shows_the_most_it_may_be(dashboard, browser):
    """A last run that sent none of its 1,200 counted segments again reads
    "< 0.25" (%): "0.0" claims more than the count can. One that resent
    two reads its figure."""
    now = int(time.time() * 1000)

    def loaded(resent):
        return {**{p: {"median_ms": 12.0, "samples": 20, "segments": 400, "retransmitted": r}
                   for p, r in zip(("idle", "download", "upload"), resent)}, "rpm": 5000}

    def seed_two(db):
        seed_results(db, [stored_run(now - 60_000, "http://clean.example", "internet", 12, 1,
                                     90, 40, loaded=loaded((0, 0, 0))),
                          stored_run(now - 60_000, "http://lossy.example", "internet", 12, 1,
                                     90, 40, loaded=loaded((0, 2, 0)))])
    _, _, base = dashboard(seed_two)
    browser.get(base + "/")
    wait_for(browser, "return document.querySelectorAll('.card td.last[data-figure=\"loss\"]')"
                      ".length === 2;")
    cells = {target: browser.find_element(
        "css selector", f'.card[data-target="{target}"] td.last[data-figure="loss"]')
        for target in ("http://clean.example", "http://lossy.example")}
    clean, lossy = cells["http://clean.example"], cells["http://lossy.example"]
    assert clean.text == "< 0.25", clean.text
    assert "under 0.25 %" in clean.get_attribute("title")
    assert lossy.text == "0.2", lossy.text


def test_the_states_at_a_glance(dashboard, browser):
    """A week of two targets and a third that just began, an alert firing for
    one and another failing: at 1280 px the three cards, each in its state,
    are on the first screen; at 420 px the first card's figures are. With
    VELKOR_SCREENSHOTS naming a folder, the test leaves its pictures there
    (the README's)."""
    now = int(time.time() * 1000)
    fresh = "http://192.0.2.80:8080"

    rows = []

    def seed_three(db):
        rows.extend(seed_week(db, now)[0])
        seed_results(db, (stored_run(now - i * HALF_HOUR - 90_000, fresh, "internet", 3.1, 0.2,
                                     480.0 + i, 95.0, 6100) for i in range(4)))
        return rows
    db, _, base = dashboard(seed_three)
    with sqlite3.connect(db, timeout=10) as c:
        c.execute("INSERT INTO alerts (rule, target, kind, alertname, started_ms, value, threshold,"
                  " unit, summary, cause) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  ("download_latency>150ms", INTERNET, "internet", "VelkorDownloadLatencyHigh",
                   now - 3_000_000, 185.0, 150.0, "ms",
                   "latency during download 185 ms, above 150 ms for 3 runs", ""))
    pictures = os.environ.get("VELKOR_SCREENSHOTS")
    for width, height in ((1280, 1000), (420, 900)):
        browser.set_window_size(width, height)
        browser.get(base + "/")
        wait_for(browser, "return document.querySelectorAll('.card').length === 3 && "
                          "!document.querySelector('#alerts').hidden;")
        charts_drawn(browser, 11)
        cards = browser.execute_script("""
            return [...document.querySelectorAll('.card')].map(c => [c.dataset.target,
                c.dataset.state, c.getBoundingClientRect().bottom <= window.innerHeight,
                [...c.querySelectorAll('td')].every(
                    td => td.getBoundingClientRect().right <= window.innerWidth)]);""")
        states = {target: state for target, state, _, _ in cards}
        assert states == {INTERNET: "degraded", LAN: "failing", fresh: "ok"}, cards
        # the last run's bufferbloat graded on the card; none for a run that failed or
        # was not probed
        last = max((r for r in rows if r[1] == INTERNET), key=lambda r: r[0])
        added = ((last[10] - last[9]) + (last[11] - last[9])) / 2
        letter = next(g for bound, g in ((5, "A+"), (30, "A"), (60, "B"), (200, "C"),
                                         (400, "D"), (float("inf"), "F")) if added < bound)
        grade = card_of(browser, INTERNET).find_element("css selector", ".grade")
        assert grade.get_attribute("data-grade") == letter, (grade.text, added)
        assert grade.text == f"bufferbloat {letter}: +{added:.0f} ms under load", grade.text
        assert not card_of(browser, LAN).find_elements("css selector", ".grade")
        # where the probes ran, the idle latency leads and the ping is named for what it is
        heads = [th.text for th in card_of(browser, INTERNET).find_elements("css selector",
                                                                           "tr > th:first-child")]
        assert heads[1:3] == ["latency (idle) ms", "ping (mean of 10) ms"], heads
        # a failing card keeps the rows it has while healthy, a dash where the failed
        # run has no figure
        lan_card = card_of(browser, LAN)
        lan_heads = [th.text for th in lan_card.find_elements("css selector", "tr > th:first-child")]
        assert lan_heads[1:3] == ["latency (idle) ms", "ping (connect + exchange) ms"], lan_heads
        assert lan_card.find_element("css selector", 'td.last[data-figure="idle_latency"]').text == "–"
        assert not card_of(browser, fresh).find_elements("css selector", ".grade")
        # a median of runs that differ by much comes with their spread: the evenings'
        # latency under load is about twice the day's
        spread = card_of(browser, INTERNET).find_elements(
            "css selector", 'td.median[data-figure="under_load"] .spread')
        assert spread and re.fullmatch(r"\d+\.\d{3}–\d+\.\d{3}", spread[0].text), spread
        low, high = map(float, spread[0].text.split("–"))
        assert high > 1.5 * low
        assert not card_of(browser, INTERNET).find_elements(
            "css selector", 'td.median[data-figure="upload"] .spread'), "the uploads are alike"
        on_screen = [seen for _, _, seen, _ in cards]
        assert all(fits for *_, fits in cards), cards
        # the fresh target has no week yet: its change is none, not a figure of 4 runs
        assert card_of(browser, fresh).find_element(
            "css selector", 'td.change[data-figure="download"]').text == "–"
        if width == 1280:
            assert all(on_screen), cards
        else:
            assert on_screen[0], cards
        if pictures:  # the first screen, as a visitor sees it
            assert browser.save_screenshot(os.path.join(pictures, f"dashboard-{width}.png"))
