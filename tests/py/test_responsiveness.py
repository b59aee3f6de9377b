"""The responsiveness test as the IETF draft measures it, against the
project's nginx over HTTP/2 with TLS, across shaped links in network
namespaces of their own: a deep and a shallow queue each read as ICMP beside
the test reads them (its round trips in the foreign probes, its band in the
figure); a test cut short says it is of low
confidence; a load connection that breaks ends the test with its code; and
on loopback, a /.well-known/nq that spreads its endpoints over two hosts is
refused and an HTTP/1.1 server is measured with the kernel's estimate, as
the result says."""
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

import pytest

from conftest import ROOT, ScriptedPeer, read_request_head, stop, trusting

sys.path.insert(0, os.path.join(ROOT, "bench"))
from netlab import SERVER_ADDRESS, RoutedPath, namespaces_available  # noqa: E402

shaped = pytest.mark.skipif(not namespaces_available(), reason="needs root and namespaces")


@pytest.fixture
def server_cert(tmp_path):
    """A certificate for the shaped link's server address, which the client
    is made to trust alone."""
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=velkor-test", "-addext",
                    f"subjectAltName=IP:{SERVER_ADDRESS},DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return str(cert), str(key)


class Beside:
    """What the path reads beside a test: ICMP echoes from the client, and
    the server's own round trip of its load connections (ss -ti), a second
    apart."""

    def __init__(self, path, port):
        self.path, self.port = path, port
        self.icmp, self.server_rtts = [], []
        self.done = threading.Event()
        self.pinger = subprocess.Popen(path.client(["ping", "-n", "-i", "0.2", SERVER_ADDRESS]),
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.threads = [threading.Thread(target=self._echoes, daemon=True),
                        threading.Thread(target=self._ss, daemon=True)]
        for t in self.threads:
            t.start()

    def _echoes(self):
        for line in self.pinger.stdout:
            m = re.search(r"time=([\d.]+)", line)
            if m:
                self.icmp.append(float(m[1]))

    def _ss(self):
        while not self.done.wait(1):
            out = subprocess.run(self.path.server(["ss", "-tin", "sport", "=", f":{self.port}"]),
                                 capture_output=True, text=True).stdout
            for rtt, acked in re.findall(r"rtt:([\d.]+)/.*?bytes_acked:(\d+)", out):
                if int(acked) > 1_000_000:  # a load connection, not a probe's
                    self.server_rtts.append(float(rtt))

    def stop(self):
        self.done.set()
        stop(self.pinger)
        for t in self.threads:
            t.join(5)

    def draft_figure(self):
        """The draft's formula with ICMP for the foreign term (a TCP, a TLS
        1.3 and a request round trip each) and the server's round trip for
        the self term."""
        foreign = 60000 / statistics.median(self.icmp)
        own = 60000 / statistics.median(self.server_rtts) if self.server_rtts else foreign
        return (foreign + own) / 2

    def icmp_band(self):
        rpm = 60000 / statistics.median(self.icmp)
        return "poor" if rpm < 300 else "fair" if rpm < 1000 else "good" if rpm < 6000 else "excellent"


def responsiveness(path, cli, cert, *args):
    r = subprocess.run(path.client(trusting(cert, [cli, "responsiveness",
                                                   f"https://{SERVER_ADDRESS}:8443", "--json",
                                                   "--no-proxy", *args])),
                       capture_output=True, text=True, timeout=180, stdin=subprocess.DEVNULL)
    return r.returncode, json.loads(r.stdout) if r.stdout.strip() else None, r.stderr


def web_server(path, prefix, cert):
    # a responsiveness server keeps its send queue small, as docs/hosting.md says
    subprocess.run(path.server(["sysctl", "-q", "-w", "net.ipv4.tcp_notsent_lowat=16384"]),
                   check=True)
    proc = subprocess.Popen(path.server([os.path.join(ROOT, "scripts", "web-server"), "--listen",
                                         f"{SERVER_ADDRESS}:8443", "--prefix", str(prefix),
                                         "--tls", *cert]),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    assert b"serving" in proc.stderr.readline()
    return proc


@shaped
@pytest.mark.parametrize("queue_bytes,cc", [(1_000_000, "reno"), (30_000, "bbr")])
def test_a_queue_reads_as_the_band_icmp_implies(velkor_cli, tmp_path, server_cert, queue_bytes, cc):
    """A loss-based sender fills the deep queue (most of a second: poor); the
    shallow one holds tens of milliseconds (good)."""
    with RoutedPath(rate_mbit=10, queue_bytes=queue_bytes, cc=cc) as path:
        web = web_server(path, tmp_path / "web", server_cert)
        try:
            beside = Beside(path, 8443)
            code, result, err = responsiveness(path, velkor_cli, server_cert[0], "--direction",
                                               "download", "--max-seconds", "25")
            beside.stop()
        finally:
            stop(web)
    assert code == 0, (err, result)
    d = result["responsiveness"]["directions"]["download"]
    print(queue_bytes, d, statistics.median(beside.icmp), beside.draft_figure())
    assert result["responsiveness"]["http_version"] == "2", result
    assert result["responsiveness"]["self_from"] == "requests", result
    icmp = statistics.median(beside.icmp)
    # the foreign probes' round trips are the path's, as ICMP's beside them
    for part in ("tcp_ms", "http_ms"):
        assert abs(d[part] - icmp) <= max(0.25 * icmp, 3), (part, d, icmp)
    # the self probes wait, besides, behind what the server's load connection
    # holds for them (its window in flight, its send queue, nginx's buffers),
    # a fourth of the link's rate each on four connections: where that is
    # most of the figure, it reads one band below ICMP's
    bands = ["poor", "fair", "good", "excellent"]
    implied = bands.index(beside.icmp_band())
    assert bands.index(d["band"]) in (implied, max(implied - 1, 0)), (d, icmp)
    if queue_bytes >= 1_000_000:
        assert d["band"] == "poor", (d, icmp)
    assert d["intervals"] >= 4 and d["confidence"] in ("medium", "high"), d
    assert d["goodput_mbps"] >= 0.85 * 10 * 1448 / 1514, d
    # the probes stay within the draft's share of the capacity
    assert d["probe_share"] <= 0.05, d


@shaped
def test_a_test_cut_short_is_of_low_confidence_and_a_broken_load_ends_it(velkor_cli, tmp_path,
                                                                         server_cert):
    with RoutedPath(rate_mbit=100, queue_bytes=250_000, cc="bbr") as path:
        web = web_server(path, tmp_path / "web", server_cert)
        try:
            code, cut, err = responsiveness(path, velkor_cli, server_cert[0], "--direction",
                                            "download", "--max-seconds", "8")
            assert code == 0, (err, cut)
            # the server goes in the middle of a test: its load connections break
            nginx = int((tmp_path / "web" / "nginx.pid").read_text())
            killer = threading.Timer(4, lambda: os.kill(nginx, signal.SIGKILL))
            killer.start()
            code, broken, err = responsiveness(path, velkor_cli, server_cert[0], "--direction",
                                               "download", "--max-seconds", "20")
            killer.join()
        finally:
            stop(web)
    d = cut["responsiveness"]["directions"]["download"]
    assert d["confidence"] == "low" and d["intervals"] < 4 and d["rpm"], d
    assert code == 1, (err, broken)
    assert broken["error_code"] == "VELKOR_E_TRANSFER", broken
    assert broken["error"].startswith("a load connection failed"), broken


GIGABIT = dict(rate_mbit=1000, queue_bytes=2_500_000, cc="bbr")


@shaped
def test_a_clean_gigabit_link_reaches_high_confidence(velkor_cli, tmp_path, server_cert):
    """On a gigabit link nothing but the server's own work moves from one
    interval to the next: the goodput and the figure settle within the
    draft's four intervals and the result says so."""
    with RoutedPath(**GIGABIT) as path:
        web = web_server(path, tmp_path / "web", server_cert)
        try:
            code, result, err = responsiveness(path, velkor_cli, server_cert[0], "--direction",
                                               "download", "--max-seconds", "40")
        finally:
            stop(web)
    assert code == 0, (err, result)
    d = result["responsiveness"]["directions"]["download"]
    assert d["confidence"] == "high" and d["goodput_stable"] and d["responsiveness_stable"], d
    assert d["intervals"] >= 4, d


def stored_runs(db):
    import sqlite3
    try:
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
            return c.execute("SELECT kind, error, rpm, rpm_confidence FROM results").fetchall()
    except sqlite3.Error:
        return []


@shaped
def test_the_monitor_keeps_the_responsiveness_with_its_confidence_gigabit(velkor_cli, tmp_path,
                                                                         server_cert):
    """A --responsiveness target's run is stored with its kind, its RPM (the
    worse direction's) and its confidence; /metrics labels the gauge with the
    confidence, and history shows both."""
    db = tmp_path / "r.db"
    with RoutedPath(**GIGABIT) as path:
        web = web_server(path, tmp_path / "web", server_cert)
        monitor = subprocess.Popen(path.client(trusting(server_cert[0], [
            velkor_cli, "monitor", "--responsiveness", f"https://{SERVER_ADDRESS}:8443",
            "--every", "1h", "--db", str(db), "--no-proxy", "--listen", "127.0.0.1:9737",
            "--alert", "rpm<100000"])),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 150
            while time.monotonic() < deadline and not stored_runs(db):
                time.sleep(1)
            metrics = subprocess.run(path.client(["curl", "-s", "http://127.0.0.1:9737/metrics"]),
                                     capture_output=True, text=True, timeout=30).stdout
        finally:
            stop(monitor)
            stop(web)
    runs = stored_runs(db)
    assert len(runs) == 1, (runs, monitor.stderr.read().decode())
    kind, error, rpm, confidence = runs[0]
    assert kind == "responsiveness" and error == "" and rpm > 0, runs
    assert confidence in ("low", "medium", "high"), runs
    line = re.search(r'velkor_responsiveness_rpm\{target="[^"]+",kind="responsiveness",'
                     r'confidence="(\w+)"\} ([\d.e+]+)', metrics)
    assert line and line[1] == confidence and float(line[2]) == rpm, metrics
    history = json.loads(subprocess.run([velkor_cli, "history", "--db", str(db), "--json"],
                                        capture_output=True, text=True, timeout=30).stdout)
    assert history[0]["kind"] == "responsiveness", history
    assert history[0]["loaded"]["rpm"] == rpm, history
    assert history[0]["loaded"]["rpm_confidence"] == confidence, history


def nq_spread_over_two_hosts(conn):
    read_request_head(conn)
    body = (b'{"version":1,"urls":{"small_https_download_url":"https://a.example/small",'
            b'"large_https_download_url":"https://b.example/large",'
            b'"https_upload_url":"https://a.example/upload"}}')
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                 b"Connection: close\r\n\r\n%s" % (len(body), body))


def test_an_nq_document_over_two_hosts_is_refused(velkor_cli):
    """Refused with its cause, and nothing else: no table of no directions."""
    peer = ScriptedPeer(nq_spread_over_two_hosts)
    try:
        runs = [subprocess.run([velkor_cli, "responsiveness", f"http://127.0.0.1:{peer.port}", *json_flag],
                               capture_output=True, text=True, timeout=60)
                for json_flag in (["--json"], [])]
    finally:
        peer.close()
    as_json, as_text = runs
    assert as_json.returncode == 1, (as_json.stdout, as_json.stderr)
    out = json.loads(as_json.stdout)
    assert out["error_code"] == "VELKOR_E_NOT_SERVER" and "more than one host" in out["error"], out
    assert as_text.returncode == 1 and as_text.stdout == "", as_text.stdout
    assert "more than one host" in as_text.stderr, as_text.stderr


@shaped
def test_an_http1_server_is_measured_with_the_kernels_estimate(velkor_cli, tmp_path):
    """Requests cannot be multiplexed on an HTTP/1.1 connection: the self
    term is the load connections' round trip as TCP keeps it, and the
    result says so."""
    with RoutedPath(rate_mbit=10, queue_bytes=30_000, cc="bbr") as path:
        proc = subprocess.Popen(path.server([os.path.join(ROOT, "scripts", "web-server"),
                                             "--listen", f"{SERVER_ADDRESS}:8080", "--prefix",
                                             str(tmp_path / "web")]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        assert b"serving" in proc.stderr.readline()
        try:
            r = subprocess.run(path.client([velkor_cli, "responsiveness", path.url(8080), "--json",
                                            "--no-proxy", "--direction", "download",
                                            "--max-seconds", "6"]),
                               capture_output=True, text=True, timeout=60)
        finally:
            stop(proc)
    assert r.returncode == 0, r.stderr
    rpm = json.loads(r.stdout)["responsiveness"]
    assert rpm["http_version"] == "1.1" and rpm["self_from"] == "tcp_info", rpm
    d = rpm["directions"]["download"]
    assert d["self_ms"] is not None and d["tls_ms"] is None and d["confidence"] == "low", d
