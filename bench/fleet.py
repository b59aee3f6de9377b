"""A fleet of velkor monitors on one machine, soaked with faults.

    bench/fleet [--monitors 50] [--minutes 60] [--every 60s] [--web-servers 4]

N monitors, each in a network namespace (and a UTS namespace, for its host
name) of its own, joined by one Linux bridge through tbf-shaped veth links
(the servers' ten times as fast).
Each runs `velkor monitor --serve` with a LAN target on its neighbour and an
internet target on one of a few scripts/web-server instances (the monitors
start spread over the first interval, as a fleet's would), its own
database, /metrics on its address and the rule 'failed for 2 runs' sent to
a real Alertmanager; one real Prometheus scrapes them all every 15 s with
the alerting rules the velkor package ships. During the soak, in rounds,
a link is cut, a peer frozen, a monitor killed with SIGKILL and a web
server stopped, each for 2.5 intervals, then restored.

Everything lives in namespaces named vkf-*, under a work directory that is
removed at the end or on Ctrl-C; a run that finds the leftovers of a killed
one cleans them first. Needs root. Prints a table and writes results.json,
table.txt and timeline.png under bench/results/<time>-fleet/.
"""

import argparse
import collections
import http.server
import json
import os
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
PREFIX = "vkf-"
STATE = "/run/velkor-fleet.json"   # what a run made, for the next one to clean
HUB = PREFIX + "hub"
OBS = PREFIX + "obs"               # Prometheus, Alertmanager and the receiver
OBS_ADDR = "10.77.0.1"
SERVE_PORT = 5203
METRICS_PORT = 9737
RULE = "failed for 2 runs"
SLACK_S = 30                       # a slot this close to an end may be in flight
STARTUP_S = 5                      # a server's start, after its process


class Interrupted(Exception):
    pass


def on_signal(signum, frame):
    raise Interrupted(signal.Signals(signum).name)


def sh(*argv, check=True, quiet=True):
    return subprocess.run(argv, check=check, stdout=subprocess.DEVNULL if quiet else None,
                          stderr=subprocess.DEVNULL if quiet else None)


def ns_argv(ns, argv):
    return ["ip", "netns", "exec", ns, *argv]


# ---- Leftovers -------------------------------------------------------------------

def our_namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.startswith(PREFIX)]


def kill_namespace_processes(namespaces):
    for ns in namespaces:
        pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True,
                              text=True).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGCONT)  # a frozen one too
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass


def clean_leftovers():
    """Removes what an earlier run left: its processes, namespaces and work
    directory. True when there was anything."""
    namespaces = our_namespaces()
    work = None
    if os.path.exists(STATE):
        with open(STATE) as f:
            work = json.load(f).get("work")
    if not namespaces and not work:
        return False
    kill_namespace_processes(namespaces)
    for ns in namespaces:
        sh("ip", "netns", "del", ns, check=False)
    if work:
        shutil.rmtree(work, ignore_errors=True)
    if os.path.exists(STATE):
        os.unlink(STATE)
    return True


# ---- The network -------------------------------------------------------------------

def monitor_addr(i):
    return f"10.77.{1 + i // 250}.{1 + i % 250}"


def web_addr(w):
    return f"10.77.0.{10 + w}"


