"""The monitor's HTTP side over TLS, set up with the web configuration file
Prometheus' exporters take: a real Prometheus (Debian's) scraping it with
a client certificate and basic auth, clients it must refuse (each with its
reason in the monitor's log), a certificate rotated under a running
scrape, and slow handshakes cut at the head's deadline."""

import json
import os
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import time
import urllib.request

import pytest

from conftest import free_port, seed_results, start_monitor, start_prometheus, stop, stored_run
from tls_support import curl, pki, signed, tls_monitor, web_config  # noqa: F401 (fixtures)

HEAD_DEADLINE = 5.0


def test_prometheus_scrapes_over_tls_and_a_rotated_certificate_is_taken_up(tls_monitor, pki,
                                                                           tmp_path):
    """The scrape stanza a TLS exporter takes (scheme, tls_config,
    basic_auth) scrapes the monitor; a new certificate written over the old
    one is served from then on, and the scrape goes on."""
    m = tls_monitor(web_config(pki, users={"prom": "s3cret"}))
    prom, prom_port = start_prometheus(tmp_path, f"""
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: velkor
    scheme: https
    tls_config:
      ca_file: {pki / 'ca.crt'}
      cert_file: {pki / 'client.crt'}
      key_file: {pki / 'client.key'}
    basic_auth:
      username: prom
      password: s3cret
    static_configs:
      - targets: ['localhost:{m.port}']
""")

    def query(q):
        with urllib.request.urlopen(f"http://127.0.0.1:{prom_port}/api/v1/query?query={q}",
                                    timeout=10) as r:
            return json.load(r)["data"]["result"]

    def scraped_since(t):
        """Whether a successful scrape has happened since Unix time t."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            time.sleep(1)
            try:
                up = query("up%7Bjob%3D%22velkor%22%7D")
                build = query("velkor_build_info")
            except OSError:
                continue
            if up and up[0]["value"][1] == "1" and float(up[0]["value"][0]) > t + 1 and build:
                return True
        return False

    def serial_served():
        out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{m.port}",
                              "-servername", "localhost", "-cert", str(pki / "client.crt"),
                              "-key", str(pki / "client.key")], input="", capture_output=True,
                             text=True, timeout=20).stdout
        cert = subprocess.run(["openssl", "x509", "-noout", "-serial"], input=out,
                              capture_output=True, text=True).stdout
        return cert.strip()

    try:
        assert scraped_since(time.time() - 1), m.logged()
        before = serial_served()
        signed(pki, "next", "ca", "/CN=localhost", san="DNS:localhost,IP:127.0.0.1")
        new_serial = subprocess.run(["openssl", "x509", "-noout", "-serial", "-in",
                                     str(pki / "next.crt")], capture_output=True,
                                    text=True).stdout.strip()
        rotated = time.time()
        # as a certificate manager renews it: the new files moved into place
        os.replace(pki / "next.key", pki / "server.key")
        os.replace(pki / "next.crt", pki / "server.crt")
        assert m.wait_logged("read the certificate"), m.logged()
        assert serial_served() == new_serial != before
        assert scraped_since(rotated), m.logged()
        # a pair that does not match keeps the one in use
        shutil.copy(pki / "client.key", pki / "server.key")
        assert m.wait_logged("kept the certificate in use"), m.logged()
        assert serial_served() == new_serial
    finally:
        stop(prom)


def test_clients_it_must_refuse_are_refused_each_with_its_reason(tls_monitor, pki):
    m = tls_monitor(web_config(pki, users={"prom": "s3cret"}))
    mine = ["--cacert", str(pki / "ca.crt"), "--cert", str(pki / "client.crt"), "--key",
            str(pki / "client.key")]
    ok = curl(m.url + "/metrics", *mine, "-u", "prom:s3cret")
    assert ok == (0, "200"), ok
    cases = [
        # (what, curl's arguments, status curl sees or None: no TLS session, logged reason)
        ("no client certificate", ["--cacert", str(pki / "ca.crt"), "-u", "prom:s3cret"], None,
         "peer did not return a certificate"),
        ("a certificate of another CA", ["--cacert", str(pki / "ca.crt"), "--cert",
                                         str(pki / "stranger.crt"), "--key",
                                         str(pki / "stranger.key"), "-u", "prom:s3cret"], None,
         "certificate verify failed"),
        ("an expired certificate", ["--cacert", str(pki / "ca.crt"), "--cert",
                                    str(pki / "expired.crt"), "--key", str(pki / "expired.key"),
                                    "-u", "prom:s3cret"], None, "certificate has expired"),
        ("a wrong password", [*mine, "-u", "prom:wrong"], "401", "a wrong password for 'prom'"),
        ("a user not in the file", [*mine, "-u", "eve:s3cret"], "401", "no user 'eve'"),
        ("no credentials", mine, "401", "no credentials"),
    ]
    for what, args, status, reason in cases:
        code, seen = curl(m.url + "/metrics", *args)
        if status is None:
            assert code != 0, what
        else:
            assert seen == status, (what, code, seen)
        assert m.wait_logged(reason), (what, m.logged())
    # plain HTTP to the TLS port is told so, in plain HTTP
    with socket.create_connection(("127.0.0.1", m.port), timeout=5) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = s.recv(4096)
    assert answer.startswith(b"HTTP/1.1 400 ") and b"this port speaks HTTPS" in answer, answer
    assert m.wait_logged("plain HTTP to the TLS port"), m.logged()
    # TLS 1.0 and 1.1 are refused whatever the client allows
    for version in ("-tls1", "-tls1_1"):
        r = subprocess.run(["openssl", "s_client", version, "-cipher", "DEFAULT@SECLEVEL=0",
                            "-connect", f"127.0.0.1:{m.port}", "-cert", str(pki / "client.crt"),
                            "-key", str(pki / "client.key")], input="", capture_output=True,
                           text=True, timeout=20)
        assert "BEGIN CERTIFICATE" not in r.stdout, (version, r.stdout)
    assert m.wait_logged("unsupported protocol"), m.logged()
    # and after all of them, the right client still gets in
    assert curl(m.url + "/metrics", *mine, "-u", "prom:s3cret") == (0, "200")


def test_a_configuration_it_cannot_use_is_refused_at_start_naming_it(velkor_cli, pki, tmp_path):
    cases = [
        ("basic_auth_users:\n  prom: plain-password\n",
         "basic_auth_users.prom is not a bcrypt hash"),
        ("tls_server_config:\n  cert_file: server.crt\n  key_file: client.key\n",
         "is not the certificate's"),
        # the system's reason, not OpenSSL's "asio.ssl error"
        ("tls_server_config:\n  cert_file: missing.crt\n  key_file: server.key\n",
         "missing.crt: No such file or directory"),
        ("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "  curve_preferences: [X25519]\n",
         "tls_server_config.curve_preferences is not supported"),
    ]
    for text, says in cases:
        config = pki / "bad.yml"
        config.write_text(text)
        r = subprocess.run([velkor_cli, "monitor", "--serve", str(free_port()), "--db",
                            str(tmp_path / "r.db"), "--listen", f"127.0.0.1:{free_port()}",
                            "--web-config", str(config)], capture_output=True, text=True,
                           timeout=30, stdin=subprocess.DEVNULL)
        assert r.returncode == 1, (text, r.stderr)
        assert says in r.stderr, (text, r.stderr)


def test_slow_handshakes_are_cut_at_the_heads_deadline_and_a_scrape_gets_through(tls_monitor,
                                                                               pki):
    """100 connections that never finish their handshake (half send nothing,
    half a record header and stop), and one that finishes it and trickles
    its head: all are cut within the deadline, while a fresh client is
    answered at once."""
    m = tls_monitor(web_config(pki, client_auth="NoClientCert"))
    stalled = []
    for i in range(100):
        s = socket.create_connection(("127.0.0.1", m.port), timeout=5)
        if i % 2:
            s.sendall(b"\x16\x03\x01\x02\x00")  # a handshake record's header, and no more
        stalled.append(s)
    context = ssl.create_default_context(cafile=str(pki / "ca.crt"))
    trickling = context.wrap_socket(socket.create_connection(("127.0.0.1", m.port), timeout=10),
                                    server_hostname="localhost")
    started = time.monotonic()
    try:
        code, status = curl(m.url + "/metrics", "--cacert", str(pki / "ca.crt"))
        assert (code, status) == (0, "200")
        cut = []
        for piece in (b"GET /metrics HTTP/1.1\r\n", b"Host: x\r\n", b"X-A: 1\r\n", b"X-B: 2\r\n",
                      b"X-C: 3\r\n", b"X-D: 4\r\n", b"X-E: 5\r\n"):
            try:
                trickling.sendall(piece)
            except OSError:
                break
            time.sleep(1)
        trickling.settimeout(HEAD_DEADLINE + 5)
        try:
            assert trickling.recv(100) == b"", "no answer to a head past its deadline"
        except (ConnectionResetError, ssl.SSLError):
            pass
        assert time.monotonic() - started < HEAD_DEADLINE + 4
        for s in stalled:
            s.settimeout(HEAD_DEADLINE + 5)
            try:
                cut.append(s.recv(10) == b"")
            except ConnectionResetError:
                cut.append(True)
        assert all(cut)
        assert time.monotonic() - started < 2 * HEAD_DEADLINE + 5
        assert m.wait_logged("no TLS handshake within the deadline") or m.wait_logged(
            "TLS handshake not done within the deadline"), m.logged()
    finally:
        for s in stalled:
            s.close()
        trickling.close()


def test_the_monitors_own_https_requests_check_the_server_and_show_a_client_certificate(
        velkor_cli, tls_monitor, pki, tmp_path):
    """history --from and a webhook over https: checked against the private
    CA given, and showing the client certificate where it is asked for."""
    m = tls_monitor(web_config(pki))
    mine = ["--tls-ca-file", str(pki / "ca.crt"), "--tls-cert-file", str(pki / "client.crt"),
            "--tls-key-file", str(pki / "client.key")]
    r = subprocess.run([velkor_cli, "history", "--from", m.url, "--json", *mine],
                       capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    assert r.returncode == 0 and json.loads(r.stdout) == [], r.stderr
    for args, says in (([], "cannot read " + m.url),  # the system's store knows no such CA
                       (mine[:2], "cannot read " + m.url)):  # no client certificate
        r = subprocess.run([velkor_cli, "history", "--from", m.url, *args], capture_output=True,
                           text=True, timeout=30, stdin=subprocess.DEVNULL)
        assert r.returncode == 1 and r.stderr.startswith("velkor: " + says), (args, r.stderr)

    # a webhook that asks for the client certificate
    import http.server
    import threading
    got = []

    class Hook(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            got.append(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
            self.send_response(200)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Hook)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pki / "server.crt", pki / "server.key")
    context.load_verify_locations(pki / "ca.crt")
    context.verify_mode = ssl.CERT_REQUIRED
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    hook = f"https://localhost:{server.server_address[1]}/hook"
    try:
        watcher = start_monitor(velkor_cli, "--lan", "127.0.0.1:9", "--every", "1h", "--db",
                                str(tmp_path / "w.db"), "--alert", "failed for 1 run",
                                "--webhook", hook, *mine)
        try:
            deadline = time.monotonic() + 30
            while not got and time.monotonic() < deadline:
                time.sleep(0.2)
        finally:
            watcher.stop()
    finally:
        server.shutdown()
    assert got and got[0]["event"] == "firing", got


def test_sighup_reads_the_certificate_again_and_ends_no_monitor(velkor_cli, tls_monitor, pki,
                                                               tmp_path):
    """A reload (systemctl reload sends SIGHUP) reads the certificate again;
    without TLS it is noted, where SIGHUP's default would end the monitor."""
    m = tls_monitor(web_config(pki, client_auth="NoClientCert"))
    m.m.proc.send_signal(signal.SIGHUP)
    assert m.wait_logged("read the certificate"), m.logged()
    assert "(SIGHUP)" in m.logged()
    log = tmp_path / "plain.log"
    plain = start_monitor(velkor_cli, "--db", str(tmp_path / "plain.db"), serve=True,
                          stderr=open(log, "w"))
    try:
        plain.proc.send_signal(signal.SIGHUP)
        time.sleep(1)
        assert plain.proc.poll() is None, "SIGHUP ended the monitor"
        assert "SIGHUP: no certificate to read again" in log.read_text()
    finally:
        plain.stop()


