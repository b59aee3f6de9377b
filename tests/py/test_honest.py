"""What a new user meets at the edges, against the real tool on loopback:
runs cut short by a server that goes away, refusals that name their cause,
history that shows everything, and the rough edges of the command line."""

import json
import os
import pty
import re
import select
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import threading
import time

import pytest

from conftest import (ScriptedPeer, free_port, read_request_head, run, seed_results,
                      start_lan_server, start_monitor, start_web_server, stop, stored_run)


def serve(cli, port=None):
    return start_lan_server(cli, port)


def on_a_terminal(cli, *args, seconds=60, stdout=subprocess.DEVNULL, interrupt_after=None):
    """Runs the tool with its stderr on a terminal; what it drew there.
    interrupt_after: seconds after which it gets SIGINT, as from Ctrl-C."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([cli, *args], stdin=subprocess.DEVNULL, stdout=stdout, stderr=slave)
    os.close(slave)
    drawn = b""
    started = time.monotonic()
    deadline = started + seconds
    while time.monotonic() < deadline:
        if interrupt_after is not None and time.monotonic() - started >= interrupt_after:
            proc.send_signal(signal.SIGINT)
            interrupt_after = None
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            drawn += chunk
        elif proc.poll() is not None:
            break
    os.close(master)
    proc.wait(timeout=10)
    return proc.returncode, drawn.decode("utf-8", "replace")


STATUS_LINE = "\r\x1b[K"


# ---- 1, 2: a server that goes away mid-run ----------------------------------------

@pytest.mark.parametrize("phase", ["download", "upload"])
def test_an_internet_phase_whose_server_stops_is_a_failure(velkor_cli, tmp_path, phase):
    web, site = start_web_server(tmp_path / "web")
    proc = subprocess.Popen([velkor_cli, "internet", site.url, "--events", "--json"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            stdin=subprocess.DEVNULL)
    stopped_at, last = None, None
    try:
        for line in proc.stdout:
            last = json.loads(line)
            if stopped_at is None and last.get("phase") == phase and last["percent"] >= 33:
                stopped_at = last["percent"] / 100 * 3
                stop(web)  # nginx ends, its connections with it
        proc.wait(timeout=60)
    finally:
        stop(web)
        stop(proc)
    assert stopped_at is not None
    assert proc.returncode == 1
    found = re.fullmatch(rf"the {phase} stalled after (\d\.\d) s of 3 s: the server stopped "
                         "answering", last["error"])
    assert found, last["error"]
    assert abs(float(found.group(1)) - stopped_at) <= 0.35
    # no figure for the phase that failed, nor for any after it; "phase" names where
    assert last["phase"] == phase, last
    assert last["upload_mbps"] is None and last["ping_ms"] > 0, last
    assert (last["download_mbps"] is None) == (phase == "download"), last


def stored_rows(db):
    if not db.exists():
        return []
    try:
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10) as c:
            return c.execute("SELECT target, error FROM results ORDER BY id").fetchall()
    except sqlite3.OperationalError:
        return []


def wait_for_rows(db, n, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        rows = stored_rows(db)
        if len(rows) >= n:
            return rows
        time.sleep(0.2)
    pytest.fail(f"the monitor stored {len(stored_rows(db))} of {n} runs")


def monitor_once(cli, db, *targets):
    """A monitor of targets whose first run is all a test waits for."""
    return start_monitor(cli, *targets, "--every", "1h", "--db", str(db)).proc


def upload_under_way(requests):
    """Whether nginx's log shows the run's upload: a POST after the GETs of
    /garbage that come after the endpoint check's POST."""
    methods = [(m, uri.split("?")[0]) for m, uri, _ in requests]
    try:
        check = methods.index(("POST", "/empty"))
        download = next(i for i in range(check + 1, len(methods))
                        if methods[i] == ("GET", "/garbage"))
    except (ValueError, StopIteration):
        return False
    return any(m == "POST" for m, _ in methods[download + 1:])


def test_the_monitor_stores_a_stalled_upload_as_a_failure(velkor_cli, tmp_path):
    web, site = start_web_server(tmp_path / "web")
    db = tmp_path / "r.db"
    monitor = monitor_once(velkor_cli, db, "--internet", site.url)
    try:
        # the upload phase has begun once a POST is logged after the
        # download's GETs, which nginx logs as they end (a check's POST that
        # curl sent twice on a connection the server closed is no upload)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not upload_under_way(site.requests()):
            time.sleep(0.05)
        time.sleep(1.0)
        stop(web)
        rows = wait_for_rows(db, 1)
    finally:
        stop(web)
        stop(monitor)
    assert re.fullmatch(r"the upload stalled after \d\.\d s of 3 s: the server stopped answering",
                        rows[0][1]), rows


