"""The internet test among several servers and over either address family,
on loopback: the nearest of three servers (no delay, 10 and 30 ms before
each answer) is measured and every candidate listed, one refusing
candidate skipped with its code; --family 6 connects over ::1 and says so,
to a name with IPv4 addresses alone it fails with RESOLVE; --family both
gives two results. Names come from a hosts file of the test's own, bound
over /etc/hosts in a mount namespace. On a shaped link in namespaces of its
own, the bytes a run says it moved are what its interface counted."""
import json
import os
import socket
import subprocess
import sys
import time

import pytest

from conftest import ROOT, free_port, start_web_server, stop

sys.path.insert(0, os.path.join(ROOT, "bench"))
from netlab import SERVER_ADDRESS, RoutedPath, namespaces_available  # noqa: E402
from slow_site import SlowSite  # noqa: E402

shaped = pytest.mark.skipif(not namespaces_available(), reason="needs root and namespaces")

needs_namespace = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for a mount namespace")


def measured(cli, *urls, hosts=None, extra=()):
    argv = [cli, "internet", *urls, "--json", "--no-loaded", "--no-proxy", *extra]
    if hosts:
        script = 'mount --bind "$1" /etc/hosts && shift && exec "$@"'
        argv = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", str(hosts),
                *argv]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    return r.returncode, json.loads(r.stdout) if r.stdout.strip() else None, r.stderr


def test_the_nearest_of_several_servers_is_measured_and_each_listed(velkor_cli, tmp_path):
    proc, near = start_web_server(tmp_path / "near")
    sites = [SlowSite(0.030), SlowSite(0.010)]
    refused = f"http://127.0.0.1:{free_port()}"
    try:
        order = [sites[0].url, near.url, refused, sites[1].url]
        code, result, err = measured(velkor_cli, *order)
    finally:
        stop(proc)
        for s in sites:
            s.close()
    assert code == 0, err
    assert result["server"] == near.url and result["download_mbps"] > 0, result
    listed = {s["url"]: s for s in result["servers"]}
    assert list(listed) == order, result["servers"]
    ms = {url: listed[url]["ping_ms"] for url in (near.url, sites[1].url, sites[0].url)}
    assert ms[near.url] < ms[sites[1].url] < ms[sites[0].url], ms
    assert 9 <= ms[sites[1].url] <= 25 and 29 <= ms[sites[0].url] <= 50, ms
    assert listed[refused]["ping_ms"] is None and listed[refused]["error_code"] == "VELKOR_E_CONNECT"
    # all failing: the first one's code
    code, result, _ = measured(velkor_cli, refused, "http://127.0.0.1:1")
    assert code == 1 and result["error_code"] == "VELKOR_E_CONNECT", result
    assert [s["error_code"] for s in result["servers"]] == ["VELKOR_E_CONNECT"] * 2, result