def sighup_handled(pid):
    """Whether the process ignores or catches SIGHUP, from /proc."""
    with open(f"/proc/{pid}/status") as f:
        masks = dict(line.split(":\t", 1) for line in f if line.startswith(("SigIgn", "SigCgt")))
    return any(int(v, 16) & (1 << (signal.SIGHUP - 1)) for v in masks.values())


def test_a_reload_while_the_monitor_opens_its_database_ends_no_monitor(velkor_cli, tmp_path):
    """systemctl reload may come before the HTTP side serves: here while
    another process holds the database, so the monitor waits to open it."""
    db = seed_results(tmp_path / "held.db", [stored_run(int(time.time() * 1000), "192.0.2.1:5201",
                                                        "lan", 0.2, None, 900.0, 900.0)])
    held = sqlite3.connect(db, isolation_level=None)
    held.execute("PRAGMA journal_mode = DELETE")  # so that its lock keeps readers out too
    held.execute("BEGIN EXCLUSIVE")
    proc = subprocess.Popen([velkor_cli, "monitor", "--serve", str(free_port()), "--db", str(db),
                             "--listen", f"127.0.0.1:{free_port()}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and not sighup_handled(proc.pid):
            time.sleep(0.01)
        proc.send_signal(signal.SIGHUP)
        time.sleep(0.3)
        held.execute("ROLLBACK")
        held.close()
        assert proc.poll() is None, "SIGHUP ended the monitor while it opened its database"
    finally:
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
