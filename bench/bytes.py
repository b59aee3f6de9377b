"""What an internet run costs a metered link, and what choosing a server
costs in time: on shaped links of 10, 100 and 1000 Mbit/s (a queue of 20 ms
of the rate), one internet run with its probes, its "bytes" per phase and
in all beside what the client's interface carried (IP bytes: frames less
their Ethernet headers), and the share the probes took (the run again
without them); then, on loopback, the time from start to the first
transfer with one server and with the nearest of three (two of them
answering 10 and 30 ms late).

    bench/run-bytes [--rounds 2]

Writes results.json under bench/results/bytes-<time>/.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import ROOT, free_port  # noqa: E402
from netlab import SERVER_ADDRESS, RoutedPath  # noqa: E402
from slow_site import SlowSite  # noqa: E402

CLI = os.path.join(ROOT, "build", "dev", "tools", "velkor")


def one_run(path, probes):
    before = path.client_ip_bytes()
    r = subprocess.run(path.client([CLI, "internet", path.url(8080), "--json", "--no-proxy",
                                    *([] if probes else ["--no-loaded"])]),
                       capture_output=True, text=True, timeout=180, stdin=subprocess.DEVNULL)
    after = path.client_ip_bytes()
    result = json.loads(r.stdout)
    return {"bytes": result.get("bytes"), "interface_sent": after[0] - before[0],
            "interface_received": after[1] - before[1], "ok": r.returncode == 0}


def links(rounds, rates, cc):
    out = []
    for rate in rates:
        with RoutedPath(rate_mbit=rate, queue_bytes=rate * 1_000_000 // 8 // 50, cc=cc) as path:
            web = subprocess.Popen(path.server([os.path.join(ROOT, "scripts", "web-server"),
                                                "--listen", f"{SERVER_ADDRESS}:8080", "--prefix",
                                                f"/tmp/velkor-bytes-{os.getpid()}"]),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
            web.stderr.readline()
            try:
                runs = [(one_run(path, True), one_run(path, False)) for _ in range(rounds)]
            finally:
                web.terminate()
                web.wait(10)
        out.append({"rate_mbit": rate, "cc": cc or "bbr", "runs": runs})
    return out


def until_first_transfer(urls):
    """Seconds from the start to the download's first event."""
    start = time.monotonic()
    proc = subprocess.Popen([CLI, "internet", *urls, "--events", "--no-loaded", "--no-proxy"],
                            stdout=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    took = None
    for line in proc.stdout:
        if '"phase":"download"' in line and took is None:
            took = time.monotonic() - start
    proc.wait(120)
    return took


def choice(rounds):
    port = free_port()
    web = subprocess.Popen([os.path.join(ROOT, "scripts", "web-server"), "--listen",
                            f"127.0.0.1:{port}", "--prefix", f"/tmp/velkor-choice-{os.getpid()}"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    web.stderr.readline()
    sites = [SlowSite(0.030), SlowSite(0.010)]
    near = f"http://127.0.0.1:{port}"
    try:
        one = [until_first_transfer([near]) for _ in range(rounds)]
        three = [until_first_transfer([sites[0].url, near, sites[1].url]) for _ in range(rounds)]
    finally:
        web.terminate()
        web.wait(10)
    return {"one_server_s": one, "three_servers_s": three}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--rates", default="10,100,1000", help="the links' rates, Mbit/s")
    parser.add_argument("--cc", default=None, help="the senders' congestion control (default: "
                        "the namespaces' bbr; reno or cubic, as most clients send)")
    args = parser.parse_args()
    results = {"links": links(args.rounds, [int(r) for r in args.rates.split(",")], args.cc),
               "choice": choice(args.rounds)}
    for link in results["links"]:
        print(f"== {link['rate_mbit']} Mbit/s, {link['cc']}")
        for probed, bare in link["runs"]:
            b, nb = probed["bytes"], bare["bytes"]
            total = b["total"]["sent"] + b["total"]["received"]
            carried = probed["interface_sent"] + probed["interface_received"]
            probes = total - (nb["total"]["sent"] + nb["total"]["received"])
            phases = ", ".join(f"{p} {v['sent'] + v['received']:,}" for p, v in b.items()
                               if p != "total")
            print(f"  counted {total:,} B, carried {carried:,} B (ratio {total / carried:.4f}); "
                  f"probes' share {probes / total:.4f}; {phases}")
    c = results["choice"]
    print(f"== choosing the nearest of three on loopback: first transfer after "
          f"{statistics.median(c['one_server_s']):.3f} s with one server, "
          f"{statistics.median(c['three_servers_s']):.3f} s with three")
    where = os.path.join(ROOT, "bench", "results", time.strftime("bytes-%Y%m%d-%H%M%S"))
    os.makedirs(where, exist_ok=True)
    with open(os.path.join(where, "results.json"), "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
