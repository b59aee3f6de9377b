"""velkor's benchmark: accuracy and cost of the LAN and internet tests next
to iperf3, curl and the link's own limit, on loopback and across a link of
its own between two network namespaces shaped with tbf.

Run through bench/run. Prints a table and writes results.json, table.txt
and internet-progress.png under bench/results/<time>/.
"""

import argparse
import json
import os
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


class ShapedLink:
    """Two namespaces of this run joined by a veth pair, each end's egress
    shaped with tbf. Everything is removed by close(), also on Ctrl-C."""

    def __init__(self, rate_mbit):
        self.rate_mbit = rate_mbit
        tag = f"{os.getpid() % 10000}"
        self.ns_server, self.ns_client = f"vkb{tag}s", f"vkb{tag}c"
        self.name = f"{rate_mbit} Mbit/s link"
        self.server_host = "10.213.0.1"
        self.created = []
        try:
            self._create()
        except Exception:
            self.close()
            raise

    def _ip(self, *args):
        subprocess.run(["ip", *args], check=True, stdout=subprocess.DEVNULL)

    def _create(self):
        for ns in (self.ns_server, self.ns_client):
            self._ip("netns", "add", ns)
            self.created.append(ns)
            self._ip("-n", ns, "link", "set", "lo", "up")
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

    def server(self, argv):
        return ["ip", "netns", "exec", self.ns_server, *argv]

    def client(self, argv):
        return ["ip", "netns", "exec", self.ns_client, *argv]

    def close(self):
        for ns in reversed(self.created):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        self.created = []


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
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
    runs, curls = [], []
    try:
        for _ in range(rounds):
            rc, out, _ = measured(where.client([tools["cli"], "internet", url, "--events",
                                                "--json"]))
            if rc == 0:
                lines = [json.loads(l) for l in out.splitlines() if l.strip()]
                runs.append({"snapshot": lines[-1], "events": lines[:-1]})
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
    row["curl_download"] = statistics.median(c[0] for c in curls)
    row["curl_upload"] = statistics.median(c[1] for c in curls)
    if where.rate_mbit and runs:
        g = goodput_mbps(where.rate_mbit)
        row["download_ratio_to_goodput"] = row["velkor_download"] / g
        row["upload_ratio_to_goodput"] = row["velkor_upload"] / g
        row["curl_download_ratio_to_goodput"] = row["curl_download"] / g
    return row


def lan_latency_and_cancel(where, tools):
    port = free_port()
    serve = Background(where.server([tools["cli"], "serve", "--port", str(port)]),
                       ready=lambda: port_answers(where, port))
    try:
        _, out, _ = measured(where.client([tools["bench"], "latency", where.server_host,
                                           str(port), "50"]))
        latency = json.loads(out) if out.strip() else None
        _, out, _ = measured(where.client([tools["bench"], "cancel-lan", where.server_host,
                                           str(port), "3"]))
        cancel = json.loads(out) if out.strip() else None
    finally:
        serve.stop()
    return {"latency": latency, "cancel": cancel}


# ---- report -------------------------------------------------------------------

def fmt(v, form=".1f"):
    return "-" if v is None else format(v, form)


def table(results):
    lines = []
    add = lines.append
    for r in results:
        where = r["where"]
        limit = goodput_mbps(r["rate_mbit"]) if r["rate_mbit"] else None
        add(f"== {where}" + (f" (goodput limit {limit:.1f} Mbit/s)" if limit else ""))
        add(f"  {'LAN':<22}{'velkor':>10}{'iperf3':>10}{'ratio':>8}{'/limit':>8}"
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
    ap.add_argument("--rates", default="100,1000", help="shaped link rates in Mbit/s")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=3000,
                    help="LAN transfer length, ms, rounded to whole seconds")
    ap.add_argument("--loopback-only", action="store_true")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    args = ap.parse_args()

    tools = {"cli": os.path.join(args.build, "tools", "velkor"),
             "bench": os.path.join(args.build, "bench", "velkor_bench")}
    for path in tools.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"bench: {path} is missing; run scripts/setup first")
    for tool in ("iperf3", "curl", "nginx"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"bench: {tool} is missing; run scripts/setup first")

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    places = [lambda: Loopback()]
    if args.loopback_only:
        pass
    elif os.geteuid() != 0:
        print("bench: not root, so no shaped links (they need network namespaces); "
              "measuring on loopback only", file=sys.stderr)
    else:
        places += [lambda r=int(r): ShapedLink(r) for r in args.rates.split(",")]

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

    text = table(results)
    print(text)
    with open(os.path.join(out_dir, "table.txt"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(results, f, indent=2)
    shaped = [r for r in results if r["rate_mbit"]]
    target = min(shaped, key=lambda r: r["rate_mbit"]) if shaped else results[0]
    png = os.path.join(out_dir, "internet-progress.png")
    if plot(target, png):
        print(f"plot: {png}")
    print(f"results: {out_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