def wait_for_v6(port, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with socket.socket(socket.AF_INET6) as s:
            if s.connect_ex(("::1", port)) == 0:
                return
        time.sleep(0.05)
    pytest.fail(f"nothing listens on [::1]:{port}")


@needs_namespace
def test_a_family_is_kept_to_and_both_are_measured_side_by_side(velkor_cli, tmp_path):
    port = free_port()
    servers = [subprocess.Popen([os.path.join(ROOT, "scripts", "web-server"), "--listen",
                                 f"{address}:{port}", "--prefix", str(tmp_path / name)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
               for address, name in (("127.0.0.1", "v4"), ("[::1]", "v6"))]
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.1 localhost v4only.test dual.test\n::1 v6only.test dual.test\n")
    try:
        for s in servers:
            assert b"serving" in s.stderr.readline()
        wait_for_v6(port)
        code, six, err = measured(velkor_cli, f"http://dual.test:{port}", hosts=hosts,
                                  extra=("--family", "6"))
        assert code == 0, err
        assert six["family"] == "6" and six["address"] == "::1", six
        code, four, err = measured(velkor_cli, f"http://dual.test:{port}", hosts=hosts,
                                   extra=("--family", "4"))
        assert code == 0 and four["family"] == "4" and four["address"] == "127.0.0.1", (four, err)
        code, none, _ = measured(velkor_cli, f"http://v4only.test:{port}", hosts=hosts,
                                 extra=("--family", "6"))
        assert code == 1 and none["error_code"] == "VELKOR_E_RESOLVE", none
        assert "IPv6" in none["error"], none
        code, both, err = measured(velkor_cli, f"http://dual.test:{port}", hosts=hosts,
                                   extra=("--family", "both"))
        assert code == 0, err
        assert sorted(both) == ["4", "6"], both
        assert both["4"]["address"] == "127.0.0.1" and both["6"]["address"] == "::1", both
        assert all(both[f]["phase"] == "complete" for f in both), both
    finally:
        for s in servers:
            stop(s)


@shaped
def test_the_bytes_a_run_moved_are_what_its_link_carried(velkor_cli, tmp_path):
    """Each way, by phase and in all, probes included: within 2 % of what the
    client's interface carried (what was in flight toward it as the download
    closed, up to a queue's worth, arrives after its count: 1.4 % here)."""
    with RoutedPath(rate_mbit=20, queue_bytes=100_000) as path:
        web = subprocess.Popen(path.server([os.path.join(ROOT, "scripts", "web-server"), "--listen",
                                            f"{SERVER_ADDRESS}:8080", "--prefix", str(tmp_path / "web")]),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        try:
            assert b"serving" in web.stderr.readline()
            before = path.client_ip_bytes()
            r = subprocess.run(path.client([velkor_cli, "internet", path.url(8080), "--json",
                                            "--no-proxy"]),
                               capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
            after = path.client_ip_bytes()
        finally:
            stop(web)
    assert r.returncode == 0, r.stderr
    moved = json.loads(r.stdout)["bytes"]
    assert {"ping", "download", "upload", "total"} <= set(moved), moved
    sent, received = after[0] - before[0], after[1] - before[1]
    assert abs(moved["total"]["received"] - received) <= 0.02 * received, (moved, received)
    assert abs(moved["total"]["sent"] - sent) <= 0.02 * sent, (moved, sent)
    # a phase's bytes are its own: the download received, the upload sent
    assert moved["download"]["received"] > 0.9 * 20e6 / 8 * 3 * 0.9, moved
    assert moved["upload"]["sent"] > 0.9 * 20e6 / 8 * 3 * 0.9, moved


def stored(cli, db, n, seconds=90):
    """The first n runs the monitor stored, oldest first."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        r = subprocess.run([cli, "history", "--db", str(db), "--json"], capture_output=True,
                           text=True)
        rows = json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else []
        if len(rows) >= n:
            return list(reversed(rows))[:n]
        time.sleep(0.5)
    pytest.fail(f"fewer than {n} runs stored in {seconds} s")


@pytest.mark.parametrize("rotate", [False, True], ids=["nearest", "rotate"])
def test_a_monitor_target_of_several_servers_measures_the_nearest_or_each_in_turn(
        velkor_cli, tmp_path, rotate):
    proc, near = start_web_server(tmp_path / "near")
    far = SlowSite(0.030)
    db = tmp_path / "r.db"
    urls = f"{far.url} {near.url}"
    monitor = subprocess.Popen([velkor_cli, "monitor", "--internet", urls, "--every", "1s",
                                "--no-loaded", "--family", "4", "--db", str(db),
                                "--listen", f"127.0.0.1:{free_port()}",
                                *(["--rotate"] if rotate else [])],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    try:
        rows = stored(velkor_cli, db, 2)
    finally:
        stop(monitor)
        stop(proc)
        far.close()
    assert [r["target"] for r in rows] == [urls, urls], rows
    assert all(r["family"] == "4" and r["address"] == "127.0.0.1" for r in rows), rows
    servers = [r["server"] for r in rows]
    assert servers == ([far.url, near.url] if rotate else [near.url, near.url]), rows
    assert all(r["ok"] and r["bytes_received"] > 0 for r in rows), rows
