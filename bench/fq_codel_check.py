"""Whether bench/fq_codel_bridge.cpp queues as fq_codel does: a bulk TCP
flow through it at 10 Mbit/s (iperf3, one stream, reno) sees its queueing
delay held near CoDel's 5 ms target, where a 1 MB tail-drop queue would
hold most of a second, and a sparse flow beside it (ICMP echo every 50 ms)
sees almost none. The bulk flow's round trip is its sender's own (`ss
-ti`), sampled through the transfer.

    /usr/bin/python3 bench/fq_codel_check.py [--build build/dev]

Needs root. Prints the figures and exits 1 for a miss.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netlab import SERVER_ADDRESS, RoutedPath  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def sender_rtts(path, seconds):
    """The server's (the sender's) smoothed round trips, in ms, of its
    iperf3 data connections, sampled every 0.2 s."""
    out = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ss = subprocess.run(path.server(["ss", "-tin", "state", "established", "sport", "= :5201"]),
                            capture_output=True, text=True).stdout
        out += [float(m) for m in re.findall(r"\brtt:([\d.]+)/", ss)]
        time.sleep(0.2)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    a = ap.parse_args()
    bridge = os.path.join(a.build, "bench", "velkor-fq-codel-bridge")
    with RoutedPath(rate_mbit=10, managed=bridge, cc="reno") as path:
        server = subprocess.Popen(path.server(["iperf3", "-s", "-1"]), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        idle = subprocess.run(path.client(["ping", "-c", "20", "-i", "0.05", "-q", SERVER_ADDRESS]),
                              capture_output=True, text=True).stdout
        pinger = subprocess.Popen(path.client(["ping", "-i", "0.05", "-w", "9", SERVER_ADDRESS]),
                                  stdout=subprocess.PIPE, text=True)
        bulk = subprocess.Popen(path.client(["iperf3", "-c", SERVER_ADDRESS, "-R", "-t", "8",
                                             "-C", "reno"]),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        time.sleep(2)  # past slow start
        rtts = sender_rtts(path, 5)
        echoes = pinger.communicate(timeout=30)[0]
        report = bulk.communicate(timeout=30)[0]
        server.wait(timeout=10)
    idle_ms = float(idle.split("=")[-1].split("/")[1])
    loaded = [float(x) for x in re.findall(r"time=([\d.]+)", echoes)]
    rate = re.findall(r"([\d.]+) Mbits/sec.*receiver", report)
    figures = {"idle_icmp_ms": idle_ms,
               "loaded_icmp_median_ms": statistics.median(loaded) if loaded else None,
               "bulk_rtt_median_ms": statistics.median(rtts) if rtts else None,
               "bulk_mbps": float(rate[0]) if rate else None}
    print(figures)
    misses = []
    if not figures["bulk_rtt_median_ms"] or not 2 <= figures["bulk_rtt_median_ms"] <= 20:
        misses.append("the bulk flow's round trip is not held near the 5 ms target")
    if not figures["loaded_icmp_median_ms"] or figures["loaded_icmp_median_ms"] > idle_ms + 3:
        misses.append("the sparse flow waits behind the bulk one")
    if not figures["bulk_mbps"] or figures["bulk_mbps"] < 9.0:
        misses.append("the bulk flow does not fill the link")
    for m in misses:
        print("miss:", m)
    return 1 if misses else 0


if __name__ == "__main__":
    sys.exit(main())
