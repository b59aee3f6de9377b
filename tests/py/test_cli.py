"""End-to-end runs of the installed `velkor` tool on loopback."""

import json
import os
import signal
import subprocess
import time

import pytest

from conftest import free_port, stop, wait_for_port

KEYS = {"ping_ms", "download_mbps", "upload_mbps", "duration_ms", "jitter_ms", "server", "phase"}


def run(cli, *args, timeout=60):
    return subprocess.run([cli, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def test_selftest_json_has_every_key(velkor_cli):
    r = run(velkor_cli, "selftest", "--duration", "300", "--json")
    assert r.returncode == 0, r.stderr
    snap = json.loads(r.stdout)
    assert set(snap) == KEYS
    assert snap["phase"] == "complete"
    assert snap["download_mbps"] > 0 and snap["upload_mbps"] > 0 and snap["ping_ms"] > 0
    assert snap["server"].startswith("127.0.0.1:")


def test_selftest_summary_for_people(velkor_cli):
    r = run(velkor_cli, "selftest", "--duration", "200")
    assert r.returncode == 0, r.stderr
    for label in ("ping", "download", "upload", "duration", "server"):
        assert any(line.split()[:1] == [label] for line in r.stdout.splitlines()), r.stdout


def test_lan_against_serve_in_another_process(velkor_cli, lan_server):
    r = run(velkor_cli, "lan", "127.0.0.1", "--port", str(lan_server), "--duration", "300",
            "--json")
    assert r.returncode == 0, r.stderr
    snap = json.loads(r.stdout)
    assert snap["phase"] == "complete"
    assert snap["server"] == f"127.0.0.1:{lan_server}"


@pytest.mark.parametrize("command,key", [("ping", "ping_ms"), ("download", "download_mbps"),
                                         ("upload", "upload_mbps")])
def test_single_measurements(velkor_cli, lan_server, command, key):
    r = run(velkor_cli, command, "127.0.0.1", "--port", str(lan_server), "--json",
            *(["--duration", "200"] if command != "ping" else ["--count", "3"]))
    assert r.returncode == 0, r.stderr
    snap = json.loads(r.stdout)
    assert snap[key] > 0
    assert snap["phase"] == command


def test_lan_loaded_reports_idle_and_loaded_latency(velkor_cli, lan_server):
    r = run(velkor_cli, "lan", "127.0.0.1", "--port", str(lan_server), "--duration", "500",
            "--loaded", "--json")
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["idle"]["median_ms"] > 0
    for phase in ("download", "upload"):
        assert out[phase]["mbps"] > 0
        assert out[phase]["worst_ms"] >= out[phase]["median_ms"] > 0


def test_internet_against_the_web_server(velkor_cli, web_server):
    r = run(velkor_cli, "internet", web_server, "--json")
    assert r.returncode == 0, r.stderr
    snap = json.loads(r.stdout)
    assert snap["phase"] == "complete"
    assert snap["server"] == web_server
    assert snap["duration_ms"] >= 6000


def test_internet_events_are_json_lines(velkor_cli, web_server):
    r = run(velkor_cli, "internet", web_server, "--events")
    assert r.returncode == 0, r.stderr
    events = [json.loads(line) for line in r.stdout.splitlines()]
    assert [e["phase"] for e in events[:10]] == ["ping"] * 10
    assert events[-1]["phase"] == "complete" and events[-1]["percent"] == 100
    times = [e["t"] for e in events]
    assert times == sorted(times)
    assert {e["phase"] for e in events} == {"ping", "download", "upload", "complete"}


@pytest.mark.parametrize("args", [
    [],
    ["bogus"],
    ["ping"],
    ["ping", "a", "b"],
    ["lan", "127.0.0.1", "--port", "0"],
    ["lan", "127.0.0.1", "--port"],
    ["ping", "127.0.0.1", "--count", "many"],
    ["selftest", "--nope"],
    ["selftest", "extra"],
    ["internet"],
    ["serve", "--duration", "5"],
])
def test_usage_errors(velkor_cli, args):
    r = run(velkor_cli, *args)
    assert r.returncode == 2
    assert r.stderr.strip(), "a usage error says what is wrong"


@pytest.mark.parametrize("command", ["", "selftest", "serve", "lan", "ping", "download",
                                     "upload", "internet"])
def test_help(velkor_cli, command):
    r = run(velkor_cli, *([command] if command else []), "--help")
    assert r.returncode == 0
    assert "usage: velkor" in r.stdout


@pytest.mark.parametrize("args,message", [
    (["download", "127.0.0.1"], "Connect to host failed"),
    (["ping", "127.0.0.1", "--count", "2"], "No pings succeeded"),
    (["lan", "127.0.0.1", "--duration", "100"], "All tests failed"),
    (["internet", "http://127.0.0.1:{port}"], "Ping failed against server"),
])
def test_unreachable_server_fails_with_the_library_message(velkor_cli, args, message):
    port = free_port()
    args = [a.format(port=port) for a in args]
    if "--port" not in args and args[0] != "internet":
        args += ["--port", str(port)]
    r = run(velkor_cli, *args)
    assert r.returncode == 1
    assert r.stderr.strip() == f"velkor: {message}"


def interrupt_after(proc, seconds):
    time.sleep(seconds)
    start = time.monotonic()
    proc.send_signal(signal.SIGINT)
    rc = proc.wait(timeout=10)
    return rc, time.monotonic() - start


@pytest.mark.parametrize("args,after", [
    (["download", "127.0.0.1", "--port", "{lan}", "--duration", "60000"], 0.5),
    # the in-process server must go with the process
    (["selftest", "--duration", "60000"], 1.0),
])
def test_sigint_cancels_the_test_and_exits_130(velkor_cli, request, args, after):
    if "{lan}" in args:
        port = request.getfixturevalue("lan_server")
        args = [a.replace("{lan}", str(port)) for a in args]
    proc = subprocess.Popen([velkor_cli, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        rc, took = interrupt_after(proc, after)
    finally:
        stop(proc)
    assert rc == 130
    assert took < 5


def test_serve_stops_cleanly_on_sigterm(velkor_cli):
    port = free_port()
    proc = subprocess.Popen([velkor_cli, "serve", "--port", str(port)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    try:
        assert wait_for_port(port, proc)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
    finally:
        stop(proc)
    assert not wait_for_port(port, seconds=0.3), "nothing listens after the stop"
