"""The monitor's HTTP side and its configuration as an attacker and a
careless operator meet them: files that are no configuration (a
directory, a FIFO, a device, too large, not UTF-8) refused by name at
start and at reload without stalling serving; a stop that works while it
starts; only forward-secret suites by default; a flood of wrong passwords
that holds up neither a scrape nor a right login; history --from against
a server that never stops answering, and one that asks for a login."""

import http.client
import http.server
import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

from conftest import free_port, seed_results, start_monitor, stored_run
from tls_support import curl, pki, tls_monitor, web_config  # noqa: F401 (fixtures)


def start_refused(velkor_cli, tmp_path, config):
    """The monitor started with --web-config config: its exit status, what it
    said, and how long it took."""
    start = time.monotonic()
    r = subprocess.run([velkor_cli, "monitor", "--serve", str(free_port()), "--db",
                        str(tmp_path / "r.db"), "--listen", f"127.0.0.1:{free_port()}",
                        "--web-config", str(config)], capture_output=True, text=True,
                       timeout=30, stdin=subprocess.DEVNULL)
    return r.returncode, r.stderr, time.monotonic() - start


def test_files_that_are_no_configuration_are_refused_at_start_by_name(velkor_cli, pki, tmp_path):
    os.mkfifo(pki / "key.fifo")
    (pki / "big.yml").write_text("# " + "x" * (5 << 20) + "\n")
    (pki / "bytes.yml").write_bytes(b"basic_auth_users:\n  pr\xff\xfeom: x\n")
    (pki / "fifo-key.yml").write_text("tls_server_config:\n  cert_file: server.crt\n"
                                      "  key_file: key.fifo\n")
    (pki / "zero.yml").write_text("tls_server_config:\n  cert_file: server.crt\n"
                                  "  key_file: /dev/zero\n")
    folder = tmp_path / "etc-velkor"
    folder.mkdir()
    cases = [
        # (--web-config, what stderr says)
        (f"{folder}/", f"cannot read the web configuration {folder}/: is a directory"),
        ("/dev/zero", "cannot read the web configuration /dev/zero: is not a regular file"),
        (pki / "key.fifo", f"the web configuration {pki / 'key.fifo'}: is not a regular file"),
        (pki / "big.yml", f"the web configuration {pki / 'big.yml'}: is larger than 4 MiB"),
        (pki / "bytes.yml", "line 2: is not UTF-8 text"),
        (pki / "fifo-key.yml", f"cannot read the key {pki / 'key.fifo'}: is not a regular file"),
        (pki / "zero.yml", "cannot read the key /dev/zero: is not a regular file"),
    ]
    for config, says in cases:
        code, err, took = start_refused(velkor_cli, tmp_path, config)
        assert code == 1 and says in err, (config, code, err)
        assert took < 5, (config, took)


def test_a_hostile_file_at_reload_keeps_the_pair_in_use_and_serving_goes_on(tls_monitor, pki):
    """The key replaced by a FIFO, by /dev/zero and by a file too large, each
    then SIGHUP: the reload refuses it by name, keeps the pair in use, and
    fresh handshakes go on being served meanwhile."""
    m = tls_monitor(web_config(pki, client_auth="NoClientCert"))
    mine = ["--cacert", str(pki / "ca.crt")]
    assert curl(m.url + "/metrics", *mine) == (0, "200")
    key = pki / "server.key"
    os.replace(key, pki / "kept.key")
    for make, reason in ((lambda: os.mkfifo(key), "is not a regular file"),
                         (lambda: os.symlink("/dev/zero", key), "is not a regular file"),
                         (lambda: key.write_text("x" * (5 << 20)), "is larger than 4 MiB")):
        make()
        m.m.proc.send_signal(signal.SIGHUP)
        assert m.wait_logged(f"cannot read the key {key}: {reason}"), m.logged()
        # each a fresh connection, so a fresh handshake
        for _ in range(4):
            assert curl(m.url + "/metrics", *mine, "--max-time", "3") == (0, "200"), reason
        key.unlink()
    assert m.logged().count("kept the certificate in use") >= 3, m.logged()


