"""The monitor's alerts end to end, on loopback: a LAN peer that is killed
and started again breaches 'failed' rules; a real Alertmanager and webhook
receivers of the test's own hear of it once, and of the recovery once;
receivers that fail or hang hold nothing up; a restart fires nothing twice."""

import http.server
import itertools
import json
import shutil
import sqlite3
import subprocess
import threading
import time
import urllib.request

import pytest

from conftest import free_port, start_monitor, stop, wait_for_port


class Peer:
    """`velkor serve` on a port of its own that the test stops and starts."""

    def __init__(self, velkor_cli):
        self.cli = velkor_cli
        self.port = free_port()
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.cli, "serve", "--port", str(self.port)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        assert wait_for_port(self.port, self.proc), "velkor serve did not start"

    def kill(self):
        self.proc.kill()
        self.proc.wait()


class Receiver:
    """A webhook receiver: keeps each POST's headers and body; answers with
    status, or (hang) never answers at all."""

    def __init__(self, status=200, hang=False, port=0):
        self.posts = []
        self.times = []
        self.lock = threading.Lock()
        self.hung = threading.Event()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with receiver.lock:
                    receiver.posts.append((dict(self.headers), json.loads(body)))
                    receiver.times.append(time.monotonic())
                if hang:
                    receiver.hung.wait(30)
                    return
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def events(self):
        with self.lock:
            return [body for _, body in self.posts]

    def close(self):
        self.hung.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def peer(velkor_cli):
    p = Peer(velkor_cli)
    p.start()
    yield p
    if p.proc.poll() is None:
        stop(p.proc)


@pytest.fixture
def receivers():
    made = []

    def make(**kwargs):
        r = Receiver(**kwargs)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


class Monitor:
    made = itertools.count()

    def __init__(self, velkor_cli, db, peer, *extra):
        self.log = db.parent / f"monitor-{next(Monitor.made)}.log"
        started = start_monitor(velkor_cli, "--lan", f"127.0.0.1:{peer.port}", "--every", "1s",
                                "--splay", "0", "--duration", "100", "--no-loaded", "--db",
                                str(db), *extra, stderr=open(self.log, "a"))
        self.proc, self.port, self.base = started.proc, started.port, started.base

    def stderr(self):
        return self.log.read_text()

    def metric(self, name):
        """The sum of a family's samples: runs of every result, alerts firing."""
        with urllib.request.urlopen(self.base + "/metrics", timeout=10) as r:
            return sum(float(line.rsplit(" ", 1)[1]) for line in r.read().decode().splitlines()
                       if line.startswith(name + " ") or line.startswith(name + "{"))

    def alerts(self):
        with urllib.request.urlopen(self.base + "/api/alerts", timeout=10) as r:
            return json.load(r)

    def stop(self):
        stop(self.proc)


@pytest.fixture
def monitors(velkor_cli, tmp_path):
    made = []

    def start(peer, *extra, db=None):
        m = Monitor(velkor_cli, db or tmp_path / "results.db", peer, *extra)
        made.append(m)
        return m

    yield start
    for m in made:
        m.stop()


