"""The monitor's HTTP side against hostile and careless clients: a real
running monitor with a LAN peer of its own on loopback, attacked over raw
sockets. Every answer must carry the monitor's headers and come at once;
slow clients must never keep a fresh scrape out; the monitor must go on
storing runs with its memory where it was."""

import base64
import os
import select
import socket
import sqlite3
import time

import pytest

from conftest import start_monitor, stop

HEAD_DEADLINE = 5.0       # the server's bound from a head's first byte to its end
ATTACK_SECONDS = float(os.environ.get("VELKOR_ATTACK_SECONDS", "15"))
OURS = ("content-type", "content-security-policy", "x-content-type-options", "cache-control")
# a sanitizer keeps freed memory in quarantine: its RSS says nothing of leaks
SANITIZED = any(v in os.environ for v in ("ASAN_OPTIONS", "TSAN_OPTIONS"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def stored_runs(db):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10) as c:
        return c.execute("SELECT COUNT(*) FROM results").fetchone()[0]


class Monitor:
    def __init__(self, proc, port, db, token):
        self.proc, self.port, self.db, self.token = proc, port, db, token

    def auth(self):
        return f"Authorization: Bearer {self.token}\r\n" if self.token else ""


@pytest.fixture
def monitor(velkor_cli, tmp_path):
    """Starts a monitor testing a LAN server of its own every 2 s; with
    token=True it asks for a bearer token. Yields the starter."""
    started = []

    def start(token=False):
        db = tmp_path / f"r{len(started)}.db"
        args = ["--every", "2s", "--duration", "200", "--db", str(db)]
        secret = None
        if token:
            secret = "t0ken-" + os.urandom(8).hex()
            (tmp_path / "token").write_text(secret + "\n")
            args += ["--token-file", str(tmp_path / "token")]
        running = start_monitor(velkor_cli, *args, test_own=True)
        started.append(running.proc)
        m = Monitor(running.proc, running.port, db, secret)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not (db.exists() and stored_runs(db) > 0):
            time.sleep(0.2)
        return m

    yield start
    for proc in started:
        stop(proc)


def read_responses(sock, count=1, seconds=10.0, heads=()):
    """Up to count responses from sock: (status, headers, body) each, headers
    with lower-case names; fewer when the server closes first. The answers
    at the indices in heads are to HEAD requests: no body follows them."""
    data, out = b"", []
    deadline = time.monotonic() + seconds
    while len(out) < count and time.monotonic() < deadline:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            lines = data[:head_end].decode("latin-1").split("\r\n")
            headers = {}
            for line in lines[1:]:  # a repeated field: its values a line each
                name, _, value = line.partition(":")
                name = name.strip().lower()
                headers[name] = (headers[name] + "\n" if name in headers else "") + value.strip()
            length = 0 if len(out) in heads else int(headers.get("content-length", "0"))
            if len(data) >= head_end + 4 + length:
                body = data[head_end + 4:head_end + 4 + length]
                out.append((int(lines[0].split()[1]), headers, body.decode("utf-8", "replace")))
                data = data[head_end + 4 + length:]
                continue
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionError):
            break
        if not chunk:
            break
        data += chunk
    return out


