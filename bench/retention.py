"""Benchmark of retention: a year of one-minute runs for two targets (about
a million rows, seeded through the store on a tmpfs), pruned to 30 days by
a monitor started with --retain 30d. Reports how long the pruning takes,
the longest the writer's lock is held (a second connection asks for it,
BEGIN IMMEDIATE, and times the wait), /metrics latency meanwhile beside
the same monitor idle afterwards, and the file's size before and after.

    bench/run-retention [--days N]

Targets: no write transaction over 50 ms; /metrics p99 within 10 % of idle.
Writes retention.json under bench/results/<time>/.
"""

import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from monitor import Monitor, write_results  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
DAY_MS = 86_400_000


def seed(seeder, db, days):
    """A run a minute for each of two targets over days, the newest now."""
    now = int(time.time() * 1000)
    chunk = []
    proc = None

    def flush():
        subprocess.run([seeder, db], input=json.dumps(chunk), text=True, check=True)
        chunk.clear()

    for minute in range(days * 24 * 60):
        t = now - minute * 60_000
        for target, kind in (("http://bench-a:8080", "internet"), ("10.0.0.2:5203", "lan")):
            chunk.append({"started_ms": t, "target": target, "kind": kind, "ping_ms": 12.0,
                          "jitter_ms": 1.0 if kind == "internet" else None,
                          "download_mbps": 90.0, "upload_mbps": 40.0, "run_duration_ms": 6100,
                          "loaded": None, "ok": True, "error": None})
        if len(chunk) >= 50_000:
            flush()
    if chunk:
        flush()
    return now, proc


def lock_waits(db, stop, out):
    """How long each BEGIN IMMEDIATE waits for the writer, in ms. It asks
    again every 0.2 ms itself: SQLite's own busy handler sleeps ever longer
    (up to 100 ms at a time), which would be timed instead of the writer."""
    c = sqlite3.connect(db, timeout=0, isolation_level=None)
    c.execute("SELECT COUNT(*) FROM sqlite_schema").fetchone()  # opened before it is timed
    while not stop.is_set():
        t = time.perf_counter()
        while True:
            try:
                c.execute("BEGIN IMMEDIATE")
                break
            except sqlite3.OperationalError:
                time.sleep(0.0002)
        c.execute("ROLLBACK")
        out.append((time.perf_counter() - t) * 1000)
        time.sleep(0.002)
    c.close()


def metrics_latencies(base, stop, out):
    while not stop.is_set():
        t = time.perf_counter()
        urllib.request.urlopen(base + "/metrics", timeout=10).read()
        out.append((time.perf_counter() - t) * 1000)
        time.sleep(0.02)


def p99(values):
    v = sorted(values)
    return v[min(len(v) - 1, int(0.99 * len(v)))] if v else None


def oldest(base):
    for line in urllib.request.urlopen(base + "/metrics", timeout=10).read().decode().splitlines():
        if line.startswith("velkor_store_oldest_run_timestamp_seconds "):
            return float(line.split()[1]) * 1000
    return None


def checkpointed_size(db):
    with sqlite3.connect(db) as c:
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    return os.path.getsize(db)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--days", type=int, default=365)
    ap.add_argument("--retain-days", type=int, default=30)
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    args = ap.parse_args()
    cli = os.path.join(args.build, "tools", "velkor")
    seeder = os.path.join(args.build, "tests", "velkor-seed-results")
    if not os.access(cli, os.X_OK) or not os.access(seeder, os.X_OK):
        sys.exit("bench: needs the built tool and its seeder")
    work = tempfile.mkdtemp(prefix="velkor-retention-", dir="/dev/shm")
    results = {"days": args.days, "retain_days": args.retain_days}
    try:
        db = os.path.join(work, "r.db")
        started = time.monotonic()
        now, _ = seed(seeder, db, args.days)
        results["seed_s"] = time.monotonic() - started
        results["rows_before"] = 2 * args.days * 24 * 60
        results["bytes_before"] = checkpointed_size(db)
        cutoff = now - args.retain_days * DAY_MS
        stop = threading.Event()
        waits, during = [], []
        started = time.monotonic()
        mon = Monitor(cli, db, "--every", "1s", "--retain", f"{args.retain_days}d",
                      serve=True, wait_seconds=600)
        try:
            results["start_s"] = time.monotonic() - started  # the rewrite for auto-vacuum
            probes = [threading.Thread(target=lock_waits, args=(db, stop, waits)),
                      threading.Thread(target=metrics_latencies, args=(mon.base, stop, during))]
            for p in probes:
                p.start()
            while (oldest(mon.base) or 0) < cutoff and time.monotonic() - started < 1800:
                time.sleep(0.5)
            results["prune_s"] = time.monotonic() - started
            stop.set()
            for p in probes:
                p.join()
            # the same measure idle, the lock's probe running too (it shares
            # this process with the one that times /metrics)
            idle, idle_waits, stop = [], [], threading.Event()
            probes = [threading.Thread(target=lock_waits, args=(db, stop, idle_waits)),
                      threading.Thread(target=metrics_latencies, args=(mon.base, stop, idle))]
            for p in probes:
                p.start()
            time.sleep(max(10.0, results["prune_s"]))
            stop.set()
            for p in probes:
                p.join()
        finally:
            mon.stop()
        results["lock_wait_max_ms"] = max(waits) if waits else None
        results["lock_waits"] = len(waits)
        results["lock_waits_over_50ms"] = sum(1 for w in waits if w > 50)
        results["lock_wait_p99_ms"] = p99(waits)
        results["metrics_p99_ms_pruning"] = p99(during)
        results["metrics_p99_ms_idle"] = p99(idle)
        results["metrics_median_ms_pruning"] = statistics.median(during) if during else None
        results["metrics_median_ms_idle"] = statistics.median(idle) if idle else None
        results["bytes_after"] = checkpointed_size(db)
        with sqlite3.connect(db) as c:
            results["rows_after"] = c.execute("SELECT COUNT(*) FROM results").fetchone()[0]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    r = results
    text = (f"== retention: {r['days']} days of one-minute runs for two targets "
            f"({r['rows_before']} rows), pruned to {r['retain_days']} days\n"
            f"  seeded in {r['seed_s']:.1f} s; the monitor started in {r['start_s']:.1f} s "
            f"(rewriting the file once)\n"
            f"  pruned in {r['prune_s']:.1f} s to {r['rows_after']} rows; file "
            f"{r['bytes_before'] / 2**20:.1f} MiB -> {r['bytes_after'] / 2**20:.1f} MiB\n"
            f"  writer's lock waited at most {r['lock_wait_max_ms']:.1f} ms "
            f"(p99 {r['lock_wait_p99_ms']:.1f} ms, {r['lock_waits_over_50ms']} of "
            f"{r['lock_waits']} over 50 ms; target: no transaction over 50 ms)\n"
            f"  /metrics p99 {r['metrics_p99_ms_pruning']:.2f} ms while pruning, "
            f"{r['metrics_p99_ms_idle']:.2f} ms idle (target: within 10 %)")
    print(text)
    print(f"results: {write_results(args.out, 'retention', results, text)}")


if __name__ == "__main__":
    main()
