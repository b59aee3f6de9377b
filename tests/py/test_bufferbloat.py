"""The figures across links shaped as home links are: a client and a web
server in network namespaces of their own, joined through a router whose
egress each way is a tbf with a deep (about 1 MB, most of a second when
full at 10 Mbit/s) or a shallow (20 KB) queue, with delay from
vde-wirefilter where a round trip matters, and the senders' congestion
control set to bbr or to reno (most clients send with a loss-based one).
A deep queue must show in loaded latency and a shallow one must not; the
idle figures must be the path's, not what the run before left in its
queues; and the upload after a deep download must reach the link."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import ROOT, stop

sys.path.insert(0, os.path.join(ROOT, "bench"))
from netlab import SERVER_ADDRESS, RoutedPath, namespaces_available  # noqa: E402

FRAME_GOODPUT = 1448 / 1514  # TCP payload per 1500-byte frame with timestamps

pytestmark = pytest.mark.skipif(not namespaces_available(), reason="needs root and namespaces")


def web_server(path, prefix, port=8080):
    proc = subprocess.Popen(path.server([os.path.join(ROOT, "scripts", "web-server"), "--listen",
                                         f"{SERVER_ADDRESS}:{port}", "--prefix", str(prefix)]),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    assert b"serving" in proc.stderr.readline(), "the web server started"
    return proc


def internet(cli, path, *args):
    r = subprocess.run(path.client([cli, "internet", path.url(8080), "--json", "--no-proxy",
                                    *args]),
                       capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, (r.stderr, r.stdout)  # a failed phase says why in the JSON
    return json.loads(r.stdout)


def icmp_round_trip(path):
    out = subprocess.run(path.client(["ping", "-c", "10", "-i", "0.1", "-q", SERVER_ADDRESS]),
                         capture_output=True, text=True, timeout=30).stdout
    line = [x for x in out.splitlines() if x.startswith("rtt ")][0]
    return float(line.split("=")[1].split("/")[1])  # the mean


@pytest.mark.parametrize("cc", ["bbr", "reno"])
def test_a_deep_queue_shows_in_loaded_latency_and_the_upload_after_it_reaches_the_link(
        velkor_cli, tmp_path, cc):
    figures = {}
    with RoutedPath(rate_mbit=10, queue_bytes=1_000_000, cc=cc) as path:
        web = web_server(path, tmp_path / "web")
        try:
            for name, limit in (("deep", 1_000_000), ("shallow", 20_000)):
                path.set_queue(limit)
                figures[name] = internet(velkor_cli, path)
        finally:
            stop(web)
    print(json.dumps(figures, indent=1))
    deep, shallow = figures["deep"]["loaded"], figures["shallow"]["loaded"]
    # the four download streams fill the deep queue; the two upload streams hold it at
    # tens of ms or more, so the upload is only checked for growth
    assert deep["download"]["median_ms"] >= 5 * deep["idle"]["median_ms"], deep
    assert deep["upload"]["median_ms"] > deep["idle"]["median_ms"], deep
    assert deep["download"]["median_ms"] >= 5 * shallow["download"]["median_ms"], figures
    for phase in ("download", "upload"):
        # 20 KB at 10 Mbit/s holds 16 ms: a round trip under load stays near idle plus that
        assert shallow[phase]["median_ms"] <= shallow["idle"]["median_ms"] + 40, (phase, shallow)
    # the upload starts once the download's megabyte has left the queue: behind it, a
    # loss-based sender ramped at most of a second's round trip and measured half the link
    limit = 10 * FRAME_GOODPUT
    # (reno through the shallow queue's tail drops reaches 0.89 on a busy machine)
    for name in ("deep", "shallow"):
        assert figures[name]["download_mbps"] >= 0.85 * limit, (name, figures[name])
        assert figures[name]["upload_mbps"] >= 0.8 * limit, (name, figures[name])


def test_the_ping_phase_is_timed_on_a_quiet_path(velkor_cli, tmp_path):
    """20 Mbit/s, a 1 MB queue and a 30 ms round trip: the endpoint check's
    upload must have left the queue before the ping phase, with or without
    the probes' own idle second."""
    with RoutedPath(rate_mbit=20, queue_bytes=1_000_000, delay_ms=15, cc="reno") as path:
        web = web_server(path, tmp_path / "web")
        try:
            icmp = icmp_round_trip(path)
            runs = [internet(velkor_cli, path, "--no-loaded"), internet(velkor_cli, path)]
        finally:
            stop(web)
    for snap in runs:
        # ten requests on one connection, the first of which opens it: two round trips
        assert snap["ping_ms"] <= 1.1 * icmp + 3 + icmp / 10, (icmp, snap)
        assert snap["jitter_ms"] <= icmp / 5 + 2, (icmp, snap)
    assert runs[1]["loaded"]["idle"]["median_ms"] <= icmp + 3, runs[1]["loaded"]


