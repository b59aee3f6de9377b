"""End-to-end runs of the installed `velkor` tool on loopback."""

import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import (REFUSED_ENDPOINTS, LanPeer, RefusedEndpoint, ScriptedPeer, free_port, run,
                      start_web_server, stop, wait_for_port)

KEYS = {"ping_ms", "download_mbps", "upload_mbps", "duration_ms", "jitter_ms", "server", "phase"}


def test_selftest_json_has_every_key(velkor_cli):
    r = run(velkor_cli, "selftest", "--duration", "300", "--json")
    assert r.returncode == 0, r.stderr
    snap = json.loads(r.stdout)
    # the library's result: the record's members, and what it is
    assert set(snap) == KEYS | {"schema", "test", "bytes"}
    assert snap["schema"] == 1 and snap["test"] == "lan"
    # what its transfers moved, each way
    assert snap["bytes"]["download"]["received"] > 0 and snap["bytes"]["upload"]["sent"] > 0
    # the three tests run one by one and make a whole run, as velkor_run_all's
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
    assert snap["download_mbps"] > 0 and snap["upload_mbps"] > 0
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
    assert out["phase"] == "complete" and out["download_mbps"] > 0 and out["upload_mbps"] > 0
    for load in ("idle", "download", "upload"):
        figures = out["loaded"][load]
        assert figures["p90_ms"] >= figures["median_ms"] > 0
        # two round trips a probe under load (the connect and the exchange),
        # idle the connect alone (a figure of one kind); a stage counts in the
        # phase it ends in, so the probes in flight as a phase starts or ends
        # (a couple at most on a busy machine) move theirs across
        per_probe = 1 if load == "idle" else 2
        assert abs(figures["samples"] - per_probe * figures["probes"]) <= 4, figures
        assert figures["lost"] == 0, figures
    assert out["loaded"]["rpm"] > 0


def test_lan_loaded_names_each_transfers_own_failure(velkor_cli):
    """The server ends its downloads early and serves the uploads; the
    download's line carries its own cause, beside the probes' figures."""
    def ends_downloads_early(peer, conn):
        time.sleep(0.3)
        return True
    peer = LanPeer(end_download=ends_downloads_early)
    try:
        r = run(velkor_cli, "lan", "127.0.0.1", "--port", str(peer.port), "--duration", "1000",
                "--loaded", "--json")
    finally:
        peer.close()
    assert r.returncode == 1, r.stderr
    out = json.loads(r.stdout)
    assert re.fullmatch(r"download failed: the server ended the download after 0\.\d s of 1 s",
                        out["error"]), out["error"]
    assert out["upload_mbps"] > 0 and out["loaded"]["upload"]["samples"] > 0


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


@pytest.mark.parametrize("args,message", [
    ([], "no command given"),
    (["bogus"], "unknown command 'bogus'"),
    (["ping"], "ping takes one HOST"),
    (["ping", "a", "b"], "ping takes one HOST"),
    (["lan", "127.0.0.1", "--port", "0"], "--port takes a whole number from 1 to 65535, not '0'"),
    (["lan", "127.0.0.1", "--port"], "--port takes N"),
    (["ping", "127.0.0.1", "--count", "many"],
     "--count takes a whole number from 1 to 100000, not 'many'"),
    (["selftest", "--nope"], "unknown option --nope"),
    (["selftest", "extra"], "selftest takes no operand"),
    (["internet"], "internet takes one URL or more"),
    (["internet", ""], "internet: a base URL such as http://HOST:8080 is needed, not ''"),
    (["internet", "///"], "internet: a base URL such as http://HOST:8080 is needed, not '///'"),
    (["internet", "http://h/" + "p" * 260], "internet: the base URL is longer than 255 bytes"),
    (["internet", "http://h/speedtest?x=1"], "internet: a base URL takes no query or fragment, "
     "not 'http://h/speedtest?x=1': the test asks for BASE/empty and BASE/garbage"),
    (["internet", "http://h/#top"], "internet: a base URL takes no query or fragment, "
     "not 'http://h/#top': the test asks for BASE/empty and BASE/garbage"),
    (["serve", "--duration", "5"], "serve does not take --duration"),
])
def test_usage_errors(velkor_cli, args, message):
    r = run(velkor_cli, *args)
    assert r.returncode == 2
    assert r.stderr == f"velkor: {message}\nRun 'velkor help' for usage.\n"