@pytest.mark.parametrize("args,what", [
    (["download", "-d", "5000"], "download"),
    (["upload", "-d", "5000"], "upload"),
    (["lan", "-d", "5000"], "download"),
])
def test_a_lan_transfer_the_server_ends_early_is_a_failure(velkor_cli, args, what):
    server, port = serve(velkor_cli)
    proc = subprocess.Popen([velkor_cli, args[0], f"127.0.0.1:{port}", *args[1:], "--json"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            stdin=subprocess.DEVNULL)
    try:
        # (a sanitized lan run may still be in its pings after a second and a half)
        transfers_under_way(port, 1)  # 0.3 s into the transfer
        time.sleep(0.8)
        server.send_signal(signal.SIGTERM)  # the server stops, its connections with it
        out, err = proc.communicate(timeout=30)
    finally:
        stop(server)
        stop(proc)
    assert proc.returncode == 1, err
    error = json.loads(out)["error"]
    found = re.search(rf"the server ended the {what} after (\d\.\d) s of 5 s", error)
    assert found, error
    # (a machine under load delivers the signal late: 1.8 and 2.1 s seen)
    assert 1.0 <= float(found.group(1)) <= 2.5
    snap = json.loads(out)
    assert snap[f"{what}_mbps"] is None and snap["phase"] == what, snap
    if args[0] != "lan":  # (lan tells its failures in its summary)
        assert err == f"velkor: {error}\n"


def test_the_monitor_stores_a_cut_short_lan_transfer_as_a_failure(velkor_cli, tmp_path):
    server, port = serve(velkor_cli)
    db = tmp_path / "r.db"
    monitor = monitor_once(velkor_cli, db, "--lan", f"127.0.0.1:{port}", "-d", "5000")
    try:
        # (a sanitized monitor may still be in its pings after a second and a half)
        transfers_under_way(port, 1)
        time.sleep(1.0)
        server.send_signal(signal.SIGTERM)
        rows = wait_for_rows(db, 1)
    finally:
        stop(server)
        stop(monitor)
    assert re.search(r"download failed: the server ended the download after \d\.\d s of 5 s",
                     rows[0][1]), rows


def transfers_under_way(port, n, seconds=30):
    """Waits until the n-th transfer to the server on port is under way: a
    connection that has moved a megabyte either way, which no ping exchange
    or quiet step does, 0.3 s after it was first seen to (a connection's age
    alone says less: on a busy machine a ping's lasted 0.3 s, and a server
    frozen then filled its backlog)."""
    moving = {}  # peer: when it was first seen moving
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        out = subprocess.run(["ss", "-Htni", "state", "established", f"( sport = :{port} )"],
                             capture_output=True, text=True).stdout
        lines = out.splitlines()
        now = time.monotonic()
        # ss -i gives each connection's addresses on one line, its counters on the next
        for head, info in zip(lines[::2], lines[1::2]):
            moved = [int(v) for v in re.findall(r"bytes_(?:acked|received):(\d+)", info)]
            if moved and max(moved) >= 1_000_000:
                moving.setdefault(head.split()[-1], now)
        if len([t for t in moving.values() if now - t >= 0.3]) >= n:
            return
        time.sleep(0.05)
    pytest.fail(f"{len(moving)} of {n} transfers began")


@pytest.mark.parametrize("command,what", [("download", "download"), ("upload", "upload"),
                                          ("lan", "download")])
def test_a_lan_transfer_whose_server_freezes_is_a_failure(velkor_cli, command, what):
    """The server frozen (SIGSTOP) 0.8 s into a 3 s transfer and left so for
    7 s: the transfer returns once its socket times out, with the bytes of
    the first 0.8 s, which are no figure of the link."""
    code, out, err = signalled_mid_transfer(velkor_cli, [command, "-d", "3000", "--json"],
                                            signal.SIGSTOP, after=0.5)
    assert code == 1, (out, err)
    snap = json.loads(out)
    assert f"the {what} stalled: the server stopped answering for more than 1 s" in snap["error"], \
        snap["error"]
    assert snap[f"{what}_mbps"] is None and snap["phase"] == what, snap


def test_the_monitor_stores_a_frozen_lan_transfer_as_a_failure(velkor_cli, tmp_path):
    server, port = serve(velkor_cli)
    db = tmp_path / "r.db"
    monitor = monitor_once(velkor_cli, db, "--lan", f"127.0.0.1:{port}", "-d", "2000")
    try:
        transfers_under_way(port, 1)
        server.send_signal(signal.SIGSTOP)  # 4 s, then it answers again
        time.sleep(4)
        server.send_signal(signal.SIGCONT)
        rows = wait_for_rows(db, 1)
    finally:
        server.send_signal(signal.SIGCONT)
        stop(server)
        stop(monitor)
    assert ("download failed: the download stalled: the server stopped answering for more "
            "than 1 s") in rows[0][1], rows


def signalled_mid_transfer(cli, args, sig, transfers=1, after=0.0):
    """`velkor ARGS` against a server of its own that gets sig once the
    transfers-th transfer is under way (and after seconds more); the exit
    status, stdout and stderr. A stopped server is let go on at the end."""
    server, port = serve(cli)
    proc = subprocess.Popen([cli, args[0], f"127.0.0.1:{port}", *args[1:]],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            stdin=subprocess.DEVNULL)
    try:
        transfers_under_way(port, transfers)
        time.sleep(after)
        server.send_signal(sig)
        try:
            out, err = proc.communicate(timeout=60)
        finally:
            server.send_signal(signal.SIGCONT)
    finally:
        stop(server)
        stop(proc)
    return proc.returncode, out, err


def test_a_phase_whose_probes_went_unanswered_shows_no_latency(velkor_cli):
    """The server frozen in a loaded LAN download: the probes' connects still
    complete (the kernel's backlog) and their exchanges go unanswered. The
    table shows no latency for that phase, where it showed the connects'."""
    _, out, _ = signalled_mid_transfer(velkor_cli, ["lan", "--loaded", "-d", "3000"],
                                       signal.SIGSTOP)
    rows = {line.split()[0]: line.split() for line in out.splitlines() if " of " in line}
    download = rows["download"]
    lost, probes = int(download[-3]), int(download[-1])
    assert probes > 0 and 2 * lost > probes, out
    assert download[1:3] == ["-", "-"], out


@pytest.mark.parametrize("sig", [signal.SIGSTOP, signal.SIGKILL], ids=["frozen", "killed"])
def test_a_lan_server_gone_mid_run_is_blamed_not_the_path(velkor_cli, sig):
    """The server frozen or killed in the download: the run fails naming
    the server, and says nothing of a path that did not settle, since the
    path is not what failed."""
    code, out, err = signalled_mid_transfer(velkor_cli, ["lan", "-d", "3000", "--json"], sig)
    assert code == 1, (out, err)
    assert "did not settle" not in err, err
    assert json.loads(out)["download_mbps"] is None, out


def test_a_frozen_lan_server_that_answered_before_is_named_as_one(velkor_cli, tmp_path):
    """A velkor server the monitor has measured, then frozen: it still takes
    connections (the kernel's backlog) and says nothing. Its runs say it
    stopped answering, not that it is no velkor server; a port that never
    answered keeps the words for that."""
    server, port = serve(velkor_cli)
    db = tmp_path / "r.db"
    monitor = start_monitor(velkor_cli, "--lan", f"127.0.0.1:{port}", "--every", "2s",
                            "--splay", "0", "-d", "300", "--no-loaded", "--db", str(db)).proc
    try:
        assert not wait_for_rows(db, 1)[0][1], stored_rows(db)
        server.send_signal(signal.SIGSTOP)
        # a run under way may stall first; the next finds it frozen
        rows = wait_for_rows(db, 3)
    finally:
        server.send_signal(signal.SIGCONT)
        stop(server)
        stop(monitor)
    assert rows[-1][1] == (f"127.0.0.1:{port} stopped answering: the velkor server there "
                           "answered before, and now accepts the connection but does not answer "
                           "the ping"), rows


def test_a_lan_run_whose_server_goes_mid_upload_keeps_no_upload_figure(velkor_cli):
    code, out, err = signalled_mid_transfer(velkor_cli, ["lan", "-d", "3000", "--json"],
                                            signal.SIGTERM, transfers=2)
    assert code == 1, err
    snap = json.loads(out)
    assert snap["error"].startswith("upload failed: the server ended the upload after"), snap
    assert snap["phase"] == "upload" and snap["upload_mbps"] is None, snap
    assert snap["download_mbps"] > 0, "the download before it stands"


# ---- 3, 4, 5, 9: peers that are no velkor server, named ------------------------------

def silent_listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)  # accepted by the kernel, never read
    return s


