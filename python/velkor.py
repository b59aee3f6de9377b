"""Python binding of libvelkor, on the standard library's ctypes only.

    import velkor
    lib = velkor.Velkor()                    # libvelkor.so.2, through the loader
    print(lib.ping("192.0.2.10", 5203))      # mean round trip in ms
    snap = lib.run_all("192.0.2.10", 5203)   # the result snapshot as a dict
    print(lib.snapshot().download_mbps)      # or as a Snapshot

The library is the one the dynamic loader finds by its SONAME, unless a
path is given to Velkor() or set in $VELKOR_LIBRARY.

Failures raise VelkorError with the cause, as the velkor tool words it:
the LAN tests first make one ping exchange of their own, so a host that is
no velkor server is named with its cause; internet_run checks the server's
endpoints first. A transfer that moved nothing, that the server ended
early, or that stalled is a failure, never a figure; the error's snapshot
then shows no figure for what was not measured. Tests run on a worker
thread while the calling thread waits, so Ctrl-C cancels the running test
and KeyboardInterrupt is raised once it has stopped. An exception raised
by a progress callback cancels the run and is raised once the run has
returned.
"""

from __future__ import annotations

import ctypes
import dataclasses
import errno
import json
import os
import select
import socket
import ssl
import threading
import time
import urllib.parse
import urllib.request
import warnings
from typing import Any, BinaryIO, Callable, Optional, TypeVar

__all__ = ["Velkor", "VelkorError", "Snapshot", "TickCallback", "SONAME", "check_endpoints",
           "check_lan_peer"]

# The library's name for the loader; the tests check it against the build's.
SONAME = "libvelkor.so.2"

_TICK_CB = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int, ctypes.c_double)

TickCallback = Callable[[str, int, float], Any]
"""fn(phase, percent, value): "ping" (value in ms), "download", "upload"
(value in Mbit/s) or "complete" (the upload rate)."""

_T = TypeVar("_T")


class VelkorError(RuntimeError):
    """A test or server call failed, with its cause. snapshot, when a test
    got under way, is the result record as far as it got: None for every
    figure it did not measure, and "phase" where it failed."""

    def __init__(self, message: str, snapshot: Optional[dict[str, Any]] = None) -> None:
        super().__init__(message)
        self.snapshot = snapshot


@dataclasses.dataclass(frozen=True)
class Snapshot:
    """The library's result record; None for a figure the run did not
    measure (a LAN run's jitter, what a run cut short did not reach)."""

    ping_ms: Optional[float]
    download_mbps: Optional[float]
    upload_mbps: Optional[float]
    duration_ms: Optional[int]
    jitter_ms: Optional[float]
    server: str
    phase: str

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> "Snapshot":
        return cls(**{f.name: d[f.name] for f in dataclasses.fields(cls)})

    def as_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)


_SIGNATURES = {
    "velkor_init": (ctypes.c_int, []),
    "velkor_cleanup": (None, []),
    "velkor_version": (ctypes.c_char_p, []),
    "velkor_set_tick": (None, [_TICK_CB]),
    "velkor_cancel": (None, []),
    "velkor_last_error": (ctypes.c_char_p, []),
    "velkor_result_json": (ctypes.c_char_p, []),
    "velkor_start_server": (ctypes.c_int, [ctypes.c_int]),
    "velkor_stop_server": (None, []),
    "velkor_ping": (ctypes.c_double, [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]),
    "velkor_download": (ctypes.c_double, [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]),
    "velkor_upload": (ctypes.c_double, [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]),
    "velkor_run_all": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]),
    "velkor_internet_run": (ctypes.c_int, [ctypes.c_char_p]),
}


# ---- the endpoint check ------------------------------------------------------
#
# As the velkor tool makes it before an internet run, with its rules and its
# texts: a GET of BASE/empty, a short GET of BASE/garbage and a 1 MiB POST to
# BASE/empty sent as the run sends it (a declared size, "Expect:
# 100-continue"). The library counts whatever completes at the transport
# level, so a base URL that is no speed-test server would give figures.

