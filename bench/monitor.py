"""Benchmarks of velkor's monitor: its HTTP side and history with 200,000
stored runs (about five years of two targets every 15 minutes), the memory
of an idle monitor, and its LAN figure next to a bare `velkor lan` while
/metrics is scraped 100 times a second.

    bench/run-monitor [--runs N]

Uses wrk (Debian's) for the HTTP figures. Prints a table and writes
monitor.json under bench/results/<time>/.
"""

import argparse
import json
import os
import re
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_results(out, name, results, text):
    """results as NAME.json and text as NAME.txt in a folder of this run's
    own under out; the folder."""
    folder = os.path.join(out, time.strftime("%Y%m%d-%H%M%S"))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name + ".json"), "w") as f:
        json.dump(results, f, indent=2)
    with open(os.path.join(folder, name + ".txt"), "w") as f:
        f.write(text + "\n")
    return folder


def wait_for_port(port, seconds=20.0, proc=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def tail(path, limit=4000):
    """The last limit bytes of a file, as text; "" where there is none."""
    try:
        with open(path, "rb") as f:
            f.seek(max(0, os.path.getsize(path) - limit))
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def listens_itself(proc, port):
    """Whether proc is what listens on port, by the kernel's socket table."""
    out = subprocess.run(["ss", "-Hltnp", f"sport = :{port}"], capture_output=True,
                         text=True).stdout
    return f"pid={proc.pid}," in out


class Monitor:
    """`velkor monitor --db DB ARGS` on a free loopback port, once it is what
    answers there. serve=True gives it a LAN test server on a free port of
    its own (lan_port); test_own=True also makes that server its LAN target.
    A port another process takes between choosing it and the monitor binding
    it ends the monitor at once, or lets the bench talk to a stranger: it is
    started again on others. Its stderr goes to DB.log."""

    def __init__(self, cli, db, *args, serve=False, test_own=False, wait_seconds=20.0):
        self.log = db + ".log"
        for _ in range(5):
            self.port = free_port()
            self.lan_port = free_port() if serve or test_own else None
            argv = [cli, "monitor", "--db", db, "--listen", f"127.0.0.1:{self.port}",
                    *(["--serve", str(self.lan_port)] if self.lan_port else []),
                    *(["--lan", f"127.0.0.1:{self.lan_port}"] if test_own else []), *args]
            with open(self.log, "a") as log:
                self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=log)
            answered = wait_for_port(self.port, wait_seconds, self.proc)
            if answered and listens_itself(self.proc, self.port):
                self.base = f"http://127.0.0.1:{self.port}"
                return
            # ended, or a stranger answered: a port was taken; else it is slow
            taken = answered or self.proc.poll() is not None
            self.stop()
            if not taken:
                break
        raise RuntimeError(f"the monitor did not start: {argv}\n{tail(self.log)}")

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# The results database as the first release made it (schema version 1).
FIRST_RELEASE_SCHEMA = """
CREATE TABLE results (id INTEGER PRIMARY KEY, started_ms INTEGER NOT NULL,
  target TEXT NOT NULL, kind TEXT NOT NULL CHECK (kind IN ('internet', 'lan')),
  ping_ms REAL, jitter_ms REAL, download_mbps REAL, upload_mbps REAL,
  duration_ms INTEGER NOT NULL, error TEXT NOT NULL DEFAULT '',
  snapshot TEXT NOT NULL DEFAULT '');
CREATE INDEX results_by_target_time ON results (target, started_ms);
PRAGMA user_version = 1;
"""