@pytest.mark.parametrize("form", [
    ["127.0.0.1", "--port", "{port}", "--count", "2", "--json"],
    ["--port={port}", "127.0.0.1", "--count=2", "-j"],
    ["-p", "{port}", "-c", "2", "-j", "127.0.0.1"],
    ["-p{port}", "-c2", "--json", "127.0.0.1"],
    ["-j", "-p", "{port}", "-c", "2", "--", "127.0.0.1"],
])
def test_option_forms(velkor_cli, lan_server, form):
    r = run(velkor_cli, "ping", *[a.format(port=lan_server) for a in form])
    assert r.returncode == 0, (form, r.stderr)
    assert json.loads(r.stdout)["server"] == f"127.0.0.1:{lan_server}"


@pytest.mark.parametrize("args,message", [
    (["ping", "127.0.0.1", "--bogus"], "unknown option --bogus"),
    (["ping", "127.0.0.1", "-x"], "unknown option -x"),
    (["ping", "127.0.0.1", "--events"], "ping does not take --events"),
    (["ping", "127.0.0.1", "--json=yes"], "--json takes no value"),
    (["ping", "127.0.0.1", "--port"], "--port takes N"),
    (["ping", "127.0.0.1", "--port=http"], "--port takes a whole number from 1 to 65535"),
    (["help", "bogus"], "unknown command 'bogus'"),
])
def test_usage_errors_name_their_cause(velkor_cli, args, message):
    r = run(velkor_cli, *args)
    assert r.returncode == 2
    assert r.stderr.startswith("velkor: " + message), r.stderr


@pytest.mark.parametrize("args", [["--version"], ["-V"]])
def test_version(velkor_cli, args):
    r = run(velkor_cli, *args)
    assert r.returncode == 0
    assert r.stdout.startswith("velkor ") and r.stdout.count(".") == 2


def test_help_command_matches_the_flag(velkor_cli):
    assert run(velkor_cli, "help", "internet").stdout == run(velkor_cli, "internet", "-h").stdout


@pytest.mark.parametrize("command", ["", "selftest", "serve", "lan", "ping", "download", "monitor", "history",
                                     "upload", "internet"])
def test_help(velkor_cli, command):
    r = run(velkor_cli, *([command] if command else []), "--help")
    assert r.returncode == 0
    assert "usage: velkor" in r.stdout


@pytest.mark.parametrize("args,message", [
    (["download", "127.0.0.1"], "127.0.0.1:{port}: connection refused"),
    (["ping", "127.0.0.1", "--count", "2"], "127.0.0.1:{port}: connection refused"),
    (["lan", "127.0.0.1", "--duration", "100"], "127.0.0.1:{port}: connection refused"),
    (["internet", "http://127.0.0.1:{port}"],
     "http://127.0.0.1:{port}/empty: Failed to connect to 127.0.0.1 port {port} after 0 ms: "
     "Couldn't connect to server"),
])
def test_unreachable_server_fails_with_its_cause(velkor_cli, args, message):
    port = free_port()
    args = [a.format(port=port) for a in args]
    if "--port" not in args and args[0] != "internet":
        args += ["--port", str(port)]
    r = run(velkor_cli, *args)
    assert r.returncode == 1
    # libcurl says how long it tried, which varies by a millisecond
    assert re.sub(r"after \d+ ms", "after 0 ms", r.stderr.strip()) == \
        "velkor: " + message.format(port=port)


def pings_but_closes_transfers(conn):
    """A velkor server that answers the ping and drops every transfer."""
    if conn.recv(1) == b"P":
        conn.sendall(b"P")


@pytest.mark.parametrize("case", REFUSED_ENDPOINTS)
def test_internet_refuses_a_server_without_the_endpoints(velkor_cli, tmp_path, self_signed,
                                                         web_site, case):
    with RefusedEndpoint(case, tmp_path, self_signed, web_site) as refused:
        r = run(velkor_cli, "internet", refused.url, "--json")
        asked = refused.asked()
    assert r.returncode == 1, r.stdout
    assert r.stderr.strip() == "velkor: " + refused.expected
    out = json.loads(r.stdout)
    assert out["error"] == refused.expected
    assert out["phase"] == "idle", "nothing was measured"
    # the check's three requests at most, no measurement traffic
    assert asked <= 3, asked


def test_lan_against_an_http_server_is_refused(velkor_cli, web_site):
    port = int(web_site.url.rsplit(":", 1)[1])
    r = run(velkor_cli, "lan", "127.0.0.1", "--port", str(port), "--json")
    assert r.returncode == 1
    out = json.loads(r.stdout)
    assert out["error"] == f"127.0.0.1:{port} accepted the connection but did not answer the ping"
    assert out["phase"] == "idle", "nothing of the library's ran"
    assert all(out[f] is None for f in ("ping_ms", "download_mbps", "upload_mbps", "duration_ms",
                                        "jitter_ms")), "no figure stands for what was not measured"