def wait_until(what, seconds=30, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = what()
        if value:
            return value
        time.sleep(step)
    return None


def stored_runs(db):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        return c.execute("SELECT started_ms, error FROM results ORDER BY started_ms").fetchall()


def kinds(receiver):
    return [e["event"] for e in receiver.events()]


def test_a_webhook_hears_one_firing_and_one_resolved(monitors, peer, receivers, tmp_path):
    hook = receivers()
    token = tmp_path / "token"
    token.write_text("s3cret-token\n")
    m = monitors(peer, "--alert", "failed for 2 runs", "--webhook", hook.url + "/hook",
                 "--webhook-token-file", str(token))
    assert wait_until(lambda: m.metric("velkor_runs_total") or None), m.stderr()
    peer.kill()
    assert wait_until(lambda: kinds(hook) == ["firing"]), (kinds(hook), m.stderr())
    fired = len(stored_runs(tmp_path / "results.db"))
    # more failing runs: the alert stays firing, and says nothing more
    assert wait_until(lambda: len(stored_runs(tmp_path / "results.db")) >= fired + 3)
    assert kinds(hook) == ["firing"]
    assert m.metric("velkor_alerts_firing") == 1
    peer.start()
    assert wait_until(lambda: kinds(hook) == ["firing", "resolved"]), (kinds(hook), m.stderr())
    time.sleep(2.5)  # good runs go on: nothing more to say
    assert kinds(hook) == ["firing", "resolved"]
    assert m.metric("velkor_alerts_firing") == 0

    headers, firing = hook.posts[0]
    assert headers["Authorization"] == "Bearer s3cret-token"
    assert headers["Content-Type"] == "application/json"
    assert firing["version"] == 1
    a = firing["alert"]
    # the rule as it was written, so that a silence written from it matches
    assert (a["alertname"], a["rule"], a["kind"]) == ("VelkorRunFailed", "failed for 2 runs",
                                                      "lan")
    assert a["unit"] is None
    assert a["target"] == f"127.0.0.1:{peer.port}"
    assert a["firing"] is True and a["ended"] is None
    assert "refused" in a["cause"] and "2 runs in a row failed" in a["summary"]
    resolved = hook.posts[1][1]["alert"]
    assert resolved["id"] == a["id"] and resolved["started"] == a["started"]
    assert resolved["firing"] is False and resolved["ended_ms"] > a["started_ms"]
    # and the monitor keeps it: the API, history and the log
    listed = m.alerts()["alerts"]
    assert [x["id"] for x in listed] == [a["id"]] and listed[0]["last_delivery_ms"] is not None
    assert "alert firing: VelkorRunFailed" in m.stderr()
    assert "alert resolved: VelkorRunFailed" in m.stderr()


def test_failing_and_hanging_receivers_hold_nothing_up(monitors, peer, receivers, tmp_path):
    failing = receivers(status=500)
    hanging = receivers(hang=True)
    secret_url = failing.url.replace("http://", "http://user:hunter2@") + "/T0/B0/XXXX"
    m = monitors(peer, "--alert", "failed for 1 run", "--webhook", secret_url,
                 "--webhook", hanging.url)
    assert wait_until(lambda: m.metric("velkor_runs_total") or None), m.stderr()
    peer.kill()
    began = time.monotonic()
    assert wait_until(lambda: len(failing.events()) >= 4, seconds=30), m.stderr()
    elapsed = time.monotonic() - began
    failures = [r for r in stored_runs(tmp_path / "results.db") if r[1]]
    # one run a second, whatever the receivers do: a generous bound
    assert len(failures) >= elapsed - 3, (len(failures), elapsed, m.stderr())
    assert "skipped" not in m.stderr()
    assert 1 <= len(hanging.events()) <= 2  # it is waited for, on a thread of its own
    assert m.metric("velkor_notifications_failed_total") >= 3
    assert m.metric("velkor_notifications_sent_total") == 0
    # the one notice, retried after 1 s, 2 s, 4 s: not once a run
    gaps = [b - a for a, b in zip(failing.times, failing.times[1:])]
    assert gaps[0] >= 0.9 and gaps[1] >= 1.8 and gaps[2] >= 3.6, gaps
    assert all(body == failing.events()[0] for body in failing.events())
    log = m.stderr()
    assert "notice to webhook http://127.0.0.1:" in log and "HTTP 500; retrying in" in log
    for secret in ("hunter2", "XXXX", "user:"):
        assert secret not in log


def test_a_restart_fires_nothing_twice_and_still_resolves(monitors, peer, receivers, tmp_path):
    hook = receivers()
    rule = ("--alert", "failed for 2 runs")
    m = monitors(peer, *rule, "--webhook", hook.url)
    assert wait_until(lambda: m.metric("velkor_runs_total") or None), m.stderr()
    peer.kill()
    assert wait_until(lambda: kinds(hook) == ["firing"]), m.stderr()
    m.stop()
    again = monitors(peer, *rule, "--webhook", hook.url)
    assert wait_until(lambda: again.metric("velkor_alerts_firing") == 1), again.stderr()
    time.sleep(2.5)  # failing runs of the new process
    assert kinds(hook) == ["firing"], again.stderr()
    peer.start()
    assert wait_until(lambda: kinds(hook) == ["firing", "resolved"]), again.stderr()
    assert hook.events()[0]["alert"]["id"] == hook.events()[1]["alert"]["id"]


def test_what_a_receiver_missed_while_down_is_sent_in_order_at_the_next_start(monitors, peer,
                                                                                 receivers,
                                                                                 tmp_path):
    down = receivers(status=503)
    rule = ("--alert", "failed for 1 run")
    m = monitors(peer, *rule, "--webhook", down.url + "/x")
    assert wait_until(lambda: m.metric("velkor_runs_total") or None), m.stderr()
    peer.kill()
    assert wait_until(lambda: len(down.events()) >= 1), m.stderr()
    peer.start()
    assert wait_until(lambda: m.metric("velkor_alerts_firing") == 0), m.stderr()
    m.stop()
    # the same receiver, up now, is owed every event it missed: the firing, then the resolve
    down.close()
    up = receivers(port=down.port)
    again = monitors(peer, *rule, "--webhook", down.url + "/x")
    assert wait_until(lambda: up.events()), again.stderr()
    time.sleep(1.5)
    assert kinds(up) == ["firing", "resolved"], again.stderr()
    assert up.events()[0]["alert"]["id"] == up.events()[1]["alert"]["id"]


def alertmanager(tmp_path, webhook_url):
    """Debian's Alertmanager on a free loopback port, routing to webhook_url
    at once, resolved notices included."""
    binary = shutil.which("prometheus-alertmanager") or shutil.which("alertmanager")
    if not binary:
        pytest.skip("Debian's prometheus-alertmanager is not installed")
    port = free_port()
    config = tmp_path / "alertmanager.yml"
    config.write_text(f"""
route:
  receiver: test
  group_by: [alertname, target]
  group_wait: 1s
  group_interval: 1s
  repeat_interval: 1h
receivers:
  - name: test
    webhook_configs:
      - url: {webhook_url}
        send_resolved: true
""")
    proc = subprocess.Popen([binary, f"--config.file={config}",
                             f"--storage.path={tmp_path / 'am'}",
                             f"--web.listen-address=127.0.0.1:{port}",
                             "--cluster.listen-address="],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    assert wait_for_port(port, proc, 30), proc.stderr.read() if proc.poll() is not None else ""
    return proc, f"http://127.0.0.1:{port}"


def test_alertmanager_hears_one_alert_and_one_resolve(monitors, peer, receivers, tmp_path):
    routed = receivers()
    proc, am = alertmanager(tmp_path, routed.url)
    try:
        m = monitors(peer, "--alert", "failed for 2 runs", "--alertmanager", am + "/")
        assert wait_until(lambda: m.metric("velkor_runs_total") or None), m.stderr()
        peer.kill()

        def active():
            with urllib.request.urlopen(am + "/api/v2/alerts", timeout=10) as r:
                return [a for a in json.load(r) if a["labels"].get("alertname") == "VelkorRunFailed"]

        alerts = wait_until(active)
        assert alerts, m.stderr()
        labels = alerts[0]["labels"]
        assert labels["target"] == f"127.0.0.1:{peer.port}"
        assert (labels["kind"], labels["rule"]) == ("lan", "failed for 2 runs")
        assert "refused" in alerts[0]["annotations"]["cause"]
        assert wait_until(lambda: [e["status"] for e in routed.events()] == ["firing"])
        peer.start()
        assert wait_until(lambda: not active()), m.stderr()
        assert wait_until(lambda: [e["status"] for e in routed.events()] == ["firing", "resolved"]), \
            routed.events()
        time.sleep(2)
        assert [e["status"] for e in routed.events()] == ["firing", "resolved"]
    finally:
        stop(proc)


@pytest.mark.parametrize("args,says", [
    (["--alert", "download<400"], "--alert 'download<400': add a unit: download<400Mbit/s"),
    (["--alert", ""], "--alert '' holds no rule"),
    (["--alert", " ; "], "--alert ' ; ' holds no rule"),
    (["--alert", "failed; ping>30 ms for three runs"], "whole number of runs"),
    (["--alert", "ping>30ms on 192.0.2.99"], "names no target of this monitor; its targets: "
                                             "127.0.0.1:"),
    (["--alert", "download_latency>100ms", "--no-loaded"], "needs the latency probes"),
    (["--webhook", "http://127.0.0.1:9/"], "no --alert rule is given"),
    (["--alert", "failed", "--webhook", "ftp://127.0.0.1/"], "--webhook takes an http:// or"),
    (["--alert", "failed", "--alertmanager", "127.0.0.1:9093"], "--alertmanager takes an http://"),
    (["--alert", "failed", "--webhook-token-file", "/dev/null"], "--webhook-token-file is for"),
])
def test_malformed_alert_options_are_usage_errors(velkor_cli, tmp_path, args, says):
    r = subprocess.run([velkor_cli, "monitor", "--lan", "127.0.0.1:9", "--db",
                        str(tmp_path / "r.db"), "--listen", f"127.0.0.1:{free_port()}", *args],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 2, r.stderr
    assert says in r.stderr, r.stderr
    assert not (tmp_path / "r.db").exists()  # refused before anything was made


def test_history_lists_the_alerts(velkor_cli, monitors, peer, receivers, tmp_path):
    m = monitors(peer, "--alert", "failed for 1 run")
    assert wait_until(lambda: m.metric("velkor_runs_total") or None), m.stderr()
    peer.kill()
    assert wait_until(lambda: m.metric("velkor_alerts_firing") == 1), m.stderr()
    db = str(tmp_path / "results.db")
    table = subprocess.run([velkor_cli, "history", "--db", db, "--alerts"], capture_output=True,
                           text=True, timeout=30)
    assert table.returncode == 0, table.stderr
    assert "firing" in table.stdout and "failed" in table.stdout
    assert f"127.0.0.1:{peer.port}" in table.stdout
    over_api = subprocess.run([velkor_cli, "history", "--from", m.base, "--alerts", "--json"],
                              capture_output=True, text=True, timeout=30)
    from_db = subprocess.run([velkor_cli, "history", "--db", db, "--alerts", "--json"],
                             capture_output=True, text=True, timeout=30)
    assert over_api.returncode == 0, over_api.stderr
    listed = json.loads(over_api.stdout)
    assert [a["id"] for a in listed] == [a["id"] for a in json.loads(from_db.stdout)]
    assert listed[0]["firing"] and listed[0]["alertname"] == "VelkorRunFailed"