def seed(db, runs):
    """runs rows over two targets, one every 15 minutes per target, the
    newest now; one run in 50 failed."""
    now = int(time.time() * 1000)
    step = 15 * 60 * 1000
    rows = []
    for i in range(runs):
        target = ("http://bench-a:8080", "internet") if i % 2 == 0 else ("10.0.0.2:5203", "lan")
        t = now - (i // 2) * step
        if i % 50 == 49:
            rows.append((t, target[0], target[1], None, None, None, None, 900,
                         "Ping failed against server"))
        else:
            rows.append((t, target[0], target[1], 12.0 + i % 7, 1.0 + i % 3 / 10, 90.0 + i % 11,
                         40.0 + i % 5, 6100, ""))
    with sqlite3.connect(db, timeout=30) as c:
        c.executemany("INSERT INTO results (started_ms, target, kind, ping_ms, jitter_ms,"
                      " download_mbps, upload_mbps, duration_ms, error)"
                      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
    return now


def wrk(url, seconds=5, connections=4, threads=2, headers=()):
    """Median and p99 latency in ms, and requests per second, by wrk."""
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                          "--latency", *[a for h in headers for a in ("-H", h)], url],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    def ms(label):
        m = re.search(rf"^\s+{label}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        if not m:
            return None
        v, unit = float(m.group(1)), m.group(2)
        return v / 1000 if unit == "us" else v * 1000 if unit == "s" else v
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return {"median_ms": ms("50"), "p99_ms": ms("99"),
            "requests_per_second": float(rps.group(1)) if rps else None}


def timed_runs(argv, n=15):
    took = []
    for _ in range(n):
        start = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        took.append((time.perf_counter() - start) * 1000)
    return {"median_ms": statistics.median(took), "worst_ms": max(took)}


def lan_download(cli, port, duration_ms):
    out = subprocess.run([cli, "lan", "127.0.0.1", "--port", str(port), "--duration",
                          str(duration_ms), "--json"], capture_output=True, text=True).stdout
    return json.loads(out)["download_mbps"]


def scraped_lan_figures(cli, work, rounds, duration_ms):
    """The monitor's own LAN download figure while /metrics is scraped 100
    times a second, next to a bare `velkor lan` against the same server,
    interleaved."""
    mon = Monitor(cli, os.path.join(work, "lan.db"), "--every", "4s", "--duration",
                  str(duration_ms), test_own=True)
    peer = mon.lan_port
    stop = threading.Event()
    scrapes = [0]

    def scrape():
        while not stop.is_set():
            t = time.monotonic()
            try:
                urllib.request.urlopen(mon.base + "/metrics", timeout=5).read()
                scrapes[0] += 1
            except OSError:
                pass
            time.sleep(max(0.0, 0.01 - (time.monotonic() - t)))

    bare = []
    scraper = threading.Thread(target=scrape)
    scraper.start()
    try:
        started = time.monotonic()
        for _ in range(rounds):
            time.sleep(2.5)  # between two of the monitor's runs
            bare.append(lan_download(cli, peer, duration_ms))
        time.sleep(4)
        elapsed = time.monotonic() - started
    finally:
        stop.set()
        scraper.join()
        mon.stop()
    rows = json.loads(subprocess.run([cli, "history", "--db", os.path.join(work, "lan.db"),
                                      "--json"], capture_output=True, text=True).stdout)
    monitored = [r["download_mbps"] for r in rows if r["ok"]]
    return {"monitor_download_mbps": statistics.median(monitored) if monitored else None,
            "bare_download_mbps": statistics.median(bare) if bare else None,
            "monitor_runs": len(monitored), "scrapes_per_second": scrapes[0] / elapsed}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--runs", type=int, default=200_000)
    ap.add_argument("--seconds", type=int, default=5, help="each wrk measurement")
    ap.add_argument("--lan-rounds", type=int, default=4,
                    help="LAN downloads beside a scraped monitor, and without it")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    args = ap.parse_args()
    cli = os.path.join(args.build, "tools", "velkor")
    if not os.access(cli, os.X_OK) or not shutil.which("wrk"):
        sys.exit("bench: needs the built tool and wrk (scripts/install-deps bench installs it)")

    work = tempfile.mkdtemp(prefix="velkor-monitor-bench-")
    results = {"runs": args.runs}
    try:
        db = os.path.join(work, "big.db")
        # A file of the first release, with the runs in it: the next monitor
        # takes it through every migration since, rolling the runs up as it
        # goes, which is what the start below times.
        with sqlite3.connect(db) as c:
            c.executescript(FIRST_RELEASE_SCHEMA)
        seed(db, args.runs)
        started = time.monotonic()
        mon = Monitor(cli, db, serve=True)
        results["migration_s"] = time.monotonic() - started
        try:
            results["idle_rss_kib"] = mon.rss_kib()
            for name, path in (("api_results_30d", "/api/results?since=30d"),
                               ("api_results_all", "/api/results"),
                               ("api_targets", "/api/targets"),
                               ("metrics", "/metrics")):
                results[name] = wrk(mon.base + path, args.seconds)
            results["api_results_all"]["points"] = len(json.loads(
                urllib.request.urlopen(mon.base + "/api/results", timeout=30).read()))
            results["rss_after_kib"] = mon.rss_kib()
        finally:
            mon.stop()
        results["history_since_7d"] = timed_runs([cli, "history", "--db", db, "--since", "7d",
                                                 "--limit", "1000"])
        results["lan_while_scraped"] = scraped_lan_figures(cli, work, args.lan_rounds, 1000)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    lines = [f"== monitor with {args.runs} stored runs"]
    for name in ("api_results_30d", "api_results_all", "api_targets", "metrics"):
        r = results[name]
        lines.append(f"  {name:<22} median {r['median_ms']:8.2f} ms  p99 {r['p99_ms']:8.2f} ms"
                     f"  {r['requests_per_second']:9.1f} req/s")
    lines.append(f"  {'(all time: points sent)':<22} {results['api_results_all']['points']}")
    h = results["history_since_7d"]
    lines.append(f"  {'history --since 7d':<22} median {h['median_ms']:8.2f} ms  worst "
                 f"{h['worst_ms']:8.2f} ms (the whole process)")
    lines.append(f"  start with the rollup migration of every run: {results['migration_s']:.2f} s")
    lines.append(f"  idle monitor RSS {results['idle_rss_kib']} KiB, "
                 f"{results['rss_after_kib']} KiB after the HTTP runs")
    s = results["lan_while_scraped"]
    lines.append(f"  LAN download while /metrics is scraped {s['scrapes_per_second']:.0f}/s: "
                 f"monitor {s['monitor_download_mbps']:.1f} Mbit/s ({s['monitor_runs']} runs), "
                 f"bare velkor lan {s['bare_download_mbps']:.1f} Mbit/s")
    text = "\n".join(lines)
    print(text)
    print(f"results: {write_results(args.out, 'monitor', results, text)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
