"""Latency under load against the real tool on loopback: the probes' JSON,
their traffic, a server that stops answering them mid-run, and what the
monitor keeps of them."""

import json
import re
import socketserver
import subprocess
import threading
import time

import pytest

from conftest import (run, seed_results, start_monitor, start_web_server, stop, stored_run,
                      trusting)

PHASES = ("idle", "download", "upload")


def probe_requests(site):
    """The GETs of /empty without a query: the probes' and the check's one."""
    return [r for r in site.requests() if r[0] == "GET" and r[1] == "/empty"]


def test_the_internet_json_carries_latency_under_load(velkor_cli, web_site):
    r = run(velkor_cli, "internet", web_site.url, "--json")
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["phase"] == "complete" and out["download_mbps"] > 0
    loaded = out["loaded"]
    assert set(loaded) == {*PHASES, "under_load_ms", "rpm", "rpm_confidence"}
    # three-second phases: fewer intervals than the draft's moving average spans
    assert loaded["rpm_confidence"] == "low"
    assert loaded["under_load_ms"] == max(loaded["download"]["median_ms"],
                                          loaded["upload"]["median_ms"])
    for phase in PHASES:
        figures = loaded[phase]
        assert set(figures) == {"median_ms", "p90_ms", "samples", "probes", "lost", "loss_ratio",
                                "segments", "retransmitted", "tls_median_ms", "tls_samples",
                                "sum_ms"}
        assert figures["sum_ms"] >= figures["samples"] * figures["median_ms"] / 10
        assert figures["samples"] >= 5 and figures["lost"] == 0, (phase, figures)
        assert figures["p90_ms"] >= figures["median_ms"] > 0
        # loopback drops nothing (the upload's own connections may resend a
        # tail or two of their tens of thousands); over http there is no
        # handshake to time apart
        assert figures["segments"] >= figures["probes"], (phase, figures)
        assert figures["loss_ratio"] == 0 or (phase == "upload" and figures["loss_ratio"] < 0.01)
        assert figures["tls_median_ms"] is None and figures["tls_samples"] == 0
    # about ten a second of each kind over the two three-second phases
    assert 30 <= loaded["download"]["probes"] <= 80
    assert loaded["rpm"] > 0
    # the probes went to the base URL's /empty, each a request of its own
    answered = sum(loaded[p]["probes"] for p in PHASES)
    assert len(probe_requests(web_site)) >= answered


def trusting_only(cli, cert, *args):
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace can be made here")
    return trusting(cert, [cli, *args])


def test_https_handshakes_are_timed_apart_from_round_trips(velkor_cli, tmp_path, self_signed):
    """A TLS handshake is CPU as much as a round trip: on loopback it takes
    milliseconds where a round trip takes a tenth of one, so counted among
    the round trips it made idle read 19 ms in some runs."""
    proc, site = start_web_server(tmp_path / "tls", tls=self_signed)
    try:
        url = site.url.replace("127.0.0.1", "localhost")
        r = subprocess.run(trusting_only(velkor_cli, self_signed[0], "internet", url, "--json"),
                           capture_output=True, text=True, timeout=90, stdin=subprocess.DEVNULL)
    finally:
        stop(proc)
    assert r.returncode == 0, r.stderr
    loaded = json.loads(r.stdout)["loaded"]
    for phase in PHASES:
        assert loaded[phase]["tls_samples"] >= 5 and loaded[phase]["tls_median_ms"] > 0, loaded
    assert loaded["idle"]["median_ms"] <= 3, loaded["idle"]


def test_no_loaded_leaves_the_probes_out(velkor_cli, web_site):
    r = run(velkor_cli, "internet", web_site.url, "--json", "--no-loaded")
    assert r.returncode == 0, r.stderr
    assert "loaded" not in json.loads(r.stdout)
    assert len(probe_requests(web_site)) == 1, "only the check's GET"
    table = run(velkor_cli, "internet", web_site.url, "--no-loaded").stdout
    assert "latency" not in table and "RPM" not in table


