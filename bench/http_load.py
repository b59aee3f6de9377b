"""Benchmarks of the monitor's HTTP side under load, over http and https:

- wrk on /metrics and on /api/runs (requests/s, p50, p99);
- a fresh /metrics (a new connection each, ten a second) while wrk loads
  /api/runs with 256 connections;
- the monitor's RSS while 500 clients ask for the page's largest file and
  read none of it, and after they have gone;
- over https with a basic-auth user (a cost-10 bcrypt hash): a fresh
  /metrics and a fresh /api/summary with the right password (ten a second
  each) while wrk sends wrong passwords on 300 connections.

    bench/run-http [--seconds N] [--runs N]

The database is seeded through the store's own insert (with its rollups).
Uses wrk (Debian's). Prints a table and writes http.json under
bench/results/<time>/.
"""

import argparse
import glob
import json
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from monitor import Monitor, tail, write_results, wrk  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

# The targets the issue set, as (name, what is compared, bound).
TARGETS = {
    "fresh_metrics_p99_ms": 50.0,          # under /api/runs at 256 connections
    "rss_after_slow_readers_kib": 8192,    # above the start
    "https_metrics_share": 0.80,           # of http's requests/s
    "flood_p99_ms": 100.0,                 # fresh /metrics and /api/summary, right password
}