@pytest.mark.parametrize("case", ["refused", "IPv6", "bracketed IPv6", "silent", "nginx",
                                  "nginx download"])
def test_a_peer_that_is_no_velkor_server_is_named_within_seconds(velkor_cli, tmp_path, case):
    holder, web = None, None
    try:
        if case == "refused":
            port = free_port()
            args, cause = ["lan", f"127.0.0.1:{port}"], f"127.0.0.1:{port}: connection refused"
        elif case == "IPv6":
            args, cause = ["lan", "::1"], "the LAN test speaks IPv4 and ::1 is IPv6"
        elif case == "bracketed IPv6":
            args, cause = ["lan", "[::1]:5203"], "the LAN test speaks IPv4 and ::1 is IPv6"
        elif case == "silent":
            holder = silent_listener()
            where = f"127.0.0.1:{holder.getsockname()[1]}"
            args, cause = ["lan", where], f"{where} accepted the connection but did not answer the ping"
        else:
            web, site = start_web_server(tmp_path / "web")
            port = int(site.url.rsplit(":", 1)[1])
            command = "download" if case == "nginx download" else "lan"
            args = [command, "127.0.0.1", "--port", str(port)]
            cause = f"127.0.0.1:{port} accepted the connection but did not answer the ping"
        start = time.monotonic()
        r = run(velkor_cli, *args)
        took = time.monotonic() - start
    finally:
        if holder:
            holder.close()
        if web:
            stop(web)
    assert r.returncode == 1
    assert r.stderr == f"velkor: {cause}\n"
    assert took < 7, "refused within about 5 s"


