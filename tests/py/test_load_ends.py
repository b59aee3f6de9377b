"""Nothing of one test outlives it. Across a 5 Mbit/s link with a deep
(1 MB) queue, in network namespaces of their own: an upload keeps only a
few milliseconds of the link unsent and drops what is left when its time
is up, so the server receives what was on its way as the test ended and
no more, and the next test's ping reads the idle path; the progress of an
upload counts what its figure will count. On loopback: the internet ping
times round trips, not the connection it makes first."""
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time

import pytest

from conftest import ROOT, start_web_server, stop, trusting

sys.path.insert(0, os.path.join(ROOT, "bench"))
from netlab import SERVER_ADDRESS, RoutedPath, namespaces_available  # noqa: E402

RATE_MBIT = 5
QUEUE_BYTES = 1_000_000
LINK_BYTES_PER_S = RATE_MBIT * 1e6 / 8

shaped = pytest.mark.skipif(not namespaces_available(), reason="needs root and namespaces")


class Pinger:
    """ICMP echoes to the server every 10 ms for as long as it runs: the
    round trip of the first echo sent after a moment tells what the
    router's queue held then."""

    def __init__(self, path):
        self.proc = subprocess.Popen(path.client(["ping", "-n", "-D", "-i", "0.01", SERVER_ADDRESS]),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.echoes = []  # (sent at, round trip in ms)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            m = re.match(r"\[([\d.]+)\].*time=([\d.]+) ms", line)
            if m:
                rtt = float(m[2])
                self.echoes.append((float(m[1]) - rtt / 1000, rtt))

    def queue_after(self, moment):
        """The first echo sent after moment: (seconds after it, its round trip in ms)."""
        deadline = time.time() + 10
        while time.time() < deadline:
            later = [e for e in self.echoes if e[0] >= moment]
            if later:
                return later[0][0] - moment, later[0][1]
            time.sleep(0.05)
        raise AssertionError("no echo came back")

    def stop(self):
        stop(self.proc)


def icmp_ms(path, count, interval="0.1"):
    out = subprocess.run(path.client(["ping", "-n", "-c", str(count), "-i", interval, SERVER_ADDRESS]),
                         capture_output=True, text=True, timeout=60).stdout
    return [float(v) for v in re.findall(r"time=([\d.]+)", out)]


def tool(path, cli, *args):
    r = subprocess.run(path.client([cli, *args, "--json"]), capture_output=True, text=True,
                       timeout=120, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, (r.stdout, r.stderr)
    return json.loads(r.stdout)


def unsent_toward_server(path):
    """What the client's sockets to the LAN server still hold unsent."""
    out = subprocess.run(path.client(["ss", "-tin", "dst", SERVER_ADDRESS]), capture_output=True,
                         text=True, timeout=30).stdout
    return sum(int(v) for v in re.findall(r"notsent:(\d+)", out))


class LanServer:
    """velkor serve in the server's namespace, and the lines of its log."""

    def __init__(self, path, cli):
        self.proc = subprocess.Popen(path.server([cli, "serve", "--port", "5203"]),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        assert "listening" in self.proc.stdout.readline()

    def uploads(self):
        """The bytes of each upload session its log told of, once it stopped."""
        stop(self.proc)
        return [int(n) for n in re.findall(r"upload, (\d+) bytes received", self.proc.stderr.read())]


@shaped
@pytest.mark.parametrize("cc", ["reno", "bbr"])
def test_an_upload_leaves_nothing_behind(velkor_cli, cc):
    with RoutedPath(rate_mbit=RATE_MBIT, queue_bytes=QUEUE_BYTES, cc=cc) as path:
        idle_ms = min(icmp_ms(path, 10))
        server = LanServer(path, velkor_cli)
        pinger = Pinger(path)
        try:
            tool(path, velkor_cli, "upload", f"{SERVER_ADDRESS}:5203", "-d", "1000")
            ended = time.time()
            left_unsent = unsent_toward_server(path)
            # what was on its way as the test ended: the router's queue, as the
            # first echo after it waited in it (and what drained before it went)
            after_s, queue_ms = pinger.queue_after(ended)
            pinger.stop()
            ping = tool(path, velkor_cli, "ping", f"{SERVER_ADDRESS}:5203", "--count", "5")
        finally:
            pinger.stop()
            received = server.uploads()
    print(cc, left_unsent, after_s, queue_ms, ping["ping_ms"], received)
    assert left_unsent == 0
    # the next test's ping waited for that queue and reads the idle path
    assert ping["ping_ms"] <= idle_ms + 3, (ping, idle_ms)
    # the server received the test's second and what was on the way when it
    # ended, not what the sender still held (half a megabyte of it, unbounded)
    assert len(received) == 1
    sent_in_the_test = LINK_BYTES_PER_S * (1.0 + after_s + queue_ms / 1000)
    assert received[0] <= 1.1 * sent_in_the_test, (received, sent_in_the_test)


PROGRESS_CHILD = r"""
import json, sys, velkor
lib = velkor.Velkor()
events = []
result = lib.measure(host=sys.argv[1], port=5203, duration_ms=2000, probes=False, only="upload",
                     on_progress=lambda phase, percent, value: events.append((phase, percent, value)))
print(json.dumps({"result": result["upload_mbps"],
                  "last": [v for p, pc, v in events if p == "upload" and pc > 0][-1]}))
"""


@shaped
def test_an_uploads_progress_counts_what_its_figure_counts(velkor_cli, tmp_path):
    """The live value approaches the figure instead of falling to it: both
    count what the server acknowledged, the LAN upload's and the internet's."""
    with RoutedPath(rate_mbit=RATE_MBIT, queue_bytes=QUEUE_BYTES, cc="reno") as path:
        server = LanServer(path, velkor_cli)
        web = subprocess.Popen(path.server([os.path.join(ROOT, "scripts", "web-server"), "--listen",
                                            f"{SERVER_ADDRESS}:8080", "--prefix",
                                            str(tmp_path / "web")]),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        assert b"serving" in web.stderr.readline()
        try:
            env = ["env", "PYTHONPATH=" + os.path.join(ROOT, "python"),
                   "VELKOR_LIBRARY=" + os.environ["VELKOR_LIBRARY"]]
            lan = subprocess.run(path.client([*env, sys.executable, "-c", PROGRESS_CHILD,
                                              SERVER_ADDRESS]),
                                 capture_output=True, text=True, timeout=60)
            assert lan.returncode == 0, lan.stderr
            internet = subprocess.run(path.client([velkor_cli, "internet", path.url(8080), "--events",
                                                   "--json", "--no-proxy", "--no-loaded"]),
                                      capture_output=True, text=True, timeout=120)
            assert internet.returncode == 0, internet.stderr
        finally:
            stop(web)
            server.uploads()
    lan = json.loads(lan.stdout)
    assert abs(lan["last"] - lan["result"]) <= 0.05 * lan["result"], lan
    lines = [json.loads(line) for line in internet.stdout.splitlines()]
    uploads = [e["value"] for e in lines if e.get("phase") == "upload" and "percent" in e]
    figure = lines[-1]["upload_mbps"]
    assert abs(uploads[-1] - figure) <= 0.05 * figure, (uploads[-5:], figure)


def ping_samples(velkor_cli, prefix, cert, tls):
    """The internet ping's samples, and its result, against the project's
    nginx (over https with tls)."""
    proc, site = start_web_server(prefix, tls=tls)
    try:
        url = site.url.replace("127.0.0.1", "localhost")
        r = subprocess.run(trusting(cert, [velkor_cli, "internet", url, "--json", "--events",
                                           "--no-loaded"]),
                           capture_output=True, text=True, timeout=90, stdin=subprocess.DEVNULL)
    finally:
        stop(proc)
    assert r.returncode == 0, r.stderr
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    return [e["value"] for e in lines if e.get("phase") == "ping" and "percent" in e]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for a mount namespace")
def test_the_internet_ping_is_the_round_trip_over_https_too(velkor_cli, tmp_path, self_signed):
    """The connection the first request makes, its TLS handshake with it, is
    no part of the ping: over https the samples read as over http against
    the same machine, the first like the rest. A handshake in the first
    reads 5-8 ms on loopback, every time; a busy machine's late sample comes
    anywhere, now and then, so three tries are given where one would do."""
    http = ping_samples(velkor_cli, tmp_path / "http", self_signed[0], None)
    tries = []
    for n in range(3):
        https = ping_samples(velkor_cli, tmp_path / f"https{n}", self_signed[0], self_signed)
        tries.append(https)
        first, rest = https[0], https[1:]
        if abs(statistics.median(https) - statistics.median(http)) <= 1 and first <= max(rest) + 1:
            return
    pytest.fail(f"over http {http}; over https, tried thrice: {tries}")