def seed(seeder, db, runs):
    """runs rows over two targets, one every 15 minutes each, newest now."""
    now = int(time.time() * 1000)
    rows = []
    for i in range(runs):
        target, kind = ("http://bench-a:8080", "internet") if i % 2 == 0 else ("10.0.0.2:5203", "lan")
        failed = i % 50 == 49
        rows.append({"started_ms": now - (i // 2) * 900_000, "target": target, "kind": kind,
                     "ping_ms": None if failed else 12.0 + i % 7,
                     "jitter_ms": None if failed or kind == "lan" else 1.0 + i % 3 / 10,
                     "download_mbps": None if failed else 90.0 + i % 11,
                     "upload_mbps": None if failed else 40.0 + i % 5, "run_duration_ms": 6100,
                     "loaded": None, "ok": not failed,
                     "error": "Ping failed against server" if failed else None})
    subprocess.run([seeder, db], input=json.dumps(rows), text=True, check=True)


def certificate(work):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    config = os.path.join(work, "web.yml")
    with open(config, "w") as f:
        f.write(f"tls_server_config:\n  cert_file: {cert}\n  key_file: {key}\n")
    return config


def get_once(port, path, tls, authorization=None):
    """A GET on a new connection; seconds to the whole answer, and its status."""
    start = time.perf_counter()
    s = connected(port, tls)
    auth = f"Authorization: {authorization}\r\n" if authorization else ""
    answer = b""
    try:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n{auth}Connection: close\r\n\r\n".encode())
        while chunk := s.recv(65536):
            answer = answer or chunk
    finally:
        s.close()
    status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0
    return time.perf_counter() - start, status


def quantiles(took):
    took = sorted(took)
    return {"p50_ms": statistics.median(took),
            "p99_ms": took[min(len(took) - 1, int(0.99 * len(took)))],
            "max_ms": took[-1], "samples": len(took)}


def basic(user, password):
    import base64
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def password_flood(cli, work, db, seconds, connections=300):
    """Over https with the user prom (cost 10): fresh /metrics and
    /api/summary with the right password while wrk sends wrong ones."""
    hashed = subprocess.run(["htpasswd", "-nbBC", "10", "prom", "s3cret"], capture_output=True,
                            text=True, check=True).stdout.strip().split(":", 1)[1]
    config = certificate(work)
    with open(config, "a") as f:
        f.write(f"basic_auth_users:\n  prom: {hashed}\n")
    shutil.copy(db, os.path.join(work, "users.db"))
    mon = Monitor(cli, os.path.join(work, "users.db"), "--web-config", config,
                  serve=True)
    right = basic("prom", "s3cret")
    try:
        assert get_once(mon.port, "/metrics", True, right)[1] == 200  # remembered from here on
        base = mon.base.replace("http://", "https://")
        flood = {}
        loader = threading.Thread(target=lambda: flood.update(
            wrk(base + "/metrics", seconds, connections, threads=4,
                headers=[f"Authorization: {basic('prom', 'wrong')}"])))
        loader.start()
        time.sleep(1)
        took = {"/metrics": [], "/api/summary": []}
        failed = {path: 0 for path in took}
        deadline = time.monotonic() + max(1, seconds - 2)
        while time.monotonic() < deadline:
            for path in took:
                try:
                    t, status = get_once(mon.port, path, True, right)
                except OSError:
                    t, status = float("inf"), 0
                took[path].append(t * 1000)
                failed[path] += status != 200
            time.sleep(0.1)
        loader.join()
    finally:
        mon.stop()
    return {"connections": connections, "flood": flood,
            **{path: {**quantiles(t), "not_200": failed[path]} for path, t in took.items()}}


def fresh_metrics_under_load(base, port, tls, seconds):
    """Fresh /metrics latencies (ms) while wrk loads /api/runs at 256."""
    loader = threading.Thread(target=lambda: wrk(base + "/api/runs?limit=200", seconds, 256))
    loader.start()
    time.sleep(1)
    took = []
    deadline = time.monotonic() + max(1, seconds - 2)
    while time.monotonic() < deadline:
        try:
            took.append(get_once(port, "/metrics", tls)[0] * 1000)
        except OSError:
            took.append(float("inf"))
        time.sleep(0.1)
    loader.join()
    return quantiles(took)


# made once: loading a context's CA store takes about 50 ms, which would be
# counted as the server's
CLIENT_TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CLIENT_TLS.check_hostname = False
CLIENT_TLS.verify_mode = ssl.CERT_NONE


def connected(port, tls, small_buffer=False):
    s = socket.socket()
    if small_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return CLIENT_TLS.wrap_socket(s, server_hostname="localhost") if tls else s


def slow_readers(mon, port, tls, n=500):
    """RSS (KiB) before, while n clients hold an unread answer of the
    page's largest file, and 3 s after they have gone."""
    sizes = {}
    for path in ("/chart.min.js", "/dashboard.js"):
        try:
            s = connected(port, tls)
            s.sendall(f"HEAD {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            head = s.recv(4096).decode("latin-1")
            s.close()
            length = [line for line in head.split("\r\n") if line.lower().startswith("content-length")]
            sizes[path] = int(length[0].split(":")[1]) if head.startswith("HTTP/1.1 200") else 0
        except OSError:
            sizes[path] = 0
    largest = max(sizes, key=sizes.get)
    before = mon.rss_kib()
    socks = []
    try:
        for _ in range(n):
            s = connected(port, tls, small_buffer=True)
            s.sendall(f"GET {largest} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            socks.append(s)
        time.sleep(2)
        during = mon.rss_kib()
    finally:
        for s in socks:
            s.close()
    time.sleep(3)
    return {"file": largest, "bytes": sizes[largest], "before_kib": before, "during_kib": during,
            "after_kib": mon.rss_kib()}


def measure(mon, tls, seconds):
    base = mon.base.replace("http://", "https://") if tls else mon.base
    return {"api_runs": wrk(base + "/api/runs?limit=200", seconds),
            "fresh_metrics_under_load": fresh_metrics_under_load(base, mon.port, tls, seconds),
            "slow_readers": slow_readers(mon, mon.port, tls)}


def metrics_rounds(monitors, seconds, rounds):
    """wrk on /metrics of each monitor in turn, rounds times: the machine's
    drift falls on both alike. The median round of each."""
    seen = {scheme: [] for scheme in monitors}
    for _ in range(rounds):
        for scheme, mon in monitors.items():
            base = mon.base.replace("http://", "https://") if scheme == "https" else mon.base
            # enough client threads that the client's own TLS is not the bound
            seen[scheme].append(wrk(base + "/metrics", seconds, connections=16, threads=4))
    return {scheme: sorted(runs, key=lambda w: w["requests_per_second"])[len(runs) // 2]
            for scheme, runs in seen.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--cli", help="the velkor to measure (default: the build's)")
    ap.add_argument("--runs", type=int, default=20_000)
    ap.add_argument("--seconds", type=int, default=10, help="each wrk measurement")
    ap.add_argument("--rounds", type=int, default=3, help="of /metrics, http and https in turn")
    ap.add_argument("--no-tls", action="store_true", help="http only (a build without TLS)")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    args = ap.parse_args()
    cli = args.cli or os.path.join(args.build, "tools", "velkor")
    seeder = os.path.join(args.build, "tests", "velkor-seed-results")
    if not os.access(cli, os.X_OK) or not os.access(seeder, os.X_OK) or not shutil.which("wrk"):
        sys.exit("bench: needs the built tool, its seeder and wrk (scripts/install-deps bench)")

    work = tempfile.mkdtemp(prefix="velkor-http-bench-")
    results = {"runs": args.runs, "seconds": args.seconds}
    monitors = {}
    try:
        db = os.path.join(work, "r.db")
        seed(seeder, db, args.runs)
        monitors["http"] = Monitor(cli, db, serve=True)
        if not args.no_tls:
            # a database of its own: one monitor writes a file
            shutil.copy(db, os.path.join(work, "tls.db"))
            monitors["https"] = Monitor(cli, os.path.join(work, "tls.db"), "--web-config",
                                        certificate(work), serve=True)
        for scheme, w in metrics_rounds(monitors, args.seconds, args.rounds).items():
            results[scheme] = {"metrics": w}
        for scheme, mon in monitors.items():
            results[scheme].update(measure(mon, scheme == "https", args.seconds))
        if not args.no_tls:
            results["password_flood"] = password_flood(cli, work, db, args.seconds)
    except BaseException:
        # what the monitors logged, before their folder goes: a refused
        # handshake or a deadline says why a request met a closed connection
        for log in sorted(glob.glob(os.path.join(work, "*.log"))):
            print(f"--- {os.path.basename(log)}\n{tail(log)}", file=sys.stderr)
        raise
    finally:
        for mon in monitors.values():
            mon.stop()
        shutil.rmtree(work, ignore_errors=True)

    lines = [f"== the monitor's HTTP side, {args.runs} stored runs, {args.seconds} s each"]
    for scheme in ("http", "https"):
        if scheme not in results:
            continue
        r = results[scheme]
        for name in ("metrics", "api_runs"):
            w = r[name]
            lines.append(f"  {scheme:<5} {name:<9} {w['requests_per_second']:9.1f} req/s  "
                         f"p50 {w['median_ms']:7.2f} ms  p99 {w['p99_ms']:8.2f} ms")
        f = r["fresh_metrics_under_load"]
        lines.append(f"  {scheme:<5} fresh /metrics under /api/runs at 256: p50 {f['p50_ms']:.2f} ms"
                     f"  p99 {f['p99_ms']:.2f} ms  max {f['max_ms']:.2f} ms"
                     f"  (target p99 < {TARGETS['fresh_metrics_p99_ms']:.0f} ms)")
        s = r["slow_readers"]
        lines.append(f"  {scheme:<5} 500 slow readers of {s['file']} ({s['bytes']} B): RSS "
                     f"{s['before_kib']} -> {s['during_kib']} -> {s['after_kib']} KiB "
                     f"(after - before {s['after_kib'] - s['before_kib']} KiB, target < "
                     f"{TARGETS['rss_after_slow_readers_kib']})")
    if "https" in results:
        share = (results["https"]["metrics"]["requests_per_second"] /
                 results["http"]["metrics"]["requests_per_second"])
        results["https_metrics_share"] = share
        lines.append(f"  https /metrics at {share:.2f} of http's requests/s "
                     f"(target >= {TARGETS['https_metrics_share']:.2f})")
    if "password_flood" in results:
        p = results["password_flood"]
        lines.append(f"  https wrong passwords on {p['connections']} connections "
                     f"({p['flood'].get('requests_per_second') or 0:.0f} req/s answered):")
        for path in ("/metrics", "/api/summary"):
            f = p[path]
            lines.append(f"        fresh {path:<12} right password: p50 {f['p50_ms']:.2f} ms  "
                         f"p99 {f['p99_ms']:.2f} ms  max {f['max_ms']:.2f} ms  "
                         f"not 200: {f['not_200']} of {f['samples']}  "
                         f"(target p99 < {TARGETS['flood_p99_ms']:.0f} ms, all 200)")
    text = "\n".join(lines)
    print(text)
    print(f"results: {write_results(args.out, 'http', results, text)}")


if __name__ == "__main__":
    main()
