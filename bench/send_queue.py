"""The send-queue bound's cost, and what it leaves behind: the velkor tool of
this build (its load connections keep a few milliseconds of their rate
unsent and are closed abortively) beside the tool of an earlier build
without either (--before), on shaped links of 10, 100 and 1000 Mbit/s with
a queue of 20 ms of the rate, with bbr and with reno senders, and on
loopback. For each, the LAN download and upload and the internet download
and upload (no probes), rounds interleaved: the rate new over before and
over the link's goodput limit; on loopback also CPU seconds per GiB; and,
after each LAN upload, what ICMP reads on the path 50 ms after the tool
returned, new beside before.

    bench/run-send-queue --before /path/to/old/build [--rounds 3]

Writes results.json under bench/results/send-queue-<time>/.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import ROOT, Background, Loopback, measured, port_answers, free_port  # noqa: E402
from netlab import SERVER_ADDRESS, RoutedPath  # noqa: E402

GIB = 1 << 30
FRAME_GOODPUT = 1448 / 1514


class Shaped:
    """A RoutedPath with a queue of 20 ms of its rate, as bench.py's peers are used."""
    server_host = SERVER_ADDRESS

    def __init__(self, rate_mbit, cc):
        self.rate_mbit = rate_mbit
        self.name = f"{rate_mbit} Mbit/s, 20 ms queue, {cc}"
        self.path = RoutedPath(rate_mbit=rate_mbit, queue_bytes=rate_mbit * 1_000_000 // 8 // 50,
                               cc=cc)

    def server(self, argv):
        return self.path.server(argv)

    def client(self, argv):
        return self.path.client(argv)

    def close(self):
        self.path.close()


def icmp_after(where, delay_s=0.05):
    time.sleep(delay_s)
    out = subprocess.run(where.client(["ping", "-n", "-c", "1", "-W", "2", where.server_host]),
                         capture_output=True, text=True, timeout=30).stdout
    m = re.search(r"time=([\d.]+)", out)
    return float(m[1]) if m else None


def one(where, cli, argv, figures, seconds):
    """One run of the tool: each of figures (Mbit/s), and CPU seconds per
    GiB of what they moved in seconds each."""
    rc, out, cpu = measured(where.client([cli, *argv, "--json"]))
    if rc != 0 or not out.strip():
        return None
    r = json.loads(out)
    rates = {f: r.get(f) for f in figures}
    moved = sum((v or 0) for v in rates.values()) * 1e6 / 8 * seconds
    return {**rates, "cpu_s_per_gib": cpu / (moved / GIB) if moved else None}


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def ratio(a, b):
    return a / b if a is not None and b else None


def cell(where, tools, rounds, lan_ms):
    # each build's client against its own LAN server: the download's sender is the server
    lan_ports = {b: free_port() for b in tools}
    web_port = free_port()
    host = where.server_host
    lans = [Background(where.server([tools[b], "serve", "--port", str(p)]),
                       ready=lambda p=p: port_answers(where, p)) for b, p in lan_ports.items()]
    web = Background(where.server([os.path.join(ROOT, "scripts", "web-server"), "--listen",
                                   f"{host}:{web_port}", "--garbage-size", "64G"]),
                     ready=lambda: port_answers(where, web_port))
    url = f"http://{host}:{web_port}"
    lan_s = lan_ms / 1000
    kinds = {  # argv (for a build), the figures it gives, the seconds each moves for
        "lan download": (lambda b: ["download", f"{host}:{lan_ports[b]}", "--duration", str(lan_ms)],
                         ["download_mbps"], lan_s),
        "lan upload": (lambda b: ["upload", f"{host}:{lan_ports[b]}", "--duration", str(lan_ms)],
                       ["upload_mbps"], lan_s),
        "internet": (lambda b: ["internet", url, "--no-loaded", "--no-proxy"],
                     ["download_mbps", "upload_mbps"], 3.0),
    }
    runs = {(k, b): [] for k in kinds for b in ("new", "before")}
    after = {b: [] for b in ("new", "before")}
    try:
        for _ in range(rounds):
            for build in ("new", "before"):  # interleaved, so that the machine's load falls on both
                for kind, (argv, figures, seconds) in kinds.items():
                    runs[(kind, build)].append(one(where, tools[build], argv(build), figures,
                                                   seconds))
                    if kind == "lan upload" and where.rate_mbit:
                        after[build].append(icmp_after(where))
    finally:
        for server in lans:
            server.stop()
        web.stop()
    tests = {"lan download": ("lan download", "download_mbps"),
             "lan upload": ("lan upload", "upload_mbps"),
             "internet download": ("internet", "download_mbps"),
             "internet upload": ("internet", "upload_mbps")}
    limit = where.rate_mbit * FRAME_GOODPUT if where.rate_mbit else None
    row = {"cell": where.name, "rounds": rounds, "tests": {}}
    for name, (kind, figure) in tests.items():
        new = median(r[figure] for r in runs[(kind, "new")] if r)
        before = median(r[figure] for r in runs[(kind, "before")] if r)
        row["tests"][name] = {
            "new_mbps": new, "before_mbps": before, "new_over_before": ratio(new, before),
            "new_over_limit": ratio(new, limit),
            "new_cpu_s_per_gib": median(r["cpu_s_per_gib"] for r in runs[(kind, "new")] if r),
            "before_cpu_s_per_gib": median(r["cpu_s_per_gib"] for r in runs[(kind, "before")] if r),
        }
    if where.rate_mbit:
        row["icmp_50ms_after_lan_upload_ms"] = {b: median(v) for b, v in after.items()}
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--before", required=True, help="a build of the earlier tree")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--rates", default="10,100,1000")
    ap.add_argument("--senders", default="bbr,reno")
    ap.add_argument("--lan-duration", type=int, default=3000)
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    a = ap.parse_args()
    tools = {"new": os.path.join(a.build, "tools", "velkor"),
             "before": os.path.join(a.before, "tools", "velkor")}
    places = [Loopback] + [lambda r=int(r), c=c: Shaped(r, c) for c in a.senders.split(",")
                           for r in a.rates.split(",")]
    rows = []
    for make in places:
        where = make()
        try:
            rows.append(cell(where, tools, a.rounds, a.lan_duration))
            print(json.dumps(rows[-1]), flush=True)
        finally:
            where.close()
    out = os.path.join(a.out, "send-queue-" + time.strftime("%Y%m%d-%H%M%S"))
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(rows, f, indent=1)
    print("wrote", out)


if __name__ == "__main__":
    main()