_TIMEOUT = 10.0
_GARBAGE_SAMPLE = 65536
# A server that answers a POST before it reads the body answers before it is
# sent any, so a small body tells it apart; a large one would still fill a
# slow link's queue when the run's ping phase begins.
_UPLOAD_SAMPLE = 65536


class _Exchange:
    """One request on a connection of its own, through the proxy the
    environment names for it, as libcurl would take it."""

    def __init__(self, url: str) -> None:
        self.url = url
        self.location: Optional[str] = None
        parts = urllib.parse.urlsplit(url)
        self.tls = parts.scheme == "https"
        self.host = parts.hostname or ""
        self.port = parts.port or (443 if self.tls else 80)
        self.target = (parts.path or "/") + ("?" + parts.query if parts.query else "")
        proxy = urllib.request.getproxies().get(parts.scheme)
        if proxy and urllib.request.proxy_bypass(self.host):
            proxy = None
        hop = urllib.parse.urlsplit(proxy) if proxy else None
        try:
            raw = socket.create_connection((hop.hostname or "", hop.port or 80) if hop else
                                           (self.host, self.port), timeout=_TIMEOUT)
        except OSError as e:
            raise VelkorError(f"{url}: {e.strerror or e}") from None
        self.sock: socket.socket = raw
        if hop and self.tls:
            self._send(f"CONNECT {self.host}:{self.port} HTTP/1.1\r\nHost: {self.host}:{self.port}"
                       "\r\n\r\n".encode())
            status, _ = self._read_head(self.sock.makefile("rb"))
            if status // 100 != 2:
                raise VelkorError(f"{url}: the proxy refused the tunnel ({status})")
        elif hop:
            self.target = url  # a proxy is sent the absolute URL
        if self.tls:
            try:
                self.sock = ssl.create_default_context().wrap_socket(raw, server_hostname=self.host)
            except ssl.SSLCertVerificationError as e:
                raise VelkorError(f"{url}: SSL certificate problem: {e.verify_message}") from None
            except (ssl.SSLError, OSError) as e:
                raise VelkorError(f"{url}: {e}") from None
        self.reader: BinaryIO = self.sock.makefile("rb")

    def close(self) -> None:
        self.reader.close()
        self.sock.close()

    def _send(self, data: bytes) -> None:
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise VelkorError(f"{self.url}: {e.strerror or e}") from None

    def _read_head(self, reader: BinaryIO) -> tuple[int, str]:
        """The status and "404 Not Found" of the next response; its fields
        are read, and a redirect's Location kept."""
        try:
            line = reader.readline(65537).decode("latin-1").rstrip("\r\n")
            while True:
                field = reader.readline(65537)
                if field in (b"\r\n", b"\n", b""):
                    break
                name, _, value = field.decode("latin-1").partition(":")
                if name.strip().lower() == "location":
                    self.location = urllib.parse.urljoin(self.url, value.strip())
        except OSError as e:
            raise VelkorError(f"{self.url}: {e}") from None
        fields = line.split(" ", 2)
        if len(fields) < 2 or not fields[0].startswith("HTTP/") or not fields[1].isdigit():
            raise VelkorError(f"{self.url}: the answer is not HTTP")
        return int(fields[1]), " ".join(fields[1:])

    def request(self, method: str, headers: str = "") -> None:
        self._send(f"{method} {self.target} HTTP/1.1\r\nHost: {self.host}\r\n"
                   f"Connection: close\r\n{headers}\r\n".encode())

    def status(self) -> tuple[int, str]:
        status, text = self._read_head(self.reader)
        while status == 100:
            status, text = self._read_head(self.reader)
        return status, text

    def answers_soon(self, seconds: float) -> bool:
        """Whether an answer starts within seconds, before more is sent."""
        if isinstance(self.sock, ssl.SSLSocket) and self.sock.pending():
            return True
        return bool(select.select([self.sock], [], [], seconds)[0])


