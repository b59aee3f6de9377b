"""The one-call measurement against the path it replaced: the velkor tool
of this build (every run through the library's velkor_measure) beside the
tool of an earlier build (--before, its runs made by the tool itself), with
probes and without, on loopback and across a 10 Mbit/s link with a deep
queue, for the internet and the LAN test. Reports each ratio: rates with
probes over without, loaded medians new over before, CPU seconds per GiB
moved new over before, and on loopback the internet download's CPU per GiB
beside four curl processes'.

    bench/run-entry --before /path/to/old/build [--rounds 3]

Writes results.json under bench/results/entry-<time>/.
"""
import argparse
import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import (ROOT, Background, Loopback, measured, port_answers,  # noqa: E402
                   free_port)
from netlab import SERVER_ADDRESS, RoutedPath  # noqa: E402

GIB = 1 << 30
PHASE_SECONDS = 3.0  # the internet test's transfer phases


class Shaped:
    """A RoutedPath as bench.py's peers are used: server(), client()."""
    name = "10 Mbit/s, 1 MB queue, reno"
    rate_mbit = 10
    server_host = SERVER_ADDRESS

    def __init__(self):
        self.path = RoutedPath(rate_mbit=10, queue_bytes=1_000_000, cc="reno")

    def server(self, argv):
        return self.path.server(argv)

    def client(self, argv):
        return self.path.client(argv)

    def close(self):
        self.path.close()


def one_run(where, cli, kind, url, port, probes, lan_ms):
    if kind == "internet":
        argv = [cli, "internet", url, "--json", "--no-proxy"] + ([] if probes else ["--no-loaded"])
        seconds = PHASE_SECONDS
    else:
        argv = [cli, "lan", f"{where.server_host}:{port}", "--json", "--duration", str(lan_ms)]
        argv += ["--loaded"] if probes else []
        seconds = lan_ms / 1000
    rc, out, cpu = measured(where.client(argv))
    if rc != 0 or not out.strip():
        return None
    r = json.loads(out)
    moved = sum((r.get(f"{d}_mbps") or 0) * 1e6 / 8 * seconds for d in ("download", "upload"))
    loaded = r.get("loaded") or {}
    return {"download_mbps": r.get("download_mbps"), "upload_mbps": r.get("upload_mbps"),
            "cpu_s": cpu, "cpu_s_per_gib": cpu / (moved / GIB) if moved else None,
            "download_median_ms": (loaded.get("download") or {}).get("median_ms"),
            "upload_median_ms": (loaded.get("upload") or {}).get("median_ms"),
            "rpm": loaded.get("rpm")}


def curl_cpu_per_gib(where, url):
    """Four curl processes downloading for a phase's time: their CPU seconds
    per GiB received."""
    procs = [where.client(["curl", "-s", "-o", "/dev/null", "--max-time", str(PHASE_SECONDS),
                           "-w", "%{size_download}", f"{url}/garbage?ckSize=25"])
             for _ in range(4)]
    results = []

    def run(argv):
        results.append(measured(argv))

    threads = [threading.Thread(target=run, args=(p,)) for p in procs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    moved = sum(float(out or 0) for _, out, _ in results)
    cpu = sum(c for _, _, c in results)
    return cpu / (moved / GIB) if moved else None


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def ratio(a, b):
    return a / b if a is not None and b else None


def cell(where, tools, kind, rounds, lan_ms):
    port = free_port()
    url = f"http://{where.server_host}:{port}"
    if kind == "internet":
        serve = [os.path.join(ROOT, "scripts", "web-server"), "--listen",
                 f"{where.server_host}:{port}", "--garbage-size", "4G"]
    else:
        serve = [tools["new"], "serve", "--port", str(port)]
    server = Background(where.server(serve), ready=lambda: port_answers(where, port))
    runs = {(t, p): [] for t in ("new", "before") for p in (True, False)}
    curl = []
    try:
        for _ in range(rounds):
            for t in ("new", "before"):  # interleaved, so that the machine's load falls on both
                for probes in (True, False):
                    runs[(t, probes)].append(one_run(where, tools[t], kind, url, port, probes,
                                                     lan_ms))
            if kind == "internet" and where.rate_mbit is None:
                curl.append(curl_cpu_per_gib(where, url))
    finally:
        server.stop()
    fig = {f"{t}{'' if p else '_bare'}": {k: median(r[k] for r in rs if r)
                                          for k in ("download_mbps", "upload_mbps", "cpu_s_per_gib",
                                                    "download_median_ms", "upload_median_ms",
                                                    "rpm")}
           for (t, p), rs in runs.items()}
    new, before, bare = fig["new"], fig["before"], fig["new_bare"]
    row = {"cell": f"{where.name}, {kind}", "figures": fig, "rounds": rounds,
           "ratios": {
               "download_with_over_without_probes": ratio(new["download_mbps"],
                                                          bare["download_mbps"]),
               "upload_with_over_without_probes": ratio(new["upload_mbps"], bare["upload_mbps"]),
               "download_new_over_before": ratio(new["download_mbps"], before["download_mbps"]),
               "upload_new_over_before": ratio(new["upload_mbps"], before["upload_mbps"]),
               "download_median_new_over_before": ratio(new["download_median_ms"],
                                                        before["download_median_ms"]),
               "upload_median_new_over_before": ratio(new["upload_median_ms"],
                                                      before["upload_median_ms"]),
               "cpu_per_gib_new_over_before": ratio(new["cpu_s_per_gib"],
                                                    before["cpu_s_per_gib"]),
           }}
    if curl:
        row["curl_cpu_s_per_gib"] = median(curl)
        row["ratios"]["cpu_per_gib_over_curl"] = ratio(new["cpu_s_per_gib"], row["curl_cpu_s_per_gib"])
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--before", required=True, help="a build of the earlier tree")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--lan-duration", type=int, default=3000)
    ap.add_argument("--loopback-only", action="store_true")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    a = ap.parse_args()
    tools = {"new": os.path.join(a.build, "tools", "velkor"),
             "before": os.path.join(a.before, "tools", "velkor")}
    rows = []
    places = [Loopback] + ([] if a.loopback_only else [Shaped])
    for make in places:
        where = make()
        try:
            for kind in ("internet", "lan"):
                rows.append(cell(where, tools, kind, a.rounds, a.lan_duration))
                print(json.dumps({"cell": rows[-1]["cell"], **rows[-1]["ratios"]}), flush=True)
        finally:
            where.close()
    out = os.path.join(a.out, "entry-" + time.strftime("%Y%m%d-%H%M%S"))
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(rows, f, indent=1)
    print("wrote", out)


if __name__ == "__main__":
    main()
