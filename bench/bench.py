"""velkor's benchmark: accuracy and cost of the LAN and internet tests next
to iperf3, curl and the link's own limit, on loopback and across links of
its own between two network namespaces: shaped with tbf, and delayed with
vde_switch and wirefilter (this kernel has no netem).

Run through bench/run. Prints a table and writes results.json, table.txt
and internet-progress.png under bench/results/<time>/.
"""

import argparse
import json
import math
import re
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netlab import SERVER_ADDRESS, RoutedPath  # noqa: E402
FRAME_GOODPUT = 1448 / 1514  # TCP payload per 1500-byte frame with timestamps


def goodput_mbps(rate_mbit):
    return rate_mbit * FRAME_GOODPUT


class Interrupted(Exception):
    pass


def on_signal(signum, frame):
    raise Interrupted(signal.Signals(signum).name)


# ---- where the peers run ----------------------------------------------------

class Loopback:
    name = "loopback"
    rate_mbit = None
    server_host = "127.0.0.1"

    def server(self, argv):
        return argv

    def client(self, argv):
        return argv

    def close(self):
        pass


class NamespacedLink:
    """Peers in network namespaces of this run; the server's is
    ns_server, the client's ns_client. Subclasses name the namespaces and
    build the path between them in _create(); close() removes everything,
    also after a failed set-up or on Ctrl-C."""

    def __init__(self, namespaces):
        self.namespaces = namespaces
        self.ns_server, self.ns_client = namespaces[0], namespaces[1]
        self.created = []
        try:
            for ns in namespaces:
                self._ip("netns", "add", ns)
                self.created.append(ns)
                self._ip("-n", ns, "link", "set", "lo", "up")
            self._create()
        except Exception:
            self.close()
            raise

    def _create(self):
        raise NotImplementedError

    @staticmethod
    def _ip(*args):
        subprocess.run(["ip", *args], check=True, stdout=subprocess.DEVNULL)

    def server(self, argv):
        return ["ip", "netns", "exec", self.ns_server, *argv]

    def client(self, argv):
        return ["ip", "netns", "exec", self.ns_client, *argv]

    def close(self):
        for ns in reversed(self.created):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        self.created = []


def run_tag():
    return f"{os.getpid() % 10000}"