def test_a_name_that_does_not_resolve_is_named(velkor_cli):
    """In a network namespace of its own, where no name server answers."""
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        pytest.skip("no network namespace can be made here")
    r = subprocess.run(["unshare", "-n", velkor_cli, "lan", "nosuchhost.invalid"],
                       capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 1
    assert r.stderr.startswith("velkor: cannot resolve nosuchhost.invalid"), r.stderr


def test_host_port_operands(velkor_cli):
    server, port = serve(velkor_cli)
    try:
        r = run(velkor_cli, "lan", f"127.0.0.1:{port}", "-d", "200", "--json")
        twice = run(velkor_cli, "ping", f"127.0.0.1:{port}", "--port", str(port + 1))
        same = run(velkor_cli, "ping", f"127.0.0.1:{port}", "--port", str(port), "-c", "1")
    finally:
        stop(server)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["server"] == f"127.0.0.1:{port}"
    assert twice.returncode == 2
    assert twice.stderr.startswith(f"velkor: the port is given twice: {port} in "
                                   f"'127.0.0.1:{port}' and {port + 1} with --port\n")
    assert same.returncode == 0, same.stderr


@pytest.mark.parametrize("how", ["serve", "monitor --serve"])
def test_a_lan_server_that_cannot_bind_says_why(velkor_cli, how, tmp_path):
    taken = socket.socket()
    taken.bind(("0.0.0.0", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    try:
        args = ["serve", "--port", str(port)] if how == "serve" else [
            "monitor", "--serve", str(port), "--db", str(tmp_path / "r.db"),
            "--listen", f"127.0.0.1:{free_port()}"]
        r = run(velkor_cli, *args, timeout=30)
    finally:
        taken.close()
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == f"velkor: cannot start the LAN test server: port {port} is in use"


def test_a_low_port_without_privileges_says_so(velkor_cli):
    with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
        if int(f.read()) <= 80:
            pytest.skip("port 80 needs no privileges here")
    # without the capability to bind low ports, even as root
    r = subprocess.run(["setpriv", "--bounding-set=-net_bind_service", velkor_cli, "serve",
                        "--port", "80"], capture_output=True, text=True, timeout=30,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 1
    assert r.stderr == ("velkor: cannot start the LAN test server: binding port 80 needs privileges "
                        "(ports below 1024 do)\n")


def churn_connections(done, cpu, most=500_000, seconds=20.0):
    """Opens and resets loopback connections to a listener of its own until
    done is set (at most `most` of them, for at most `seconds`): each one ends
    two sockets, which the kernel reports to everyone listening for ends."""
    os.sched_setaffinity(0, {cpu})  # this thread
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(512)
        listener.setblocking(False)
        deadline = time.monotonic() + seconds
        for _ in range(most):
            if done.is_set() or time.monotonic() > deadline:
                return
            with socket.create_connection(listener.getsockname()) as c:
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                try:
                    listener.accept()[0].close()
                except BlockingIOError:
                    pass


@pytest.mark.parametrize("busy", [False, True], ids=["quiet", "other-connections-ending"])
def test_serve_logs_each_client_session(velkor_cli, busy):
    server, port = serve(velkor_cli)
    done = threading.Event()
    cpu = min(os.sched_getaffinity(0))
    churn = threading.Thread(target=churn_connections, args=(done, cpu))
    if busy:  # every thread of the server at the lowest priority, on the churn's one CPU
        for task in os.listdir(f"/proc/{server.pid}/task"):
            try:
                os.sched_setaffinity(int(task), {cpu})
                os.setpriority(os.PRIO_PROCESS, int(task), 19)
            except ProcessLookupError:  # a thread that ended meanwhile (ASan starts some)
                pass
    if busy:
        churn.start()
    try:
        # (the probes' ping exchanges beside a quiet server; a starved one is slow enough)
        lan = run(velkor_cli, "lan", f"127.0.0.1:{port}", "-d", "500",
                  *([] if busy else ["--loaded"]))
        time.sleep(0.5)
    finally:
        done.set()
        if busy:
            churn.join()
        server.send_signal(signal.SIGTERM)
        _, log = server.communicate(timeout=10)
    assert lan.returncode == 0, lan.stdout + lan.stderr
    # (the fixture's own probe of the port, a connection without a command, aside)
    lines = [line for line in log.splitlines()
             if line.startswith("velkor serve: 127.0.0.1") and " no command" not in line]
    transfers = [line for line in lines if " ping, " not in line]
    assert [line.split()[3].rstrip(",") for line in transfers] == ["download", "upload"], log
    # the client's ping exchanges (its check, the quiet path's, the library's five, the
    # probes'), summed up
    pings = [re.fullmatch(r"velkor serve: 127\.0\.0\.1 ping, (\d+) exchanges? "
                          r"(at|from) \d\d:\d\d:\d\d\.\d{3}( to \d\d:\d\d:\d\d\.\d{3})? UTC", line)
             for line in lines if " ping, " in line]
    assert pings and all(pings), log
    assert sum(int(p.group(1)) for p in pings) >= 6, log
    assert len(pings) <= 2, "one line for the pings of a run (two when it pauses between)"
    for line in transfers:
        found = re.search(r", (\d+) bytes (sent|received) in (under )?(\d+\.\d) s$", line)
        assert found, line
        if not busy:  # a starved server moves what it can and sees its sessions begin late
            assert int(found.group(1)) > 1_000_000, line
            assert not found.group(3) and 0.4 <= float(found.group(4)) <= 0.8, line
        else:
            assert int(found.group(1)) > 0, line


def test_serve_times_a_session_from_a_reused_client_port_from_its_own_start(velkor_cli):
    """A ping the server closes first leaves its socket in TIME_WAIT with
    the client's address and port; a later upload from that same port is
    timed from its own start, not from the ping's."""
    server, port = serve(velkor_cli)

    def from_port(source):
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        c.bind(("127.0.0.1", source))
        c.connect(("127.0.0.1", port))
        return c

    try:
        with socket.socket() as probe:  # a port of the client's own to use twice
            probe.bind(("127.0.0.1", 0))
            source = probe.getsockname()[1]
        with from_port(source) as c:
            c.sendall(b"P")
            assert c.recv(1) == b"P"
            assert c.recv(1) == b"", "the server closes after one exchange"
        time.sleep(3)  # the server's socket waits in TIME_WAIT meanwhile
        with from_port(source) as c:
            c.sendall(b"U")
            end = time.monotonic() + 1
            while time.monotonic() < end:
                c.sendall(b"z" * 65536)
        time.sleep(0.5)
    finally:
        server.send_signal(signal.SIGTERM)
        _, log = server.communicate(timeout=10)
    upload = [line for line in log.splitlines() if f"127.0.0.1:{source} upload" in line]
    assert upload, log
    found = re.search(r"received in (\d+\.\d) s$", upload[0])
    assert found and 0.8 <= float(found.group(1)) <= 2.0, upload


# ---- 6, 7, 8, 18: history ------------------------------------------------------------

LAN_TARGET = "127.0.0.1:5203"
WEB_TARGET = "http://speedtest.example.net"


@pytest.fixture
def seeded(velkor_cli, tmp_path):
    """A results database with 114 runs over two targets, as a monitor made
    it; yields its path and the runs' start times, newest first."""
    db = tmp_path / "r.db"
    now = int(time.time() * 1000) // 1000 * 1000
    rows = [stored_run(now - i * 600_000 - (i % 7) * 1000, LAN_TARGET if i % 2 else WEB_TARGET,
                       "lan" if i % 2 else "internet", 0.5, None, 900.0, 800.0, 4000)
            for i in range(114)]
    seed_results(db, rows)
    yield db, sorted((r["started_ms"] for r in rows), reverse=True)


def test_history_shows_every_row_a_program_asks_for(velkor_cli, seeded):
    db, _ = seeded
    csv = run(velkor_cli, "history", "--db", str(db), "--csv", "--since", "7d").stdout.splitlines()
    as_json = json.loads(run(velkor_cli, "history", "--db", str(db), "--json").stdout)
    table = run(velkor_cli, "history", "--db", str(db)).stdout.splitlines()
    limited = json.loads(run(velkor_cli, "history", "--db", str(db), "--json", "--limit", "5").stdout)
    assert len(csv) == 115 and len(as_json) == 114 and len(limited) == 5
    assert len(table) == 1 + 100 + 1, "a header, the newest 100 and what it left out"
    assert table[-1] == ("(14 older result(s) not shown: --limit N shows more, --csv or --json "
                         "all)")


def test_history_csv_writes_each_number_as_stored_and_names_the_run_time(velkor_cli, tmp_path):
    db = seed_results(tmp_path / "r.db", [stored_run(1700000000000, LAN_TARGET, "lan", 0.1345,
                                                     0.0121, 9.688, 940.3, 5156)])
    header, row = run(velkor_cli, "history", "--db", str(db), "--csv").stdout.splitlines()
    named = dict(zip(header.split(","), row.split(",")))
    assert (named["ping_ms"], named["jitter_ms"], named["download_mbps"],
            named["upload_mbps"]) == ("0.1345", "0.0121", "9.688", "940.3"), row
    # the whole run, not its transfers' time: a name of its own
    assert named["run_duration_ms"] == "5156" and "duration_ms" not in named, header
    as_json = json.loads(run(velkor_cli, "history", "--db", str(db), "--json").stdout)[0]
    assert as_json["run_duration_ms"] == 5156 and "duration_ms" not in as_json


def test_history_csv_and_json_write_every_figure_alike(velkor_cli, tmp_path):
    """Each figure of history's JSON is a CSV column, written as the same
    shortest text: a median summed to 31.156913000000003 reads 31.157 in both."""
    def phase(median, segments):
        return {"median_ms": median, "p90_ms": median * 1.2, "samples": 12, "probes": 12,
                "lost": 1, "segments": segments, "retransmitted": 2, "tls_median_ms": None,
                "tls_samples": 0}
    loaded = {"idle": phase(31.156913000000003, 19), "download": phase(45.0004999, 400),
              "upload": phase(0.1 + 0.2, 380), "rpm": 812.4000001}
    db = seed_results(tmp_path / "r.db", [stored_run(1700000000000, LAN_TARGET, "lan", 0.1345,
                                                     None, 9.688, 940.3, 5156, loaded=loaded)])
    header, row = run(velkor_cli, "history", "--db", str(db), "--csv").stdout.splitlines()
    as_csv = dict(zip(header.split(","), row.split(",")))
    as_json = json.loads(run(velkor_cli, "history", "--db", str(db), "--json").stdout)[0]
    flat = {k: v for k, v in as_json.items() if k not in ("loaded", "time", "ok", "error")}
    for load in ("idle", "download", "upload"):
        flat.update({f"{load}_{k}": v for k, v in as_json["loaded"][load].items()})
    flat.update({k: as_json["loaded"][k] for k in ("under_load_ms", "rpm")})
    flat.pop("started_ms")
    assert as_csv["idle_median_ms"] == "31.157", as_csv
    for name, value in flat.items():
        assert name in as_csv, (name, header)
        text = "" if value is None else value if isinstance(value, str) else repr(value)
        assert as_csv[name] == text, (name, as_csv[name], value)


def test_history_on_a_damaged_database_names_it_and_what_to_do(velkor_cli, tmp_path):
    now = int(time.time() * 1000)
    db = seed_results(tmp_path / "r.db", [stored_run(now - i * 60_000, LAN_TARGET, "lan", 0.2,
                                                     None, 900.0 + i % 7, 800.0)
                                          for i in range(3000)])
    size = db.stat().st_size
    with open(db, "r+b") as f:  # two pages of runs in the middle, overwritten
        f.seek(size // 2 // 4096 * 4096)
        f.write(b"\xa5" * 8192)
    r = run(velkor_cli, "history", "--db", str(db), "--json")
    assert r.returncode == 1, r
    assert r.stderr.startswith(f"velkor: {db} is damaged (SQLite's check: "), r.stderr
    assert "restore it from a backup (velkor history --backup FILE makes one) or move it aside" \
        in r.stderr, r.stderr


def test_history_takes_the_times_it_prints(velkor_cli, seeded):
    db, times = seeded
    printed = run(velkor_cli, "history", "--db", str(db)).stdout.splitlines()[10].split()[0]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", printed)
    at_ms = int(time.mktime(time.strptime(printed, "%Y-%m-%dT%H:%M:%SZ")) - time.timezone) * 1000
    cases = [
        (["--since", printed], [t for t in times if t >= at_ms]),
        (["--since", printed[:-4] + "Z"], [t for t in times if t >= at_ms // 60000 * 60000]),
        (["--until", printed], [t for t in times if t < at_ms]),
        (["--since", printed[:10], "--until", printed], [t for t in times if t < at_ms and
                                                          t >= at_ms // 86400000 * 86400000]),
    ]
    for args, expected in cases:
        r = run(velkor_cli, "history", "--db", str(db), "--json", *args)
        assert r.returncode == 0, (args, r.stderr)
        assert [row["started_ms"] for row in json.loads(r.stdout)] == expected, args


def test_history_finds_a_target_as_the_monitor_stores_it(velkor_cli, seeded):
    db, _ = seeded
    for given, stored in (("127.0.0.1", LAN_TARGET), (LAN_TARGET, LAN_TARGET),
                          (WEB_TARGET + "/", WEB_TARGET)):
        rows = json.loads(run(velkor_cli, "history", "--db", str(db), "--json", "--target",
                              given).stdout)
        assert len(rows) == 57 and {r["target"] for r in rows} == {stored}, given
    unknown = run(velkor_cli, "history", "--db", str(db), "--target", "192.0.2.99")
    assert unknown.returncode == 1
    assert unknown.stderr == (f"velkor: no results for the target '192.0.2.99'; there are results "
                              f"for {LAN_TARGET}, {WEB_TARGET}\n")


def test_history_finds_a_lan_host_on_the_port_it_was_tested_on(velkor_cli, tmp_path):
    """A LAN host given without its port means the port it was tested on,
    whatever port that was; a host tested on two is asked which."""
    db = seed_results(tmp_path / "ports.db", [
        stored_run(1_700_000_000_000 + i * 1000, target, "lan", ping=0.2, download=900, upload=800)
        for i, target in enumerate(["10.46.2.2:46203", "10.46.2.3:6203", "10.46.2.3:7203"])])
    rows = json.loads(run(velkor_cli, "history", "--db", str(db), "--json", "--target",
                          "10.46.2.2").stdout)
    assert [r["target"] for r in rows] == ["10.46.2.2:46203"], rows
    several = run(velkor_cli, "history", "--db", str(db), "--target", "10.46.2.3")
    assert several.returncode == 1
    assert several.stderr == ("velkor: the target '10.46.2.3' was tested on several ports "
                              "(10.46.2.3:6203, 10.46.2.3:7203): name one\n"), several.stderr
    for given in ("10.46.2.2:5203", "10.46.2"):
        assert run(velkor_cli, "history", "--db", str(db), "--target", given).returncode == 1, given


@pytest.mark.parametrize("token", [False, True], ids=["open", "token"])
def test_history_reads_a_running_monitor_over_its_api(velkor_cli, seeded, tmp_path, token):
    db, _ = seeded
    tokens = []
    if token:
        (tmp_path / "token").write_text("s3cret\n")
        tokens = ["--token-file", str(tmp_path / "token")]
    monitor = start_monitor(velkor_cli, "--db", str(db), *tokens, serve=True)
    try:
        base = monitor.base
        for form in (["--json"], ["--csv"], [], ["--json", "--target", "127.0.0.1", "--since",
                                                  "12h"]):
            local = run(velkor_cli, "history", "--db", str(db), *form)
            remote = run(velkor_cli, "history", "--from", base, *tokens, *form)
            assert remote.returncode == 0, remote.stderr
            assert remote.stdout == local.stdout, form
        if token:
            refused = run(velkor_cli, "history", "--from", base)
            assert refused.returncode == 1
            assert refused.stderr.startswith(f"velkor: {base} asks for a user and password (Basic) "
                                             "or a token (Bearer): ")
        # a token file that holds none is a mistake in history as in the monitor
        (tmp_path / "empty").write_text("\n")
        for argv in (["history", "--from", base], ["monitor", "--serve", str(free_port()),
                                                   "--db", str(tmp_path / "other.db"),
                                                   "--listen", f"127.0.0.1:{free_port()}"]):
            empty = run(velkor_cli, *argv, "--token-file", str(tmp_path / "empty"))
            assert empty.returncode == 1, (argv, empty.stderr)
            assert empty.stderr == f"velkor: the token file {tmp_path / 'empty'} is empty\n"
    finally:
        monitor.stop()


# ---- 10 to 14: the command line's rough edges -----------------------------------------

def first_lines(proc, n, seconds=20):
    """The first n lines of proc's stderr (opened as bytes), as they come."""
    text, deadline = b"", time.monotonic() + seconds
    while text.count(b"\n") < n and time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stderr], [], [], 0.5)
        if ready:
            chunk = os.read(proc.stderr.fileno(), 4096)
            if not chunk:
                break
            text += chunk
    return text.decode().splitlines()


@pytest.mark.parametrize("listen,shown", [("localhost:{port}", "127.0.0.1:{port}"),
                                          ("[::1]:{port}", "[::1]:{port}")])
def test_listen_takes_localhost_and_prints_ipv6_in_brackets(velkor_cli, tmp_path, listen, shown):
    if "::1" in listen:
        try:
            socket.socket(socket.AF_INET6).bind(("::1", 0))
        except OSError:
            pytest.skip("no IPv6 loopback here")
    port = free_port()
    proc = subprocess.Popen([velkor_cli, "monitor", "--serve", str(free_port()), "--every", "2h30m",
                             "--db", str(tmp_path / "r.db"), "--listen", listen.format(port=port)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        lines = first_lines(proc, 2)
    finally:
        stop(proc)
    assert lines[-1].endswith(f"every 2h30m, results in {tmp_path / 'r.db'}, served on "
                              f"{shown.format(port=port)}"), lines


def test_a_busy_listen_port_is_one_line_of_ours(velkor_cli, tmp_path):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    try:
        r = run(velkor_cli, "monitor", "--serve", str(free_port()), "--db", str(tmp_path / "r.db"),
                "--listen", f"127.0.0.1:{port}")
    finally:
        taken.close()
    assert r.returncode == 1
    assert r.stderr == f"velkor: cannot listen on 127.0.0.1:{port}: the port is in use\n"


def test_events_draw_no_progress_line(velkor_cli, web_server):
    code, drawn = on_a_terminal(velkor_cli, "internet", web_server, "--events")
    assert code == 0
    assert STATUS_LINE not in drawn, drawn[:200]


@pytest.mark.parametrize("terminal", [True, False], ids=["terminal", "redirected"])
def test_ctrl_c_tells_what_was_measured_and_what_was_cut_short(velkor_cli, web_server, tmp_path,
                                                               terminal):
    """Ctrl-C 4.5 s into an internet run: in its download, after the endpoint
    check, the quiet path and the ping phase."""
    out_file = tmp_path / "out"
    with open(out_file, "w") as out:
        if terminal:
            code, said = on_a_terminal(velkor_cli, "internet", web_server, stdout=out,
                                       interrupt_after=4.5)
            said = said.split(STATUS_LINE)[-1]
        else:
            proc = subprocess.Popen([velkor_cli, "internet", web_server], stdout=out,
                                    stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
            time.sleep(4.5)
            proc.send_signal(signal.SIGINT)
            said = proc.communicate(timeout=30)[1]
            code = proc.returncode
    summary = out_file.read_text().splitlines()
    assert code == 130
    assert said.strip().endswith("velkor: Interrupted by SIGINT"), said
    assert summary[0].endswith("(cut short)"), summary
    lines = {line.split()[0]: line.split(None, 1)[1] for line in summary[1:]}
    # where the probes ran, the idle latency leads and the ping is named for what it is
    assert re.fullmatch(r"\d+\.\d{3} ms  idle, one round trip", lines["latency"]), summary
    assert re.fullmatch(r"\d+\.\d{3} ms  mean of 10", lines["ping"]), summary
    assert summary[1].startswith("  latency "), summary
    cut = [name for name, text in lines.items() if text == "cut short"]
    assert cut in (["download"], ["upload"]), summary
    assert "download" not in lines or lines["download"] == "cut short" or \
        lines["download"].endswith("Mbit/s"), summary


def test_a_lan_transfer_draws_its_progress(velkor_cli):
    server, port = serve(velkor_cli)
    try:
        code, drawn = on_a_terminal(velkor_cli, "lan", f"127.0.0.1:{port}", "-d", "1500")
    finally:
        stop(server)
    assert code == 0
    shown = [s for s in drawn.split(STATUS_LINE) if s.startswith(("download", "upload"))]
    # the library's own progress: the share of the time and the rate so far
    for step in ("download", "upload"):
        percents = [int(m[1]) for s in shown
                    if (m := re.match(step + r"\s+(\d+)%\s+[\d.]+ Mbit/s", s))]
        assert percents and max(percents) >= 80, shown


def test_the_monitor_logs_json_lines_for_programs(velkor_cli, tmp_path):
    server, port = serve(velkor_cli)
    db = tmp_path / "r.db"
    monitor = start_monitor(velkor_cli, "--lan", f"127.0.0.1:{port}", "-d", "300", "--every",
                            "1h", "--db", str(db), "--log-format", "json",
                            stderr=subprocess.PIPE).proc
    try:
        wait_for_rows(db, 1)
        time.sleep(0.3)
    finally:
        stop(monitor)
        stop(server)
    events = [json.loads(line) for line in monitor.stderr.read().decode().splitlines()]
    assert [e["event"] for e in events] == ["note", "run"], events
    assert events[0]["text"].startswith("1 target(s) every 1h, results in ")
    run_row = events[1]["run"]
    assert run_row["target"] == f"127.0.0.1:{port}" and run_row["ok"], run_row
    stored = json.loads(run(velkor_cli, "history", "--db", str(db), "--json").stdout)
    assert stored == [run_row], "the row as history gives it"
    bad = run(velkor_cli, "monitor", "--lan", "h", "--log-format", "xml")
    assert bad.returncode == 2
    assert bad.stderr.startswith("velkor: --log-format takes text or json, not 'xml'\n")


def test_duration_without_a_lan_target_is_a_usage_error(velkor_cli):
    r = run(velkor_cli, "monitor", "-d", "500", "--internet", "http://127.0.0.1:9")
    assert r.returncode == 2
    assert r.stderr.startswith("velkor: --duration sets the length of LAN transfers, and this "
                               "monitor has no --lan target\n")


@pytest.mark.parametrize("direct", [False, True], ids=["proxy", "no-proxy"])
def test_the_monitor_names_the_proxy_that_carries_its_runs(velkor_cli, web_site, tmp_path, direct):
    """The project's nginx stands in for a proxy: it serves the absolute URIs
    a proxy is sent."""
    proxy_port = int(web_site.url.rsplit(":", 1)[1])
    url = f"http://127.0.0.2:{free_port()}"
    env = dict(os.environ, http_proxy=f"http://someone:s3cret@127.0.0.1:{proxy_port}")
    env.pop("no_proxy", None)
    env.pop("NO_PROXY", None)
    db = tmp_path / "r.db"
    proc = start_monitor(velkor_cli, "--internet", url, "--every", "1h", "--db", str(db),
                         *(["--no-proxy"] if direct else []), stderr=subprocess.PIPE, text=True,
                         env=env).proc
    try:
        rows = wait_for_rows(db, 1)
    finally:
        stop(proc)
    log = proc.stderr.read()
    note = (f"velkor monitor: runs against {url} go through the proxy http://127.0.0.1:{proxy_port} "
            "(from http_proxy); --no-proxy goes direct")
    assert (note in log.splitlines()) != direct, log
    assert "s3cret" not in log
    assert (rows[0][1] == "") != direct, rows


def endless_runs(conn):
    """An API that answers /api/runs with a list without end: runs far
    apart, the space between them JSON's whitespace, as fast as loopback
    takes it."""
    read_request_head(conn)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n")
    row = b'{"started_ms":1,"target":"x","kind":"lan","ok":true}'
    conn.sendall(b"%x\r\n[%s\r\n" % (len(row) + 1, row))
    chunk = b" " * 65536 + b"," + row
    for _ in range(7000):  # 460 MB at most: past the 256 MiB the reader takes
        conn.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))


def no_runs(conn):
    read_request_head(conn)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                 b"Connection: close\r\n\r\n[]")


def peak_kib(velkor_cli, script):
    """The exit status, peak resident KiB and stderr of history --from a peer
    that answers with script."""
    peer = ScriptedPeer(script)
    peak = ("import resource, subprocess, sys\n"
            "r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, "
            "text=True)\n"
            "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, r.stderr)")
    try:
        out = subprocess.run([sys.executable, "-c", peak, velkor_cli, "history", "--from",
                              f"http://127.0.0.1:{peer.port}", "--json"],
                             capture_output=True, text=True, timeout=120).stdout
    finally:
        peer.close()
    code, kib, err = out.split(" ", 2)
    return int(code), int(kib), err


def test_history_from_an_api_holds_what_it_prints_not_what_arrives(velkor_cli):
    """The runs of an answer are read as they arrive: an answer past the
    bound is refused at it, and what the reader held meanwhile stays near
    what an empty answer takes (it held the answer whole: 256 MiB)."""
    code, empty_kib, err = peak_kib(velkor_cli, no_runs)
    assert code == 0, err
    code, kib, err = peak_kib(velkor_cli, endless_runs)
    assert code == 1 and "larger than 256 MiB" in err, err
    assert kib < empty_kib + 32 * 1024, f"{kib} KiB held, {empty_kib} KiB for no runs"