def _refuse(x: _Exchange, resource: str, status: int, text: str) -> None:
    if status // 100 == 2:
        return
    why = f"{x.url} answered {text}: not a speed-test endpoint"
    # the run follows no redirect, but its user can
    if status // 100 == 3 and x.location:
        why += f"; it points to {x.location}"
        if x.location.endswith(resource) and len(x.location) > len(resource):
            why += f": try the base URL {x.location[:-len(resource)]}"
    raise VelkorError(why)


def _base_of(base_url: str) -> str:
    """The base URL as the library uses it; ValueError for one that cannot
    be one."""
    if "?" in base_url or "#" in base_url:
        raise ValueError(f"a base URL takes no query or fragment, not {base_url!r}: the test "
                         "asks for BASE/empty and BASE/garbage")
    return base_url.rstrip("/")


def check_endpoints(base_url: str) -> None:
    """Raises VelkorError unless base_url offers the test's endpoints: as
    the velkor tool checks them, with its texts."""
    base = _base_of(base_url)
    empty, garbage = base + "/empty", base + "/garbage"

    x = _Exchange(empty)
    try:
        x.request("GET")
        _refuse(x, "/empty", *x.status())
    finally:
        x.close()

    x = _Exchange(garbage)
    try:
        x.request("GET", f"Range: bytes=0-{_GARBAGE_SAMPLE - 1}\r\n")
        _refuse(x, "/garbage", *x.status())
        if not x.reader.read(1):
            raise VelkorError(f"{garbage} answered with an empty body: not a speed-test endpoint")
    finally:
        x.close()

    # as the run posts: a declared size, and the body once the server asks
    # for it (or after a second, as libcurl waits)
    x = _Exchange(empty)
    try:
        x.request("POST", f"Content-Length: {_UPLOAD_SAMPLE}\r\nExpect: 100-continue\r\n")
        if x.answers_soon(1.0) and x._read_head(x.reader)[0] != 100:
            raise VelkorError(f"{empty} answered without reading the upload body")
        x._send(b"Z" * _UPLOAD_SAMPLE)
        _refuse(x, "/empty", *x.status())
    finally:
        x.close()


# ---- the LAN peer, the quiet path and the rules for a result --------------------
#
# As the velkor tool has them, with its texts.

_PEER_CONNECT = 4.0  # three handshakes: at 0, 1 and 3 s, as a lossy path may need
_PEER_REPLY = 5.0


def _host_port(host: str, port: int) -> str:
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def check_lan_peer(host: str, port: int) -> None:
    """Raises VelkorError unless host:port answers a ping exchange of the
    module's own ('P' out, 'P' back), as a velkor LAN test server always
    does; the error names why not ("127.0.0.1:5999: connection refused")."""
    where = _host_port(host, port)
    try:
        found = socket.getaddrinfo(host, port, socket.AF_INET, socket.SOCK_STREAM)
    except socket.gaierror as e:
        if e.errno in (socket.EAI_NONAME, getattr(socket, "EAI_NODATA", -5),
                       getattr(socket, "EAI_ADDRFAMILY", -9), socket.EAI_FAMILY):
            try:
                socket.getaddrinfo(host, port, socket.AF_INET6, socket.SOCK_STREAM)
            except socket.gaierror:
                raise VelkorError(f"cannot resolve {host}") from None
            raise VelkorError(f"the LAN test speaks IPv4 and {host} is IPv6" if ":" in host else
                              f"the LAN test speaks IPv4 and {host} has only IPv6 addresses"
                              ) from None
        raise VelkorError(f"cannot resolve {host}: {e.strerror}") from None
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(_PEER_CONNECT)
        try:
            s.connect(found[0][4])
        except ConnectionRefusedError:
            raise VelkorError(f"{where}: connection refused") from None
        except TimeoutError:
            raise VelkorError(f"{where} did not accept a connection within "
                              f"{_PEER_CONNECT:.0f} s") from None
        except OSError as e:
            raise VelkorError(f"{where}: {e.strerror or e}") from None
        s.settimeout(_PEER_REPLY)
        try:
            s.sendall(b"P")
            reply = s.recv(1)
        except TimeoutError:
            raise VelkorError(f"{where} accepted the connection but did not answer the ping"
                              ) from None
        except OSError as e:
            raise VelkorError(f"{where}: {e.strerror or e}") from None
    if not reply:
        raise VelkorError(f"{where} accepted the connection but closed it without answering "
                          "the ping")
    if reply != b"P":
        raise VelkorError(f"{where} answered the ping as no velkor server does")


