"""A fleet of velkor monitors on one machine, in two sites under a global
Prometheus, soaked with faults.

    bench/fleet [--monitors 50] [--minutes 60] [--every 60s] [--web-servers 4]
    bench/fleet --short          # 40 monitors, one round of faults, ~9 min
    bench/fleet cost DIR...      # the cost table of several runs

N monitors (up to 1,000), a few to a network namespace where there are
more than 250 (a bridge takes 1,024 ports, a namespace's neighbour table
1,024 entries), each monitor with its own ports, database and UTS
namespace (its host name), the namespaces joined by one Linux bridge
through tbf-shaped veth links (the servers' ten times as fast). Each runs
`velkor monitor --serve` with a LAN target on its neighbour and an
internet target on one of a few scripts/web-server instances, its own
database, /metrics, and the rule 'failed for 2 runs' sent to both members
of a real Alertmanager cluster.

The first half of the namespaces is site a, scraped by a Prometheus that
the global Prometheus federates; the second half site b, scraped by a
Prometheus in agent mode that writes remotely to the global one. The
configurations are the ones the package ships, with this lab's addresses
and a 15 s scrape. The global Prometheus evaluates the shipped rules and
sends their alerts to both Alertmanagers, which notify one receiver.

During the soak, in rounds: a link cut, a peer frozen, a monitor killed
with SIGKILL and a web server stopped, each for 2.5 intervals; one site's
Prometheus killed and the other site's path to the global one cut, each
for two scrape intervals; one Alertmanager killed for an interval.

Everything lives in namespaces named vkf-*, under a work directory that is
removed at the end or on Ctrl-C; a run that finds the leftovers of a killed
one cleans them first. Needs root. Prints a table and writes results.json,
table.txt and timeline.png under bench/results/<time>-fleet/.
"""

import argparse
import collections
import contextlib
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
import urllib.parse

import yaml

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SHIPPED = os.path.join(ROOT, "tools", "monitor", "prometheus")
PREFIX = "vkf-"
STATE = "/run/velkor-fleet.json"   # what a run made, for the next one to clean
HUB = PREFIX + "hub"
OBS = PREFIX + "obs"               # the global Prometheus, the Alertmanagers, the receiver
OBS_ADDR = "10.77.0.1"
SITES = ("a", "b")                 # a: federated; b: an agent that writes remotely
SITE_NS = {"a": PREFIX + "pa", "b": PREFIX + "pb"}
SITE_ADDR = {"a": "10.77.0.2", "b": "10.77.0.3"}
PROM_PORT = 9090
AM_PORTS = ((9093, 9094), (9095, 9096))  # each member's API and cluster ports
RECEIVER_PORT = 9099
SCRAPE_S = 15
SERVE_PORT = 5203
METRICS_PORT = 9737
RULE = "failed for 2 runs"
SLACK_S = 30                       # a slot this close to an end may be in flight
STARTUP_S = 5                      # a server's start, after its process
MAX_MONITORS = 1000
NAMESPACES_AT_MOST = 250           # hosts on the bridge, each a neighbour of its site's Prometheus
# What a monitor costs, from the runs this bench has made: CPU-seconds a
# slot (a LAN and an internet run, and the server side of a neighbour's;
# 0.9 measured), and memory (3.6 MiB of PSS at rest, twice that for a run
# in flight). The machine is given half its cores and 60 % of its free
# memory; past that the bench would measure an overloaded machine.
SLOT_CPU_S = 1.0
MONITOR_BYTES = 6 * 2**20
OBSERVERS_BYTES = 3 * 2**30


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

def host_addr(h):
    return f"10.77.{1 + h // 250}.{1 + h % 250}"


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
    """RSS, PSS (the libraries' shared pages divided among the processes
    that map them) and private dirty memory in bytes, open descriptors and
    CPU seconds of a process."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        kb = {line.split(":")[0]: int(line.split()[1]) for line in f if line.endswith("kB\n")}
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return {"rss": kb["Rss"] * 1024, "pss": kb["Pss"] * 1024,
            "private": kb["Private_Dirty"] * 1024, "fds": fds, "cpu_s": cpu}


class Host:
    """A network namespace on the bridge: its address, its site, and the
    monitors in it, each on ports of its own."""

    def __init__(self, h, site):
        self.h = h
        self.ns = f"{PREFIX}h{h}"
        self.addr = host_addr(h)
        self.site = site
        self.monitors = []


class MonitorHost:
    def __init__(self, i, n, host, fleet):
        self.i = i
        self.name = f"m{i}"
        self.host = host
        self.ns = host.ns
        self.addr = host.addr
        self.slot = len(host.monitors)
        self.serve_port = SERVE_PORT + self.slot
        self.instance = f"{self.addr}:{METRICS_PORT + self.slot}"
        self.fleet = fleet
        self.neighbour = (i + 1) % n
        self.web = i % fleet.web_servers
        self.db = os.path.join(fleet.work, f"{self.name}.db")
        self.log = os.path.join(fleet.work, f"{self.name}.log")
        self.proc = None
        self.stuck = []  # why its stacks were taken, each time they were
        self.lives = []  # [start, end] in soak seconds, one per process
        self.samples = []  # per life: {"warm": figures, "end": figures}
        host.monitors.append(self)

    @property
    def site(self):
        return self.host.site

    @property
    def lan_target(self):
        other = self.fleet.monitors[self.neighbour]
        return f"{other.addr}:{other.serve_port}"

    @property
    def internet_target(self):
        return f"http://{web_addr(self.web)}:8080"

    def start(self):
        f = self.fleet
        argv = [f.velkor, "monitor", "--serve", str(self.serve_port), "--lan", self.lan_target,
                "--internet", self.internet_target, "--every", f.every_text,
                "--splay", f.splay_text, "--duration", str(f.lan_ms), "--db", self.db,
                "--listen", self.instance, "--alert", RULE,
                *[x for api, _ in AM_PORTS for x in ("--alertmanager", f"http://{OBS_ADDR}:{api}")],
                "--log-format", "json", *(["--retain", f.retain] if f.retain else [])]
        # a host name of its own: Alertmanager tells the monitors apart by it
        script = f"hostname {self.name} && exec \"$@\""
        self.proc = subprocess.Popen(
            ns_argv(self.ns, ["unshare", "--uts", "sh", "-c", script, "sh", *argv]),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(self.log, "a"))
        self.lives.append([f.now(), None])
        self.samples.append({})
        if len(self.lives) == 1:
            f.write_targets(self.site)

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
                    **{k: min(least[k], now[k]) for k in ("rss", "pss", "private", "fds")},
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

    def stacks(self, why):
        """Every thread's stack of the running process, into name.stacks in
        the work directory, headed by why: what a stuck monitor waits on."""
        self.stuck.append(why)
        if not shutil.which("gdb"):
            return
        with open(os.path.join(self.fleet.work, f"{self.name}.stacks"), "a") as out:
            out.write(f"== {why}\n")
            out.flush()
            subprocess.run(["gdb", "-batch", "-p", str(self.proc.pid), "-ex",
                            "thread apply all bt"], stdin=subprocess.DEVNULL, stdout=out,
                           stderr=subprocess.STDOUT, timeout=120, check=False)

    def last_run_age(self):
        """Seconds since the last run this life logged began, or since it began."""
        runs, _ = logged(self)
        began = self.fleet.wall0 + self.lives[-1][0]
        return time.time() - max([began] + [started for started, _ in runs])

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.stacks("did not stop within 30 s of SIGTERM")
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

def parse_duration(text):
    m = re.fullmatch(r"(\d+)(s|m)", text or "")
    if not m:
        raise SystemExit(f"a duration is seconds or minutes: 60s, 5m (not {text!r})")
    return int(m.group(1)) * (60 if m.group(2) == "m" else 1)


def shipped(name):
    """One of the Prometheus or Alertmanager configurations the package ships."""
    with open(os.path.join(SHIPPED, name)) as f:
        return yaml.safe_load(f)


def parse_exposition(text):
    """Prometheus' text format as {"name{labels}": value}."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        key, _, value = line.rpartition(" ")
        try:
            out[key] = float(value)
        except ValueError:
            pass
    return out


