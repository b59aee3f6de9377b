"""The monitor's HTTP side against a running monitor on loopback: the
metrics through promtool, the Python client's parser and a real Prometheus
server, the API, the methods it refuses, and a hostile target name."""

import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from conftest import free_port, start_monitor, start_prometheus, stop

# markup, quotes and a backslash: what a page or a label must escape (a
# control character is no part of a base URL the library takes)
HOSTILE = 'http://127.0.0.1:{port}/<script>alert("x")</script>\\\''


def request(url, method="GET", headers=None):
    req = urllib.request.Request(url, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


@pytest.fixture
def monitor(velkor_cli, tmp_path):
    """A monitor with one hostile internet target that fails at once, served
    on a free loopback port; yields (base URL, process, extra args)."""
    def start(*extra):
        target = HOSTILE.format(port=free_port())
        monitor = start_monitor(velkor_cli, "--internet", target, "--every", "1h", "--db",
                                str(tmp_path / "r.db"), *extra, stderr=subprocess.PIPE,
                                text=True)
        proc, base = monitor.proc, monitor.base
        started.append(proc)
        # the first run, which fails at the endpoint check, is stored at once
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if "velkor_runs_total" in request(base + "/metrics",
                                              headers=auth_header(extra))[2].split(
                                                  "# TYPE velkor_runs_total counter")[-1]:
                break
            time.sleep(0.2)
        return base, target

    started = []
    yield start
    for proc in started:
        stop(proc)


def auth_header(extra):
    if "--token-file" not in extra:
        return {}
    with open(extra[list(extra).index("--token-file") + 1]) as f:
        return {"Authorization": "Bearer " + f.read().strip()}


def test_metrics_pass_promtool_and_parse(monitor):
    base, target = monitor()
    status, headers, text = request(base + "/metrics")
    assert status == 200
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                           text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    from prometheus_client.parser import text_string_to_metric_families
    families = {f.name: f for f in text_string_to_metric_families(text)}
    runs = [s for s in families["velkor_runs"].samples if s.name == "velkor_runs_total"]
    # both results from the first run on: a failure rate reads 1, not nothing
    assert sorted((s.labels["result"], s.value) for s in runs) == [("failure", 1.0),
                                                                   ("success", 0.0)]
    assert {(s.labels["target"], s.labels["kind"]) for s in runs} == {(target.rstrip("/"),
                                                                       "internet")}
    up = families["velkor_up"].samples
    assert [(s.labels["target"], s.value) for s in up] == [(target.rstrip("/"), 0.0)]
    assert families["velkor_build_info"].samples[0].labels["version"].count(".") == 2


def test_latency_under_load_passes_promtool_as_a_summary(velkor_cli, tmp_path):
    """A monitor testing its own LAN server, with probes: every family it
    exposes for a probed run is one promtool takes."""
    monitor = start_monitor(velkor_cli, "-d", "300", "--every", "1h", "--db",
                            str(tmp_path / "r.db"), test_own=True)
    try:
        deadline, text = time.monotonic() + 60, ""
        while time.monotonic() < deadline and "velkor_latency_seconds_count" not in text:
            time.sleep(0.2)
            text = request(monitor.base + "/metrics")[2]
    finally:
        monitor.stop()
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                           text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    from prometheus_client.parser import text_string_to_metric_families
    latency = {f.name: f for f in text_string_to_metric_families(text)}["velkor_latency_seconds"]
    assert latency.type == "summary"
    by_load = {}
    for s in latency.samples:
        by_load.setdefault(s.labels["load"], {})[s.name + s.labels.get("quantile", "")] = s.value
    assert set(by_load) == {"idle", "download", "upload"}
    for load, values in by_load.items():
        assert values["velkor_latency_seconds_count"] >= 1, (load, values)
        assert values["velkor_latency_seconds0.5"] <= values["velkor_latency_seconds0.9"], load
        # the round trips timed add up, in seconds
        assert values["velkor_latency_seconds_sum"] > 0, (load, values)


def test_api_and_methods(monitor):
    base, target = monitor()
    status, headers, body = request(base + "/api/targets")
    assert status == 200 and json.loads(body) == [target.rstrip("/")]
    assert headers["Content-Security-Policy"].startswith("default-src 'self'")
    assert headers["X-Content-Type-Options"] == "nosniff"
    rows = json.loads(request(base + "/api/results?since=24h&limit=10")[2])
    assert len(rows) == 1 and rows[0]["target"] == target.rstrip("/")
    # libcurl takes no URL with a line break: the run fails at its check
    assert not rows[0]["ok"] and rows[0]["error"].startswith(target.rstrip("/") + "/empty: ")
    assert json.loads(request(base + "/api/results?until=0")[2]) == []
    for method in ("POST", "PUT", "DELETE", "PATCH"):
        status, headers, _ = request(base + "/metrics", method=method)
        assert status == 405 and headers["Allow"] == "GET, HEAD"
    status, _, body = request(base + "/api/targets", method="HEAD")
    assert status == 200 and body == ""
    assert request(base + "/nothing-here")[0] == 404


def test_the_page_and_its_scripts_are_static(monitor):
    base, _ = monitor()
    status, headers, page = request(base + "/")
    assert status == 200 and headers["Content-Type"].startswith("text/html")
    assert "<script>" not in page.replace('<script src=', ''), "no inline script"
    for asset in ("/dashboard.js", "/dashboard.css"):
        assert request(base + asset)[0] == 200
    chart = request(base + "/chart.min.js")
    if os.path.exists("/usr/share/javascript/chart.js/chart.min.js"):
        assert chart[0] == 200 and "Chart" in chart[2][:2000]


def test_a_token_file_guards_every_path(monitor, tmp_path):
    token = tmp_path / "token"
    token.write_text("s3cret-token\n")
    base, _ = monitor("--token-file", str(token))
    assert request(base + "/metrics")[0] == 401
    assert request(base + "/metrics", headers={"Authorization": "Bearer wrong"})[0] == 401
    assert request(base + "/metrics", headers={"Authorization": "Bearer s3cret-token"})[0] == 200


def test_prometheus_scrapes_the_monitor(monitor, tmp_path):
    base, target = monitor()
    prom, prom_port = start_prometheus(
        tmp_path, "global:\n  scrape_interval: 1s\n"
                  "scrape_configs:\n  - job_name: velkor\n    static_configs:\n"
                  f"      - targets: ['{base.split('//')[1]}']\n")
    try:
        query = (f"http://127.0.0.1:{prom_port}/api/v1/query?"
                 "query=velkor_runs_total%7Bresult%3D%22failure%22%7D")
        deadline = time.monotonic() + 60
        result = []
        while time.monotonic() < deadline and not result:
            time.sleep(1)
            status, _, body = request(query)
            if status == 200:
                result = json.loads(body)["data"]["result"]
        assert result, "Prometheus scraped no velkor_runs_total"
        assert result[0]["metric"]["target"] == target.rstrip("/")
        assert result[0]["metric"]["result"] == "failure"
        assert result[0]["value"][1] == "1"
    finally:
        stop(prom)


@pytest.mark.parametrize("abstract", [False, True], ids=["path", "abstract"])
def test_the_monitor_tells_its_service_manager_when_it_serves_and_when_it_stops(
        velkor_cli, tmp_path, abstract):
    """As systemd's notify protocol has it: READY=1 once the database is open
    and /metrics answers (a unit ordered after the monitor may scrape it at
    once), STOPPING=1 as SIGTERM ends it."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    name = f"\0velkor-notify-{os.getpid()}" if abstract else str(tmp_path / "notify")
    listener.bind(name)
    listener.settimeout(30)
    port = free_port()
    env = dict(os.environ, NOTIFY_SOCKET="@" + name[1:] if abstract else name)
    proc = subprocess.Popen([velkor_cli, "monitor", "--db", str(tmp_path / "r.db"), "--listen",
                             f"127.0.0.1:{port}", "--serve", str(free_port()), "--every", "1h"],
                            env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert listener.recv(64) == b"READY=1"
        # no wait: what was told ready serves
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as answer:
            assert answer.status == 200
        proc.send_signal(signal.SIGTERM)
        assert listener.recv(64) == b"STOPPING=1"
        assert proc.wait(timeout=30) == 0, proc.stderr.read()
    finally:
        listener.close()
        stop(proc)
