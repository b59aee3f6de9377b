"""Fixtures for the tests of the command-line tool and the Python binding:
free loopback ports, a LAN test server process and the project's nginx."""

import json
import os
import random
import select
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))


def run(cli, *args, env=None, timeout=90):
    """The tool with args, to its end: its exit status and what it said."""
    return subprocess.run([cli, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, env=env)


# Below the kernel's ephemeral range (32768 and up), where no outgoing
# connection of a parallel test can take a port between choosing it here and
# a server binding it.
_PORTS = (20000, 32768)
_handed_out = set()


def free_port():
    """A loopback port nothing listens on now, not handed out before by this
    process."""
    rng = random.Random()
    for _ in range(1000):
        port = rng.randrange(*_PORTS)
        if port in _handed_out:
            continue
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        _handed_out.add(port)
        return port
    raise RuntimeError("no free port below the ephemeral range")


def wait_for_port(port, proc=None, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def listens_itself(proc, port):
    """Whether proc is what listens on port, by the kernel's socket table."""
    out = subprocess.run(["ss", "-Hltnp", f"sport = :{port}"], capture_output=True,
                         text=True).stdout
    return f"pid={proc.pid}," in out


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_prometheus(tmp_path, config):
    """Debian's Prometheus with config (its YAML text) on a free loopback
    port, its data under tmp_path; (process, port) once it listens. The
    caller stops it."""
    if not shutil.which("prometheus"):
        pytest.skip("Debian's prometheus is not installed")
    port = free_port()
    (tmp_path / "prometheus.yml").write_text(config)
    proc = subprocess.Popen(["prometheus", f"--config.file={tmp_path / 'prometheus.yml'}",
                             f"--storage.tsdb.path={tmp_path / 'tsdb'}",
                             f"--web.listen-address=127.0.0.1:{port}"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    if not wait_for_port(port, proc, seconds=30):
        stop(proc)
        pytest.fail("prometheus did not start")
    return proc, port


class RunningMonitor:
    """A `velkor monitor` process started by start_monitor."""

    def __init__(self, proc, port, lan_port):
        self.proc = proc
        self.port = port          # its HTTP side
        self.lan_port = lan_port  # the LAN test server it runs, or None
        self.base = f"http://127.0.0.1:{port}"

    def stop(self):
        stop(self.proc)


def start_monitor(cli, *args, serve=False, test_own=False, listen="127.0.0.1",
                  stderr=subprocess.DEVNULL, text=False, env=None):
    """`velkor monitor ARGS --listen LISTEN:PORT` on a free port, once its
    HTTP side answers. serve=True gives it a LAN test server on a free port
    of its own; test_own=True also makes that server its LAN target. A port
    another test takes between choosing it and the monitor binding it ends
    the monitor at once; it is started again on others."""
    for _ in range(5):
        port = free_port()
        lan = free_port() if serve or test_own else None
        argv = [cli, "monitor", *(["--serve", str(lan)] if lan else []),
                *(["--lan", f"127.0.0.1:{lan}"] if test_own else []),
                *args, "--listen", f"{listen}:{port}"]
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=stderr, text=text, env=env)
        # (the port answering may be another test's that took it meanwhile)
        if wait_for_port(port, proc, seconds=30) and listens_itself(proc, port):
            return RunningMonitor(proc, port, lan)
        stop(proc)
    pytest.fail(f"the monitor did not start: {argv}")


def stored_run(started_ms, target, kind, ping=None, jitter=None, download=None, upload=None,
               duration_ms=6000, error="", loaded=None):
    """A run as `velkor history --json` lists it, for seed_results."""
    return {"started_ms": started_ms, "target": target, "kind": kind, "ping_ms": ping,
            "jitter_ms": jitter, "download_mbps": download, "upload_mbps": upload,
            "run_duration_ms": duration_ms, "loaded": loaded, "ok": not error,
            "error": error or None}


def seed_results(db, runs):
    """Stores runs (as stored_run makes them) in the results database at db
    through the monitor's own store, rollups and all; the file is made if
    need be. No monitor may be writing to it meanwhile."""
    seeder = os.environ.get("VELKOR_SEED")
    if not seeder:
        pytest.skip("VELKOR_SEED names the seeder of results databases")
    done = subprocess.run([seeder, str(db)], input=json.dumps(list(runs)), text=True,
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return db


@pytest.fixture
def velkor_cli():
    path = os.environ.get("VELKOR_CLI")
    if not path:
        pytest.skip("VELKOR_CLI names the installed tool")
    return path


class WebServer:
    """scripts/web-server running from a prefix of the test's own."""

    def __init__(self, url, prefix, said=""):
        self.url = url
        self.prefix = prefix
        self.said = said  # its first line on stderr, which says it serves

    def requests(self):
        """(method, uri, status) of every request nginx has logged."""
        try:
            with open(os.path.join(self.prefix, "access.log")) as log:
                return [tuple(line.split()[:2]) + (int(line.split()[3]),) for line in log]
        except FileNotFoundError:
            return []


def start_web_server(prefix, tls=None):
    """Starts scripts/web-server on a free loopback port; returns the
    process and a WebServer, or fails the test."""
    scheme = "https" if tls else "http"
    for _ in range(5):
        port = free_port()
        argv = [os.path.join(ROOT, "scripts", "web-server"), "--listen", f"127.0.0.1:{port}",
                "--prefix", str(prefix)]
        if tls:
            argv += ["--tls", *tls]
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        # its own word that its nginx holds the port: a port that merely
        # answers may be another test's, taken between choosing and binding
        said = b""
        if select.select([proc.stderr], [], [], 30)[0]:
            said = proc.stderr.readline()
        if b"serving" in said and wait_for_port(port, proc):
            return proc, WebServer(f"{scheme}://127.0.0.1:{port}", prefix, said.decode())
        stop(proc)
    pytest.fail("the web server did not start: " + (said + proc.stderr.read()).decode())


@pytest.fixture
def web_site(tmp_path):
    """The project's nginx on a free loopback port, with its access log."""
    proc, site = start_web_server(tmp_path / "web")
    try:
        yield site
    finally:
        stop(proc)


@pytest.fixture
def web_server(web_site):
    """The base URL of the project's nginx."""
    return web_site.url


def trusting(cert, argv):
    """argv run in a mount namespace of its own, where the system's CA store
    is cert alone: the machine's own store is left as it is."""
    script = 'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"'
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", cert, *argv]


@pytest.fixture
def self_signed(tmp_path):
    """A certificate and key for localhost that no store trusts."""
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return str(cert), str(key)


def start_lan_server(cli, port=None):
    """`velkor serve` on port (or a free one), once it says it listens:
    (process, port), its stderr (the sessions' log) a text pipe. Another
    test's server that took the port between choosing and binding it would
    answer on it too, so the process's own word is waited for, not the port;
    a free port taken so is tried again with another."""
    for _ in range(5):
        chosen = port or free_port()
        proc = subprocess.Popen([cli, "serve", "--port", str(chosen)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        if ready and "listening on port" in proc.stdout.readline():
            return proc, chosen
        stop(proc)
        if port:
            break
    pytest.fail("velkor serve did not start")


@pytest.fixture
def lan_server(velkor_cli):
    """`velkor serve` in a process of its own; yields its port."""
    proc, port = start_lan_server(velkor_cli)
    try:
        yield port
    finally:
        stop(proc)


class ScriptedPeer:
    """A TCP peer on 127.0.0.1 that hands every connection to script(conn)
    on a thread of its own; for servers that misbehave as real ones do."""

    def __init__(self, script):
        self.script = script
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.accepted += 1
            conn.settimeout(10)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        with conn:
            try:
                self.script(conn)
            except OSError:
                pass

    def close(self):
        self.done.set()
        self.thread.join()
        self.sock.close()


def read_request_head(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(1)
        if not chunk:
            break
        head += chunk
    return head.decode("latin-1")


class LanPeer:
    """A velkor LAN server of the test's own on 127.0.0.1, speaking the
    protocol (P answered, D streamed, U drained), so that a test can make
    it misbehave as a real peer or network can. after_ping(n), if given,
    runs once the n-th ping has arrived and before it is answered."""

    BLOCK = b"\x5a" * 65536

    def __init__(self, after_ping=None, end_download=None):
        self.after_ping = after_ping
        # end_download(peer, conn), if given, is asked between blocks whether
        # to end a download here
        self.end_download = end_download
        self.pings = 0
        self.commands = []
        self.holding = threading.Event()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.done.is_set():
            if self.holding.is_set():
                time.sleep(0.01)
                continue
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                command = conn.recv(1)
                self.commands.append(command)
                if command == b"P":
                    self.pings += 1
                    if self.after_ping:
                        self.after_ping(self, self.pings)
                    conn.sendall(b"P")
                elif command == b"D":
                    ending = threading.Event()
                    if self.end_download:
                        threading.Thread(target=lambda: self.end_download(self, conn) and
                                         ending.set(), daemon=True).start()
                    while not self.done.is_set() and not ending.is_set():
                        conn.sendall(self.BLOCK)
                elif command == b"U":
                    while not self.done.is_set() and conn.recv(65536):
                        pass
            except OSError:
                pass

    def hold(self, seconds):
        """No connection is answered for the next seconds: the accept queue
        is filled and shrunk to one place, so the kernel drops new SYNs and
        a connect times out, as behind a dead link."""
        self.holding.set()
        self.sock.listen(0)
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(("127.0.0.1", self.port))
        # the one place is taken once the filler's handshake is done
        select.select([], [filler], [], 2)

        def release():
            time.sleep(seconds)
            self.sock.listen(64)
            self.holding.clear()
            filler.close()
        threading.Thread(target=release, daemon=True).start()

    def close(self):
        self.done.set()
        self.thread.join()
        self.sock.close()


# ---- servers that are no speed-test endpoint ----------------------------------------

def answers_before_reading(conn):
    """Answers every request at once, as Caddy's `respond` does: a POST's
    body is never asked for."""
    head = read_request_head(conn)
    body = b"g" * 1000 if head.startswith("GET /garbage") else b""
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                 % (len(body), body))


def empty_garbage(conn):
    read_request_head(conn)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def moved_permanently(conn):
    """An old address of a speed-test site, as nginx's `return 301` answers it."""
    head = read_request_head(conn)
    resource = head.split()[1].rsplit("/", 1)[1]
    conn.sendall(b"HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:9/new/%s\r\n"
                 b"Content-Length: 0\r\nConnection: close\r\n\r\n" % resource.encode())


# The cases the tool and the Python module both refuse, with the same text.
REFUSED_ENDPOINTS = ["typo", "self-signed", "answers-before-reading", "empty-garbage", "moved"]


class RefusedEndpoint:
    """A base URL of case (one of REFUSED_ENDPOINTS) and the refusal it
    earns, for the length of a with block. site: the WebServer behind it,
    when it is the project's nginx; peer: the ScriptedPeer, when scripted."""

    def __init__(self, case, tmp_path, self_signed, web_site):
        self.case, self.peer, self.proc, self.site = case, None, None, None
        if case == "typo":
            self.site = web_site
            self.url = web_site.url + "/typo"
            self.expected = f"{self.url}/empty answered 404 Not Found: not a speed-test endpoint"
        elif case == "self-signed":
            self.proc, self.site = start_web_server(tmp_path / "tls", tls=self_signed)
            self.url = self.site.url
            self.expected = f"{self.url}/empty: SSL certificate problem: self-signed certificate"
        else:
            script, path, why = {
                "answers-before-reading": (answers_before_reading, "",
                                           "{url}/empty answered without reading the upload body"),
                "empty-garbage": (empty_garbage, "", "{url}/garbage answered with an empty body: "
                                                     "not a speed-test endpoint"),
                # where it points to, so that the user can retry with it
                "moved": (moved_permanently, "/old",
                          "{url}/empty answered 301 Moved Permanently: not a speed-test "
                          "endpoint; it points to http://127.0.0.1:9/new/empty: try the base "
                          "URL http://127.0.0.1:9/new"),
            }[case]
            self.peer = ScriptedPeer(script)
            self.url = f"http://127.0.0.1:{self.peer.port}{path}"
            self.expected = why.format(url=self.url)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.peer:
            self.peer.close()
        if self.proc:
            stop(self.proc)

    def asked(self):
        """How many requests the server behind it was sent."""
        return len(self.site.requests()) if self.site else self.peer.accepted