class ShapedLink(NamespacedLink):
    """A veth pair between the two namespaces, each end's egress shaped
    with tbf."""

    def __init__(self, rate_mbit):
        self.rate_mbit = rate_mbit
        self.name = f"{rate_mbit} Mbit/s link"
        self.server_host = "10.213.0.1"
        super().__init__([f"vkb{run_tag()}s", f"vkb{run_tag()}c"])

    def _create(self):
        vs, vc = f"{self.ns_server}v", f"{self.ns_client}v"
        self._ip("link", "add", vs, "type", "veth", "peer", "name", vc)
        self._ip("link", "set", vs, "netns", self.ns_server)
        self._ip("link", "set", vc, "netns", self.ns_client)
        for ns, dev, addr in ((self.ns_server, vs, "10.213.0.1/30"),
                              (self.ns_client, vc, "10.213.0.2/30")):
            self._ip("-n", ns, "addr", "add", addr, "dev", dev)
            # large segments would pass tbf as one packet and distort the rate
            subprocess.run(["ip", "netns", "exec", ns, "ethtool", "-K", dev, "tso", "off",
                            "gso", "off", "gro", "off"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            self._ip("-n", ns, "link", "set", dev, "up")
            burst = max(64 * 1024, self.rate_mbit * 1000 * 1000 // 8 // 250)
            subprocess.run(["tc", "-n", ns, "qdisc", "add", "dev", dev, "root", "tbf",
                            "rate", f"{self.rate_mbit}mbit", "burst", str(burst),
                            "latency", "20ms"], check=True)


def cell_name(queue_bytes, label, cc, delay_ms=15, loss_pct=0, kind="internet", rate_mbit=10,
              managed=None):
    extra = (f", {loss_pct} % loss" if loss_pct else "") + \
        ("" if kind == "internet" else f", {kind}")
    queue = f"{label} queue" if managed else f"{label} queue ({queue_bytes // 1000} KB)"
    return f"{rate_mbit} Mbit/s, {queue}, {2 * delay_ms} ms, {cc}{extra}"


class QueueCell:
    """A home link as the latency matrix builds it: rate_mbit through a
    router namespace whose egress queue each way holds queue_bytes, a round
    trip of 2 x delay_ms, loss_pct of the forwarded packets dropped, both
    ends sending with cc. The queue builds on a forwarding hop, as in a
    modem or router, not in the sender's own qdisc, where TCP's small-queue
    limit keeps it short. kind: the internet test over http or https, or
    the LAN test."""

    def __init__(self, queue_bytes, label, cc, delay_ms=15, loss_pct=0, kind="internet",
                 rate_mbit=10, managed=None):
        self.rate_mbit = rate_mbit
        self.kind = kind
        self.loss_pct = loss_pct
        self.path = RoutedPath(rate_mbit=rate_mbit, queue_bytes=queue_bytes, delay_ms=delay_ms,
                               loss_pct=loss_pct, cc=cc, managed=managed)
        self.name = cell_name(queue_bytes, label, cc, delay_ms, loss_pct, kind, rate_mbit, managed)
        self.server_host = SERVER_ADDRESS
        self.client, self.server = self.path.client, self.path.server

    def close(self):
        self.path.close()


def latency_cells(queues, senders, bridge=None, only=None):
    """The matrix: the deep and the shallow queue with each sender; a managed
    queue (FQ-CoDel, bench/fq_codel_bridge.cpp) with each; a longer round
    trip; random loss; the LAN test through the deep queue; https on a
    clean link. only: a pattern the cells' names must match."""
    (deep, shallow) = queues
    cells = [dict(queue_bytes=q, label=label, cc=cc)
             for q, label in ((deep, "deep"), (shallow, "shallow")) for cc in senders]
    if bridge and os.access(bridge, os.X_OK):
        cells += [dict(queue_bytes=0, label="fq_codel", cc=cc, managed=bridge) for cc in senders]
    cells.append(dict(queue_bytes=deep, label="deep", cc="reno", delay_ms=20))
    for loss in (1, 5):
        cells += [dict(queue_bytes=shallow, label="shallow", cc=cc, loss_pct=loss)
                  for cc in senders]
    cells += [dict(queue_bytes=deep, label="deep", cc=cc, delay_ms=0, kind="lan") for cc in senders]
    # (at 1000 Mbit/s the client's CPU, decrypting the download, is what the probes time)
    cells.append(dict(queue_bytes=shallow, label="shallow", cc="bbr", delay_ms=0, kind="https",
                      rate_mbit=100))
    return [lambda c=c: QueueCell(**c) for c in cells
            if not only or re.search(only, cell_name(**c))]


class DelayedLink(NamespacedLink):
    """The two namespaces joined through a third, in which vde_switch and
    wirefilter hold every frame for delay_ms +- jitter_ms (uniformly) in
    each direction."""

    rate_mbit = None

    def __init__(self, delay_ms=20, jitter_ms=2):
        self.delay_ms, self.jitter_ms = delay_ms, jitter_ms
        self.name = f"delayed link ({delay_ms} ms +- {jitter_ms} ms each way)"
        self.server_host = "10.214.0.1"
        self.ns_wire = f"vkd{run_tag()}w"
        self.sockdir = tempfile.mkdtemp(prefix="velkor-vde-")
        super().__init__([f"vkd{run_tag()}s", f"vkd{run_tag()}c", self.ns_wire])

    def _in_wire(self, argv):
        return subprocess.run(["ip", "netns", "exec", self.ns_wire, *argv], check=True,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)

    def _create(self):
        w = self.ns_wire
        # server end -- bridge a -- tap a | vde hub -> wirefilter -> tap b | bridge b -- client end
        for end_ns, dev, peer, addr in ((self.ns_server, "s0", "ws", "10.214.0.1/24"),
                                        (self.ns_client, "c0", "wc", "10.214.0.2/24")):
            self._ip("link", "add", f"{end_ns}x", "type", "veth", "peer", "name", f"{end_ns}y")
            self._ip("link", "set", f"{end_ns}x", "netns", end_ns)
            self._ip("link", "set", f"{end_ns}y", "netns", w)
            self._ip("-n", end_ns, "link", "set", f"{end_ns}x", "name", dev)
            self._ip("-n", w, "link", "set", f"{end_ns}y", "name", peer)
            self._ip("-n", end_ns, "addr", "add", addr, "dev", dev)
            self._ip("-n", end_ns, "link", "set", dev, "up")
        for side, veth in (("a", "ws"), ("b", "wc")):
            self._ip("-n", w, "tuntap", "add", f"tap{side}", "mode", "tap")
            self._ip("-n", w, "link", "add", f"br{side}", "type", "bridge")
            for dev in (veth, f"tap{side}"):
                self._ip("-n", w, "link", "set", dev, "master", f"br{side}")
                self._ip("-n", w, "link", "set", dev, "up")
            self._ip("-n", w, "link", "set", f"br{side}", "up")
        log = os.path.join(self.sockdir, "vde.log")
        self._in_wire(["vde_switch", "--daemon", "--hub", "--tap", "tapa", "--sock",
                       self.sockdir, "--pidfile", os.path.join(self.sockdir, "switch.pid")])
        # wirefilter reads commands from its standard input: keep it open
        self._in_wire(["setsid", "-f", "sh", "-c",
                       f"sleep infinity | wirefilter -v {self.sockdir}:tap://tapb "
                       f"-d {self.delay_ms}+{self.jitter_ms}U >{log} 2>&1"])
        deadline = time.monotonic() + 10
        while subprocess.run(self.client(["ping", "-c", "1", "-W", "1", self.server_host]),
                             stdout=subprocess.DEVNULL).returncode != 0:
            if time.monotonic() > deadline:
                raise RuntimeError("the delayed link did not come up: " + open(log).read())

    def close(self):
        # the switch and the filter run in the wire's namespace
        if self.ns_wire in self.created:
            pids = subprocess.run(["ip", "netns", "pids", self.ns_wire], capture_output=True,
                                  text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        super().close()
        shutil.rmtree(self.sockdir, ignore_errors=True)


# ---- processes ----------------------------------------------------------------

class Background:
    """A server process for the length of a block."""

    def __init__(self, argv, wait_port=None, host="127.0.0.1", ready=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True)
        if ready and not ready():
            self.stop()
            raise RuntimeError(f"{argv[-1]} did not start: {self.proc.stderr.read().decode()}")

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def measured(argv, timeout=120):
    """Runs argv; returns (returncode, stdout, CPU seconds of that process).
    A process still running after timeout seconds is killed."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    out = []
    reader = threading.Thread(target=lambda: out.append(proc.stdout.read()))
    reader.start()
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            proc.kill()
        time.sleep(0.01)
    reader.join()
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, out[0].decode(), usage.ru_utime + usage.ru_stime


def port_answers(where, port, seconds=10.0):
    """True once a TCP connect to the port succeeds from the client side."""
    probe = ("import socket,sys,time\n"
             "end=time.monotonic()+%f\n"
             "while time.monotonic()<end:\n"
             "  try:\n"
             "    socket.create_connection((%r,%d),timeout=0.5).close(); sys.exit(0)\n"
             "  except OSError: time.sleep(0.05)\n"
             "sys.exit(1)\n") % (seconds, where.server_host, port)
    return subprocess.run(where.client(["/usr/bin/python3", "-c", probe])).returncode == 0


def free_port():
    """A port free now, below the kernel's ephemeral range (32768 on): one
    the kernel gave out itself could be any outgoing connection's source
    port by the time a server binds it, as a parallel suite's are."""
    rng = random.Random()
    while True:
        port = rng.randrange(20000, 32768)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


# ---- measurements -------------------------------------------------------------

def lan_vs_iperf3(where, tools, duration_ms, rounds):
    # iperf3 takes whole seconds (a fraction would mean "forever")
    seconds = max(1, round(duration_ms / 1000))
    duration_ms = seconds * 1000
    port, iperf_port = free_port(), free_port()
    host = where.server_host
    serve = Background(where.server([tools["cli"], "serve", "--port", str(port)]),
                       ready=lambda: port_answers(where, port))
    iperf = Background(where.server(["iperf3", "-s", "-p", str(iperf_port)]),
                       ready=lambda: port_answers(where, iperf_port))
    samples = {d: {"velkor": [], "iperf3": [], "velkor_cpu_per_gib": [],
                   "iperf3_cpu_per_gib": []} for d in ("download", "upload")}
    try:
        for _ in range(rounds):
            for direction in ("download", "upload"):
                rc, out, _ = measured(where.client(
                    [tools["bench"], "transfer", direction, host, str(port), str(duration_ms)]))
                if rc == 0:
                    x = json.loads(out)
                    samples[direction]["velkor"].append(x["mbps"])
                    gib = x["mbps"] * 1e6 / 8 * duration_ms / 1000 / 2**30
                    samples[direction]["velkor_cpu_per_gib"].append(x["cpu_s"] / gib)
                args = ["iperf3", "-c", host, "-p", str(iperf_port), "-J",
                        "-t", str(seconds)]
                if direction == "download":
                    args.append("-R")
                rc, out, _ = measured(where.client(args))
                if rc == 0:
                    end = json.loads(out)["end"]
                    mbps = end["sum_received"]["bits_per_second"] / 1e6
                    samples[direction]["iperf3"].append(mbps)
                    # iperf3's own figure for the client's CPU during the test
                    cpu = end["cpu_utilization_percent"]["host_total"] / 100 * duration_ms / 1000
                    gib = end["sum_received"]["bytes"] / 2**30
                    samples[direction]["iperf3_cpu_per_gib"].append(cpu / gib)
    finally:
        serve.stop()
        iperf.stop()
    result = {}
    for direction, s in samples.items():
        row = {k: statistics.median(v) if v else None for k, v in s.items()}
        if row["velkor"] and row["iperf3"]:
            row["ratio_to_iperf3"] = row["velkor"] / row["iperf3"]
        if where.rate_mbit and row["velkor"]:
            row["ratio_to_goodput"] = row["velkor"] / goodput_mbps(where.rate_mbit)
        result[direction] = row
    return result


def curl_reference(where, url, seconds, upload_file):
    """4 parallel curl downloads and 2 parallel curl uploads for the same
    time as a phase: what plain HTTP clients reach on the same path."""
    def parallel(argvs):
        procs = [subprocess.Popen(where.client(a), stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL) for a in argvs]
        return sum(float(p.communicate()[0] or 0) for p in procs)

    down = parallel([["curl", "-s", "-o", "/dev/null", "--max-time", str(seconds), "-w",
                      "%{size_download}", f"{url}/garbage?ckSize=25"]] * 4)
    up = parallel([["curl", "-s", "-o", "/dev/null", "--max-time", str(seconds), "-w",
                    "%{size_upload}", "-X", "POST", "-T", upload_file, f"{url}/empty"]] * 2)
    return down * 8 / 1e6 / seconds, up * 8 / 1e6 / seconds


def internet_vs_curl(where, tools, rounds, workdir):
    port = free_port()
    url = f"http://{where.server_host}:{port}"
    web = Background(where.server([os.path.join(ROOT, "scripts", "web-server"), "--listen",
                                   f"{where.server_host}:{port}", "--garbage-size", "4G"]),
                     ready=lambda: port_answers(where, port))
    upload_file = os.path.join(workdir, "upload.bin")
    with open(upload_file, "wb") as f:
        f.truncate(4 << 30)  # sparse: curl streams it, nothing is stored
    runs, bare, curls = [], [], []
    try:
        for _ in range(rounds):
            rc, out, _ = measured(where.client([tools["cli"], "internet", url, "--events",
                                                "--json"]))
            if rc == 0:
                lines = [json.loads(l) for l in out.splitlines() if l.strip()]
                runs.append({"snapshot": lines[-1], "events": lines[:-1]})
            # the same run without the probes, to show they change nothing
            rc, out, _ = measured(where.client([tools["cli"], "internet", url, "--json",
                                                "--no-loaded"]))
            if rc == 0:
                bare.append(json.loads(out))
            curls.append(curl_reference(where, url, 3, upload_file))
        rc, out, _ = measured(where.client([tools["bench"], "rss", url]))
        rss = json.loads(out) if out.strip() else None
        rc, out, _ = measured(where.client([tools["bench"], "cancel-internet", url, "2"]))
        cancel = json.loads(out) if out.strip() else None
    finally:
        web.stop()
    row = {"rss": rss, "cancel": cancel}
    if runs:
        row["velkor_download"] = statistics.median(r["snapshot"]["download_mbps"] for r in runs)
        row["velkor_upload"] = statistics.median(r["snapshot"]["upload_mbps"] for r in runs)
        row["duration_ms"] = statistics.median(r["snapshot"]["duration_ms"] for r in runs)
        row["events"] = runs[0]["events"]
        row["loaded"] = runs[0]["snapshot"].get("loaded")
    if runs and bare:
        for d in ("download", "upload"):
            without = statistics.median(b[f"{d}_mbps"] for b in bare)
            row[f"velkor_{d}_without_probes"] = without
            row[f"{d}_with_over_without_probes"] = row[f"velkor_{d}"] / without
    row["curl_download"] = statistics.median(c[0] for c in curls)
    row["curl_upload"] = statistics.median(c[1] for c in curls)
    if where.rate_mbit and runs:
        g = goodput_mbps(where.rate_mbit)
        row["download_ratio_to_goodput"] = row["velkor_download"] / g
        row["upload_ratio_to_goodput"] = row["velkor_upload"] / g
        row["curl_download_ratio_to_goodput"] = row["curl_download"] / g
    return row


def lan_latency_and_cancel(where, tools, with_cancel=True):
    port = free_port()
    serve = Background(where.server([tools["cli"], "serve", "--port", str(port)]),
                       ready=lambda: port_answers(where, port))
    try:
        _, out, _ = measured(where.client([tools["bench"], "latency", where.server_host,
                                           str(port), "50" if with_cancel else "20"]))
        latency = json.loads(out) if out.strip() else None
        cancel = None
        if with_cancel:
            _, out, _ = measured(where.client([tools["bench"], "cancel-lan", where.server_host,
                                               str(port), "3"]))
            cancel = json.loads(out) if out.strip() else None
    finally:
        serve.stop()
    return {"latency": latency, "cancel": cancel}


def latency_figures(where, tools):
    """The latency figures across a delayed link, next to ping's own."""
    out = subprocess.run(where.client(["ping", "-c", "20", "-i", "0.2", "-q", where.server_host]),
                         capture_output=True, text=True).stdout
    icmp = None
    for line in out.splitlines():
        if line.startswith("rtt "):  # rtt min/avg/max/mdev = a/b/c/d ms
            mn, avg, mx, mdev = (float(x) for x in line.split("=")[1].split()[0].split("/"))
            icmp = {"avg_ms": avg, "mdev_ms": mdev, "min_ms": mn, "max_ms": mx}
    port = free_port()
    web = Background(where.server([os.path.join(ROOT, "scripts", "web-server"), "--listen",
                                   f"{where.server_host}:{port}"]),
                     ready=lambda: port_answers(where, port))
    internet = None
    try:
        rc, out, _ = measured(where.client([tools["cli"], "internet",
                                            f"http://{where.server_host}:{port}", "--json"]))
        if rc == 0:
            snap = json.loads(out)
            internet = {"ping_ms": snap["ping_ms"], "jitter_ms": snap["jitter_ms"]}
    finally:
        web.stop()
    lan = lan_latency_and_cancel(where, tools, with_cancel=False)["latency"]
    return {"configured_rtt_ms": 2 * where.delay_ms, "configured_jitter_ms": where.jitter_ms,
            "icmp": icmp, "internet": internet, "lan": lan}


# ---- report -------------------------------------------------------------------

class SelfWatcher:
    """The load connections' own round trips as their senders' `ss -ti`
    shows them every 100 ms, the server's sockets in the download and the
    client's in the upload: the bench's view of the draft's self term,
    beside the one velkor reads from inside its process. A receiver's rtt
    times only its own requests and ACKs, never the queue the data fills,
    so only a socket that has sent 64 KB counts."""

    def __init__(self, where):
        self.where, self.samples, self.done = where, [], threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        argvs = [self.where.client(["ss", "-Htin", "state", "established", "dst",
                                    self.where.server_host]),
                 self.where.server(["ss", "-Htin", "state", "established"])]
        while not self.done.is_set():
            for argv in argvs:
                out = subprocess.run(argv, capture_output=True, text=True).stdout
                now = time.time()
                for info in out.split("\n"):
                    fields = dict(f.split(":", 1) for f in info.split() if ":" in f)
                    if "rtt" in fields and int(fields.get("bytes_acked", 0)) >= 65536:
                        self.samples.append((now, float(fields["rtt"].split("/")[0])))
            self.done.wait(0.1)

    def stop(self):
        self.done.set()
        self.thread.join()


class DropWatcher:
    """What the router dropped on its way to the server, every 100 ms: the
    loss rule's random drops and the queue's own when full. That is the
    one-way loss velkor's segments meet, the upload's own overflow of a
    queue included, which no configured rate says."""

    def __init__(self, where):
        self.path = getattr(where, "path", None)
        self.samples, self.done = [], threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while self.path and not self.done.is_set():
            counts = self.path.dropped_toward_server()
            if counts is None:
                return
            self.samples.append((time.time(), counts))
            self.done.wait(0.1)

    def share(self, a, b):
        """The share of the packets offered toward the server between two
        times that were dropped, or None."""
        before = [c for t, c in self.samples if t <= a]
        after = [c for t, c in self.samples if t >= b]
        if not before or not after:
            return None
        dropped, offered = after[0][0] - before[-1][0], after[0][1] - before[-1][1]
        return dropped / offered if offered > 0 else None

    def stop(self):
        self.done.set()
        self.thread.join()


def trimmed_mean(values):
    """The mean with the slowest 5 % left out, as the draft and velkor take it."""
    values = sorted(values)
    kept = values[:max(1, math.ceil(0.95 * len(values)))] if values else []
    return sum(kept) / len(kept) if kept else None


def echoes_of(ping_out):
    """(sent, answered or None, ms or None) for every echo ping -D sent 50 ms
    apart, the lost ones included."""
    answered = {}
    for line in ping_out.splitlines():
        if line.startswith("[") and "time=" in line:
            seq = int(line.split("icmp_seq=")[1].split()[0])
            answered[seq] = (float(line[1:line.index("]")]),
                             float(line.split("time=")[1].split()[0]))
    if not answered:
        return []
    first = min(answered)
    t0 = answered[first][0] - answered[first][1] / 1000 - (first - 1) * 0.05
    return [(t0 + (seq - 1) * 0.05, *answered.get(seq, (None, None)))
            for seq in range(1, max(answered) + 1)]


def loaded_vs_icmp(where, tools, probes=True):
    """A run with its probes while ICMP echo runs alongside every 50 ms. An
    echo counts in a phase when it was both sent and answered within it, as
    the run's events mark the phases, which is the rule the probes follow: a
    round trip across a change of phase times neither. An echo sent in a
    phase and never answered is lost in it."""
    port = free_port()
    scheme = "https" if where.kind == "https" else "http"
    url = f"{scheme}://{where.server_host}:{port}"
    serve = [os.path.join(ROOT, "scripts", "web-server"), "--listen",
             f"{where.server_host}:{port}"]
    if where.kind == "lan":
        serve = [tools["cli"], "serve", "--port", str(port)]
    elif scheme == "https":
        serve += ["--tls", *tools["tls"]]
    web = Background(where.server(serve), ready=lambda: port_answers(where, port))
    idle_icmp = icmp_mean(where)
    pinger = subprocess.Popen(where.client(["ping", "-D", "-i", "0.05", "-w", "40",
                                            where.server_host]),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    watcher = SelfWatcher(where)
    drops = DropWatcher(where)
    stamped = []  # (wall time, event or snapshot)
    if where.kind == "lan":
        argv = [tools["cli"], "lan", where.server_host, "--port", str(port), "--json",
                "-d", "3000"] + (["--loaded"] if probes else [])
    else:
        argv = [tools["cli"], "internet", url, "--events", "--json", "--no-proxy"] + \
            ([] if probes else ["--no-loaded"])
    if scheme == "https":  # the system's CA store, in the run's own mount namespace
        argv = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"',
                "sh", tools["tls"][0], *argv]
    try:
        run = subprocess.Popen(where.client(argv), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        start = time.time()
        for line in run.stdout:
            if line.strip():
                stamped.append((time.time(), json.loads(line)))
        run.wait(timeout=120)
        end = time.time()
        time.sleep(2.5)  # the last echoes' answers, through a full queue
    finally:
        pinger.terminate()
        icmp_out = pinger.communicate(timeout=10)[0]
        watcher.stop()
        drops.stop()
        web.stop()
    echoes = echoes_of(icmp_out)
    snapshot = stamped[-1][1]
    events = [(t, e) for t, e in stamped if "percent" in e]
    first, last = {}, {}
    for t, e in events:
        first.setdefault(e["phase"], t)
        last[e["phase"]] = t
    if "download" in first and "upload" in first and "complete" in first:
        # a phase's events come about 0.1 s after it began, and its last
        # (99 %) as it ends: the download's window closes there, not at the
        # upload's start, since the library waits between them for the
        # queue to drain, and counts that pause in neither phase
        windows = {"idle": (start, first["download"] - 0.1),
                   "download": (first["download"] - 0.1, last["download"]),
                   "upload": (first["upload"] - 0.1, first["complete"])}
    else:  # the LAN test has no events: its phases are told by the queue itself below
        windows = {"idle": (start, start + 1.0), "loaded": (start + 1.0, end)}
    icmp, icmp_loss, self_ms = {}, {}, {}
    for phase, (a, b) in windows.items():
        rtts = sorted(ms for sent, got, ms in echoes if got and a <= sent and got < b)
        sent_here = [got for sent, got, ms in echoes if a <= sent < b]
        icmp[phase] = statistics.median(rtts) if rtts else None
        icmp_loss[phase] = (sum(1 for got in sent_here if got is None) / len(sent_here)
                            if sent_here else None)
        self_ms[phase] = [ms for t, ms in watcher.samples if a <= t < b]
    loaded = snapshot.get("loaded") or {}
    if "loaded" in windows:  # LAN: its loaded echoes, those a full queue delays
        full = [ms for sent, got, ms in echoes if got and ms >= 3 * idle_icmp + 1]
        for phase in ("download", "upload"):
            icmp[phase] = statistics.median(full) if full else None
            icmp_loss[phase] = icmp_loss["loaded"]
            self_ms[phase] = self_ms["loaded"]
    limit = goodput_mbps(where.rate_mbit)
    foreign = [ms for phase in ("download", "upload") for sent, got, ms in echoes
               if got and phase in windows and windows[phase][0] <= sent and
               got < windows[phase][1]] or \
        [ms for sent, got, ms in echoes if got and ms >= 3 * idle_icmp + 1]
    own = self_ms["download"] + self_ms["upload"]
    f, o = trimmed_mean(foreign), trimmed_mean(own)
    bench_rpm = 60000 / ((f + o) / 2 if o else f) if f else None
    row = {"kind": where.kind, "icmp_median_ms": icmp, "icmp_loss": icmp_loss, "loaded": loaded,
           "configured_loss_pct": getattr(where, "loss_pct", 0),
           "path_loss": {p: drops.share(a, b) for p, (a, b) in windows.items()},
           "rpm": loaded.get("rpm"), "bench_draft_rpm": bench_rpm,
           "icmp_idle_mean_ms": idle_icmp, "ping_ms": snapshot.get("ping_ms"),
           "jitter_ms": snapshot.get("jitter_ms"),
           "ping_target_ms": 1.1 * idle_icmp + 3 if idle_icmp else None,
           "download_mbps": snapshot.get("download_mbps"),
           "upload_mbps": snapshot.get("upload_mbps"),
           "download_ratio_to_goodput": (snapshot.get("download_mbps") or 0) / limit,
           "upload_ratio_to_goodput": (snapshot.get("upload_mbps") or 0) / limit,
           "echoes": [(sent - start, ms) for sent, got, ms in echoes if got],
           "windows": {p: (a - start, b - start) for p, (a, b) in windows.items()}}
    row["ratio_to_icmp"] = {}
    for phase in ("idle", "download", "upload"):
        v, i = (loaded.get(phase) or {}).get("median_ms"), icmp.get(phase)
        row["ratio_to_icmp"][phase] = v / i if v and i else None
    return row


def icmp_mean(where, count=20):
    """The mean of count echoes on the idle path, ms."""
    out = subprocess.run(where.client(["ping", "-q", "-c", str(count), "-i", "0.1",
                                       where.server_host]),
                         capture_output=True, text=True, timeout=60).stdout
    for line in out.splitlines():
        if line.startswith("rtt "):
            return float(line.split("=")[1].split("/")[1])
    return None


def loaded_rounds(where, tools, rounds):
    """loaded_vs_icmp rounds times, each beside a run without probes; the
    round whose upload is the median is kept whole, with every round's
    figures beside it."""
    runs = []
    for _ in range(rounds):
        x = loaded_vs_icmp(where, tools)
        bare = loaded_vs_icmp(where, tools, probes=False)
        for d in ("download", "upload"):
            a, b = x[f"{d}_mbps"], bare[f"{d}_mbps"]
            x[f"{d}_with_over_without_probes"] = a / b if a and b else None
        runs.append(x)
    keep = sorted(runs, key=lambda x: x["upload_ratio_to_goodput"])[len(runs) // 2]
    keep["rounds"] = [{k: x[k] for k in ("ping_ms", "icmp_idle_mean_ms", "jitter_ms",
                                         "download_ratio_to_goodput",
                                         "upload_ratio_to_goodput", "ratio_to_icmp", "rpm",
                                         "bench_draft_rpm", "icmp_loss", "path_loss", "loaded",
                                         "download_with_over_without_probes",
                                         "upload_with_over_without_probes")}
                      for x in runs]
    return keep


def binomial_interval(n, p, level=0.95):
    """The counts k of n that Binomial(n, p) keeps within its central level:
    (least, most). Each term from its logarithm: (1 - p) ** n underflows
    to nothing for some thousands of segments at 20 %."""
    if p <= 0 or p >= 1:
        return (0, 0) if p <= 0 else (n, n)
    log_p, log_q, log_n = math.log(p), math.log(1 - p), math.lgamma(n + 1)
    cdf, least = 0.0, None
    for k in range(n + 1):
        cdf += math.exp(log_n - math.lgamma(k + 1) - math.lgamma(n - k + 1) +
                        k * log_p + (n - k) * log_q)
        if least is None and cdf > (1 - level) / 2:
            least = k
        if cdf >= 1 - (1 - level) / 2:
            return least, k
    return least or 0, n


def loss_held(figures, path_share):
    """A phase's loss against what the path dropped toward the server in it:
    its resends of its segments within the binomial interval of that share
    for the count. None where the path's drops were not counted or nothing
    was."""
    n, k = figures.get("segments"), figures.get("retransmitted")
    if path_share is None or not n or k is None:
        return None
    least, most = binomial_interval(n, path_share)
    return least <= k <= most


def held(ok):
    return "" if ok is None else ("" if ok else " missed")


def queue_table(r, add):
    """A cell of the latency matrix: each round on a line of its own, with
    the targets each figure is held to."""
    x = r["queue"]
    add(f"== {r['where']}")
    add(f"  {'round':<7}{'phase':<10}{'velkor':>9}{'ICMP':>9}{'ratio':>7}"
        f"{'loss':>8}{'resent':>15}{'ICMP loss':>11}{'path':>10}")
    for n, y in enumerate(x["rounds"], 1):
        for phase in ("idle", "download", "upload"):
            f = y["loaded"].get(phase) or {}
            icmp = x["icmp_median_ms"][phase] if y is x else None
            ratio = y["ratio_to_icmp"][phase]
            v = f.get("median_ms")
            i = v / ratio if v and ratio else icmp
            # loaded: within 10 % or 3 ms of ICMP; idle: within 3 ms
            ok = None if v is None or i is None else (
                abs(v - i) <= 3 if phase == "idle" else abs(v - i) <= max(3, 0.1 * i))
            loss, icmp_loss = f.get("loss_ratio"), y["icmp_loss"].get(phase)
            # segment loss one way, judged against what the path dropped that way
            path = (y.get("path_loss") or {}).get(phase)
            loss_ok = loss_held(f, path)
            count = f"{f.get('retransmitted')} of {f.get('segments')}" if f.get("segments") else ""
            add(f"  {n:<7}{phase:<10}{fmt(v, '.2f'):>9}{fmt(i, '.2f'):>9}"
                f"{fmt(ratio, '.3f'):>7}{held(ok):<8}"
                f"{fmt(None if loss is None else 100 * loss, '.1f'):>6} % {count:>12}"
                f"{fmt(None if icmp_loss is None else 100 * icmp_loss, '.1f'):>9} %"
                f"{fmt(None if path is None else 100 * path, '.1f'):>8} %{held(loss_ok)}")
        rpm, draft = y["rpm"], y["bench_draft_rpm"]
        rpm_ok = None if not rpm or not draft else abs(rpm / draft - 1) <= 0.25
        ping, icmp = y["ping_ms"], y["icmp_idle_mean_ms"]
        target = 1.1 * icmp + 3 if icmp else None
        add(f"  {n:<7}RPM {fmt(rpm, '.0f')} against the bench's draft figure "
            f"{fmt(draft, '.0f')} ({fmt(rpm / draft if rpm and draft else None, '.2f')})"
            f"{held(rpm_ok)}")
        if x["kind"] != "lan" and y["ping_ms"]:  # (the LAN ping is two round trips)
            add(f"  {n:<7}ping {fmt(ping, '.2f')} ms, ICMP idle {fmt(icmp, '.2f')}, target "
                f"{fmt(target, '.2f')}{held(ping <= target if target else None)}")
        rates = []
        for d in ("download", "upload"):
            share, cost = y[f"{d}_ratio_to_goodput"], y[f"{d}_with_over_without_probes"]
            rates.append(f"{d} {fmt(share, '.3f')} of the limit{held(share >= 0.95)}, "
                         f"with probes / without {fmt(cost, '.3f')}"
                         f"{held(cost >= 0.99 if cost else None)}")
        add(f"  {n:<7}" + "; ".join(rates))
    add("")


def plot_queues(rows, path):
    """ICMP round trips over time across each queue, the run's phases shaded."""
    if not rows or not shutil.which("gnuplot"):
        return False
    data = path + ".dat"
    with open(data, "w") as f:
        for r in rows:
            f.write(f"# {r['where']}\n")
            for t, ms in r["queue"]["echoes"]:
                f.write(f"{t:.3f} {ms}\n")
            f.write("\n\n")
    script = [
        "set terminal pngcairo size 900,500 noenhanced" if "pngcairo" in subprocess.run(
            ["gnuplot", "-e", "set terminal"], capture_output=True, text=True).stderr
        else "set terminal png size 900,500",
        f"set output '{path}'",
        "set title 'ICMP round trips during a velkor internet run, by queue'",
        "set xlabel 'seconds since the run started'", "set ylabel 'ms'",
        "set logscale y", "set grid", "set key bottom right opaque",
    ]
    w = rows[0]["queue"]["windows"]
    for i, (phase, colour) in enumerate((("download", "#dbe9f6"), ("upload", "#dff2df"))):
        a, b = w[phase]
        script.append(f"set object {i + 1} rect from {a},graph 0 to {b},graph 1 behind "
                      f"fc rgb '{colour}' fs solid noborder")
        script.append(f"set label {i + 1} '{phase}' at {a + 0.1},graph 0.95")
    series = [f"'{data}' index {i} with points pt 7 ps 0.4 title '{r['where']}'"
              for i, r in enumerate(rows)]
    script.append("plot " + ", ".join(series))
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)
    os.unlink(data)
    return True


def fmt(v, form=".1f"):
    return "-" if v is None else format(v, form)


def latency_table(r, add):
    x = r["latency"]
    icmp, inet, lan = x["icmp"] or {}, x["internet"] or {}, x["lan"] or {}
    add(f"== {r['where']}")
    add(f"  {'configured round trip':<30}{x['configured_rtt_ms']:9.3f} ms"
        f"  (+- {2 * x['configured_jitter_ms']} ms)")
    add(f"  {'ping (ICMP echo), mean':<30}{fmt(icmp.get('avg_ms'), '9.3f')} ms"
        f"  mdev {fmt(icmp.get('mdev_ms'), '.3f')} ms")
    add(f"  {'velkor internet ping':<30}{fmt(inet.get('ping_ms'), '9.3f')} ms"
        f"  jitter {fmt(inet.get('jitter_ms'), '.3f')} ms"
        "  (10 requests on one connection: the first opens it, 2 round trips; the rest 1)")
    add(f"  {'velkor LAN ping, median':<30}{fmt(lan.get('velkor_ping_ms'), '9.3f')} ms"
        "  (a TCP connect plus a one-byte exchange: two round trips)")
    add(f"  {'bare connect + 1 byte, median':<30}{fmt(lan.get('bare_connect_rtt_ms'), '9.3f')} ms")
    add("")


def table(results):
    lines = []
    add = lines.append
    for r in results:
        if "latency" in r:
            latency_table(r, add)
            continue
        if "queue" in r:
            queue_table(r, add)
            continue
        where = r["where"]
        limit = goodput_mbps(r["rate_mbit"]) if r["rate_mbit"] else None
        add(f"== {where}" + (f" (goodput limit {limit:.1f} Mbit/s)" if limit else ""))
        # iperf3's figure is what its receiving end counted, in both directions
        add(f"  {'LAN':<22}{'velkor':>10}{'iperf3 rx':>10}{'ratio':>8}{'/limit':>8}"
            f"{'CPU s/GiB':>11}{'iperf3':>8}")
        for d in ("download", "upload"):
            x = r["lan"][d]
            add(f"  {d:<22}{fmt(x['velkor']):>10}{fmt(x['iperf3']):>10}"
                f"{fmt(x.get('ratio_to_iperf3'), '.3f'):>8}"
                f"{fmt(x.get('ratio_to_goodput'), '.3f'):>8}"
                f"{fmt(x['velkor_cpu_per_gib'], '.3f'):>11}{fmt(x['iperf3_cpu_per_gib'], '.3f'):>8}")
        i = r["internet"]
        add(f"  {'internet':<22}{'velkor':>10}{'curl':>10}{'ratio':>8}{'/limit':>8}")
        for d in ("download", "upload"):
            v, c = i.get(f"velkor_{d}"), i.get(f"curl_{d}")
            add(f"  {d + (' (4 streams)' if d == 'download' else ' (2 streams)'):<22}"
                f"{fmt(v):>10}{fmt(c):>10}{fmt(v / c if v and c else None, '.3f'):>8}"
                f"{fmt(i.get(f'{d}_ratio_to_goodput'), '.3f'):>8}")
        add(f"  {'with probes / without':<22}"
            f"{fmt(i.get('download_with_over_without_probes'), '.3f'):>10}"
            f"{fmt(i.get('upload_with_over_without_probes'), '.3f'):>10}"
            "  (download, upload: medians with / without latency probes)")
        rss = i.get("rss") or {}
        add(f"  peak RSS growth of an internet run: {fmt(rss.get('growth_kib'), 'd')} KiB")
        lc = r["lan_extra"]["cancel"] or {}
        ic = i.get("cancel") or {}
        add(f"  cancel to return (median/worst ms): LAN download {fmt(lc.get('download_cancel_ms'), '.2f')}"
            f"/{fmt(lc.get('download_cancel_worst_ms'), '.2f')}, upload {fmt(lc.get('upload_cancel_ms'), '.2f')}"
            f"/{fmt(lc.get('upload_cancel_worst_ms'), '.2f')}; internet download "
            f"{fmt(ic.get('download_cancel_ms'), '.2f')}/{fmt(ic.get('download_cancel_worst_ms'), '.2f')}, "
            f"upload {fmt(ic.get('upload_cancel_ms'), '.2f')}/{fmt(ic.get('upload_cancel_worst_ms'), '.2f')}")
        lat = r["lan_extra"]["latency"] or {}
        add(f"  LAN ping median: velkor {fmt(lat.get('velkor_ping_ms'), '.3f')} ms, bare connect+1 byte "
            f"{fmt(lat.get('bare_connect_rtt_ms'), '.3f')} ms, overhead {fmt(lat.get('overhead_ms'), '.3f')} ms")
        add("")
    return "\n".join(lines)


def plot(result, path):
    events = result["internet"].get("events")
    if not events or not shutil.which("gnuplot"):
        return False
    data = path + ".dat"
    with open(data, "w") as f:
        for phase in ("download", "upload"):
            f.write(f"# {phase}\n")
            for e in events:
                if e["phase"] == phase:
                    f.write(f"{e['t']} {e['value']}\n")
            f.write("\n\n")
    limit = goodput_mbps(result["rate_mbit"]) if result["rate_mbit"] else None
    script = [
        "set terminal pngcairo size 900,500 noenhanced" if "pngcairo" in subprocess.run(
            ["gnuplot", "-e", "set terminal"], capture_output=True, text=True).stderr
        else "set terminal png size 900,500",
        f"set output '{path}'",
        f"set title 'velkor internet run across the {result['where']}'",
        "set xlabel 'seconds since the start of the run'",
        "set ylabel 'rate so far (Mbit/s)'",
        "set key bottom right", "set grid",
        "set yrange [0:*]",
    ]
    series = [f"'{data}' index 0 with linespoints title 'download (4 streams)'",
              f"'{data}' index 1 with linespoints title 'upload (2 streams)'"]
    if limit:
        series.append(f"{limit} with lines dashtype 2 title 'goodput limit {limit:.1f} Mbit/s'")
    script.append("plot " + ", ".join(series))
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)
    os.unlink(data)
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--rates", default="10,100,1000", help="shaped link rates in Mbit/s")
    ap.add_argument("--delay", default="20+2",
                    help="delay+jitter in ms each way of the delayed link; 'none' skips it")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=3000,
                    help="LAN transfer length, ms, rounded to whole seconds")
    ap.add_argument("--queues", default="1000000,20000",
                    help="router queues in bytes (deep, shallow) at 10 Mbit/s and a 30 ms round "
                         "trip; 'none' skips them")
    ap.add_argument("--senders", default="bbr,reno",
                    help="congestion controls both ends send with across the queues")
    ap.add_argument("--cells", help="the latency matrix's cells whose names match this pattern"
                                    " ('deep queue.*bbr', say)")
    ap.add_argument("--loopback-only", action="store_true")
    ap.add_argument("--latency-only", action="store_true",
                    help="the latency matrix alone, without loopback and the shaped links")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    args = ap.parse_args()

    tools = {"cli": os.path.join(args.build, "tools", "velkor"),
             "bench": os.path.join(args.build, "bench", "velkor_bench"),
             "fq_codel": os.path.join(args.build, "bench", "velkor-fq-codel-bridge")}
    for path in list(tools.values()):
        if not os.access(path, os.X_OK):
            sys.exit(f"bench: {path} is missing; run scripts/setup first")
    for tool in ("iperf3", "curl", "nginx"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"bench: {tool} is missing; run scripts/setup first")

    # a certificate for the https cell's server address, trusted by its runs alone
    tls_dir = tempfile.mkdtemp(prefix="velkor-bench-tls-")
    tools["tls"] = (os.path.join(tls_dir, "cert.pem"), os.path.join(tls_dir, "key.pem"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=velkor-bench", "-addext", f"subjectAltName=IP:{SERVER_ADDRESS}",
                    "-keyout", tools["tls"][1], "-out", tools["tls"][0]],
                   check=True, capture_output=True)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    places = [] if args.latency_only else [lambda: Loopback()]
    if args.latency_only:
        places += latency_cells([int(v) for v in args.queues.split(",")], args.senders.split(","),
                                tools["fq_codel"], args.cells)
    elif args.loopback_only:
        pass
    elif os.geteuid() != 0:
        print("bench: not root, so no shaped links (they need network namespaces); "
              "measuring on loopback only", file=sys.stderr)
    else:
        places += [lambda r=int(r): ShapedLink(r) for r in args.rates.split(",") if r]
        if args.queues != "none":
            places += latency_cells([int(v) for v in args.queues.split(",")],
                                    args.senders.split(","), tools["fq_codel"], args.cells)
        if args.delay != "none":
            if shutil.which("vde_switch") and shutil.which("wirefilter"):
                delay, jitter = (int(v) for v in args.delay.split("+"))
                places.append(lambda: DelayedLink(delay, jitter))
            else:
                print("bench: vde_switch and wirefilter are missing (apt-get install vde-switch "
                      "vde-wirefilter), so no delayed link", file=sys.stderr)

    stamp = time.strftime("%Y%m%d-%H%M%S")
    out_dir = os.path.join(args.out, stamp)
    os.makedirs(out_dir, exist_ok=True)
    results = []
    workdir = tempfile.mkdtemp(prefix="velkor-bench-")
    try:
        for make in places:
            where = make()
            try:
                print(f"bench: measuring on {where.name}...", file=sys.stderr)
                if isinstance(where, DelayedLink):
                    results.append({"where": where.name, "rate_mbit": None,
                                    "latency": latency_figures(where, tools)})
                    continue
                if isinstance(where, QueueCell):
                    results.append({"where": where.name, "rate_mbit": None,
                                    "queue": loaded_rounds(where, tools, 2)})
                    continue
                results.append({
                    "where": where.name, "rate_mbit": where.rate_mbit,
                    "lan": lan_vs_iperf3(where, tools, args.duration, args.rounds),
                    "internet": internet_vs_curl(where, tools, args.rounds, workdir),
                    "lan_extra": lan_latency_and_cancel(where, tools),
                })
            finally:
                where.close()
    except Interrupted as e:
        print(f"bench: interrupted ({e}); everything it created is removed", file=sys.stderr)
        return 130
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
        shutil.rmtree(tls_dir, ignore_errors=True)

    text = table(results)
    print(text)
    with open(os.path.join(out_dir, "table.txt"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(results, f, indent=2)
    shaped = [r for r in results if r["rate_mbit"] and "internet" in r]
    results_for_plot = [r for r in results if "internet" in r]
    if results_for_plot:
        target = min(shaped, key=lambda r: r["rate_mbit"]) if shaped else results_for_plot[0]
        png = os.path.join(out_dir, "internet-progress.png")
        if plot(target, png):
            print(f"plot: {png}")
    queues = [r for r in results if "queue" in r]
    png = os.path.join(out_dir, "latency-under-load.png")
    if plot_queues(queues, png):
        print(f"plot: {png}")
    print(f"results: {out_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
