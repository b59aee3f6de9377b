"""The Grafana board the package ships, against a real Prometheus (Debian's)
scraping a real monitor with a target that fails, ones an alert fires for,
and an internet one: every panel's query, its variables filled, answers with data; and the
board has the dashboard schema's shape."""

import json
import os
import time
import urllib.parse
import urllib.request

from conftest import ROOT, start_monitor, start_prometheus, stop

BOARD = os.path.join(ROOT, "tools", "monitor", "grafana", "velkor-dashboard.json")
RULES = os.path.join(ROOT, "tools", "monitor", "prometheus", "velkor-alerts.yml")


def queries(board):
    """(panel title, expr) of every panel's every query."""
    for p in board["panels"]:
        if p["type"] == "row":
            assert not p.get("targets"), p["title"]
            continue
        assert p.get("targets"), p["title"]
        for t in p["targets"]:
            yield p["title"], t["expr"]


def test_the_board_has_the_dashboard_schemas_shape():
    with open(BOARD) as f:
        board = json.load(f)
    assert board["uid"] and board["title"] and isinstance(board["schemaVersion"], int)
    names = [v["name"] for v in board["templating"]["list"]]
    assert names == ["datasource", "site", "instance", "target"]
    # at a global Prometheus over several sites, every panel keeps to the
    # sites chosen
    unfiltered = [t for t, e in queries(board) if 'site=~"$site"' not in e]
    assert not unfiltered, unfiltered
    ids = [p["id"] for p in board["panels"]]
    assert len(ids) == len(set(ids)), "each panel an id of its own"
    for p in board["panels"]:
        assert {"x", "y", "w", "h"} <= set(p["gridPos"]), p["title"]
        assert p["gridPos"]["x"] + p["gridPos"]["w"] <= 24, p["title"]
    # where it and the shipped rules watch the same thing, the same query
    with open(RULES) as f:
        rules = f.read()
    exprs = "\n".join(e for _, e in queries(board))
    for shared in ('velkor_latency_seconds{load=~"download|upload", quantile="0.5"',
                   "velkor_download_bytes_per_second", "velkor_up"):
        assert shared in rules and shared in exprs, shared


def test_every_panel_answers_against_a_real_prometheus(velkor_cli, web_server, tmp_path):
    with open(BOARD) as f:
        board = json.load(f)
    # targets that answer (an alert fires for them: degraded), one that fails,
    # and an internet one for the figures only it has (jitter)
    monitor = start_monitor(velkor_cli, "--lan", "127.0.0.1:9", "--internet", web_server,
                            "--every", "2s", "--splay", "0",
                            "-d", "200", "--db", str(tmp_path / "r.db"), "--alert",
                            "download<1000000Mbit/s for 1 run; failed for 1 run", test_own=True)
    try:
        # the monitor's series carry a site, as a global Prometheus' do
        prom, prom_port = start_prometheus(
            tmp_path, "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: velkor\n"
                      f"    static_configs:\n      - targets: ['127.0.0.1:{monitor.port}']\n"
                      "        labels: {site: a}\n")
    except BaseException:
        monitor.stop()
        raise

    def answer(expr):
        url = (f"http://127.0.0.1:{prom_port}/api/v1/query?" +
               urllib.parse.urlencode({"query": expr}))
        try:
            with urllib.request.urlopen(url, timeout=10) as r:
                body = json.load(r)
        except OSError:
            return None
        assert body["status"] == "success", (expr, body)
        return body["data"]["result"]

    def filled_for(site):
        return [(title, expr.replace("$site", site)
                 .replace("$instance", f"127.0.0.1:{monitor.port}").replace("$target", ".*"))
                for title, expr in queries(board)]

    filled = filled_for("a")
    variables = {v["name"]: v for v in board["templating"]["list"]}
    try:
        titles = [t for t, _ in filled]

        def value_of(title):
            got = answer(filled[titles.index(title)][1])
            return float(got[0]["value"][1]) if got else None

        # every panel with data, once each target has run: the failing one
        # counts as failing, the alerts as firing
        deadline = time.monotonic() + 90
        empty = filled
        while time.monotonic() < deadline:
            time.sleep(2)
            empty = [(t, e) for t, e in filled if not answer(e)]
            if not empty and value_of("Targets failing") == 1 and value_of("Alerts firing") >= 2:
                break
        assert not empty, empty
        assert value_of("Targets failing") == 1
        assert value_of("Alerts firing") >= 2  # the failing target's, and a degraded one's
        # the site variable lists the site; another site shows nothing of it
        site_values = variables["site"]["query"]["query"]
        assert site_values == "label_values(velkor_build_info, site)"
        assert {r["metric"].get("site") for r in answer("velkor_build_info")} == {"a"}
        other = dict(filled_for("b"))
        assert answer(other["Monitors scraped"]) == []
        assert answer(other["Every target: last run"]) == []
    finally:
        stop(prom)
        monitor.stop()
