"""The measurement of this build against an earlier build's (--before): the
velkor tool of each, with probes and without, on loopback and across a
10 Mbit/s link with a deep queue, for the internet and the LAN test.
Reports each ratio: rates with probes over without, rates and loaded
medians new over before, CPU seconds per GiB moved new over before; and on
loopback the internet download phase's own CPU per GiB, with probes and
without, beside one curl transfer of the same bytes.

    bench/run-entry --before /path/to/old/build [--rounds 3]

Writes results.json under bench/results/entry-<time>/.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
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


def cpu_seconds(pid):
    """What the process has run so far, all its threads: user and system."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def download_phase(where, cli, url, probes):
    """The internet download alone, read off the tool's events: the CPU it
    took from its first event to the upload's first (each a tenth of a
    second into its phase), and the bytes it moved."""
    argv = [cli, "internet", url, "--events", "--json", "--no-proxy"]
    argv += [] if probes else ["--no-loaded"]
    proc = subprocess.Popen(where.client(argv), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, text=True)
    marks, last = {}, None
    for line in proc.stdout:
        last = json.loads(line)
        phase = last.get("phase") if "percent" in last else None
        if phase in ("download", "upload") and phase not in marks:
            marks[phase] = cpu_seconds(proc.pid)
    proc.wait()
    if proc.returncode != 0 or len(marks) < 2 or not last or not last.get("download_mbps"):
        return None
    moved = last["download_mbps"] * 1e6 / 8 * PHASE_SECONDS
    return {"cpu_s_per_gib": (marks["upload"] - marks["download"]) / (moved / GIB), "bytes": moved}


def curl_cpu_per_gib(where, url, size):
    """One curl transfer of size bytes of the garbage resource: its CPU
    seconds per GiB received."""
    rc, out, cpu = measured(where.client(["curl", "-s", "-o", "/dev/null", "-r", f"0-{int(size) - 1}",
                                          "-w", "%{size_download}", f"{url}/garbage?ckSize=25"]))
    moved = float(out or 0) if rc == 0 else 0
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
        # a sparse file, larger than a loopback download phase moves
        serve = [os.path.join(ROOT, "scripts", "web-server"), "--listen",
                 f"{where.server_host}:{port}", "--garbage-size", "64G"]
    else:
        serve = [tools["new"], "serve", "--port", str(port)]
    server = Background(where.server(serve), ready=lambda: port_answers(where, port))
    runs = {(t, p): [] for t in ("new", "before") for p in (True, False)}
    phases = {p: [] for p in (True, False)}  # the download phase alone, and curl beside it
    curl = []
    try:
        for _ in range(rounds):
            for t in ("new", "before"):  # interleaved, so that the machine's load falls on both
                for probes in (True, False):
                    runs[(t, probes)].append(one_run(where, tools[t], kind, url, port, probes,
                                                     lan_ms))
            if kind == "internet" and where.rate_mbit is None:
                for probes in (True, False):
                    phase = download_phase(where, tools["new"], url, probes)
                    phases[probes].append(phase)
                    if phase and not probes:
                        curl.append(curl_cpu_per_gib(where, url, phase["bytes"]))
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
        for probes, name in ((False, "bare"), (True, "probes")):
            own = median(p["cpu_s_per_gib"] for p in phases[probes] if p)
            row[f"download_phase_cpu_s_per_gib_{name}"] = own
            row["ratios"][f"download_phase_cpu_over_curl_{name}"] = ratio(own, row["curl_cpu_s_per_gib"])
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