# What ran before (the endpoint check's upload, a download) may still fill a
# queue on the way for most of a second; an idle measurement waits until
# round trips of the module's own (TCP handshakes) have settled at the
# lowest it sees: the last three within 2 ms, or a quarter, of the least.
_QUIET_BOUND = 5.0
_SETTLED_RUN = 3


def _settled(trips: list[float]) -> bool:
    if len(trips) < _SETTLED_RUN:
        return False
    least = min(trips)
    return all(t <= least + max(2.0, 0.25 * least) for t in trips[-_SETTLED_RUN:])


def _wait_for_quiet(host: str, port: int, stop: Callable[[], bool] = lambda: False,
                    ping: bool = False) -> None:
    """Times TCP handshakes with host:port (each followed by a ping
    exchange for a LAN server) until they settle, for at most 5 s; warns
    when they did not."""
    trips: list[float] = []
    give_up = time.monotonic() + _QUIET_BOUND
    while not stop() and time.monotonic() < give_up:
        with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
            s.settimeout(max(give_up - time.monotonic(), 0.001))
            start = time.monotonic()
            try:
                s.connect((host, port))
            except OSError:
                return  # nothing answers: the test finds out why, at once
            trip = (time.monotonic() - start) * 1000
            if ping:
                try:
                    s.sendall(b"P")
                    if s.recv(1) != b"P":
                        return  # the server, not the path, is at fault: the test says so
                except OSError:
                    return
            trips.append(trip)
        if _settled(trips):
            return
        time.sleep(0.02)
    if trips and not stop():
        last = [f"{t:.3g}" for t in trips[-3:]]
        shown = ", ".join(last[:-1]) + " and " + last[-1] if len(last) > 1 else last[0]
        seen = (f"the last round trips {shown} ms, the least {min(trips):.3g} ms"
                if len(trips) >= 3 else
                f"only {len(trips)} round trip{'s' if len(trips) > 1 else ''} came back: "
                f"{shown} ms")
        warnings.warn(f"the path to {_host_port(host, port)} did not settle within "
                      f"{_QUIET_BOUND:.0f} s ({seen}); measured anyway", RuntimeWarning,
                      stacklevel=3)


def _origin(base: str) -> tuple[str, int]:
    """Where a base URL's connections go: its proxy's host and port, when
    the environment names one for it, else its own."""
    parts = urllib.parse.urlsplit(base)
    host, port = parts.hostname or "", parts.port or (443 if parts.scheme == "https" else 80)
    proxy = urllib.request.getproxies().get(parts.scheme)
    if proxy and not urllib.request.proxy_bypass(host):
        hop = urllib.parse.urlsplit(proxy)
        return hop.hostname or "", hop.port or 80
    return host, port


_EARLY_END = 0.95   # of its time: the server ended it
# past its time: a send or receive that moved nothing, if the server no
# longer answers; past this, whatever it does now (it froze and came back)
_LATE_SECONDS = 1.0
_LATE_ANYWAY_SECONDS = 2.0