def test_a_transfer_that_moves_nothing_is_a_failure(velkor_cli):
    peer = ScriptedPeer(pings_but_closes_transfers)
    try:
        lan = run(velkor_cli, "lan", "127.0.0.1", "--port", str(peer.port), "--duration", "200")
        single = run(velkor_cli, "download", "127.0.0.1", "--port", str(peer.port),
                     "--duration", "200", "--json")
    finally:
        peer.close()
    assert lan.returncode == 1
    assert "  download   failed: no data moved" in lan.stdout.splitlines(), lan.stdout
    assert "-1.00" not in lan.stdout and " 0.00 Mbit/s" not in lan.stdout
    assert single.returncode == 1
    assert json.loads(single.stdout)["error"] == \
        f"the download from 127.0.0.1:{peer.port} moved no data"


def test_proxy_from_the_environment_is_named(velkor_cli, web_site):
    """The project's nginx stands in for a proxy: it serves the absolute URIs
    a proxy is sent. Nothing listens at the URL itself."""
    proxy_port = int(web_site.url.rsplit(":", 1)[1])
    url = f"http://127.0.0.2:{free_port()}"
    env = dict(os.environ, http_proxy=f"http://someone:s3cret@127.0.0.1:{proxy_port}")
    env.pop("no_proxy", None)
    env.pop("NO_PROXY", None)
    through = subprocess.run([velkor_cli, "internet", url, "--json"], capture_output=True,
                             text=True, env=env, timeout=60, stdin=subprocess.DEVNULL)
    direct = subprocess.run([velkor_cli, "internet", url, "--no-proxy"], capture_output=True,
                            text=True, env=env, timeout=60, stdin=subprocess.DEVNULL)
    assert through.returncode == 0, through.stderr
    assert json.loads(through.stdout)["proxy"] == f"http://127.0.0.1:{proxy_port}"
    assert f"proxy http://127.0.0.1:{proxy_port} (from http_proxy)" in through.stderr
    assert "s3cret" not in through.stderr + through.stdout, "credentials are not shown"
    assert direct.returncode == 1
    assert "Couldn't connect to server" in direct.stderr