class Network:
    """A bridge in a namespace of its own, and one shaped veth link from it
    to each host's namespace."""

    def __init__(self, rate_mbit):
        self.rate_mbit = rate_mbit
        self.ports = {}  # host namespace -> its port on the bridge
        sh("ip", "netns", "add", HUB)
        sh("ip", "-n", HUB, "link", "set", "lo", "up")
        sh("ip", "-n", HUB, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", HUB, "link", "set", "br0", "up")

    def add_host(self, ns, addr, rate_mbit=None):
        rate_mbit = rate_mbit or self.rate_mbit
        port = f"p{len(self.ports)}"
        sh("ip", "netns", "add", ns)
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", HUB, "link", "add", port, "type", "veth", "peer", "name", "eth0",
           "netns", ns)
        sh("ip", "-n", HUB, "link", "set", port, "master", "br0")
        sh("ip", "-n", ns, "addr", "add", f"{addr}/16", "dev", "eth0")
        # tbf shapes each way; large segments would pass it as one packet
        burst = max(64 * 1024, rate_mbit * 1000 * 1000 // 8 // 250)
        for where, dev in ((ns, "eth0"), (HUB, port)):
            sh("ip", "netns", "exec", where, "ethtool", "-K", dev, "tso", "off", "gso", "off",
               "gro", "off", check=False)
            sh("tc", "-n", where, "qdisc", "add", "dev", dev, "root", "tbf", "rate",
               f"{rate_mbit}mbit", "burst", str(burst), "latency", "20ms")
            sh("ip", "-n", where, "link", "set", dev, "up")
        self.ports[ns] = port

    def cut(self, ns):
        sh("ip", "-n", HUB, "link", "set", self.ports[ns], "down")

    def restore(self, ns):
        sh("ip", "-n", HUB, "link", "set", self.ports[ns], "up")


# ---- The hosts ---------------------------------------------------------------------

def proc_figures(pid):
    """RSS in bytes, open descriptors and CPU seconds of a process."""
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return {"rss": rss, "fds": fds, "cpu_s": cpu}


class MonitorHost:
    def __init__(self, i, n, fleet):
        self.i = i
        self.name = f"m{i}"
        self.ns = f"{PREFIX}m{i}"
        self.addr = monitor_addr(i)
        self.fleet = fleet
        self.neighbour = (i + 1) % n
        self.web = i % fleet.web_servers
        self.db = os.path.join(fleet.work, f"{self.name}.db")
        self.log = os.path.join(fleet.work, f"{self.name}.log")
        self.proc = None
        self.lives = []  # [start, end] in soak seconds, one per process
        self.samples = []  # per life: {"warm": figures, "end": figures}

    @property
    def lan_target(self):
        return f"{monitor_addr(self.neighbour)}:{SERVE_PORT}"

    @property
    def internet_target(self):
        return f"http://{web_addr(self.web)}:8080"

    def start(self):
        f = self.fleet
        argv = [f.velkor, "monitor", "--serve", str(SERVE_PORT), "--lan", self.lan_target,
                "--internet", self.internet_target, "--every", f.every_text, "--duration",
                str(f.lan_ms), "--db", self.db, "--listen", f"{self.addr}:{METRICS_PORT}",
                "--alert", RULE, "--alertmanager", f"http://{OBS_ADDR}:9093",
                "--log-format", "json", *(["--retain", f.retain] if f.retain else [])]
        # a host name of its own: Alertmanager tells the monitors apart by it
        script = f"hostname {self.name} && exec \"$@\""
        self.proc = subprocess.Popen(
            ns_argv(self.ns, ["unshare", "--uts", "sh", "-c", script, "sh", *argv]),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(self.log, "a"))
        self.lives.append([f.now(), None])
        self.samples.append({})

    def sample(self, which, seconds):
        """The process's figures at rest: the least RSS and descriptors seen
        over seconds (a run holds sockets and buffers while it goes), and
        the CPU time at the last look."""
        def look():
            life = len(self.samples) - 1
            deadline = time.monotonic() + seconds
            least = None
            while time.monotonic() < deadline and life == len(self.samples) - 1:
                if not self.proc or self.proc.poll() is not None:
                    return
                try:
                    now = proc_figures(self.proc.pid)
                except OSError:
                    return
                least = now if least is None else {
                    "rss": min(least["rss"], now["rss"]), "fds": min(least["fds"], now["fds"]),
                    "cpu_s": now["cpu_s"]}
                time.sleep(2)
            if least is not None and life == len(self.samples) - 1:
                self.samples[life][which] = least
        t = threading.Thread(target=look, daemon=True)
        t.start()
        return t

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self.lives[-1][1] = self.fleet.now()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.lives and self.lives[-1][1] is None:
            self.lives[-1][1] = self.fleet.now()


# ---- The receiver of Alertmanager's notifications -------------------------------

def receive(port, path):
    """Appends each notification Alertmanager sends as one JSON line."""
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            with lock, open(path, "a") as out:
                for a in body.get("alerts", []):
                    out.write(json.dumps({"at": time.time(), "status": a["status"],
                                          "labels": a["labels"]}) + "\n")
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()


# ---- The fleet ---------------------------------------------------------------------

def parse_every(text):
    m = re.fullmatch(r"(\d+)(s|m)", text)
    if not m:
        raise SystemExit("--every takes seconds or minutes: 60s, 2m")
    return int(m.group(1)) * (60 if m.group(2) == "m" else 1)


class Fleet:
    def __init__(self, args):
        self.n = args.monitors
        self.web_servers = args.web_servers
        self.every_text = args.every
        self.retain = args.retain
        self.every = parse_every(args.every)
        self.lan_ms = args.lan_duration
        self.velkor = os.path.abspath(args.velkor)
        self.minutes = args.minutes
        self.work = tempfile.mkdtemp(prefix="velkor-fleet-")
        with open(STATE, "w") as f:
            json.dump({"work": self.work}, f)
        self.t0 = time.monotonic()
        self.wall0 = time.time()
        self.procs = []
        self.network = None
        self.monitors = []
        self.webs = []
        self.faults = []  # {"kind", "host", "start", "end", "affected": [[monitor, target]]}
        self.startup_failures = 0
        self.stop_failures = 0
        self.stopped_at = float("inf")
        self.final_rows = {}

    def now(self):
        return time.monotonic() - self.t0

    def rows(self, m):
        """A monitor's stored runs, read once after the monitors stopped."""
        if m.name not in self.final_rows:
            self.final_rows[m.name] = stored(m.db)
        return self.final_rows[m.name]

    def background(self, ns, argv, log):
        p = subprocess.Popen(ns_argv(ns, argv), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=open(log, "a"))
        self.procs.append(p)
        return p

    def build(self, rate_mbit):
        self.network = Network(rate_mbit)
        # the servers sit on links ten times as fast, as in a data centre
        self.network.add_host(OBS, OBS_ADDR, 10 * rate_mbit)
        for w in range(self.web_servers):
            self.network.add_host(f"{PREFIX}w{w}", web_addr(w), 10 * rate_mbit)
        for i in range(self.n):
            m = MonitorHost(i, self.n, self)
            self.network.add_host(m.ns, m.addr)
            self.monitors.append(m)

    def start_observers(self):
        w = self.work
        events = os.path.join(w, "notifications.jsonl")
        open(events, "w").close()
        self.events = events
        self.background(OBS, [sys.executable, os.path.abspath(__file__), "receive", "9099", events],
                        os.path.join(w, "receiver.log"))
        with open(os.path.join(w, "alertmanager.yml"), "w") as f:
            f.write("route:\n  receiver: bench\n  group_by: [alertname, monitor, target]\n"
                    "  group_wait: 5s\n  group_interval: 5s\n  repeat_interval: 12h\n"
                    "receivers:\n  - name: bench\n    webhook_configs:\n"
                    "      - url: http://127.0.0.1:9099/\n        send_resolved: true\n")
        am = shutil.which("prometheus-alertmanager") or "alertmanager"
        self.background(OBS, [am, f"--config.file={w}/alertmanager.yml",
                              f"--storage.path={w}/am", f"--web.listen-address={OBS_ADDR}:9093",
                              "--cluster.listen-address="], os.path.join(w, "alertmanager.log"))
        rules = os.path.join(ROOT, "tools", "monitor", "prometheus", "velkor-alerts.yml")
        targets = ", ".join(f"'{m.addr}:{METRICS_PORT}'" for m in self.monitors)
        with open(os.path.join(w, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 15s\n  evaluation_interval: 15s\n"
                    f"rule_files: ['{rules}']\n"
                    "alerting:\n  alertmanagers:\n"
                    f"    - static_configs: [{{targets: ['{OBS_ADDR}:9093']}}]\n"
                    "scrape_configs:\n  - job_name: velkor\n"
                    f"    static_configs: [{{targets: [{targets}]}}]\n"
                    "  - job_name: prometheus\n"
                    "    static_configs: [{targets: ['127.0.0.1:9090']}]\n")
        self.background(OBS, ["prometheus", f"--config.file={w}/prometheus.yml",
                              f"--storage.tsdb.path={w}/prom", "--web.listen-address=127.0.0.1:9090"],
                        os.path.join(w, "prometheus.log"))

    def start_web(self, w):
        prefix = os.path.join(self.work, f"web{w}")
        p = self.background(f"{PREFIX}w{w}", [os.path.join(ROOT, "scripts", "web-server"),
                                             "--listen", f"{web_addr(w)}:8080", "--prefix", prefix],
                            os.path.join(self.work, f"web{w}.log"))
        if w < len(self.webs):
            self.webs[w] = p
        else:
            self.webs.append(p)

    def stop_web(self, w):
        p = self.webs[w]
        p.terminate()
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def query(self, path):
        out = subprocess.run(ns_argv(OBS, ["curl", "-sf", "--max-time", "30",
                                           "http://127.0.0.1:9090" + path]),
                             capture_output=True, text=True)
        if out.returncode != 0:
            return None
        return json.loads(out.stdout)["data"]

    def close(self):
        for m in self.monitors:
            if m.proc and m.proc.poll() is None:
                try:
                    os.kill(m.proc.pid, signal.SIGCONT)
                    m.proc.kill()
                    m.proc.wait()
                except ProcessLookupError:
                    pass
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        namespaces = our_namespaces()
        kill_namespace_processes(namespaces)
        for ns in namespaces:
            sh("ip", "netns", "del", ns, check=False)
        shutil.rmtree(self.work, ignore_errors=True)
        if os.path.exists(STATE):
            os.unlink(STATE)


# ---- The faults --------------------------------------------------------------------

def fault_rounds(fleet, soak_s):
    """When each round of faults starts: the first once the monitors have
    run twice, then one a round's length apart (the faults for 2.5
    intervals, the recovery for 3) or ten minutes, as many as the soak
    holds."""
    e = fleet.every
    length = 5.5 * e
    starts, t = [], 1.25 * e
    while t + length <= soak_s + 0.5 * e or not starts:
        starts.append(t)
        t += max(length, 10 * 60)
    return starts


def round_hosts(fleet, r):
    """Four monitors for round r, each fault's neighbourhood apart from the
    others'; and the web server it stops."""
    n = fleet.n
    step = max(3, n // 4)
    base = (r * 7) % n
    picks = [(base + k * step) % n for k in range(4)]
    return picks[0], picks[1], picks[2], r % fleet.web_servers


def affected_pairs(fleet, kind, host):
    """(monitor, target) pairs whose runs a fault makes fail."""
    ms = fleet.monitors
    if kind == "web":
        return [[m.name, m.internet_target] for m in ms if m.web == host]
    m = ms[host]
    before = ms[(host - 1) % fleet.n]
    pairs = [[before.name, before.lan_target]]
    if kind == "cut":  # cut off, it can reach nothing either
        pairs += [[m.name, m.lan_target], [m.name, m.internet_target]]
    return pairs


# ---- What the soak shows -----------------------------------------------------------

def logged(m):
    """The runs a monitor logged, as (start in whole seconds, target), and
    the slots it logged skipped; from its --log-format json lines."""
    runs, skips = [], []
    with open(m.log, errors="replace") as f:
        for line in f:
            try:
                event = json.loads(line)
            except ValueError:
                continue  # a line cut by a kill
            if event.get("event") == "run":
                runs.append((event["run"]["started_ms"] // 1000, event["run"]["target"]))
            elif event.get("event") == "skipped":
                skips.append(event["slots"])
    return runs, skips


def stored(db):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30) as c:
        return c.execute("SELECT started_ms, target, error FROM results ORDER BY started_ms").fetchall()


def integrity(db):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30) as c:
        return c.execute("PRAGMA integrity_check").fetchone()[0]


def missing_from(runs, rows):
    """The logged runs the database does not have."""
    keys = {(r[0] // 1000, r[1]) for r in rows}
    return [r for r in runs if r not in keys]


def account_runs(fleet, m):
    """Every slot of every life: a stored run, or a logged skip; lost is
    what is neither, leaving out a slot in flight at a kill or the end."""
    runs, skips = logged(m)
    rows = fleet.rows(m)
    unstored = missing_from(runs, rows)
    lan_rows = [r for r in rows if r[1] == m.lan_target]
    expected = sum(int(max(0, (end - start) - SLACK_S) // fleet.every) + 1
                   for start, end in m.lives)
    done = len(lan_rows)
    skipped = sum(skips)
    lost = max(0, expected - done - skipped) + len(unstored)
    failures = [r for r in rows if r[2]]
    return {"expected_slots": expected, "stored_slots": done, "skipped_slots": skipped,
            "rows": len(rows), "failures": len(failures), "logged_not_stored": len(unstored),
            "lost": lost, "integrity": integrity(m.db)}


def failures_in(fleet, m, t_from, t_to):
    """The targets of m's failed runs that started between two soak times."""
    rows = fleet.rows(m)
    lo = (fleet.wall0 + t_from) * 1000
    hi = (fleet.wall0 + t_to) * 1000
    return {r[1] for r in rows if r[2] and lo <= r[0] < hi}


def notifications(fleet):
    out = collections.defaultdict(list)
    with open(fleet.events) as f:
        for line in f:
            e = json.loads(line)
            labels = e["labels"]
            if labels.get("alertname") != "VelkorRunFailed":
                continue
            out[(labels.get("monitor"), labels.get("target"))].append(
                (e["at"] - fleet.wall0, e["status"]))
    return out


def check_faults(fleet):
    seen = notifications(fleet)
    checked = []
    for f in fleet.faults:
        found = []
        for name, target in f["affected"]:
            m = fleet.monitors[int(name[1:])]
            # a failure within one interval of the start (and a run more)
            failed = target in failures_in(fleet, m, f["start"] - SLACK_S,
                                           f["start"] + 2 * fleet.every)
            # its own round's notices: the next round's faults come later
            events = [s for t, s in seen.get((name, target), [])
                      if f["start"] <= t <= f["end"] + 5 * fleet.every]
            fired = "firing" in events
            resolved = fired and "resolved" in events[events.index("firing"):]
            found.append({"monitor": name, "target": target, "failed": failed, "fired": fired,
                          "resolved": resolved})
        checked.append({**f, "seen": found,
                        "all_seen": all(x["failed"] and x["fired"] and x["resolved"] for x in found)})
    # failures where no fault was: the faults touched only those they should
    # a run that began before the fault may meet it; a run may fail after
    # the restore, while a frozen or restarted peer gets going again
    explained = collections.defaultdict(list)
    for f in fleet.faults:
        for name, target in f["affected"]:
            explained[(name, target)].append((f["start"] - SLACK_S, f["end"] + 2 * fleet.every))
    stray = []
    for m in fleet.monitors:
        for started, target, error in fleet.rows(m):
            if not error:
                continue
            t = started / 1000 - fleet.wall0
            # the first runs, before the neighbour's server had started,
            # and those that met a peer's stop at the end
            neighbour = fleet.monitors[m.neighbour]
            if target == m.lan_target and t < neighbour.lives[0][0] + STARTUP_S:
                fleet.startup_failures += 1
                continue
            if t >= fleet.stopped_at - SLACK_S:
                fleet.stop_failures += 1
                continue
            if not any(a <= t <= b for a, b in explained.get((m.name, target), [])):
                stray.append({"monitor": m.name, "target": target, "at_s": round(t, 1),
                              "error": error})
    return checked, stray


def prometheus_figures(fleet, soak_end):
    series = fleet.query("/api/v1/query?query=" + "count%20by%20(instance)%20(%7Bjob%3D%22velkor%22%7D)")
    per_instance = {r["metric"]["instance"]: int(float(r["value"][1])) for r in series["result"]} \
        if series else {}
    typical = statistics.mode(per_instance.values()) if per_instance else 0
    end = fleet.wall0 + soak_end
    start = fleet.wall0 + 2 * fleet.every
    ups = fleet.query(f"/api/v1/query_range?query=up%7Bjob%3D%22velkor%22%7D&start={start}"
                      f"&end={end}&step=15")
    # each monitor's own fault windows, and an interval after, are left out
    windows = collections.defaultdict(list)
    for f in fleet.faults:
        if f["kind"] in ("cut", "freeze", "kill"):
            windows[fleet.monitors[f["host"]].addr].append(
                (fleet.wall0 + f["start"] - 15, fleet.wall0 + f["end"] + fleet.every))
    good = total = 0
    for r in (ups or {}).get("result", []):
        addr = r["metric"]["instance"].split(":")[0]
        for t, v in r["values"]:
            if any(a <= t <= b for a, b in windows.get(addr, [])):
                continue
            total += 1
            good += float(v) == 1.0
    failures = fleet.query("/api/v1/query?query=sum(prometheus_rule_evaluation_failures_total)")
    rule_failures = int(float(failures["result"][0]["value"][1])) if failures and failures["result"] else None
    velkor_up = fleet.query("/api/v1/query?query=count(velkor_up)")
    groups = (fleet.query("/api/v1/rules") or {}).get("groups", [])
    rules = [r for g in groups for r in g["rules"]]
    unhealthy = [r["name"] for r in rules if r.get("health") != "ok"]
    return {"instances": len(per_instance), "series_per_monitor": typical,
            "monitors_with_other_series": sum(1 for v in per_instance.values() if v != typical),
            "series": sum(per_instance.values()),
            "velkor_up_series": int(float(velkor_up["result"][0]["value"][1]))
            if velkor_up and velkor_up["result"] else 0,
            "scrape_success_outside_faults": round(good / total, 5) if total else None,
            "scrapes_counted": total, "rule_evaluation_failures": rule_failures,
            "rules": len(rules), "unhealthy_rules": unhealthy,
            "alerts_from_rules": sorted({r["name"] for r in rules if r.get("alerts")})}


def growth(fleet):
    rows = []
    for m in fleet.monitors:
        for life, s in zip(m.lives, m.samples):
            if "warm" in s and "end" in s:
                hours = max(1e-9, (life[1] - life[0]) / 3600)
                rows.append({"monitor": m.name, "rss_warm": s["warm"]["rss"],
                             "rss_end": s["end"]["rss"],
                             "rss_growth": s["end"]["rss"] - s["warm"]["rss"],
                             "fds_warm": s["warm"]["fds"], "fds_end": s["end"]["fds"],
                             "cpu_s_per_hour": s["end"]["cpu_s"] / hours})
    return rows


# ---- The report --------------------------------------------------------------------

def mib(b):
    return f"{b / 1048576:.2f}"


def file_bytes(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def files_end(fleet):
    """Each monitor's database and WAL bytes."""
    return [file_bytes(m.db) + file_bytes(m.db + "-wal") for m in fleet.monitors]


def report(fleet, runs, faults, stray, prom, grown, db_bytes, soak_s):
    lines = []
    add = lines.append
    n = fleet.n
    add(f"velkor fleet: {n} monitors, {fleet.web_servers} web servers, every {fleet.every_text},"
        f" {soak_s / 60:.1f} min soak, {len(fleet.faults)} faults")
    add("")
    total = {k: sum(r[k] for r in runs.values()) for k in
             ("expected_slots", "stored_slots", "skipped_slots", "rows", "failures",
              "logged_not_stored", "lost")}
    bad = [name for name, r in runs.items() if r["integrity"] != "ok"]
    add("runs        due    stored  skipped  rows   failed  logged-not-stored  lost  integrity")
    add(f"            {total['expected_slots']:5d}  {total['stored_slots']:6d}  "
        f"{total['skipped_slots']:7d}  {total['rows']:5d}  {total['failures']:6d}  "
        f"{total['logged_not_stored']:17d}  {total['lost']:4d}  "
        f"{'ok' if not bad else 'NOT ok: ' + ', '.join(bad)}")
    add(f"after each SIGKILL: {sum(1 for f in fleet.faults if f['kind'] == 'kill')} kills, integrity "
        + ("ok every time" if all(f.get("integrity") == "ok" for f in fleet.faults
                                  if f["kind"] == "kill") else "NOT ok"))
    add("")
    add("fault     host   from    to      affected  failed  fired  resolved")
    for f in faults:
        s = f["seen"]
        add(f"{f['kind']:8s}  {f['name']:5s}  {f['start'] / 60:5.1f}m  {f['end'] / 60:5.1f}m  "
            f"{len(s):8d}  {sum(x['failed'] for x in s):6d}  {sum(x['fired'] for x in s):5d}  "
            f"{sum(x['resolved'] for x in s):8d}")
    add(f"failures outside any fault's reach: {len(stray)} (besides {fleet.startup_failures} before"
        f" the neighbour's server had started and {fleet.stop_failures} at the stop)")
    add("")
    if grown:
        rss = [g["rss_growth"] for g in grown]
        add(f"growth ({len(grown)} monitor lives, warm-up to end): RSS median {mib(statistics.median(rss))}"
            f" MiB, max {mib(max(rss))} MiB (target 1 MiB); descriptors at rest unchanged in "
            f"{sum(g['fds_end'] == g['fds_warm'] for g in grown)} of {len(grown)}, most grown "
            f"{max(g['fds_end'] - g['fds_warm'] for g in grown)}")
        cpu = [g["cpu_s_per_hour"] for g in grown]
        add(f"CPU per monitor: median {statistics.median(cpu):.1f} s an hour, max {max(cpu):.1f};"
            f" RSS median {mib(statistics.median(g['rss_end'] for g in grown))} MiB;"
            f" database {db_bytes:.0f} bytes a run, files {sum(files_end(fleet)) / 2**20:.1f} MiB in all"
            f" at the end (--retain {fleet.retain or 'none'})")
    add("")
    add(f"prometheus: {prom['instances']} of {n} monitors, {prom['series_per_monitor']} series each"
        f" ({prom['monitors_with_other_series']} with another count), {prom['series']} in all;"
        f" velkor_up {prom['velkor_up_series']} of {2 * n}; scrape success outside faults "
        f"{prom['scrape_success_outside_faults']} over {prom['scrapes_counted']} scrapes;"
        f" {prom['rules']} rules, {len(prom['unhealthy_rules'])} unhealthy, evaluation failures"
        f" {prom['rule_evaluation_failures']}")
    return "\n".join(lines) + "\n"


# Each kind of fault: its colour in the picture and its name in the key,
# none of them the points' green or red.
FAULT_LOOKS = {"cut": ("#fdb863", "link cut"), "freeze": ("#92c5de", "peer frozen"),
               "kill": ("#bdbdbd", "peer killed"), "web": ("#c2a5cf", "web server stopped")}


def plot(fleet, path, soak_s):
    """Each monitor's runs over time, a row each: success, failure; the
    fault windows shaded on the monitors they reach, a colour for each kind
    of fault, all named in the key below the plot."""
    if not shutil.which("gnuplot"):
        return False
    work = fleet.work
    data = {"ok": [], "failed": []}
    for m in fleet.monitors:
        for started, target, error in fleet.rows(m):
            data["failed" if error else "ok"].append((started / 1000 - fleet.wall0, m.i))
    for k, points in data.items():
        with open(os.path.join(work, f"{k}.dat"), "w") as f:
            f.write("".join(f"{t / 60:.3f} {i}\n" for t, i in points) or "0 -10\n")
    script = [f"set terminal pngcairo size 1400,{max(500, 8 * fleet.n + 190)}",
              f"set output '{path}'", "set xlabel 'minutes'", "set ylabel 'monitor'",
              f"set xrange [0:{soak_s / 60:.2f}]", f"set yrange [-1:{fleet.n}]",
              # the key in rows of its own under the axis label, clear of it
              "set key outside bottom center horizontal samplen 2 width 2",
              "set bmargin 6",
              "set title \"velkor fleet: each monitor's runs, the faults shaded\""]
    shaded = 0
    for f in fleet.faults:  # a band on each monitor the fault reaches
        for y in sorted({int(name[1:]) for name, _ in f["affected"]}):
            shaded += 1
            script.append(f"set object {shaded} rect from {f['start'] / 60:.2f},{y - 0.45} to "
                          f"{f['end'] / 60:.2f},{y + 0.45} fc rgb '{FAULT_LOOKS[f['kind']][0]}' "
                          "fs solid 0.6 noborder behind")
    # the key's entries for the bands: empty series drawn as the bands are
    bands = [f"NaN with boxes fs solid 0.6 noborder lc rgb '{colour}' title '{name}'"
             for colour, name in FAULT_LOOKS.values()]
    script.append(f"plot '{work}/ok.dat' using 1:2 with points pt 7 ps 0.4 lc rgb '#2ca02c' "
                  f"title 'stored success', '{work}/failed.dat' using 1:2 with points pt 7 ps 0.6 "
                  "lc rgb '#d62728' title 'stored failure', " + ", ".join(bands))
    with open(os.path.join(work, "timeline.gp"), "w") as f:
        f.write("\n".join(script) + "\n")
    return subprocess.run(["gnuplot", os.path.join(work, "timeline.gp")]).returncode == 0


# ---- The soak ----------------------------------------------------------------------

def wait_until(fleet, t):
    while fleet.now() < t:
        time.sleep(min(1.0, t - fleet.now()))


def begin_kill(fleet, f, m):
    m.kill()
    # with the process gone: its database whole, and every run it logged in it
    f["integrity"] = integrity(m.db)
    runs, _ = logged(m)
    rows = stored(m.db)
    f["logged_not_stored"] = len(missing_from(runs, rows))


def end_kill(fleet, f, m):
    m.start()
    threading.Timer(fleet.every, m.sample, args=("warm", fleet.every)).start()


# How each kind of fault begins and ends.
FAULTS = {
    "cut": (lambda fleet, f, m: fleet.network.cut(m.ns),
            lambda fleet, f, m: fleet.network.restore(m.ns)),
    "freeze": (lambda fleet, f, m: os.kill(m.proc.pid, signal.SIGSTOP),
               lambda fleet, f, m: os.kill(m.proc.pid, signal.SIGCONT)),
    "kill": (begin_kill, end_kill),
    "web": (lambda fleet, f, m: fleet.stop_web(f["host"]),
            lambda fleet, f, m: fleet.start_web(f["host"])),
}


def soak(fleet, soak_s):
    e = fleet.every
    rounds = fault_rounds(fleet, soak_s)
    events = []  # (time, action)
    for r, start in enumerate(rounds):
        cut, frozen, killed, web = round_hosts(fleet, r)
        end = start + 2.5 * e
        # a monitor frozen or killed meanwhile tests nothing, the stopped
        # web server included
        idle = {f"m{frozen}", f"m{killed}"}
        for kind, host in (("cut", cut), ("freeze", frozen), ("kill", killed), ("web", web)):
            affected = [p for p in affected_pairs(fleet, kind, host)
                        if kind != "web" or p[0] not in idle]
            f = {"kind": kind, "host": host, "start": start, "end": end,
                 "name": f"w{host}" if kind == "web" else f"m{host}", "affected": affected}
            fleet.faults.append(f)
            events.append((start, "begin", f))
            events.append((end, "end", f))
    # the monitors start over the first interval, as a fleet's do at
    # times of their own (started at once, every one would run its first
    # test at the same moment); each after its neighbour, whose server it
    # tests, but the last
    n = fleet.n
    for m in fleet.monitors:
        at = (n - 1 - m.i) * e / n
        events.append((at, "start", m))
        events.append((at + e, "warm", m))
    events.sort(key=lambda x: x[0])
    for t, action, what in events:
        wait_until(fleet, t)
        if action == "start":
            what.start()
            continue
        if action == "warm":
            what.sample("warm", e)
            continue
        f = what
        m = fleet.monitors[f["host"]] if f["kind"] != "web" else None
        over = action == "end"
        print(f"  {fleet.now() / 60:5.1f} min: {f['kind']} {f['name']}{' over' if over else ''}",
              flush=True)
        f["end" if over else "start"] = fleet.now()
        FAULTS[f["kind"]][over](fleet, f, m)
    wait_until(fleet, soak_s)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "receive":
        receive(int(sys.argv[2]), sys.argv[3])
        return 0
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--monitors", type=int, default=50, help="how many (default 50, at most 250)")
    ap.add_argument("--minutes", type=float, default=60, help="the soak's length (default 60)")
    ap.add_argument("--every", default="60s", help="each monitor's --every (default 60s)")
    ap.add_argument("--retain", help="each monitor's --retain (default: none, keep everything)")
    ap.add_argument("--web-servers", type=int, default=4, help="default 4")
    ap.add_argument("--rate", type=int, default=100, help="each link's Mbit/s (default 100)")
    ap.add_argument("--lan-duration", type=int, default=1000,
                    help="each LAN transfer's length in ms (default 1000)")
    ap.add_argument("--velkor", default=os.path.join(ROOT, "build", "dev", "tools", "velkor"))
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    args = ap.parse_args()
    if not 3 <= args.monitors <= 250:
        ap.error("--monitors takes 3 to 250")
    if os.geteuid() != 0:
        ap.error("the fleet needs root: namespaces, a bridge and shaped links")
    if clean_leftovers():
        print("bench/fleet: cleaned up the namespaces, processes and files an earlier run left")
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    out = os.path.join(args.out, time.strftime("%Y%m%d-%H%M%S") + "-fleet")
    fleet = Fleet(args)
    soak_s = args.minutes * 60
    try:
        print(f"bench/fleet: {args.monitors} monitors, {args.web_servers} web servers, "
              f"{args.rate} Mbit/s links; building", flush=True)
        fleet.build(args.rate)
        fleet.start_observers()
        for w in range(args.web_servers):
            fleet.start_web(w)
        time.sleep(2)
        fleet.t0 = time.monotonic()
        fleet.wall0 = time.time()
        print(f"bench/fleet: soaking for {args.minutes:g} minutes", flush=True)
        soak(fleet, soak_s)
        # the last resolves: two good runs after the last fault, and their
        # delivery; the monitors' figures at rest over the last interval
        end = max(soak_s, max((f["end"] for f in fleet.faults), default=0) + 2.5 * fleet.every)
        wait_until(fleet, end - fleet.every)
        looks = [m.sample("end", fleet.every - 2) for m in fleet.monitors]
        wait_until(fleet, end)
        for t in looks:
            t.join()
        prom = prometheus_figures(fleet, fleet.now())
        fleet.stopped_at = fleet.now()
        for m in fleet.monitors:  # all at once: no run sees its peer stop before itself
            if m.proc.poll() is None:
                m.proc.terminate()
        for m in fleet.monitors:
            m.stop()
        runs = {m.name: account_runs(fleet, m) for m in fleet.monitors}
        faults, stray = check_faults(fleet)
        grown = growth(fleet)
        rows = sum(r["rows"] for r in runs.values())
        files = files_end(fleet)
        db_bytes = sum(files) / max(1, rows)
        text = report(fleet, runs, faults, stray, prom, grown, db_bytes, fleet.now())
        os.makedirs(out, exist_ok=True)
        plotted = plot(fleet, os.path.join(out, "timeline.png"), fleet.now())
        with open(os.path.join(out, "results.json"), "w") as f:
            json.dump({"monitors": args.monitors, "web_servers": args.web_servers,
                       "every_s": fleet.every, "rate_mbit": args.rate, "soak_s": fleet.now(),
                       "runs": runs, "faults": faults, "stray_failures": stray,
                       "prometheus": prom, "growth": grown, "db_bytes_per_run": db_bytes,
                       "db_bytes_at_end": sum(files), "retain": args.retain},
                      f, indent=1)
        with open(os.path.join(out, "table.txt"), "w") as f:
            f.write(text)
        print(text + f"written to {out}" + ("" if plotted else " (no plot: gnuplot failed or is missing)"))
        lost = sum(r["lost"] for r in runs.values())
        ok = lost == 0 and all(r["integrity"] == "ok" for r in runs.values()) and \
            all(f["all_seen"] for f in faults)
        return 0 if ok else 1
    except Interrupted as e:
        print(f"bench/fleet: {e}; removing what the run made", file=sys.stderr)
        return 130
    finally:
        fleet.close()


if __name__ == "__main__":
    sys.exit(main())