def exchange(port, data, seconds=10.0):
    """Sends data on a new connection; the first response and the seconds
    it took, or None when the server closed without one."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=seconds) as s:
        s.sendall(data)
        got = read_responses(s, 1, seconds)
    return (got[0] if got else None), time.monotonic() - start


def get(m, path, extra=""):
    return exchange(m.port, (f"GET {path} HTTP/1.1\r\nHost: t\r\n{m.auth()}{extra}"
                             "Connection: close\r\n\r\n").encode())


def assert_ours(response):
    status, headers, _ = response
    missing = [h for h in OURS if h not in headers]
    assert not missing, (status, headers)
    assert headers["x-content-type-options"] == "nosniff"


class Tricklers:
    """n connections that send a request line and a Host line, then one
    byte of a header a second and never finish. One the server closes is
    opened again; how long each lasted is kept."""

    def __init__(self, port, n):
        self.port, self.lifetimes, self.socks = port, [], {}
        for _ in range(n):
            self.open()

    def open(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: t\r\nX-Slow: ")
        s.setblocking(False)
        self.socks[s] = time.monotonic()

    def tick(self):
        readable, _, _ = select.select(list(self.socks), [], [], 0)
        for s in readable:  # closed by the server (or answered: it must not be)
            try:
                got = s.recv(4096)
            except OSError:
                got = b""
            assert not got.startswith(b"HTTP/1.1 200"), "an unfinished head was answered"
            self.lifetimes.append(time.monotonic() - self.socks.pop(s))
            s.close()
            self.open()
        for s in list(self.socks):
            try:
                s.send(b"a")
            except OSError:
                pass

    def close(self):
        for s in self.socks:
            s.close()


@pytest.mark.parametrize("token", [False, True], ids=["open", "token"])
def test_a_fresh_scrape_answers_while_200_clients_trickle_their_heads(monitor, token):
    m = monitor(token)
    rss_before, runs_before = rss_kib(m.proc.pid), stored_runs(m.db)
    attack = Tricklers(m.port, 200)
    latencies = []
    try:
        end = time.monotonic() + ATTACK_SECONDS
        next_tick = 0.0
        while time.monotonic() < end:
            if time.monotonic() >= next_tick:
                attack.tick()
                next_tick = time.monotonic() + 1.0
            response, took = get(m, "/metrics")
            assert response and response[0] == 200, response
            assert_ours(response)
            latencies.append(took)
            time.sleep(0.1)
    finally:
        attack.close()
    latencies.sort()
    print(f"\nfresh /metrics during the attack: {len(latencies)} requests, median "
          f"{latencies[len(latencies) // 2] * 1000:.1f} ms, worst {latencies[-1] * 1000:.1f} ms; "
          f"{len(attack.lifetimes)} trickling connections cut")
    assert latencies[-1] < 2.0, latencies[-5:]
    # every trickler was cut at the head deadline, none held its place longer
    assert len(attack.lifetimes) >= 200 * int(ATTACK_SECONDS // (HEAD_DEADLINE + 2))
    assert max(attack.lifetimes) < HEAD_DEADLINE + 3, max(attack.lifetimes)
    # the monitor went on with its runs and kept its memory
    deadline = time.monotonic() + 20
    while stored_runs(m.db) <= runs_before + 1 and time.monotonic() < deadline:
        time.sleep(0.5)
    assert stored_runs(m.db) > runs_before + 1
    growth = rss_kib(m.proc.pid) - rss_before
    print(f"RSS {rss_before} KiB before, {rss_before + growth} KiB after")
    assert SANITIZED or growth < 6 * 1024, growth


def test_a_head_finished_after_the_deadline_is_cut_unanswered(monitor):
    m = monitor()
    with socket.create_connection(("127.0.0.1", m.port), timeout=10) as s:
        start = time.monotonic()
        s.sendall(b"GET /metrics HTTP/1.1\r\n")
        closed_after, answer = None, b""
        for piece in [b"H", b"o", b"s", b"t", b":", b" ", b"t", b"\r", b"\n", b"\r", b"\n"] * 2:
            time.sleep(0.7)
            try:
                s.sendall(piece)
                s.setblocking(False)
                answer += s.recv(4096)
                if not answer:
                    closed_after = time.monotonic() - start
                    break
            except BlockingIOError:
                pass
            except OSError:
                closed_after = time.monotonic() - start
                break
            finally:
                s.setblocking(True)
    assert answer == b""
    assert closed_after is not None and HEAD_DEADLINE - 1 <= closed_after <= HEAD_DEADLINE + 2.5


BIG = b"a" * 40000
CASES = [
    # what is sent, the status, a word of the body
    ("oversized header field", b"GET /metrics HTTP/1.1\r\nHost: t\r\nX-Big: " + BIG + b"\r\n\r\n",
     431, "too large"),
    ("oversized request line", b"GET /metrics?" + BIG + b" HTTP/1.1\r\nHost: t\r\n\r\n", 414,
     "too long"),
    ("a long target under the head's bound",
     b"GET /api/results?" + b"x" * 9000 + b" HTTP/1.1\r\nHost: t\r\n\r\n", 414, "too long"),
    ("500 query parameters",
     b"GET /api/results?" + b"&".join([b"since=1"] * 500) + b" HTTP/1.1\r\nHost: t\r\n\r\n", 400,
     "at most 64 query parameters"),
    ("10000 query parameters",
     b"GET /api/results?" + b"&".join([b"since=1"] * 10000) + b" HTTP/1.1\r\nHost: t\r\n\r\n", 414,
     "too long"),
    ("a malformed escape", b"GET /api/results?target=%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400,
     "malformed %-escape"),
    ("HTTP/2.0", b"GET /metrics HTTP/2.0\r\nHost: t\r\n\r\n", 505, "HTTP/1.1 only"),
    ("not HTTP", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 64 + b"\r\n\r\n", 400,
     "malformed"),
    ("absolute-form target", b"GET http://t/metrics HTTP/1.1\r\nHost: t\r\n\r\n", 400,
     "malformed request target"),
    ("a raw CR in the target", b"GET /me\rtrics HTTP/1.1\r\nHost: t\r\n\r\n", 400, "malformed"),
    ("dot segments", b"GET /../../etc/passwd HTTP/1.1\r\nHost: t\r\n\r\n", 404, "not found"),
    ("encoded dot segments", b"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: t\r\n\r\n", 404,
     "not found"),
    ("a double slash", b"GET //metrics HTTP/1.1\r\nHost: t\r\n\r\n", 404, "not found"),
    ("an encoded NUL", b"GET /metrics%00 HTTP/1.1\r\nHost: t\r\n\r\n", 404, "not found"),
    ("encoded CR LF", b"GET /x%0d%0aSet-Cookie:%20a HTTP/1.1\r\nHost: t\r\n\r\n", 404, "not found"),
    ("a GET with a body", b"GET /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
     400, "takes no body"),
    ("a chunked POST",
     b"POST /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     405, "read-only"),
    ("OPTIONS", b"OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", 405, "read-only"),
    ("DELETE", b"DELETE /api/results HTTP/1.1\r\nHost: t\r\n\r\n", 405, "read-only"),
    ("since=garbage", b"GET /api/results?since=garbage HTTP/1.1\r\nHost: t\r\n\r\n", 400,
     "since takes Unix milliseconds, 24h, 7d, a date such as 2026-12-01 or a time such as 2026-12-01T08:30:00Z, not 'garbage'"),
    ("since=1e30", b"GET /api/results?since=1e30 HTTP/1.1\r\nHost: t\r\n\r\n", 400,
     "since takes Unix milliseconds"),
    ("since=2026-13-45", b"GET /api/results?since=2026-13-45 HTTP/1.1\r\nHost: t\r\n\r\n", 400,
     "not '2026-13-45'"),
    ("until=garbage", b"GET /api/results?until=garbage HTTP/1.1\r\nHost: t\r\n\r\n", 400,
     "until takes Unix milliseconds"),
    ("limit=abc", b"GET /api/results?limit=abc HTTP/1.1\r\nHost: t\r\n\r\n", 400,
     "limit takes a whole number from 1 to 10000000, not 'abc'"),
    ("a 6 KB bound", b"GET /api/results?since=" + b"9" * 6000 + b" HTTP/1.1\r\nHost: t\r\n\r\n",
     400, "since takes Unix milliseconds"),
]


@pytest.mark.parametrize("data,status,word", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_every_odd_request_gets_a_4xx_at_once_with_our_headers(monitor, data, status, word):
    m = monitor()
    response, took = exchange(m.port, data)
    assert response is not None, "answered, not dropped"
    assert response[0] == status, response
    assert word in response[2], response
    assert_ours(response)
    assert took < 2.0
    if status == 405:
        assert response[1]["allow"] == "GET, HEAD"


def test_a_large_body_is_refused_without_being_read(monitor):
    """A 10 MB POST gets its 405 before the body is sent, and the server stops
    reading soon after: the client cannot get all of it in."""
    m = monitor()
    with socket.create_connection(("127.0.0.1", m.port), timeout=10) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        s.sendall(b"POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n")
        response = read_responses(s, 1, 5)
        sent, body = 0, b"z" * 65536
        start = time.monotonic()
        try:
            while sent < 10_000_000 and time.monotonic() - start < 10:
                sent += s.send(body)
        except OSError:
            pass
    assert response and response[0][0] == 405
    assert_ours(response[0])
    assert response[0][1]["connection"] == "close"
    assert sent < 10_000_000, "the server read the whole body"


def test_pipelined_and_kept_alive_requests(monitor):
    m = monitor()
    with socket.create_connection(("127.0.0.1", m.port), timeout=10) as s:
        # three at once, answered in order on the one connection
        s.sendall(b"GET /api/targets HTTP/1.1\r\nHost: t\r\n\r\n"
                  b"HEAD /metrics HTTP/1.1\r\nHost: t\r\n\r\n"
                  b"GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n")
        got = read_responses(s, 3, heads={1})
        assert [r[0] for r in got] == [200, 200, 404]
        assert got[0][1]["content-type"] == "application/json"
        assert got[1][2] == "" and int(got[1][1]["content-length"]) > 0, "HEAD: the length only"
        for r in got:
            assert_ours(r)
            assert r[1].get("connection") != "close"
        # kept alive for a bounded number of requests: then it closes
        statuses = []
        for i in range(120):
            s.sendall(b"GET /api/targets HTTP/1.1\r\nHost: t\r\n\r\n")
            got = read_responses(s, 1)
            if not got:
                break
            statuses.append(got[0][0])
            if got[0][1].get("connection") == "close":
                break
        assert statuses == [200] * len(statuses)
        assert 90 <= len(statuses) + 3 <= 100, len(statuses)
        assert s.recv(1) == b"", "closed after the last"
    # an HTTP/1.0 client without keep-alive is answered and closed
    with socket.create_connection(("127.0.0.1", m.port), timeout=10) as s:
        s.sendall(b"GET /api/targets HTTP/1.0\r\n\r\n")
        got = read_responses(s, 1)
        assert got[0][0] == 200 and s.recv(1) == b""


@pytest.mark.parametrize("header,status", [
    ("", 401),
    ("Authorization: Bearer wrong\r\n", 401),
    ("Authorization: Basic Zm9vOmJhcg==\r\n", 401),
    ("Authorization: Bearer {t}\r\n", 200),
    ("Authorization: bearer {t}\r\n", 200),
    ("Authorization: BEARER {t}\r\n", 200),
    ("Authorization: Bearer {t}x\r\n", 401),
    # a browser's login: any user name, the token as its password
    ("Authorization: Basic {basic}\r\n", 200),
    ("Authorization: basic {basic}\r\n", 200),
])
def test_token_cases(monitor, header, status):
    m = monitor(token=True)
    basic = base64.b64encode(f"anyone:{m.token}".encode()).decode()
    data = f"GET /metrics HTTP/1.1\r\nHost: t\r\n{header.format(t=m.token, basic=basic)}\r\n".encode()
    response, took = exchange(m.port, data)
    assert response[0] == status, response
    assert_ours(response)
    if status == 401:
        assert response[1]["www-authenticate"] == 'Bearer\nBasic realm="velkor monitor", charset="UTF-8"'


def test_oversized_heads_leave_memory_flat(monitor):
    m = monitor()
    exchange(m.port, b"GET /metrics HTTP/1.1\r\nHost: t\r\nX-Big: " + BIG + b"\r\n\r\n")
    before = rss_kib(m.proc.pid)
    for _ in range(200):
        response, _ = exchange(m.port, b"GET /metrics HTTP/1.1\r\nHost: t\r\nX-Big: " + BIG +
                               b"\r\n\r\n")
        assert response[0] == 431
    assert SANITIZED or rss_kib(m.proc.pid) - before < 2048


def test_beyond_loopback_each_client_address_has_bounded_connections(velkor_cli, tmp_path):
    """Listening on every address, the monitor holds at most 32 connections
    from one client address; the rest are closed at once."""
    running = start_monitor(velkor_cli, "--db", str(tmp_path / "r.db"), serve=True,
                            listen="0.0.0.0")
    proc, port = running.proc, running.port
    socks = []
    try:
        time.sleep(0.5)  # the probe's own connection is gone
        for _ in range(40):
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        time.sleep(1)
        closed = 0
        for s in socks:
            s.setblocking(False)
            try:
                closed += s.recv(1) == b""
            except BlockingIOError:
                pass
            except ConnectionError:
                closed += 1
        assert closed == 8, closed
    finally:
        for s in socks:
            s.close()
        stop(proc)


def test_a_connection_the_server_ends_frees_its_clients_slot_at_once(velkor_cli, tmp_path):
    """A client at exactly its 32 connections: the one the server closes
    after its 100th request is replaced at once, before the client has
    closed its end of the old one."""
    running = start_monitor(velkor_cli, "--db", str(tmp_path / "r.db"), serve=True,
                            listen="0.0.0.0")
    socks = []
    try:
        time.sleep(0.5)  # the probe's own connection is gone
        for _ in range(31):
            socks.append(socket.create_connection(("127.0.0.1", running.port), timeout=5))
        busy = socket.create_connection(("127.0.0.1", running.port), timeout=5)
        for i in range(100):
            busy.sendall(b"GET /api/figures HTTP/1.1\r\nHost: t\r\n\r\n")
            got = read_responses(busy, 1)
            assert got and got[0][0] == 200, i
        # the server has ended that one; this client has not closed it yet
        fresh = socket.create_connection(("127.0.0.1", running.port), timeout=5)
        fresh.sendall(b"GET /api/figures HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        got = read_responses(fresh, 1)
        assert got and got[0][0] == 200, "the slot was still held"
        busy.close()
        fresh.close()
    finally:
        for s in socks:
            s.close()
        running.stop()


def test_slow_readers_of_the_largest_file_hold_no_copies_and_memory_goes_back(monitor):
    """500 clients ask for the page's largest file and read none of it: the
    answers share one buffer, so the monitor grows by little more than its
    500 sessions, and gives that back once they are gone."""
    m = monitor()
    files = {"/chart.min.js": 0, "/dashboard.js": 0}
    for path in files:
        response, _ = exchange(m.port, f"GET {path} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
        files[path] = len(response[2]) if response and response[0] == 200 else 0
    largest = max(files, key=files.get)
    before = rss_kib(m.proc.pid)
    readers = []
    try:
        for _ in range(500):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(5)
            s.connect(("127.0.0.1", m.port))
            s.sendall(f"GET {largest} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
            readers.append(s)
        time.sleep(2)
        during = rss_kib(m.proc.pid)
    finally:
        for s in readers:
            s.close()
    time.sleep(3)
    after = rss_kib(m.proc.pid)
    if not SANITIZED:
        # one copy of a 195 KiB file each would be 95 MiB
        assert during - before < 24 * 1024, (files, before, during)
        assert after - before < 8 * 1024, (files, before, during, after)