class ProbeBlackHole(socketserver.ThreadingTCPServer):
    """A web server with the test's endpoints that, once the library's ping
    phase starts, no longer answers a plain GET of /empty (the probes'),
    while it goes on serving the run's own requests."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ProbeBlackHole.Handler)
        self.port = self.server_address[1]
        self.holding = threading.Event()
        self.done = threading.Event()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.done.set()
        self.shutdown()
        self.server_close()

    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            while not self.server.done.is_set():
                line = self.rfile.readline(65537)
                if not line:
                    return
                headers = {}
                while True:
                    h = self.rfile.readline(65537)
                    if h in (b"\r\n", b"\n", b""):
                        break
                    name, _, value = h.decode("latin-1").partition(":")
                    headers[name.strip().lower()] = value.strip()
                method, target = line.decode("latin-1").split()[:2]
                if target.startswith("/empty?t="):
                    self.server.holding.set()  # the library's ping: the run has begun
                if method == "GET" and target == "/empty" and self.server.holding.is_set():
                    self.server.done.wait(30)  # never answered
                    return
                if method == "POST":
                    if headers.get("expect", "").lower() == "100-continue":
                        self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                    left = int(headers.get("content-length", "0"))
                    while left > 0:
                        chunk = self.rfile.read(min(left, 1 << 20))
                        if not chunk:
                            return
                        left -= len(chunk)
                    self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                elif target.startswith("/garbage"):
                    size = 8 << 20
                    self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
                    block = b"\0" * (1 << 20)
                    try:
                        for _ in range(size // len(block)):
                            self.wfile.write(block)
                    except OSError:
                        return
                else:
                    self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")


def test_loss_is_shown_with_its_count_and_none_with_its_bound(velkor_cli, lan_server):
    """Loopback drops nothing: each phase's loss reads as what its count
    allows ("<15 %" for none resent of 20), never a bare "0.0 %"; the
    upload's own connections send thousands of segments and so bound it
    far tighter than the probes alone can."""
    r = run(velkor_cli, "lan", f"127.0.0.1:{lan_server}", "--loaded", "-d", "500")
    assert r.returncode == 0, r.stderr
    rows = {line.split()[0]: line for line in r.stdout.splitlines()
            if line.startswith(("  idle ", "  download ", "  upload "))}
    for phase in ("idle", "download"):
        m = re.search(r" <(\S+) % +0 of (\d+) ", rows[phase])
        assert m, rows[phase]
        assert float(m.group(1)) == pytest.approx(300 / int(m.group(2)), rel=0.05), rows[phase]
    # the upload's own connections may resend a tail now and then: its
    # count is shown either way, with the bound where none was resent
    # (loopback's segments are 64 KiB: 804 in half a second under TSan,
    # thousands in the plain build; the probes alone send a few dozen)
    m = re.search(r" (<?)(\S+) % +(\d+) of (\d+) ", rows["upload"])
    assert m and int(m.group(4)) >= 300, rows["upload"]
    assert (m.group(1) == "<") == (m.group(3) == "0"), rows["upload"]


def test_probes_a_server_stops_answering_are_lost_and_the_run_completes(velkor_cli):
    runs = []
    for args in (["--json"], []):  # a server a run (it holds its probes from the run's start)
        server = ProbeBlackHole()
        try:
            runs.append(run(velkor_cli, "internet", f"http://127.0.0.1:{server.port}", *args))
        finally:
            server.close()
    r, table = runs
    # a phase whose probes went unanswered shows no latency, and how many went so
    rows = {line.split()[0]: line.split() for line in table.stdout.splitlines()
            if line.startswith(("  idle", "  download ", "  upload "))
            and " of " in line}
    assert rows["download"][1:3] == ["-", "-"], table.stdout
    assert rows["download"][-3] == rows["download"][-1] != "0", table.stdout
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["phase"] == "complete"
    assert out["download_mbps"] > 0 and out["upload_mbps"] > 0
    loaded = out["loaded"]
    assert loaded["idle"]["samples"] > 0, "answered before the run began"
    assert loaded["download"]["lost"] > 0 and loaded["download"]["samples"] == 0, loaded
    assert loaded["download"]["median_ms"] is None


def test_the_monitor_keeps_latency_under_load(velkor_cli, web_site, tmp_path):
    db = tmp_path / "r.db"
    log = tmp_path / "monitor.log"
    monitor = start_monitor(velkor_cli, "--internet", web_site.url, "-d", "500", "--every", "1h",
                            "--db", str(db), test_own=True, stderr=open(log, "w"))
    try:
        deadline = time.monotonic() + 60
        rows = []
        while time.monotonic() < deadline and len(rows) < 2:
            time.sleep(0.5)
            if db.exists():
                rows = json.loads(run(velkor_cli, "history", "--db", str(db), "--json").stdout)
        metrics = subprocess.run(["curl", "-s", monitor.base + "/metrics"],
                                 capture_output=True, text=True, timeout=10).stdout
    finally:
        monitor.stop()
    assert len(rows) == 2 and all(r["ok"] for r in rows), rows
    for r in rows:
        for phase in PHASES:
            assert r["loaded"][phase]["samples"] > 0, (r["kind"], phase, r["loaded"])
        assert r["loaded"]["rpm"] > 0
    for kind in ("lan", "internet"):
        for load in PHASES:
            assert f'kind="{kind}",load="{load}",quantile="0.5"}}' in metrics, (kind, load)
        assert 'velkor_probe_loss_ratio{' in metrics
    assert 'velkor_responsiveness_rpm{target="127.0.0.1:' in metrics
    # each run's line leads with the idle latency and names the ping for what it is
    runs = [line for line in log.read_text().splitlines() if re.match(r"velkor monitor: \d{4}-", line)]
    for kind, ping in (("lan", "connect + exchange"), ("internet", "mean of 10")):
        mine = [line for line in runs if f"Z {kind} " in line]
        assert mine and re.search(rf": latency \d+\.\d{{3}} ms, ping \({re.escape(ping)}\) "
                                  r"\d+\.\d{3} ms, ", mine[0]), runs
    csv = run(velkor_cli, "history", "--db", str(db), "--csv").stdout.splitlines()
    assert csv[0].endswith(",upload_median_ms,upload_p90_ms,upload_samples,upload_probes,"
                           "upload_lost,upload_loss_ratio,upload_segments,upload_retransmitted,"
                           "upload_tls_median_ms,upload_tls_samples,under_load_ms,rpm,"
                           "loss_percent,bytes_sent,bytes_received,server,family,address"), csv[0]
    header = csv[0].split(",")
    for member in ("rpm", "bytes_sent", "bytes_received"):
        at = header.index(member)
        assert all(line.split(",")[at] for line in csv[1:]), f"each run has its {member}"


def test_a_run_without_probes_shows_empty_never_zero(velkor_cli, tmp_path):
    """Runs stored before there were probes, migrated: empty in every form."""
    db = seed_results(tmp_path / "r.db", [stored_run(int(time.time() * 1000), "http://old",
                                                     "internet", 12.0, None, 90.0, 40.0)])
    as_json = json.loads(run(velkor_cli, "history", "--db", str(db), "--json").stdout)
    assert as_json[0]["loaded"] is None
    header, csv = run(velkor_cli, "history", "--db", str(db), "--csv").stdout.splitlines()
    probes = header.split(",").index("idle_median_ms")
    assert csv.endswith("," * (len(header.split(",")) - probes)), csv
    table = run(velkor_cli, "history", "--db", str(db)).stdout.splitlines()[1]
    assert " 0.000 " not in table and " 0 " not in table.split("http://old")[0][-10:], table