@pytest.mark.parametrize("sig,code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
@pytest.mark.parametrize("args,after", [
    (["download", "127.0.0.1", "--port", "{lan}", "--duration", "60000"], 0.5),
    # the in-process server must go with the process
    (["selftest", "--duration", "60000"], 1.0),
    (["internet", "{web}"], 1.0),
])
def test_signals_cancel_the_test_and_exit_128_plus_signal(velkor_cli, request, args, after, sig,
                                                          code):
    fill = {"{lan}": lambda: str(request.getfixturevalue("lan_server")),
            "{web}": lambda: request.getfixturevalue("web_server")}
    args = [fill[a]() if a in fill else a for a in args]
    proc = subprocess.Popen([velkor_cli, *args, "--json"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        time.sleep(after)
        start = time.monotonic()
        proc.send_signal(sig)
        out, _ = proc.communicate(timeout=10)
        took = time.monotonic() - start
    finally:
        stop(proc)
    assert proc.returncode == code
    assert took < 5
    assert json.loads(out)["error"] == "Interrupted by " + signal.Signals(sig).name


def test_lan_loaded_leads_with_the_idle_latency(velkor_cli, lan_server):
    """With probes the summary leads with the idle round trip, and names the
    LAN ping (a new connection and a one-byte exchange) for what it is."""
    r = run(velkor_cli, "lan", "127.0.0.1", "--port", str(lan_server), "--loaded", "-d", "300")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert re.fullmatch(r"  latency +\d+\.\d{3} ms  idle, one round trip", lines[1]), lines
    assert re.fullmatch(r"  ping +\d+\.\d{3} ms  connect \+ exchange", lines[2]), lines
    plain = run(velkor_cli, "lan", "127.0.0.1", "--port", str(lan_server), "-d", "300")
    assert re.fullmatch(r"  ping +\d+\.\d{3} ms", plain.stdout.splitlines()[1]), plain.stdout


def stop_signals_blocked(pid):
    """Whether the process has taken SIGINT over (blocked, for its signal
    thread), from /proc."""
    try:
        with open(f"/proc/{pid}/status") as f:
            blocked = [line.split()[1] for line in f if line.startswith("SigBlk:")]
    except OSError:
        return False
    return bool(blocked) and bool(int(blocked[0], 16) & (1 << (signal.SIGINT - 1)))


def ctrl_c_after(argv, seconds):
    """argv started, and SIGINT sent seconds later: its exit status, and
    whether the tool had taken SIGINT over when it was sent."""
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    try:
        time.sleep(seconds)
        taken = stop_signals_blocked(proc.pid)
        proc.send_signal(signal.SIGINT)
        return proc.wait(timeout=10), taken
    finally:
        stop(proc)


def test_lan_loaded_never_loses_a_ctrl_c(velkor_cli, lan_server):
    """Ctrl-C at any moment, also between the set-up of the pinging thread
    and the transfer, ends the run."""
    for i in range(10):
        argv = [velkor_cli, "lan", "127.0.0.1", "--port", str(lan_server), "--loaded",
                "--duration", "60000"]
        # the idle pings take about 0.2 s
        status, taken = ctrl_c_after(argv, 0.15 + 0.03 * i)
        assert status == 130 or (status == -signal.SIGINT and not taken), (i, status)


@pytest.mark.parametrize("command", ["lan", "internet"])
def test_a_ctrl_c_at_start_exits_130(velkor_cli, lan_server, web_server, command):
    """SIGINT from the first millisecond on: once the tool runs its own code
    (SIGINT blocked for its signal thread) it exits 130; before that, on a
    slow machine, the kernel's default ends it by SIGINT, which a shell
    reports as 130 too. Never another status, never a hang."""
    argv = ([velkor_cli, "lan", "127.0.0.1", "--port", str(lan_server), "--duration", "60000"]
            if command == "lan" else [velkor_cli, "internet", web_server])
    for ms in (0, 1, 2, 3, 5, 7, 10, 15, 20, 30, 40, 50):
        status, taken = ctrl_c_after(argv, ms / 1000)
        assert status == 130 or (status == -signal.SIGINT and not taken), (ms, status, taken)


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


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_web_server_stops_quietly(sig, tmp_path):
    proc, site = start_web_server(tmp_path / "web")
    assert site.said == f"web-server: serving {site.url}/empty and /garbage (Ctrl-C stops it)\n"
    proc.send_signal(sig)
    _, rest = proc.communicate(timeout=10)
    assert proc.returncode == 0
    assert rest == b"", "a normal stop says nothing more"


WEB_SERVER = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "web-server")


@pytest.mark.parametrize("args,code,message", [
    (["--help"], 0, None),
    (["--listen", "8080"], 2, "--listen takes ADDRESS:PORT"),
    (["--listen", "127.0.0.1:0"], 2, "the port must be from 1 to 65535"),
    (["--listen", "127.0.0.1:99999"], 2, "the port must be from 1 to 65535"),
    (["--listen", "127.0.0.1:80;x"], 2, "is not a port number"),
    (["--listen", "1.2.3:8080"], 2, "is not an IPv4 address"),
    (["--tls", "/nonexistent.pem", "/nonexistent.key"], 2, "cannot read"),
])
def test_web_server_arguments(args, code, message):
    r = subprocess.run([WEB_SERVER, *args], capture_output=True, text=True, timeout=30,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == code, r.stderr
    if message is None:
        assert r.stdout.startswith("usage: scripts/web-server")
    else:
        assert message in r.stderr


def test_web_server_reports_a_busy_port_once(tmp_path, web_site):
    busy = web_site.url.rsplit(":", 1)[1]
    r = subprocess.run([WEB_SERVER, "--listen", f"127.0.0.1:{busy}", "--prefix",
                        str(tmp_path / "second")], capture_output=True, text=True, timeout=30,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 1
    assert r.stderr.splitlines() == [f"web-server: nginx: bind() to 127.0.0.1:{busy} failed "
                                     "(98: Address already in use)"]


def test_monitor_stores_runs_that_history_shows(velkor_cli, web_server, tmp_path):
    db = tmp_path / "state" / "results.db"
    peer = free_port()
    closed = free_port()
    proc = subprocess.Popen([velkor_cli, "monitor", "--internet", web_server,
                             "--internet", f"http://127.0.0.1:{closed}", "--lan",
                             f"127.0.0.1:{peer}", "--serve", str(peer), "--every", "2s",
                             "--duration", "200", "--db", str(db)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        # a second monitor on the same database is refused while it runs
        deadline = time.monotonic() + 60
        while not db.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        second = run(velkor_cli, "monitor", "--lan", "127.0.0.1", "--db", str(db))
        assert second.returncode == 1
        assert "is writing to" in second.stderr
        # two rounds of the three targets: an internet run takes about 6 s
        while time.monotonic() < deadline:
            rows = json.loads(run(velkor_cli, "history", "--db", str(db), "--json").stdout)
            if len(rows) >= 6:
                break
            time.sleep(0.5)
        start = time.monotonic()
        proc.send_signal(signal.SIGTERM)  # mid-run, most likely
        _, log = proc.communicate(timeout=15)
        took = time.monotonic() - start
    finally:
        stop(proc)
    assert proc.returncode == 0, log
    assert took < 5, "the running test is cancelled"
    rows = json.loads(run(velkor_cli, "history", "--db", str(db), "--json").stdout)
    logged = [line for line in log.splitlines() if line.startswith("velkor monitor: 20")]
    assert len(rows) == len(logged), "every logged result is stored, nothing partial"
    by_target = {}
    for r in rows:
        by_target.setdefault(r["target"], []).append(r)
    assert set(by_target) == {web_server, f"http://127.0.0.1:{closed}", f"127.0.0.1:{peer}"}
    for r in by_target[web_server] + by_target[f"127.0.0.1:{peer}"]:
        assert r["ok"] and r["download_mbps"] > 0 and r["upload_mbps"] > 0, r
    for r in by_target[f"http://127.0.0.1:{closed}"]:
        assert not r["ok"] and "Couldn't connect to server" in r["error"]
        assert r["download_mbps"] is None, "a wrong server's figures are never stored"
    times = [r["started_ms"] for r in rows]
    assert times == sorted(times, reverse=True)
    csv_lines = run(velkor_cli, "history", "--db", str(db), "--csv").stdout.splitlines()
    assert csv_lines[0].startswith("time,kind,target,")
    assert len(csv_lines) == len(rows) + 1


@pytest.mark.parametrize("args,message", [
    (["monitor"], "monitor takes --internet URL, --lan HOST[:PORT] or --serve"),
    (["monitor", "--lan", "h", "--every", "soon"], "--every takes a duration"),
    (["monitor", "--internet", "ftp://h"], "--internet takes an http:// or https:// base URL"),
    (["monitor", "--internet", "http://h/speedtest?x=1"], "--internet: a base URL takes no query"),
    (["monitor", "--lan", "h:99999"], "--lan takes HOST or HOST:PORT"),
    (["history", "--since", "yesterday"],
     "--since takes 24h, 7d, a date such as 2026-12-01 or a time such as 2026-12-01T08:30:00Z"),
])
def test_monitor_and_history_usage(velkor_cli, args, message):
    r = run(velkor_cli, *args)
    assert r.returncode == 2
    assert r.stderr.startswith("velkor: " + message), r.stderr


def test_history_without_a_database_says_so(velkor_cli, tmp_path):
    r = run(velkor_cli, "history", "--db", str(tmp_path / "none.db"))
    assert r.returncode == 1
    assert "cannot open" in r.stderr
    # for a script: the cause alone, no test and no figures
    as_json = run(velkor_cli, "history", "--db", str(tmp_path / "none.db"), "--json")
    assert as_json.returncode == 1
    assert list(json.loads(as_json.stdout)) == ["error"], as_json.stdout


@pytest.mark.parametrize("url", ["ftp://127.0.0.1/", "file:///etc/passwd", "gopher://127.0.0.1/",
                                 "http://127.0.0.1:99999", "http://[::1", "http://127.0.0.1/a\rb"])
def test_internet_refuses_a_url_it_cannot_take_as_a_usage_error(velkor_cli, url):
    r = run(velkor_cli, "internet", url, "--json")
    assert r.returncode == 2, (r.returncode, r.stdout, r.stderr)
    assert r.stderr.startswith("velkor: internet: "), r.stderr


@pytest.mark.parametrize("command", ["ping", "download", "upload"])
def test_a_single_step_prints_the_result(velkor_cli, lan_server, command):
    """Every --json prints the library's result: what it is, and null for
    what the step did not measure; a failure carries its code."""
    args = ["--count", "2"] if command == "ping" else ["--duration", "200"]
    r = run(velkor_cli, command, "127.0.0.1", "--port", str(lan_server), "--json", *args)
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stdout)
    assert result["schema"] == 1 and result["test"] == "lan", result
    others = {"ping": "download_mbps", "download": "upload_mbps", "upload": "ping_ms"}
    assert result[others[command]] is None and result["jitter_ms"] is None, result
    refused = run(velkor_cli, command, "127.0.0.1", "--port", str(free_port()), "--json", *args)
    assert refused.returncode == 1
    assert json.loads(refused.stdout)["error_code"] == "VELKOR_E_CONNECT", refused.stdout