class Fleet:
    def __init__(self, args):
        self.n = args.monitors
        self.per_namespace = args.per_namespace
        self.web_servers = args.web_servers
        self.every_text = args.every
        self.retain = args.retain
        self.every = parse_duration(args.every)
        self.splay_text = args.splay or f"{max(1, self.every // 10)}s"
        self.splay_s = parse_duration(self.splay_text)
        self.lan_ms = args.lan_duration
        self.velkor = os.path.abspath(args.velkor)
        self.minutes = args.minutes
        self.rounds_at_most = args.rounds
        self.work = tempfile.mkdtemp(prefix="velkor-fleet-")
        with open(STATE, "w") as f:
            json.dump({"work": self.work}, f)
        self.t0 = time.monotonic()
        self.wall0 = time.time()
        self.procs = []
        self.network = None
        self.hosts = []
        self.monitors = []
        self.webs = []
        self.observers = {}  # name -> (namespace, argv, process)
        self.faults = []  # {"kind", "host", "start", "end", "affected": [[monitor, target]]}
        self.lags = []  # (soak time, seconds the agent's remote write is behind)
        self.group_interval = 0  # the cluster's, once it is configured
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
        for site in SITES:
            self.network.add_host(SITE_NS[site], SITE_ADDR[site], 10 * rate_mbit)
        for w in range(self.web_servers):
            self.network.add_host(f"{PREFIX}w{w}", web_addr(w), 10 * rate_mbit)
        count = -(-self.n // self.per_namespace)
        for h in range(count):
            host = Host(h, SITES[0] if h < (count + 1) // 2 else SITES[1])
            self.network.add_host(host.ns, host.addr)
            self.hosts.append(host)
        for i in range(self.n):
            self.monitors.append(MonitorHost(i, self.n, self.hosts[i // self.per_namespace], self))

    # ---- the observers: each site's Prometheus, the global one, the cluster

    def write_yaml(self, name, config):
        """config as YAML in the work folder, whole or not at all: a
        Prometheus watching the file never reads half of it."""
        path = os.path.join(self.work, name)
        with open(path + ".new", "w") as f:
            yaml.safe_dump(config, f, sort_keys=False)
        os.replace(path + ".new", path)
        return path

    def write_targets(self, site):
        """The site's scrape targets: the monitors started so far. A fleet's
        monitor is a target from its deployment on; listed before it ever
        ran, it would be down for as long as the fleet takes to start, and
        the rule on up would fire for it then."""
        self.write_yaml(f"monitors-{site}.yml", [
            {"targets": [m.instance for m in self.monitors if m.site == site and m.lives]}])

    def observer(self, name, ns, argv):
        log = os.path.join(self.work, f"{name}.log")
        self.observers[name] = (ns, argv, self.background(ns, argv, log))

    def kill_observer(self, name):
        p = self.observers[name][2]
        p.kill()
        p.wait()

    def restart_observer(self, name):
        ns, argv, _ = self.observers[name]
        self.observer(name, ns, argv)

    def start_observers(self):
        """The shipped configurations with this lab's addresses, files and a
        15 s scrape; the receiver of the cluster's notifications."""
        w = self.work
        self.events = os.path.join(w, "notifications.jsonl")
        open(self.events, "w").close()
        self.background(OBS, [sys.executable, os.path.abspath(__file__), "receive",
                              str(RECEIVER_PORT), self.events], os.path.join(w, "receiver.log"))
        am = shipped("alertmanager-cluster.yml")
        # a group for each alert, so that each notification can be counted,
        # where the shipped grouping by target gathers a web server's hundred
        # monitors into one; a group's flushes no further apart than the
        # monitors' runs, and far enough apart that the members' flushes
        # never cross: a member that waits its turn (15 s) on a snapshot
        # taken before a resolve came tells the receiver it fires again
        interval = min(parse_duration(am["route"]["group_interval"]), max(60, self.every))
        self.group_interval = interval
        am["route"].update({"group_by": ["..."], "group_interval": f"{interval}s"})
        am["receivers"][0]["webhook_configs"] = [
            {"url": f"http://127.0.0.1:{RECEIVER_PORT}/", "send_resolved": True}]
        am_path = self.write_yaml("alertmanager.yml", am)
        binary = shutil.which("prometheus-alertmanager") or "alertmanager"
        for k, (api, cluster) in enumerate(AM_PORTS):
            peer = AM_PORTS[1 - k][1]
            self.observer(f"alertmanager-{k + 1}", OBS, [
                binary, f"--config.file={am_path}", f"--storage.path={w}/am{k + 1}",
                f"--web.listen-address={OBS_ADDR}:{api}",
                f"--cluster.listen-address={OBS_ADDR}:{cluster}",
                f"--cluster.peer={OBS_ADDR}:{peer}"])
        for site in SITES:
            self.write_targets(site)
            config = shipped("site-prometheus.yml" if site == SITES[0] else "site-agent.yml")
            config["global"]["scrape_interval"] = f"{SCRAPE_S}s"
            config["global"]["external_labels"]["site"] = site
            config["scrape_configs"][0]["file_sd_configs"][0]["files"] = [f"{w}/monitors-{site}.yml"]
            listen = f"--web.listen-address={SITE_ADDR[site]}:{PROM_PORT}"
            if site == SITES[0]:
                path = self.write_yaml(f"prometheus-{site}.yml", config)
                self.observer(f"prometheus-{site}", SITE_NS[site], [
                    "prometheus", f"--config.file={path}", f"--storage.tsdb.path={w}/prom-{site}",
                    listen])
            else:
                config["remote_write"][0]["url"] = f"http://{OBS_ADDR}:{PROM_PORT}/api/v1/write"
                path = self.write_yaml(f"prometheus-{site}.yml", config)
                self.observer(f"prometheus-{site}", SITE_NS[site], [
                    "prometheus", "--enable-feature=agent", f"--config.file={path}",
                    f"--storage.agent.path={w}/agent-{site}", listen])
        config = shipped("global-prometheus.yml")
        config["global"].update({"scrape_interval": f"{SCRAPE_S}s",
                                 "evaluation_interval": f"{SCRAPE_S}s"})
        config["rule_files"] = [os.path.join(SHIPPED, "velkor-alerts.yml")]
        config["alerting"]["alertmanagers"][0]["static_configs"][0]["targets"] = [
            f"{OBS_ADDR}:{api}" for api, _ in AM_PORTS]
        config["scrape_configs"][0]["static_configs"][0]["targets"] = [
            f"{SITE_ADDR[SITES[0]]}:{PROM_PORT}"]
        path = self.write_yaml("prometheus-global.yml", config)
        self.observer("prometheus-global", OBS, [
            "prometheus", f"--config.file={path}", f"--storage.tsdb.path={w}/prom-global",
            f"--web.listen-address={OBS_ADDR}:{PROM_PORT}", "--web.enable-remote-write-receiver"])

    def get(self, ns, url, timeout=30):
        out = subprocess.run(ns_argv(ns, ["curl", "-sf", "--max-time", str(timeout), url]),
                             capture_output=True, text=True)
        return out.stdout if out.returncode == 0 else None

    def query(self, path, where="global"):
        """An API call to the global Prometheus, or a site's ("a")."""
        ns, addr = (OBS, OBS_ADDR) if where == "global" else (SITE_NS[where], SITE_ADDR[where])
        out = self.get(ns, f"http://{addr}:{PROM_PORT}{path}", timeout=120)
        return json.loads(out)["data"] if out else None

    def own_metrics(self, where):
        """A Prometheus' own /metrics (the global one's, or a site's), as
        name{labels} -> value."""
        ns, addr = (OBS, OBS_ADDR) if where == "global" else (SITE_NS[where], SITE_ADDR[where])
        return parse_exposition(self.get(ns, f"http://{addr}:{PROM_PORT}/metrics", 10) or "")

    def watch_remote_write(self):
        """How far behind the agent's remote write is, every 5 s."""
        site = SITES[1]
        while True:
            m = self.own_metrics(site)
            newest = sum(v for k, v in m.items()
                         if k.startswith("prometheus_remote_storage_highest_timestamp_in_seconds"))
            sent = [v for k, v in m.items()
                    if k.startswith("prometheus_remote_storage_queue_highest_sent_timestamp_seconds")]
            if newest and sent:
                self.lags.append((self.now(), max(0.0, newest - max(sent))))
            time.sleep(5)

    def cut_path(self, site):
        """Drops what passes between a site's Prometheus and the global one."""
        rules = (f"table inet vkfcut {{\n"
                 f"  chain outbound {{ type filter hook output priority 0; ip daddr {OBS_ADDR} drop; }}\n"
                 f"  chain inbound {{ type filter hook input priority 0; ip saddr {OBS_ADDR} drop; }}\n"
                 "}\n")
        subprocess.run(ns_argv(SITE_NS[site], ["nft", "-f", "-"]), input=rules, text=True,
                       check=True)

    def restore_path(self, site):
        sh(*ns_argv(SITE_NS[site], ["nft", "delete", "table", "inet", "vkfcut"]))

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
    holds (or --rounds)."""
    e = fleet.every
    length = 5.5 * e
    starts, t = [], 1.25 * e
    while (t + length <= soak_s + 0.5 * e or not starts) and len(starts) < fleet.rounds_at_most:
        starts.append(t)
        t += max(length, 10 * 60)
    return starts


def round_hosts(fleet, r):
    """For round r: the namespace whose link is cut, the monitors frozen and
    killed (each the first of a namespace a third of the way round from the
    cut, so that no two faults reach the same runs) and the web server
    stopped."""
    count = len(fleet.hosts)
    cut = (r * 7) % count
    frozen = fleet.hosts[(cut + count // 3) % count].monitors[0].i
    killed = fleet.hosts[(cut + 2 * count // 3) % count].monitors[0].i
    return cut, frozen, killed, r % fleet.web_servers


def affected_pairs(fleet, kind, host):
    """(monitor, target) pairs whose runs a fault makes fail."""
    ms = fleet.monitors
    if kind == "web":
        return [[m.name, m.internet_target] for m in ms if m.web == host]
    if kind == "cut":  # cut off, its monitors reach nothing outside and no one reaches them
        inside = fleet.hosts[host].monitors
        names = {m.name for m in inside}
        # (a neighbour in the same namespace is reached without the link)
        pairs = [[m.name, m.internet_target] for m in inside] + \
            [[m.name, m.lan_target] for m in inside if ms[m.neighbour] not in inside]
        return pairs + [[m.name, m.lan_target] for m in ms
                        if m.name not in names and ms[m.neighbour] in inside]
    before = ms[(host - 1) % fleet.n]
    return [[before.name, before.lan_target]]


def down_instances(fleet, kind, host):
    """The monitors a fault leaves unscraped: what the rule on up fires for."""
    if kind == "cut":
        return [m.instance for m in fleet.hosts[host].monitors]
    return [fleet.monitors[host].instance] if kind in ("freeze", "kill") else []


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


def read_db(db, sql):
    """One query on a monitor's database, once its monitor has stopped or
    died. Not read-only: SQLite cannot open a database in WAL mode read-only
    once its last writer removed the -wal and -shm files."""
    with contextlib.closing(sqlite3.connect(f"file:{db}?mode=rw", uri=True, timeout=30)) as c:
        return c.execute(sql).fetchall()


def stored(db):
    if not os.path.exists(db):  # a monitor that never got as far as its database
        return []
    return read_db(db, "SELECT started_ms, target, error FROM results ORDER BY started_ms")


def integrity(db):
    if not os.path.exists(db):
        return "no database"
    return read_db(db, "PRAGMA integrity_check")[0][0]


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
    # a slot runs up to the splay after its time, and its LAN run (the one
    # counted) after the internet run: one closer to the end may be in flight
    expected = sum(int(max(0, (end - start) - SLACK_S - fleet.splay_s) // fleet.every) + 1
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
    """What the receiver heard until the monitors were told to stop, by
    alert: (alertname, monitor or scraped instance, target) -> [(soak time,
    "firing" or "resolved")]. (After the stop every monitor is down, and a
    stop that waits on a stuck one long enough has the rule fire for all.)"""
    out = collections.defaultdict(list)
    with open(fleet.events) as f:
        for line in f:
            e = json.loads(line)
            if e["at"] - fleet.wall0 > fleet.stopped_at:
                continue
            labels = e["labels"]
            key = (labels.get("alertname"), labels.get("monitor") or labels.get("instance"),
                   labels.get("target"))
            out[key].append((e["at"] - fleet.wall0, e["status"]))
    return out


def told_twice(seen):
    """Notifications that repeat the one before them for the same alert: a
    firing told twice with no resolve between, or a resolve twice."""
    return sum(1 for events in seen.values()
               for (_, a), (_, b) in zip(sorted(events), sorted(events)[1:]) if a == b)


def rule_seconds(name, key):
    """A duration of a shipped rule: "for", how long its condition must hold
    before it fires; "keep_firing_for", how long it fires on after."""
    for group in shipped("velkor-alerts.yml")["groups"]:
        for rule in group["rules"]:
            if rule.get("alert") == name:
                return parse_duration(rule.get(key, "0s"))
    raise KeyError(name)


def told(seen, key, t_from, t_to):
    """The firing and resolved notifications of one alert in a window."""
    events = [s for t, s in seen.get(key, []) if t_from <= t <= t_to]
    return events.count("firing"), events.count("resolved")


def check_faults(fleet):
    seen = notifications(fleet)
    down_for = rule_seconds("VelkorMonitorDown", "for")
    kept = rule_seconds("VelkorMonitorDown", "keep_firing_for")
    checked = []
    for f in fleet.faults:
        # its own round's notices: the next round's faults come later
        window = (f["start"], f["end"] + 5 * fleet.every + kept)
        found = []
        for name, target in f["affected"]:
            m = fleet.monitors[int(name[1:])]
            # a failure within one interval of the start (and a run more)
            failed = target in failures_in(fleet, m, f["start"] - SLACK_S,
                                           f["start"] + 2 * fleet.every)
            fired, resolved = told(seen, ("VelkorRunFailed", name, target), *window)
            found.append({"monitor": name, "target": target, "failed": failed, "fired": fired,
                          "resolved": resolved})
        # the global Prometheus' rule on up, for a fault long enough to
        # meet its 'for' with a scrape and an evaluation to spare
        rule_expected = f["end"] - f["start"] > down_for + 3 * SCRAPE_S
        rules = []
        for instance in f["down"] if rule_expected else []:
            fired, resolved = told(seen, ("VelkorMonitorDown", instance, None), *window)
            rules.append({"instance": instance, "fired": fired, "resolved": resolved})
        once = all(x["fired"] == 1 and x["resolved"] == 1 for x in found + rules)
        checked.append({**f, "seen": found, "rule_alerts": rules, "notified_once": once,
                        "all_seen": all(x["failed"] and x["fired"] and x["resolved"]
                                        for x in found) and all(
                            x["fired"] and x["resolved"] for x in rules)})
    # failures where no fault was: the faults touched only those they should
    # a run that began before the fault may meet it; a run may fail after
    # the restore, while a frozen or restarted peer gets going again
    explained = collections.defaultdict(list)
    for f in fleet.faults:
        for name, target in f["affected"]:
            explained[(name, target)].append((f["start"] - SLACK_S, f["end"] + 2 * fleet.every))
        if f["kind"] in ("freeze", "kill"):
            # the monitor itself, let go as the round's other faults are
            # restored, may run its slot into a web server still starting
            m = fleet.monitors[f["host"]]
            for target in (m.lan_target, m.internet_target):
                explained[(m.name, target)].append((f["end"] - SLACK_S, f["end"] + SLACK_S))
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


def instant(fleet, expr, where="global", at=None):
    """An instant query's result: [(labels, value)]."""
    path = "/api/v1/query?query=" + urllib.parse.quote(expr) + (f"&time={at}" if at else "")
    data = fleet.query(path, where)
    if not data:
        return []
    if data["resultType"] == "matrix":
        return [(r["metric"], [(float(t), float(v)) for t, v in r["values"]]) for r in data["result"]]
    return [(r["metric"], float(r["value"][1])) for r in data["result"]]


def one(fleet, expr, where="global"):
    result = instant(fleet, expr, where)
    return result[0][1] if result else None


def site_windows(fleet):
    """Each site's observer faults, by kind, as wall-clock windows widened by
    a scrape either side."""
    out = collections.defaultdict(list)
    for f in fleet.faults:
        if f["kind"] in ("prometheus", "path"):
            out[f["host"]].append((f["kind"], fleet.wall0 + f["start"] - SCRAPE_S,
                                   fleet.wall0 + f["end"] + SCRAPE_S))
    return out


def missing_samples(fleet, ups, site=None):
    """The scrapes a series of up lacks, each gap split by where it falls:
    in one of its site's observer faults (by kind), or outside them. A
    series begins at its first sample: a monitor is scraped from its start
    on, and its first scrape may find it not yet listening (up 0)."""
    windows = site_windows(fleet)
    out = collections.defaultdict(lambda: collections.Counter())
    for labels, samples in ups:
        at = site or labels.get("site", "?")  # a site's own series have no site label
        times = sorted(t for t, _ in samples)
        for t1, t2 in zip(times, times[1:]):
            lacking = round((t2 - t1) / SCRAPE_S) - 1
            if lacking <= 0:
                continue
            kinds = [k for k, a, b in windows[at] if t1 < b and t2 > a]
            out[at][kinds[0] if kinds else "outside"] += lacking
        out[at]["expected"] += len(times) + sum(
            max(0, round((t2 - t1) / SCRAPE_S) - 1) for t1, t2 in zip(times, times[1:]))
    return {site: dict(c) for site, c in out.items()}


def scrape_success(fleet, ups):
    """The share of scrapes that found their monitor up, leaving out each
    monitor's own faults and an interval after."""
    windows = collections.defaultdict(list)
    for f in fleet.faults:
        for instance in f["down"]:
            windows[instance].append((fleet.wall0 + f["start"] - SCRAPE_S,
                                      fleet.wall0 + f["end"] + fleet.every))
    start = fleet.wall0 + 2 * fleet.every  # all started, each run once
    good = total = 0
    for labels, samples in ups:
        for t, v in samples:
            if t < start or any(a <= t <= b for a, b in windows.get(labels["instance"], [])):
                continue
            total += 1
            good += v == 1.0
    return good, total


def monitors_series(fleet):
    """The series each site's monitors expose right now, read from them."""
    out = collections.Counter()
    for m in fleet.monitors:
        text = fleet.get(m.ns, f"http://{m.instance}/metrics", 10) or ""
        out[m.site] += sum(1 for k in parse_exposition(text) if k.startswith("velkor_"))
    return dict(out)


def observer_figures(fleet):
    """Each Prometheus' RSS, series and scrape time."""
    out = {}
    for name, (ns, _, p) in fleet.observers.items():
        try:
            out[name] = {"rss": proc_figures(p.pid)["rss"]}
        except OSError:
            out[name] = {"rss": None}
    for name, where, metric in (("prometheus-global", "global", "prometheus_tsdb_head_series"),
                                (f"prometheus-{SITES[0]}", SITES[0], "prometheus_tsdb_head_series"),
                                (f"prometheus-{SITES[1]}", SITES[1], "prometheus_agent_active_series")):
        out[name]["series"] = own_metric(fleet, where, metric)
    # each site's scrapes of its monitors, as the global one holds them (the
    # agent's come by remote write; the federated site's from the site)
    out[f"prometheus-{SITES[0]}"]["scrape_s"] = one(
        fleet, 'avg(scrape_duration_seconds{job="velkor"})', SITES[0])
    out[f"prometheus-{SITES[1]}"]["scrape_s"] = one(
        fleet, f'avg(scrape_duration_seconds{{job="velkor",site="{SITES[1]}"}})')
    for figures in out.values():
        if figures.get("rss") and figures.get("series"):
            figures["rss_per_series"] = figures["rss"] / figures["series"]
    return out


def own_metric(fleet, where, name):
    """The sum of one metric's series in a Prometheus' own /metrics."""
    found = [v for k, v in fleet.own_metrics(where).items() if k.split("{")[0] == name]
    return sum(found) if found else None


def prometheus_figures(fleet, soak_end):
    end = fleet.wall0 + soak_end
    span = f"{int(soak_end) + SCRAPE_S}s"
    ups = instant(fleet, f'up{{job="velkor"}}[{span}]', at=end)
    per_instance = {labels["instance"]: int(v) for labels, v in instant(
        fleet, 'count by (instance) ({__name__=~"velkor_.+"})')}
    typical = statistics.mode(per_instance.values()) if per_instance else 0
    by_site = {labels.get("site", "?"): int(v) for labels, v in instant(
        fleet, 'count by (site) ({__name__=~"velkor_.+"})')}
    good, total = scrape_success(fleet, ups)
    site_ups = instant(fleet, f'up{{job="velkor"}}[{span}]', SITES[0], at=end)
    groups = (fleet.query("/api/v1/rules") or {}).get("groups", [])
    rules = [r for g in groups for r in g["rules"]]
    return {"instances": len(per_instance), "series_per_monitor": typical,
            "monitors_with_other_series": sum(1 for v in per_instance.values() if v != typical),
            "series": sum(per_instance.values()), "series_by_site": by_site,
            "monitors_series_by_site": monitors_series(fleet),
            "missing_at_global": missing_samples(fleet, ups),
            "missing_at_site": missing_samples(fleet, site_ups, SITES[0]),
            "velkor_up_series": int(one(fleet, "count(velkor_up)") or 0),
            "scrape_success_outside_faults": round(good / total, 5) if total else None,
            "scrapes_counted": total,
            "rule_evaluation_failures": own_metric(fleet, "global",
                                                   "prometheus_rule_evaluation_failures_total"),
            "rules": len(rules), "unhealthy_rules": [r["name"] for r in rules
                                                     if r.get("health") != "ok"],
            "alerts_from_rules": sorted({r["name"] for r in rules if r.get("alerts")}),
            "observers": observer_figures(fleet), "remote_write_lag": lag_figures(fleet)}


def lag_figures(fleet):
    """The agent's remote-write lag, p50 and p99 outside its site's faults,
    and the most inside them."""
    windows = [(f["start"] - SCRAPE_S, f["end"] + 4 * SCRAPE_S) for f in fleet.faults
               if f["kind"] in OBSERVER_FAULTS[:2] and f["host"] == SITES[1]]
    outside = sorted(lag for t, lag in fleet.lags if not any(a <= t <= b for a, b in windows))
    inside = [lag for t, lag in fleet.lags if any(a <= t <= b for a, b in windows)]

    def pct(q):
        return outside[min(len(outside) - 1, int(q * len(outside)))] if outside else None
    return {"p50_s": pct(0.5), "p99_s": pct(0.99), "max_in_faults_s": max(inside, default=None),
            "samples": len(fleet.lags)}


def growth(fleet):
    rows = []
    for m in fleet.monitors:
        for life, s in zip(m.lives, m.samples):
            if "warm" in s and "end" in s:
                hours = max(1e-9, (life[1] - life[0]) / 3600)
                rows.append({"monitor": m.name, "rss_warm": s["warm"]["rss"],
                             "rss_end": s["end"]["rss"], "pss_end": s["end"]["pss"],
                             "private_end": s["end"]["private"],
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


def median_of(rows, key):
    return statistics.median(r[key] for r in rows)


def report(fleet, runs, faults, stray, prom, grown, db_bytes, soak_s, told_twice_count, busy):
    lines = []
    add = lines.append
    n = fleet.n
    sites = {site: sum(len(h.monitors) for h in fleet.hosts if h.site == site) for site in SITES}
    add(f"velkor fleet: {n} monitors in {len(fleet.hosts)} namespaces ({fleet.per_namespace} to a"
        f" namespace), site {SITES[0]} {sites[SITES[0]]} federated, site {SITES[1]}"
        f" {sites[SITES[1]]} by agent; {fleet.web_servers} web servers, every {fleet.every_text}"
        f" (splay {fleet.splay_text}), {soak_s / 60:.1f} min soak, {len(fleet.faults)} faults;"
        f" the machine's {os.cpu_count()} cores {busy:.0%} busy")
    add("")
    total = {k: sum(r[k] for r in runs.values()) for k in
             ("expected_slots", "stored_slots", "skipped_slots", "rows", "failures",
              "logged_not_stored", "lost")}
    bad = [name for name, r in runs.items() if r["integrity"] != "ok"]
    add("runs        due    stored  skipped  rows   failed  logged-not-stored  lost  integrity")
    add(f"          {total['expected_slots']:7d}  {total['stored_slots']:6d}  "
        f"{total['skipped_slots']:7d}  {total['rows']:5d}  {total['failures']:6d}  "
        f"{total['logged_not_stored']:17d}  {total['lost']:4d}  "
        f"{'ok' if not bad else 'NOT ok: ' + ', '.join(bad)}")
    add(f"after each SIGKILL: {sum(1 for f in fleet.faults if f['kind'] == 'kill')} kills, integrity "
        + ("ok every time" if all(f.get("integrity") == "ok" for f in fleet.faults
                                  if f["kind"] == "kill") else "NOT ok"))
    stuck = [f"{m.name} ({'; '.join(m.stuck)})" for m in fleet.monitors if m.stuck]
    add(f"stuck monitors: {len(stuck)}" + (f", their threads in NAME.stacks: {', '.join(stuck)}"
                                            if stuck else ""))
    add("")
    add("fault         host    from     to      affected  failed  fired  resolved  rule fired/resolved"
        "  each once")
    for f in faults:
        s, r = f["seen"], f["rule_alerts"]
        rule = f"{sum(x['fired'] for x in r)}/{sum(x['resolved'] for x in r)} of {len(r)}" if r else "-"
        told = "yes" if f["notified_once"] else "NO"
        if f["kind"] in OBSERVER_FAULTS:
            add(f"{f['kind']:12s}  {f['name']:6s}  {f['start'] / 60:5.1f}m  {f['end'] / 60:5.1f}m")
            continue
        add(f"{f['kind']:12s}  {f['name']:6s}  {f['start'] / 60:5.1f}m  {f['end'] / 60:5.1f}m  "
            f"{len(s):8d}  {sum(x['failed'] > 0 for x in s):6d}  {sum(x['fired'] for x in s):5d}  "
            f"{sum(x['resolved'] for x in s):8d}  {rule:>19s}  {told:>9s}")
    add(f"failures outside any fault's reach: {len(stray)} (besides {fleet.startup_failures} before"
        f" the neighbour's server had started and {fleet.stop_failures} at the stop);"
        f" notifications that repeat the one before for the same alert: {told_twice_count}")
    add("")
    if grown:
        rss = [g["rss_growth"] for g in grown]
        add(f"growth ({len(grown)} monitor lives, warm-up to end): RSS median {mib(statistics.median(rss))}"
            f" MiB, max {mib(max(rss))} MiB (target 1 MiB); descriptors at rest unchanged in "
            f"{sum(g['fds_end'] == g['fds_warm'] for g in grown)} of {len(grown)}, most grown "
            f"{max(g['fds_end'] - g['fds_warm'] for g in grown)}")
        cpu = [g["cpu_s_per_hour"] for g in grown]
        add(f"per monitor: CPU median {statistics.median(cpu):.1f} s an hour, max {max(cpu):.1f};"
            f" RSS median {mib(median_of(grown, 'rss_end'))} MiB, PSS {mib(median_of(grown, 'pss_end'))},"
            f" private {mib(median_of(grown, 'private_end'))}; database {db_bytes:.0f} bytes a run,"
            f" files {sum(files_end(fleet)) / 2**20:.1f} MiB in all at the end"
            f" (--retain {fleet.retain or 'none'})")
    add("")
    add("site  way        series at global  monitors' series  missing samples at global: outside"
        " faults / Prometheus killed / path cut  (at the site)")
    for site, way in zip(SITES, ("federation", "agent")):
        g = prom["missing_at_global"].get(site, {})
        at_site = prom["missing_at_site"].get(site) if site == SITES[0] else None
        add(f"{site:4s}  {way:10s}  {prom['series_by_site'].get(site, 0):16d}  "
            f"{prom['monitors_series_by_site'].get(site, 0):16d}  "
            f"{g.get('outside', 0):6d} / {g.get('prometheus', 0):4d} / {g.get('path', 0):4d}"
            f" of {g.get('expected', 0)}"
            + (f"  ({at_site.get('outside', 0)} / {at_site.get('prometheus', 0)} /"
               f" {at_site.get('path', 0)} of {at_site.get('expected', 0)})" if at_site else ""))
    lag = prom["remote_write_lag"]
    fmt = lambda v: "-" if v is None else f"{v:.1f} s"
    add(f"remote write lag (site {SITES[1]}): p50 {fmt(lag['p50_s'])}, p99 {fmt(lag['p99_s'])}"
        f" outside its faults, at most {fmt(lag['max_in_faults_s'])} in them ({lag['samples']} looks)")
    for name, o in prom["observers"].items():
        if "series" in o:
            add(f"{name:18s} RSS {mib(o['rss'] or 0):>8s} MiB, {int(o['series'] or 0):7d} series"
                + (f", {o['rss_per_series'] / 1024:.1f} KiB a series" if o.get("rss_per_series") else "")
                + (f", scrape {o['scrape_s'] * 1000:.1f} ms" if o.get("scrape_s") else ""))
    add("")
    add(f"global prometheus: {prom['instances']} of {n} monitors, {prom['series_per_monitor']} series"
        f" each ({prom['monitors_with_other_series']} with another count), {prom['series']} in all;"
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
    row = 8 if fleet.n <= 250 else 3
    script = [f"set terminal pngcairo size 1400,{max(500, row * fleet.n + 190)}",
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


def host_of(fleet, f):
    return fleet.hosts[f["host"]].ns


# How each kind of fault begins and ends: those on a monitor are given it,
# the others find what they stop from the fault's host (a namespace, a web
# server, a site, a member of the cluster).
FAULTS = {
    "cut": (lambda fleet, f, m: fleet.network.cut(host_of(fleet, f)),
            lambda fleet, f, m: fleet.network.restore(host_of(fleet, f))),
    "freeze": (lambda fleet, f, m: os.kill(m.proc.pid, signal.SIGSTOP),
               lambda fleet, f, m: os.kill(m.proc.pid, signal.SIGCONT)),
    "kill": (begin_kill, end_kill),
    "web": (lambda fleet, f, m: fleet.stop_web(f["host"]),
            lambda fleet, f, m: fleet.start_web(f["host"])),
    "prometheus": (lambda fleet, f, m: fleet.kill_observer(f"prometheus-{f['host']}"),
                   lambda fleet, f, m: fleet.restart_observer(f"prometheus-{f['host']}")),
    "path": (lambda fleet, f, m: fleet.cut_path(f["host"]),
             lambda fleet, f, m: fleet.restore_path(f["host"])),
    "alertmanager": (lambda fleet, f, m: fleet.kill_observer(f"alertmanager-{f['host'] + 1}"),
                     lambda fleet, f, m: fleet.restart_observer(f"alertmanager-{f['host'] + 1}")),
}
MONITOR_FAULTS = ("freeze", "kill")
OBSERVER_FAULTS = ("prometheus", "path", "alertmanager")


def round_faults(fleet, r, start):
    """Round r's faults: on the fleet for 2.5 intervals from the start; a
    site's Prometheus killed and the other site's path cut for two scrapes
    each, before the monitors' alerts fire and while they resolve; one
    Alertmanager down for an interval while they fire."""
    e = fleet.every
    cut, frozen, killed, web = round_hosts(fleet, r)
    # a monitor frozen or killed meanwhile tests nothing, the stopped web
    # server included
    idle = {f"m{frozen}", f"m{killed}"}
    faults = []
    for kind, host, name in (("cut", cut, f"h{cut}"), ("freeze", frozen, f"m{frozen}"),
                             ("kill", killed, f"m{killed}"), ("web", web, f"w{web}")):
        affected = [p for p in affected_pairs(fleet, kind, host)
                    if kind != "web" or p[0] not in idle]
        faults.append({"kind": kind, "host": host, "start": start, "end": start + 2.5 * e,
                       "name": name, "affected": affected,
                       "down": down_instances(fleet, kind, host)})
    killed_site, cut_site = SITES[r % 2], SITES[1 - r % 2]
    member = r % len(AM_PORTS)
    for kind, host, name, at, length in (
            ("prometheus", killed_site, f"site {killed_site}", 0.4 * e, 2 * SCRAPE_S),
            ("path", cut_site, f"site {cut_site}", 2.0 * e, 2 * SCRAPE_S),
            ("alertmanager", member, f"am{member + 1}", 0.75 * e, e)):
        faults.append({"kind": kind, "host": host, "start": start + at,
                       "end": start + at + length, "name": name, "affected": [], "down": []})
    return faults


def soak(fleet, soak_s):
    e = fleet.every
    events = []  # (time, action, what)
    for r, start in enumerate(fault_rounds(fleet, soak_s)):
        for f in round_faults(fleet, r, start):
            fleet.faults.append(f)
            events.append((f["start"], "begin", f))
            events.append((f["end"], "end", f))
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
        m = fleet.monitors[f["host"]] if f["kind"] in MONITOR_FAULTS else None
        over = action == "end"
        print(f"  {fleet.now() / 60:5.1f} min: {f['kind']} {f['name']}{' over' if over else ''}",
              flush=True)
        f["end" if over else "start"] = fleet.now()
        FAULTS[f["kind"]][over](fleet, f, m)
    # the soak's last interval is its figures at rest: main() samples them


def cpu_times():
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    return sum(fields), fields[3] + fields[4]  # all, idle and iowait


def busy_since(start):
    total, idle = cpu_times()
    return 1 - (idle - start[1]) / max(1, total - start[0])


def capacity(every_s):
    """The most monitors this machine holds at every_s, by its CPU and its
    free memory, and which of the two bounds it."""
    with open("/proc/meminfo") as f:
        free = next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable:"))
    by_cpu = int(0.5 * os.cpu_count() * every_s / SLOT_CPU_S)
    by_memory = int((0.6 * free - OBSERVERS_BYTES) / MONITOR_BYTES)
    return min(by_cpu, by_memory), "CPU" if by_cpu <= by_memory else "memory"


def cost_table(dirs):
    """The cost at each size, from several runs' results.json."""
    rows = []
    for d in dirs:
        with open(os.path.join(d, "results.json")) as f:
            r = json.load(f)
        o = r["prometheus"]["observers"]
        g = r["growth"]
        rows.append((r["monitors"], r["every_s"], median_of(g, "cpu_s_per_hour"), r["busy"],
                     median_of(g, "rss_end"), median_of(g, "pss_end"), r["prometheus"]["series"],
                     1000 * (o["prometheus-a"].get("scrape_s") or 0),
                     1000 * (o["prometheus-b"].get("scrape_s") or 0),
                     o["prometheus-global"]["rss"], o["prometheus-a"]["rss"],
                     o["prometheus-b"]["rss"]))
    print("monitors  every  CPU s/h a monitor  machine busy  RSS a monitor  PSS a monitor"
          "  series at global  scrape a / b       global RSS  site a RSS  agent RSS")
    for (n, every, cpu, busy, rss, pss, series, sa, sb, grss, arss, brss) in sorted(rows):
        print(f"{n:8d}  {every:4d}s  {cpu:17.1f}  {busy:12.0%}  {mib(rss):>9s} MiB  "
              f"{mib(pss):>9s} MiB  {series:16d}  {sa:5.1f} / {sb:5.1f} ms  {mib(grss):>7s} MiB"
              f"  {mib(arss):>6s} MiB  {mib(brss):>5s} MiB")
    return 0


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--monitors", type=int, default=50,
                    help=f"how many (default 50, at most {MAX_MONITORS})")
    ap.add_argument("--per-namespace", type=int,
                    help=f"monitors to a namespace (default: enough for {NAMESPACES_AT_MOST}"
                         " namespaces at most)")
    ap.add_argument("--minutes", type=float, default=60, help="the soak's length (default 60)")
    ap.add_argument("--every", help="each monitor's --every (default 60s; 5m past 250 monitors)")
    ap.add_argument("--splay", help="each monitor's --splay (default a tenth of --every)")
    ap.add_argument("--rounds", type=int, default=1000, help="rounds of faults at most")
    ap.add_argument("--retain", help="each monitor's --retain (default: none, keep everything)")
    ap.add_argument("--web-servers", type=int, default=4, help="default 4")
    ap.add_argument("--rate", type=int, default=100, help="each link's Mbit/s (default 100)")
    ap.add_argument("--lan-duration", type=int, default=1000,
                    help="each LAN transfer's length in ms (default 1000)")
    ap.add_argument("--short", action="store_true",
                    help="the short form: 40 monitors every 60s, one round of faults, 7 minutes")
    ap.add_argument("--force", action="store_true",
                    help="run even past what the machine holds (its figures then say so)")
    ap.add_argument("--velkor", default=os.path.join(ROOT, "build", "dev", "tools", "velkor"))
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    args = ap.parse_args()
    if args.short:
        args.monitors, args.every, args.rounds, args.minutes = 40, "60s", 1, 7
    if not 8 <= args.monitors <= MAX_MONITORS:
        ap.error(f"--monitors takes 8 to {MAX_MONITORS}")
    args.every = args.every or ("60s" if args.monitors <= 250 else "5m")
    args.per_namespace = args.per_namespace or -(-args.monitors // NAMESPACES_AT_MOST)
    if -(-args.monitors // args.per_namespace) > NAMESPACES_AT_MOST:
        ap.error(f"--per-namespace leaves more than {NAMESPACES_AT_MOST} namespaces")
    if -(-args.monitors // args.per_namespace) < 6:
        ap.error("--per-namespace leaves fewer than 6 namespaces: the faults need room apart")
    most, bound = capacity(parse_duration(args.every))
    if args.monitors > most and not args.force:
        ap.error(f"this machine holds {most} monitors every {args.every} (its {bound} bounds it:"
                 f" {os.cpu_count()} cores at half, 60 % of its free memory); ask for fewer, a"
                 " longer --every, or --force")
    if os.geteuid() != 0:
        ap.error("the fleet needs root: namespaces, a bridge and shaped links")
    return args


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "receive":
        receive(int(sys.argv[2]), sys.argv[3])
        return 0
    if len(sys.argv) > 2 and sys.argv[1] == "cost":
        return cost_table(sys.argv[2:])
    args = parse_args()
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
        cpu0 = cpu_times()
        threading.Thread(target=fleet.watch_remote_write, daemon=True).start()
        print(f"bench/fleet: soaking for {args.minutes:g} minutes", flush=True)
        soak(fleet, soak_s)
        # the last resolves: two good runs after the last fault, and the
        # cluster's next flush of their groups; the monitors' figures at
        # rest over the last interval
        end = soak_s if not fleet.faults else max(
            soak_s, max(f["end"] for f in fleet.faults) + 2.5 * fleet.every +
            fleet.group_interval + rule_seconds("VelkorMonitorDown", "keep_firing_for"))
        wait_until(fleet, end - fleet.every)
        looks = [m.sample("end", fleet.every - 2) for m in fleet.monitors]
        wait_until(fleet, end)
        for t in looks:
            t.join()
        busy = busy_since(cpu0)
        prom = prometheus_figures(fleet, fleet.now())
        # one that began no run for an interval and a half (and a run's
        # time) is stuck: what it waits on, before it is told to stop
        for m in fleet.monitors:
            age = m.last_run_age() if m.proc and m.proc.poll() is None else 0
            if age > 1.5 * fleet.every + 60:
                m.stacks(f"began no run for {age:.0f} s")
        fleet.stopped_at = fleet.now()
        for m in fleet.monitors:  # all at once: no run sees its peer stop before itself
            if m.proc.poll() is None:
                m.proc.terminate()
            if m.lives and m.lives[-1][1] is None:
                m.lives[-1][1] = fleet.stopped_at  # no slot falls due once it is told to stop
        for m in fleet.monitors:
            m.stop()
        runs = {m.name: account_runs(fleet, m) for m in fleet.monitors}
        faults, stray = check_faults(fleet)
        twice = told_twice(notifications(fleet))
        grown = growth(fleet)
        rows = sum(r["rows"] for r in runs.values())
        files = files_end(fleet)
        db_bytes = sum(files) / max(1, rows)
        text = report(fleet, runs, faults, stray, prom, grown, db_bytes, fleet.now(), twice, busy)
        os.makedirs(out, exist_ok=True)
        plotted = plot(fleet, os.path.join(out, "timeline.png"), fleet.now())
        for name in ["notifications.jsonl"] + [f"{o}.log" for o in fleet.observers]:
            shutil.copy(os.path.join(fleet.work, name), out)
        for m in fleet.monitors:  # the logs of those that lost runs or their database
            if runs[m.name]["lost"] or runs[m.name]["integrity"] != "ok" or m.stuck:
                shutil.copy(m.log, out)
            stacks = os.path.join(fleet.work, f"{m.name}.stacks")
            if os.path.exists(stacks):
                shutil.copy(stacks, out)
        with open(os.path.join(out, "results.json"), "w") as f:
            json.dump({"monitors": args.monitors, "per_namespace": fleet.per_namespace,
                       "web_servers": args.web_servers, "every_s": fleet.every,
                       "splay": fleet.splay_text, "rate_mbit": args.rate, "soak_s": fleet.now(),
                       "cores": os.cpu_count(), "busy": busy, "runs": runs, "faults": faults,
                       "stray_failures": stray, "told_twice": twice, "prometheus": prom,
                       "growth": grown, "db_bytes_per_run": db_bytes,
                       "db_bytes_at_end": sum(files), "retain": args.retain,
                       "stuck": {m.name: m.stuck for m in fleet.monitors if m.stuck}},
                      f, indent=1)
        with open(os.path.join(out, "table.txt"), "w") as f:
            f.write(text)
        print(text + f"written to {out}" + ("" if plotted else " (no plot: gnuplot failed or is missing)"))
        lost = sum(r["lost"] for r in runs.values())
        series = prom["series_by_site"] == prom["monitors_series_by_site"]
        ok = lost == 0 and all(r["integrity"] == "ok" for r in runs.values()) and \
            all(f["all_seen"] and f["notified_once"] for f in faults) and twice == 0 and series
        return 0 if ok else 1
    except Interrupted as e:
        print(f"bench/fleet: {e}; removing what the run made", file=sys.stderr)
        return 130
    finally:
        fleet.close()


if __name__ == "__main__":
    sys.exit(main())