def _transfer_fault(what: str, peer: str, mbps: float, seconds: float,
                    duration_ms: int, server_answers: Callable[[], bool]) -> Optional[str]:
    """Why a LAN transfer through the library is no result, in the tool's
    words; None for one that is. server_answers() is asked only of one that
    returned between one and two seconds late: a lossy path's retransmission
    time-outs, if the server still answers."""
    asked = duration_ms / 1000
    if mbps == 0.0:
        return f"the {what} {'from' if what == 'download' else 'to'} {peer} moved no data"
    if seconds < asked * _EARLY_END:
        return f"the server ended the {what} after {seconds:.1f} s of {_seconds_text(asked)}"
    late = seconds - asked
    if late > _LATE_ANYWAY_SECONDS or (late > _LATE_SECONDS and not server_answers()):
        return (f"the {what} stalled: the server stopped answering for more than "
                f"{_seconds_text(_LATE_SECONDS)}")
    return None


def _answers(host: str, port: int) -> bool:
    try:
        check_lan_peer(host, port)
        return True
    except VelkorError:
        return False


def _seconds_text(seconds: float) -> str:
    return f"{seconds:.0f} s" if seconds == int(seconds) else f"{seconds:.1f} s"


_PHASE_SECONDS = 3.0
_STALL_SECONDS = 0.5
_GROWTH = 1.02


def _stalled_after(progress: list[tuple[int, float]]) -> Optional[float]:
    """A transfer phase's progress events as (percent, Mbit/s so far): when
    its bytes stopped growing for good, the seconds into the phase at which
    they last grew; None when they grew to the end."""
    last_growth, before = 0.0, 0.0
    for percent, mbps in progress:
        sent = mbps * percent  # rate x elapsed: the bytes so far
        if sent > before * _GROWTH:
            last_growth = percent / 100 * _PHASE_SECONDS
        before = max(before, sent)
    if not progress or last_growth > _PHASE_SECONDS - _STALL_SECONDS:
        return None
    return last_growth


def _server_answers(base: str) -> bool:
    try:
        x = _Exchange(base + "/empty")
    except VelkorError:
        return False
    try:
        x.sock.settimeout(2.0)
        x.request("GET")
        x.status()
        return True
    except (VelkorError, OSError):
        return False
    finally:
        x.close()


_FIGURES = {"ping": ("ping_ms", "jitter_ms"), "download": ("download_mbps",),
            "upload": ("upload_mbps",)}


def _as_far_as(snapshot: dict[str, Any], measured: set[str], phase: str) -> dict[str, Any]:
    """The snapshot of a run that stopped in phase: None for every figure
    (of ping_ms, jitter_ms, download_mbps, upload_mbps, duration_ms) not in
    measured."""
    out = dict(snapshot)
    for key in ("ping_ms", "jitter_ms", "download_mbps", "upload_mbps", "duration_ms"):
        if key not in measured:
            out[key] = None
    out["phase"] = phase
    return out


def _load(path: Optional[str]) -> ctypes.CDLL:
    path = path or os.environ.get("VELKOR_LIBRARY") or SONAME
    try:
        return ctypes.CDLL(path)
    except OSError as e:
        hint = "" if os.sep in path else " (install libvelkor2, or set VELKOR_LIBRARY)"
        raise OSError(f"cannot load {path}{hint}: {e}") from None


def _text(value: Optional[str | bytes]) -> Optional[bytes]:
    return value.encode("utf-8") if isinstance(value, str) else value