def test_a_monitors_next_target_is_timed_idle_on_a_quiet_path(velkor_cli, tmp_path):
    """A LAN target run straight after an internet target, on 20 Mbit/s
    links with 20 ms queues of their own: the internet upload's sockets,
    closed with data in their buffers, go on filling the queue for a while.
    The LAN run's idle round trips are the path's, not that queue's."""
    db = tmp_path / "r.db"
    with RoutedPath(rate_mbit=1000, queue_bytes=1_000_000, cc="reno") as path:
        path.shape_ends(20, latency_ms=20)
        web = web_server(path, tmp_path / "web")
        serve = subprocess.Popen(path.server([velkor_cli, "serve", "--port", "5203"]),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        monitor = subprocess.Popen(path.client([velkor_cli, "monitor", "--internet",
                                                path.url(8080), "--lan", SERVER_ADDRESS,
                                                "-d", "1000", "--every", "1h", "--no-proxy",
                                                "--db", str(db), "--listen", "127.0.0.1:9737"]),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        try:
            deadline, rows = time.monotonic() + 90, []
            while time.monotonic() < deadline and len(rows) < 2:
                time.sleep(0.5)
                if db.exists():
                    rows = json.loads(subprocess.run([velkor_cli, "history", "--db", str(db),
                                                      "--json"], capture_output=True,
                                                     text=True).stdout or "[]")
        finally:
            for proc in (monitor, serve, web):
                stop(proc)
    assert len(rows) == 2, monitor.stderr.read()
    lan = [r for r in rows if r["kind"] == "lan"][0]
    internet_run = [r for r in rows if r["kind"] == "internet"][0]
    assert lan["ok"] and internet_run["ok"], rows
    assert lan["started_ms"] > internet_run["started_ms"], "the LAN target runs second"
    # the path's idle round trip is a tenth of a millisecond; the queue's, up to 20 ms
    assert lan["loaded"]["idle"]["p90_ms"] <= 3, lan["loaded"]


def test_lan_probes_sample_a_full_queue_as_often_as_an_empty_one(velkor_cli):
    """lan --loaded through the deep queue with a loss-based sender: at half
    a second a round trip, probes that waited for each other's answers sent
    one a second and timed mostly the queue's first, emptier moments."""
    with RoutedPath(rate_mbit=10, queue_bytes=1_000_000, cc="reno") as path:
        serve = subprocess.Popen(path.server([velkor_cli, "serve", "--port", "5203"]),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        pinger = subprocess.Popen(path.client(["ping", "-i", "0.05", "-w", "30", SERVER_ADDRESS]),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        try:
            time.sleep(0.5)
            r = subprocess.run(path.client([velkor_cli, "lan", SERVER_ADDRESS, "--loaded", "-d",
                                            "3000", "--json"]),
                               capture_output=True, text=True, timeout=60,
                               stdin=subprocess.DEVNULL)
        finally:
            stop(pinger)
            stop(serve)
    assert r.returncode == 0, r.stderr
    loaded = json.loads(r.stdout)["loaded"]
    echoes = sorted(float(line.split("time=")[1].split()[0])
                    for line in pinger.stdout.read().splitlines() if "time=" in line)
    full = echoes[int(0.9 * len(echoes))]  # the full queue's, as the download keeps it
    for phase in ("download", "upload"):
        # ten a second for 3 s, less the last second's, still out behind the
        # queue when the phase ends and so neither answered nor lost (the
        # upload's 19-21 here); probes that waited for each other sent 3-6
        assert loaded[phase]["probes"] >= 15, (phase, loaded)
    assert loaded["download"]["median_ms"] >= 0.85 * full, (full, loaded)


@pytest.mark.parametrize("kind", ["internet", "lan"])
def test_loss_on_the_path_shows_in_the_probes_loss(velkor_cli, tmp_path, kind):
    """5 % of the packets the router forwards dropped, each way: TCP repairs
    a probe well within its bound, so unanswered probes stay near none, but
    what it sent again shows the loss."""
    with RoutedPath(rate_mbit=20, queue_bytes=100_000, loss_pct=5, cc="reno") as path:
        if kind == "internet":
            server = web_server(path, tmp_path / "web")
            argv = ["internet", path.url(8080), "--no-proxy"]
        else:
            server = subprocess.Popen(path.server([velkor_cli, "serve", "--port", "5203"]),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            argv = ["lan", SERVER_ADDRESS, "--loaded", "-d", "3000"]
        try:
            r = subprocess.run(path.client([velkor_cli, *argv, "--json"]), capture_output=True,
                               text=True, timeout=120, stdin=subprocess.DEVNULL)
        finally:
            stop(server)
    assert r.returncode == 0, r.stdout + r.stderr
    loaded = json.loads(r.stdout)["loaded"]
    # both loaded phases together: a phase's few dozen segments may, now and
    # then, meet no drop at all
    segments = sum(loaded[phase]["segments"] for phase in ("download", "upload"))
    resent = sum(loaded[phase]["retransmitted"] for phase in ("download", "upload"))
    assert segments >= 80, loaded
    assert 0.01 <= resent / segments <= 0.25, loaded
    # the upload's own connections send, and their segments count too: its
    # loss rests on thousands and reads the one-way rate within its interval
    up = loaded["upload"]
    n, k = up["segments"], up["retransmitted"]
    assert n >= 1000, up
    assert abs(k - 0.05 * n) <= 4 * (n * 0.05 * 0.95) ** 0.5 + 2, up
    if kind == "internet":
        # the download's own chunks, one a 10 ms, where the server's resends
        # are the server's: some hundreds of segments, within the interval too
        from bench import binomial_interval
        down = loaded["download"]
        n, k = down["segments"], down["retransmitted"]
        # (a POST made as the download began lost a second of chunks to each
        # dropped SYN, the whole phase to two: 96 seen; it is made while idle)
        assert n >= 200, down
        least, most = binomial_interval(n, 0.05, level=0.999)
        assert least <= k <= most, down



@pytest.mark.parametrize("n,p,interval", [
    (10, 0.5, (2, 8)),
    (400, 0.05, (12, 29)),
    # thousands of segments at the upload's 20 %: (1 - p) ** n is nothing
    # in a double, and the interval once read as every count
    (3792, 0.203, (722, 819)),
    (372, 0.0, (0, 0)),
])
def test_the_loss_interval_is_the_binomials(n, p, interval):
    """The bench holds a phase's resends to the binomial interval of what
    the path dropped: the 2.5th and 97.5th percentiles of Binomial(n, p)."""
    from bench import binomial_interval
    assert binomial_interval(n, p) == interval


def test_a_handshake_sent_three_times_still_reaches_the_server(velkor_cli):
    """The first two connection requests to the server are dropped, as a
    lossy path drops one now and then: the tool's own check of the server
    waits out the retransmissions (at 1 and 3 s) instead of refusing it."""
    with RoutedPath(rate_mbit=100, queue_bytes=100_000) as path:
        path.drop_first_syns(2, 5203)
        server = subprocess.Popen(path.server([velkor_cli, "serve", "--port", "5203"]),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            r = subprocess.run(path.client([velkor_cli, "lan", SERVER_ADDRESS, "-d", "300",
                                            "--json"]), capture_output=True, text=True,
                               timeout=60, stdin=subprocess.DEVNULL)
        finally:
            stop(server)
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout)["phase"] == "complete"


def test_a_server_frozen_late_in_the_download_leaves_no_download_figure(velkor_cli, tmp_path):
    """nginx frozen (SIGSTOP) 2.4 s into the 3 s download behind the deep
    queue: what it had sent drains for most of a second, so the bytes grow
    to the phase's end, but the download's last probes go unanswered. The
    download stalled; no figure of it, or of the upload after it, stands."""
    with RoutedPath(rate_mbit=10, queue_bytes=1_000_000, cc="reno") as path:
        web = web_server(path, tmp_path / "web")
        nginx = int((tmp_path / "web" / "nginx.pid").read_text())
        proc = subprocess.Popen(path.client([velkor_cli, "internet", path.url(8080), "--json",
                                             "--events", "--no-proxy"]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            lines = []
            for line in proc.stdout:
                lines.append(line)
                if '"phase":"download"' in line:
                    break
            time.sleep(2.4)
            os.kill(nginx, signal.SIGSTOP)
            out, err = proc.communicate(timeout=90)
        finally:
            os.kill(nginx, signal.SIGCONT)
            stop(proc)
            stop(web)
    assert proc.returncode == 1, (out, err)
    result = json.loads(out.splitlines()[-1])
    assert result["phase"] == "download", result
    assert result["download_mbps"] is None and result["upload_mbps"] is None, result
    assert result["error"].startswith("the download stalled"), result


@pytest.mark.parametrize("kind,cc", [("internet", "bbr"), ("internet", "reno"), ("lan", "bbr"),
                                     ("lan", "reno")])
def test_the_rpm_is_the_drafts_formula_over_what_the_bench_sees(velkor_cli, kind, cc):
    """Behind the deep queue the RPM is the draft's formula over the same
    run seen from outside: ICMP echoes every 50 ms beside it for the
    foreign round trips, and the senders' own `ss -ti` for the load
    connections' (the server's sockets in the download). In the download
    the client receives: its smoothed RTT times only its requests and ACKs
    (hundredths of a millisecond), so the receiver's own estimate of the
    data's round trip is what sees the queue; with the receiver's RTT the
    RPM read near twice the formula. (Both are trimmed means: under bbr a
    phase's first round trips, its startup's queue, are several times its
    median.)"""
    from bench import QueueCell, loaded_vs_icmp
    cell = QueueCell(1_000_000, "deep", cc, delay_ms=0 if kind == "lan" else 15, kind=kind)
    try:
        row = loaded_vs_icmp(cell, {"cli": velkor_cli})
    finally:
        cell.close()
    print(kind, cc, row["rpm"], row["bench_draft_rpm"])
    assert row["rpm"] and row["bench_draft_rpm"], row["loaded"]
    assert 0.75 <= row["rpm"] / row["bench_draft_rpm"] <= 1.25, (row["rpm"], row["bench_draft_rpm"])


@pytest.mark.parametrize("cc,delay_ms", [("bbr", 0), ("reno", 15)])
def test_loaded_latency_reads_what_icmp_beside_it_reads(velkor_cli, cc, delay_ms):
    """Behind the deep queue, each phase's median is what ICMP echoes sent
    every 50 ms beside the run read in it. The queue rises and falls (bbr's
    probing, reno's saw-tooth), so a probe that took its connection's least
    round trip over its life, the request's a moment after the SYN's,
    read low: reno's upload 0.87 to 0.93 of ICMP's, where the SYN's alone
    reads 0.94 to 0.95."""
    from bench import QueueCell, loaded_vs_icmp
    cell = QueueCell(1_000_000, "deep", cc, delay_ms=delay_ms)
    try:
        row = loaded_vs_icmp(cell, {"cli": velkor_cli})
    finally:
        cell.close()
    # (bbr's upload with no delay besides the queue swings by tens of ms
    # between rounds: its download is the cell's figure)
    for phase in ("download", "upload") if cc == "reno" else ("download",):
        velkor, icmp = row["loaded"][phase]["median_ms"], row["icmp_median_ms"][phase]
        print(cc, phase, velkor, icmp)
        assert abs(velkor - icmp) <= max(0.1 * icmp, 10), (phase, velkor, icmp)