def test_a_stop_while_the_monitor_starts_ends_it_at_once(velkor_cli, tmp_path):
    """SIGTERM while the monitor waits for a database another process holds
    ends it within a second, as systemctl stop expects; before, the signal
    waited out the lock."""
    db = seed_results(tmp_path / "held.db", [stored_run(int(time.time() * 1000), "192.0.2.1:5201",
                                                        "lan", 0.2, None, 900.0, 900.0)])
    held = sqlite3.connect(db, isolation_level=None)
    held.execute("PRAGMA journal_mode = DELETE")  # so that its lock keeps readers out too
    held.execute("BEGIN EXCLUSIVE")
    try:
        for sig in (signal.SIGTERM, signal.SIGINT):
            proc = subprocess.Popen([velkor_cli, "monitor", "--serve", str(free_port()), "--db",
                                     str(db), "--listen", f"127.0.0.1:{free_port()}"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True)
            # the tool takes the stop signals over first thing (a sanitized build may take
            # a while to get there); then it waits for the lock
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not stop_signals_blocked(proc.pid):
                time.sleep(0.01)
            time.sleep(0.5)
            sent = time.monotonic()
            proc.send_signal(sig)
            try:
                _, err = proc.communicate(timeout=10)
            finally:
                proc.kill()
            assert time.monotonic() - sent < 2, (sig, err)
            assert proc.returncode == 0 and "while starting" in err, (sig, proc.returncode, err)
    finally:
        held.execute("ROLLBACK")
        held.close()


def stop_signals_blocked(pid):
    """Whether the process blocks SIGINT and SIGTERM (for its signal thread), from /proc."""
    with open(f"/proc/{pid}/status") as f:
        blocked = int([line for line in f if line.startswith("SigBlk:")][0].split()[1], 16)
    return all(blocked & (1 << (s - 1)) for s in (signal.SIGINT, signal.SIGTERM))


def s_client(port, *args):
    """Whether a TLS 1.2 handshake with args completes."""
    r = subprocess.run(["openssl", "s_client", "-tls1_2", "-connect", f"127.0.0.1:{port}", *args],
                       input="", capture_output=True, text=True, timeout=20)
    return "BEGIN CERTIFICATE" in r.stdout


def test_only_forward_secret_aead_suites_are_offered_by_default(tls_monitor, pki):
    m = tls_monitor(web_config(pki, client_auth="NoClientCert"))
    for suite in ("AES256-GCM-SHA384", "AES128-GCM-SHA256", "AES256-SHA256", "AES128-SHA256",
                  "AES256-SHA", "AES128-SHA", "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-SHA384"):
        assert not s_client(m.port, "-cipher", suite), suite
    for suite in ("ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
                  "ECDHE-RSA-CHACHA20-POLY1305"):
        assert s_client(m.port, "-cipher", suite), suite
    # cipher_suites still chooses (one monitor writes a database at a time)
    m.stop()
    chosen = web_config(pki, client_auth="NoClientCert")
    chosen.write_text(chosen.read_text() + "  cipher_suites: [TLS_RSA_WITH_AES_128_GCM_SHA256]\n")
    m2 = tls_monitor(chosen)
    assert s_client(m2.port, "-cipher", "AES128-GCM-SHA256")


def basic(user, password):
    import base64
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


# Wrong passwords on many connections from 127.0.0.2 (another address than
# the test's own), each kept alive while it can: argv port, connections,
# seconds, Authorization. Prints the count of each status seen.
FLOOD = r"""
import asyncio, collections, json, sys, time
port, n, seconds, auth = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
seen = collections.Counter()
async def one(end):
    w = None
    while time.monotonic() < end:
        try:
            if w is None:
                r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=("127.0.0.2", 0))
            w.write(f"GET /api/summary HTTP/1.1\r\nHost: x\r\nAuthorization: {auth}\r\n\r\n".encode())
            head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 10)
            length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
            await r.readexactly(int(length[0].split(b":")[1]) if length else 0)
            seen[int(head.split(b" ")[1])] += 1
            if b"connection: close" in head.lower():
                w.close()
                w = None
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
            w = None
            await asyncio.sleep(0.05)
async def main():
    end = time.monotonic() + seconds
    await asyncio.gather(*(one(end) for _ in range(n)))
asyncio.run(main())
print(json.dumps(seen))
"""


def test_a_flood_of_wrong_passwords_holds_up_neither_a_scrape_nor_a_right_login(velkor_cli,
                                                                               tmp_path):
    """Many connections from another address sending wrong passwords (cost-10
    hashes, tens of ms each) for a few seconds: /metrics and /api/summary
    with a remembered login answer 200 every time, and a login not yet
    remembered waits its turn and gets in; the flood's address is held to
    its share."""
    users = {"prom": "s3cret", "grafana": "an0ther"}
    config = tmp_path / "web.yml"
    from tls_support import bcrypt
    config.write_text("basic_auth_users:\n" +
                      "".join(f"  {u}: {bcrypt(p, 10)}\n" for u, p in users.items()))
    m = start_monitor(velkor_cli, "--db", str(tmp_path / "r.db"), "--web-config", str(config),
                      serve=True)
    flood = None

    def get(path, auth):
        c = http.client.HTTPConnection("127.0.0.1", m.port, timeout=10)
        start = time.monotonic()
        c.request("GET", path, headers={"Authorization": auth})
        r = c.getresponse()
        r.read()
        c.close()
        return r.status, time.monotonic() - start

    try:
        assert get("/api/summary", basic("prom", "s3cret"))[0] == 200  # remembered from now on
        flood = subprocess.Popen([sys.executable, "-c", FLOOD, str(m.port), "300", "6",
                                  basic("prom", "wrong")], stdout=subprocess.PIPE, text=True)
        time.sleep(1.5)  # the flood under way
        seen = []
        stop_at = time.monotonic() + 3.5
        while time.monotonic() < stop_at:
            seen.append(("metrics", *get("/metrics", basic("prom", "s3cret"))))
            seen.append(("summary", *get("/api/summary", basic("prom", "s3cret"))))
            time.sleep(0.1)
        fresh = get("/api/summary", basic("grafana", "an0ther"))
        statuses = {int(k): v for k, v in json.loads(flood.communicate(timeout=30)[0]).items()}
    finally:
        if flood and flood.poll() is None:
            flood.kill()
        m.stop()
    assert seen and all(status == 200 for _, status, _ in seen), seen
    assert fresh[0] == 200 and fresh[1] < 3, fresh
    assert statuses.get(401, 0) > 20 and statuses.get(429, 0) > 0, statuses
    assert not statuses.get(503), statuses


class StreamingServer(http.server.BaseHTTPRequestHandler):
    """Answers /api/runs with a JSON list that goes on past any bound, or
    announces a body too large; /api/targets asks for credentials."""

    def do_GET(self):
        if self.path.startswith("/api/targets"):
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="x"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if self.server.announce:
            self.send_header("Content-Length", str(1 << 30))
        self.end_headers()
        chunk = b" " * (1 << 20)
        try:
            self.wfile.write(b"[")
            for _ in range(300 if not self.server.announce else 1):
                self.wfile.write(chunk)
        except OSError:
            pass

    def log_message(self, *args):
        pass


@pytest.mark.parametrize("announce", [False, True], ids=["streamed", "announced"])
def test_history_from_a_server_that_sends_too_much_is_refused(velkor_cli, announce):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StreamingServer)
    server.announce = announce
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        r = subprocess.run([velkor_cli, "history", "--from", base, "--json"], capture_output=True,
                           text=True, timeout=60, stdin=subprocess.DEVNULL)
        assert r.returncode == 1, r
        assert r.stderr.startswith(f"velkor: cannot read {base}: the answer is larger than "
                                   "256 MiB"), r.stderr
        r = subprocess.run([velkor_cli, "history", "--from", base, "--target", "x"],
                           capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        assert "asks for a user and password (Basic): --basic-auth-file FILE" in r.stderr, r.stderr
    finally:
        server.shutdown()


def test_history_names_what_a_monitor_asks_for_and_takes_a_login_from_a_file(velkor_cli,
                                                                            tmp_path):
    config = tmp_path / "web.yml"
    from tls_support import bcrypt
    config.write_text(f"basic_auth_users:\n  prom: {bcrypt('s3cret')}\n")
    m = start_monitor(velkor_cli, "--db", str(tmp_path / "r.db"), "--web-config", str(config),
                      serve=True)
    right, wrong = tmp_path / "right", tmp_path / "wrong"
    right.write_text("prom:s3cret\n")
    wrong.write_text("prom:guess\n")

    def history(*args):
        return subprocess.run([velkor_cli, "history", "--from", m.base, "--json", *args],
                              capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)

    try:
        r = history()
        assert r.returncode == 1 and (
            f"{m.base} asks for a user and password (Basic) or a token (Bearer): "
            "--basic-auth-file FILE gives the user and password (USER:PASSWORD in FILE), "
            "--token-file FILE gives a token") in r.stderr, r.stderr
        r = history("--basic-auth-file", str(right))
        assert r.returncode == 0 and r.stdout.strip() == "[]", r.stderr
        r = history("--basic-auth-file", str(wrong))
        assert r.returncode == 1 and "refused the user and password of --basic-auth-file" in r.stderr
        r = history("--basic-auth-file", str(right), "--token-file", str(right))
        assert r.returncode == 2 and "give one" in r.stderr, r.stderr
    finally:
        m.stop()