class Velkor:
    """The library's functions, with -1 turned into VelkorError."""

    def __init__(self, path: Optional[str] = None) -> None:
        self._lib = _load(path)
        for name, (restype, argtypes) in _SIGNATURES.items():
            fn = getattr(self._lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        # A callback stays alive while registered, and a replaced one until
        # no run that may still call it is in progress.
        self._tick: Optional[Any] = None
        self._retired: list[Any] = []
        self._runs = 0
        self._tick_lock = threading.Lock()
        # The first exception a callback raised, until the run returns.
        self._callback_error: Optional[BaseException] = None
        # cancel() was called during the running test: its figure stands
        # as far as it got, unjudged
        self._cancel_asked = False
        # the record as the last run left it, and what it reads as: a checked
        # run_all "complete" without the internet's jitter, a run cut short
        # (an interrupt, a callback that raised) None for what it did not
        # measure; until the record changes
        self._last_run: Optional[tuple[bytes, dict[str, Any]]] = None

    # -- frame --------------------------------------------------------------
    def init(self) -> None:
        """Resets the result record, the last error and the cancel flag."""
        self._lib.velkor_init()

    def cleanup(self) -> None:
        """Stops the LAN server and releases the library's global state."""
        self._lib.velkor_cleanup()

    @property
    def version(self) -> str:
        """The loaded library's version, "MAJOR.MINOR.PATCH"."""
        raw: bytes = self._lib.velkor_version()
        return raw.decode()

    def cancel(self) -> None:
        """Asks the running test to stop at its next check."""
        self._cancel_asked = True
        self._lib.velkor_cancel()

    @property
    def last_error(self) -> str:
        """The latest failure's message, "" when there was none."""
        raw: bytes = self._lib.velkor_last_error()
        return raw.decode("utf-8", "replace")

    def result(self) -> dict[str, Any]:
        """The result snapshot, parsed."""
        raw: bytes = self._lib.velkor_result_json()
        if self._last_run is not None and raw == self._last_run[0]:
            return dict(self._last_run[1])
        snapshot: dict[str, Any] = json.loads(raw.decode("utf-8"))
        return snapshot

    def _remember(self, snapshot: dict[str, Any]) -> dict[str, Any]:
        """snapshot as what the record reads as until it changes."""
        self._last_run = (self._lib.velkor_result_json(), dict(snapshot))
        return snapshot

    def _cut_short(self, measured: set[str], phase: str) -> None:
        """The running test was cut short by an interrupt or a callback's
        exception: the record reads as far as the run got."""
        self._remember(_as_far_as(self.result(), measured, phase))

    def snapshot(self) -> Snapshot:
        """The result snapshot as a Snapshot."""
        return Snapshot.from_dict(self.result())

    def set_tick(self, fn: Optional[TickCallback]) -> None:
        """Registers fn(phase, percent, value) for the internet test's
        progress events, or None to remove it."""
        tick = _TICK_CB(0) if fn is None else _TICK_CB(self._trampoline(fn))  # 0: NULL
        with self._tick_lock:
            self._lib.velkor_set_tick(tick)
            if self._tick is not None:
                self._retired.append(self._tick)
            self._tick = tick if fn is not None else None
            if self._runs == 0:
                self._retired.clear()

    def _trampoline(self, fn: TickCallback) -> Callable[[bytes, int, float], None]:
        # ctypes would print an exception escaping a callback and go on, for
        # every event; the first is kept instead and the run cancelled.
        def tick(phase: bytes, percent: int, value: float) -> None:
            if self._callback_error is not None:
                return
            try:
                fn(phase.decode(), percent, value)
            except BaseException as e:  # noqa: B902 - raised again after the run
                self._callback_error = e
                self._lib.velkor_cancel()
        return tick

    def _check(self, value: float) -> float:
        if value < 0:
            raise VelkorError(self.last_error)
        return value

    def _run(self, call: Callable[[], _T]) -> _T:
        """Runs a blocking library call on a worker thread. The calling
        thread waits in short waits, which KeyboardInterrupt can break; the
        test is then cancelled, waited for, and the interrupt raised."""
        outcome: list[Any] = []
        done = threading.Event()

        def work() -> None:
            try:
                outcome.append(call())
            except BaseException as e:  # noqa: B902 - handed to the caller
                outcome.append(e)
            finally:
                done.set()

        with self._tick_lock:
            self._runs += 1
            self._callback_error = None
            self._cancel_asked = False
        # An Event, not Thread.join: a join that an interrupt breaks may
        # leave the thread looking finished while it still runs.
        worker = threading.Thread(target=work, name="velkor-test", daemon=True)
        try:
            worker.start()
            try:
                while not done.wait(0.1):
                    pass
            except KeyboardInterrupt:
                while not done.is_set():
                    self._lib.velkor_cancel()
                    done.wait(0.05)
                raise
        finally:
            with self._tick_lock:
                self._runs -= 1
                if self._runs == 0:
                    self._retired.clear()
        worker.join()
        error, self._callback_error = self._callback_error, None
        if error is not None:
            raise error
        if isinstance(outcome[0], BaseException):
            raise outcome[0]
        result: _T = outcome[0]
        return result

    # -- LAN ----------------------------------------------------------------
    def start_server(self, port: int) -> None:
        """Starts the LAN test server on every IPv4 address of port."""
        self._check(self._lib.velkor_start_server(port))

    def stop_server(self) -> None:
        """Stops the LAN test server and waits for its connections to end."""
        self._lib.velkor_stop_server()

    def ping(self, host: str, port: int, count: int = 5) -> float:
        """The mean round trip in ms over count new connections."""
        if _checkable(host, port):
            check_lan_peer(host, port)
        return self._check(
            self._run(lambda: float(self._lib.velkor_ping(_text(host), port, count))))

    def download(self, host: str, port: int, duration_ms: int = 2000) -> float:
        """Mbit/s received from the LAN server over duration_ms."""
        if _checkable(host, port):
            check_lan_peer(host, port)
        return self._transfer("download", host, port, duration_ms)

    def upload(self, host: str, port: int, duration_ms: int = 2000) -> float:
        """Mbit/s the LAN server acknowledged over duration_ms."""
        if _checkable(host, port):
            check_lan_peer(host, port)
        return self._transfer("upload", host, port, duration_ms)

    def _transfer(self, what: str, host: str, port: int, duration_ms: int,
                  measured: Optional[set[str]] = None) -> float:
        """One transfer through the library, timed and judged as the tool
        judges it. measured: what the run it is part of has measured so far
        (None: a transfer on its own, the record's other figures stand)."""
        call = self._lib.velkor_download if what == "download" else self._lib.velkor_upload
        start = time.monotonic()
        rate = self._check(self._run(lambda: float(call(_text(host), port, duration_ms))))
        if self._cancel_asked or not _checkable(host, port):
            return rate
        fault = _transfer_fault(what, _host_port(host, port), rate, time.monotonic() - start,
                                duration_ms if duration_ms > 0 else 2000,
                                lambda: _answers(host, port))
        if fault:
            if measured is None:
                measured = set(_ALL_FIGURES) - {_FIGURES[what][0]}
            raise VelkorError(fault, _as_far_as(self.result(), measured, what))
        return rate

    def run_all(self, host: str, port: int, duration_ms: int = 2000) -> dict[str, Any]:
        """Ping, download and upload, each checked as the tool checks it,
        the path left to go quiet before the ping and the upload; returns
        the snapshot, "phase" "complete". A failure raises VelkorError
        with the snapshot as far as it got."""
        if not _checkable(host, port):  # the library's own word on it
            self._check(
                self._run(lambda: int(self._lib.velkor_run_all(_text(host), port, duration_ms))))
            return self.result()
        check_lan_peer(host, port)
        measured: set[str] = set()
        _wait_for_quiet(host, port, lambda: self._cancel_asked, ping=True)
        try:
            self._check(self._run(lambda: float(self._lib.velkor_ping(_text(host), port, 5))))
        except VelkorError as e:
            raise VelkorError(f"{_host_port(host, port)} did not answer as a velkor server "
                              f"({e})", _as_far_as(self.result(), measured, "ping")) from None
        except BaseException:
            self._cut_short(measured, "ping")
            raise
        measured.add("ping_ms")
        for what in ("download", "upload"):
            if what == "upload":
                _wait_for_quiet(host, port, lambda: self._cancel_asked, ping=True)
            try:
                self._transfer(what, host, port, duration_ms, measured)
            except VelkorError as e:
                raise VelkorError(str(e), e.snapshot or _as_far_as(self.result(), measured, what)
                                  ) from None
            except BaseException:
                self._cut_short(measured, what)
                raise
            measured |= {_FIGURES[what][0], "duration_ms"}
        # single tests in a row: the record keeps an earlier internet run's
        # jitter, which is no figure of this one
        whole = self.result()
        whole.update(phase="complete", jitter_ms=None)
        return self._remember(whole)

    # -- internet -----------------------------------------------------------
    def internet_run(self, base_url: str, on_tick: Optional[TickCallback] = None,
                     check: bool = True) -> dict[str, Any]:
        """Runs the internet test against base_url; on_tick, if given,
        receives the progress events. Returns the snapshot. The endpoints
        are checked first, as the velkor tool checks them, so that a base
        URL that is no speed-test server raises VelkorError instead of
        giving figures; check=False leaves that to the caller. Idle is
        timed once the path has gone quiet. A phase that stalled while the
        server stopped answering, or that moved nothing, raises VelkorError
        with the snapshot as far as it got. A base URL with a query or a
        fragment is a ValueError."""
        base = _base_of(base_url) if base_url else base_url
        if check and base:
            check_endpoints(base)
        if base:
            _wait_for_quiet(*_origin(base))
        progress: dict[str, list[tuple[int, float]]] = {"download": [], "upload": []}

        def tick(phase: str, percent: int, value: float) -> None:
            if phase in progress:
                progress[phase].append((percent, value))
            if on_tick is not None:
                on_tick(phase, percent, value)

        self.set_tick(tick)
        try:
            rc = self._run(lambda: int(self._lib.velkor_internet_run(_text(base_url))))
        except BaseException:
            reached = self.result()["phase"]
            self._cut_short(_measured_before(reached), reached)
            raise
        finally:
            self.set_tick(None)
        snapshot = self.result()
        if rc < 0:
            reached = snapshot["phase"]
            raise VelkorError(self.last_error,
                              _as_far_as(snapshot, _measured_before(reached), reached))
        if not base or self._cancel_asked:
            return snapshot
        for phase in ("download", "upload"):
            stalled = _stalled_after(progress[phase])
            if stalled is not None and not _server_answers(base):
                raise VelkorError(f"the {phase} stalled after {stalled:.1f} s of 3 s: the server "
                                  "stopped answering",
                                  # the phases after it ran against a server that had gone
                                  _as_far_as(snapshot, _measured_before(phase), phase))
        for phase, resource in (("download", "garbage"), ("upload", "empty")):
            if snapshot[_FIGURES[phase][0]] == 0.0:
                preposition = "from" if phase == "download" else "to"
                raise VelkorError(f"the {phase} {preposition} {base}/{resource} moved no data",
                                  _as_far_as(snapshot, set(_ALL_FIGURES) - {_FIGURES[phase][0]},
                                             phase))
        return snapshot


_ALL_FIGURES = ("ping_ms", "jitter_ms", "download_mbps", "upload_mbps", "duration_ms")
_PHASES = ("idle", "ping", "download", "upload", "complete")


def _measured_before(phase: str) -> set[str]:
    """The figures of the internet test's phases before phase."""
    return {f for earlier in ("ping", "download", "upload")
            if _PHASES.index(earlier) < _PHASES.index(phase) for f in _FIGURES[earlier]}


def _checkable(host: Any, port: Any) -> bool:
    """Arguments the library would take: the others get its own message."""
    return isinstance(host, str) and isinstance(port, int) and 0 < port <= 65535
