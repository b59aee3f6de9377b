"""Python binding of libvelkor, on the standard library's ctypes only.

    import velkor
    lib = velkor.Velkor()                    # libvelkor.so.2, through the loader
    print(lib.ping("192.0.2.10", 5203))      # mean round trip in ms
    result = lib.run_all("192.0.2.10", 5203, probes=True)
    print(result["download_mbps"], result["loaded"]["rpm"])
    print(lib.snapshot().download_mbps)      # the record as a Snapshot

The library is the one the dynamic loader finds by its SONAME, unless a
path is given to Velkor() or set in $VELKOR_LIBRARY.

Every test is one measurement of the library's (velkor_measure): the
server checked first, the path left to go quiet, latency probed idle and
under load beside it, and its figures judged before they count. So a host
that is no velkor server, a web server that is no speed-test endpoint, a
transfer that moved nothing, that the server ended early or that stalled
raise VelkorError with the library's text and code; the error's snapshot
then shows no figure for what was not measured. Tests run on a worker
thread while the calling thread waits, so Ctrl-C cancels the running test
and KeyboardInterrupt is raised once it has stopped. An exception raised
by a progress callback cancels the run and is raised once the run has
returned.
"""

from __future__ import annotations

import ctypes
import dataclasses
import json
import os
import threading
from typing import Any, Callable, Optional, TypeVar

__all__ = ["Velkor", "VelkorError", "InvalidArgument", "Snapshot", "TickCallback", "SONAME", "check_endpoints",
           "check_lan_peer"]

# The library's name for the loader; the tests check it against the build's.
SONAME = "libvelkor.so.2"

_TICK_CB = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int, ctypes.c_double)
_PROGRESS_CB = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int, ctypes.c_double,
                                ctypes.c_void_p)

TickCallback = Callable[[str, int, float], Any]
"""fn(phase, percent, value): "ping" (value in ms), "download", "upload"
(value in Mbit/s) or "complete" (the upload rate)."""

_T = TypeVar("_T")

# The library's codes by name (velkor.h), as VelkorError.code_name gives them.
_E_INVALID = 1


class VelkorError(RuntimeError):
    """A test or server call failed, with its cause. code is the library's
    (code_name: "VELKOR_E_STALLED", "VELKOR_E_NOT_SERVER"...). snapshot,
    when a test got under way, is the result record as far as it got: None
    for every figure it did not measure, and "phase" where it failed;
    result is the whole of the measurement's result."""

    def __init__(self, message: str, snapshot: Optional[dict[str, Any]] = None,
                 code: int = 0, code_name: str = "",
                 result: Optional[dict[str, Any]] = None) -> None:
        super().__init__(message)
        self.snapshot = snapshot
        self.code = code
        self.code_name = code_name
        self.result = result


class InvalidArgument(VelkorError, ValueError):
    """An argument or option the library cannot take (VELKOR_E_INVALID)."""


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


_RECORD = tuple(f.name for f in dataclasses.fields(Snapshot))


class _Options(ctypes.Structure):
    """velkor_options, as velkor.h lays it out; its size tells the library
    which members this module knows."""
    _fields_ = [
        ("size", ctypes.c_uint),
        ("url", ctypes.c_char_p),
        ("host", ctypes.c_char_p),
        ("port", ctypes.c_int),
        ("duration_ms", ctypes.c_int),
        ("probes", ctypes.c_int),
        ("only", ctypes.c_char_p),
        ("check", ctypes.c_int),
        ("pings", ctypes.c_int),
        ("test", ctypes.c_char_p),
        ("directions", ctypes.c_char_p),
        ("max_ms", ctypes.c_int),
        ("urls", ctypes.POINTER(ctypes.c_char_p)),
        ("family", ctypes.c_char_p),
    ]


_SIGNATURES = {
    "velkor_init": (ctypes.c_int, []),
    "velkor_cleanup": (None, []),
    "velkor_version": (ctypes.c_char_p, []),
    "velkor_set_tick": (None, [_TICK_CB]),
    "velkor_cancel": (None, []),
    "velkor_last_error": (ctypes.c_char_p, []),
    "velkor_last_error_code": (ctypes.c_int, []),
    "velkor_error_name": (ctypes.c_char_p, [ctypes.c_int]),
    "velkor_result_json": (ctypes.c_char_p, []),
    "velkor_start_server": (ctypes.c_int, [ctypes.c_int]),
    "velkor_stop_server": (None, []),
    "velkor_ping": (ctypes.c_double, [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]),
    "velkor_download": (ctypes.c_double, [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]),
    "velkor_upload": (ctypes.c_double, [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]),
    "velkor_run_all": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]),
    "velkor_internet_run": (ctypes.c_int, [ctypes.c_char_p]),
    "velkor_options_init": (None, [ctypes.POINTER(_Options)]),
    "velkor_measure": (ctypes.c_int, [ctypes.POINTER(_Options), _PROGRESS_CB, ctypes.c_void_p]),
    "velkor_measure_json": (ctypes.c_char_p, []),
    "velkor_check_internet": (ctypes.c_int, [ctypes.c_char_p]),
    "velkor_check_lan": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
}


def _load(path: Optional[str]) -> ctypes.CDLL:
    path = path or os.environ.get("VELKOR_LIBRARY") or SONAME
    try:
        return ctypes.CDLL(path)
    except OSError as e:
        hint = "" if os.sep in path else " (install libvelkor2, or set VELKOR_LIBRARY)"
        raise OSError(f"cannot load {path}{hint}: {e}") from None


def _text(value: Optional[str | bytes]) -> Optional[bytes]:
    return value.encode("utf-8") if isinstance(value, str) else value


def _checkable(host: Any, port: Any) -> bool:
    """Arguments the library would take: the others get its own message."""
    return isinstance(host, str) and isinstance(port, int) and 0 < port <= 65535


_default: Optional["Velkor"] = None


def _default_lib() -> "Velkor":
    global _default
    if _default is None:
        _default = Velkor()
    return _default


def check_endpoints(base_url: str) -> None:
    """Whether base_url offers the internet test's endpoints, as a
    measurement checks them first: VelkorError with the cause when not,
    ValueError for a base URL with a query or a fragment."""
    _default_lib().check_endpoints(base_url)


def check_lan_peer(host: str, port: int) -> None:
    """Whether host:port answers as a velkor LAN test server: VelkorError
    with the cause when not."""
    _default_lib().check_lan_peer(host, port)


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
        # the record as the last measurement left it, and what it reads as
        # (None for what the run did not measure), until the record changes
        self._last_run: Optional[tuple[bytes, dict[str, Any]]] = None
        # The last call's failure, read on the thread that made it: the
        # library keeps each thread's apart, as errno is kept.
        self._failure: tuple[int, str] = (0, "")

    # -- frame --------------------------------------------------------------
    def init(self) -> None:
        """Resets the result record, the last error and the cancel flag."""
        self._called(self._lib.velkor_init())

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
        self._lib.velkor_cancel()

    @property
    def last_error(self) -> str:
        """The message of the failure of this object's latest call, "" when
        there was none."""
        return self._failure[1]

    @property
    def last_error_code(self) -> int:
        """The code of the failure of this object's latest call (0 when
        there was none)."""
        return self._failure[0]

    def _called(self, value: _T) -> _T:
        """value, the result of a call just made on this thread, with the
        thread's failure kept for last_error."""
        raw: bytes = self._lib.velkor_last_error()
        self._failure = (int(self._lib.velkor_last_error_code()), raw.decode("utf-8", "replace"))
        return value

    def error_name(self, code: int) -> str:
        """The code's name, "VELKOR_E_STALLED"; "" for an unknown one."""
        raw: bytes = self._lib.velkor_error_name(code)
        return raw.decode()

    def result(self) -> dict[str, Any]:
        """The result record, parsed: as far as the last measurement got,
        until another call changes the record."""
        raw: bytes = self._lib.velkor_result_json()
        if self._last_run is not None and raw == self._last_run[0]:
            return dict(self._last_run[1])
        snapshot: dict[str, Any] = json.loads(raw.decode("utf-8"))
        return snapshot

    def snapshot(self) -> Snapshot:
        """The result record as a Snapshot."""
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
            raise self._library_error(self.last_error)
        return value

    def _library_error(self, message: str, result: Optional[dict[str, Any]] = None
                       ) -> Exception:
        """The exception for a failure of the library's, from its code."""
        code = self.last_error_code
        snapshot = None
        if result is not None:
            snapshot = {k: result[k] for k in _RECORD if k in result}
            # the first figure that failed names the run's failure
            failures = result.get("failures") or {}
            message = next((failures[f] for f in ("ping", "download", "upload") if f in failures),
                           message)
        kind = InvalidArgument if code == _E_INVALID else VelkorError
        return kind(message, snapshot, code, self.error_name(code), result)

    def _run(self, call: Callable[[], _T]) -> _T:
        """Runs a blocking library call on a worker thread. The calling
        thread waits in short waits, which KeyboardInterrupt can break; the
        test is then cancelled, waited for, and the interrupt raised."""
        outcome: list[Any] = []
        done = threading.Event()

        def work() -> None:
            try:
                outcome.append(self._called(call()))
            except BaseException as e:  # noqa: B902 - handed to the caller
                outcome.append(e)
            finally:
                done.set()

        with self._tick_lock:
            self._runs += 1
            self._callback_error = None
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

    # -- one measurement ------------------------------------------------------
    def measure(self, url: Optional[str] = None, host: Optional[str] = None, port: int = 0,
                duration_ms: int = 0, probes: bool = True, only: Optional[str] = None,
                check: bool = True,
                on_progress: Optional[Callable[[str, int, float], Any]] = None,
                test: Optional[str] = None, directions: Optional[str] = None, max_ms: int = 0,
                urls: Optional[list[str]] = None, family: Optional[str] = None
                ) -> dict[str, Any]:
        """One whole test, as the velkor command makes it: the internet test
        against url, or the LAN test against host:port (only: "download"
        or "upload" for that transfer alone, "ping" for the ping). Returns the result (see
        libvelkor(3)): the record's figures, None for what was not
        measured, and with probes "loaded", latency idle and under load
        and the RPM. on_progress(phase, percent, value) hears "check",
        "quiet", "ping", "download", "upload" and "complete". A failure
        raises VelkorError with the result as far as it got; so does a run
        cancel() stopped, its code VELKOR_E_CANCELLED. test="responsiveness"
        runs the IETF draft's test against url (directions: "in turn",
        "download", "upload" or "together"; max_ms bounds it): its figures
        per direction, with their confidence, in result["responsiveness"].
        urls (instead of url): the nearest of several servers is measured,
        each listed in result["servers"]; family "4" or "6" keeps to one
        address family, named with the address in result["family"] and
        result["address"]."""
        options = _Options()
        self._lib.velkor_options_init(ctypes.byref(options))
        options.url = _text(url)
        options.host = _text(host)
        options.port = port
        options.duration_ms = duration_ms
        options.probes = 1 if probes else 0
        options.only = _text(only)
        options.check = 1 if check else 0
        options.test = _text(test)
        options.directions = _text(directions)
        options.max_ms = max_ms
        # kept alive until the call returns: the library reads them meanwhile
        listed = None
        if urls is not None:
            listed = (ctypes.c_char_p * (len(urls) + 1))(*[u.encode("utf-8") for u in urls], None)
            options.urls = ctypes.cast(listed, ctypes.POINTER(ctypes.c_char_p))
        options.family = _text(family)
        callback = _PROGRESS_CB(0) if on_progress is None else _PROGRESS_CB(
            self._progress_trampoline(on_progress))
        try:
            rc = self._run(lambda: int(self._lib.velkor_measure(ctypes.byref(options), callback,
                                                                 None)))
        finally:
            self._remember()
        result: dict[str, Any] = json.loads(self._lib.velkor_measure_json().decode("utf-8"))
        if rc < 0:
            raise self._library_error(self.last_error, result)
        return result

    def _progress_trampoline(self, fn: Callable[[str, int, float], Any]
                             ) -> Callable[[bytes, int, float, Optional[int]], None]:
        tick = self._trampoline(fn)
        return lambda phase, percent, value, _user: tick(phase, percent, value)

    def _remember(self) -> None:
        """The record reads as the last measurement's result until it changes."""
        result = json.loads(self._lib.velkor_measure_json().decode("utf-8"))
        if all(k in result for k in _RECORD):
            self._last_run = (self._lib.velkor_result_json(), {k: result[k] for k in _RECORD})

    def check_endpoints(self, base_url: str) -> None:
        """Whether base_url offers the internet test's endpoints: a GET of
        BASE/empty, a short GET of BASE/garbage and a POST to BASE/empty,
        sent as the test sends them."""
        if self._run(lambda: int(self._lib.velkor_check_internet(_text(base_url)))) != 0:
            raise self._library_error(self.last_error)

    def check_lan_peer(self, host: str, port: int) -> None:
        """Whether host:port answers the ping exchange as a LAN test server."""
        if self._run(lambda: int(self._lib.velkor_check_lan(_text(host), port))) != 0:
            raise self._library_error(self.last_error)

    # -- LAN ----------------------------------------------------------------
    def start_server(self, port: int) -> None:
        """Starts the LAN test server on every IPv4 address of port."""
        self._check(self._called(self._lib.velkor_start_server(port)))

    def stop_server(self) -> None:
        """Stops the LAN test server and waits for its connections to end."""
        self._lib.velkor_stop_server()

    def ping(self, host: str, port: int, count: int = 5) -> float:
        """The mean round trip in ms over count new connections."""
        if _checkable(host, port):
            self.check_lan_peer(host, port)
        return self._check(
            self._run(lambda: float(self._lib.velkor_ping(_text(host), port, count))))

    def download(self, host: str, port: int, duration_ms: int = 2000) -> float:
        """Mbit/s received from the LAN server over duration_ms."""
        return self._transfer("download", host, port, duration_ms)

    def upload(self, host: str, port: int, duration_ms: int = 2000) -> float:
        """Mbit/s the LAN server acknowledged over duration_ms."""
        return self._transfer("upload", host, port, duration_ms)

    def _transfer(self, what: str, host: str, port: int, duration_ms: int) -> float:
        """A transfer cut short by cancel() measured nothing, and raises as
        every measurement does."""
        if not _checkable(host, port):  # the library's own word on it
            call = self._lib.velkor_download if what == "download" else self._lib.velkor_upload
            return self._check(self._run(lambda: float(call(_text(host), port, duration_ms))))
        result = self.measure(host=host, port=port, duration_ms=duration_ms, probes=False,
                              only=what)
        measured: float = result[f"{what}_mbps"]
        return measured

    def run_all(self, host: str, port: int, duration_ms: int = 2000,
                probes: bool = False) -> dict[str, Any]:
        """Ping, download and upload as one measurement, each judged as the
        tool judges it; returns the result, "phase" "complete", with probes
        "loaded" too. A failure raises VelkorError with the result as far
        as it got."""
        if not _checkable(host, port):  # the library's own word on it
            self._check(
                self._run(lambda: int(self._lib.velkor_run_all(_text(host), port, duration_ms))))
            return self.result()
        return self.measure(host=host, port=port, duration_ms=duration_ms, probes=probes)

    # -- internet -----------------------------------------------------------
    def internet_run(self, base_url: str, on_tick: Optional[TickCallback] = None,
                     check: bool = True, probes: bool = True) -> dict[str, Any]:
        """Runs the internet test against base_url; on_tick, if given,
        receives its progress events. Returns the result, with probes
        "loaded": latency idle and under load, loss, TLS handshakes and the
        RPM. The endpoints are checked first, so that a base URL that is no
        speed-test server raises VelkorError instead of giving figures;
        check=False leaves that to the caller. A phase that stalled while
        the server stopped answering, or that moved nothing, raises
        VelkorError with the result as far as it got. A base URL with a
        query or a fragment is a ValueError."""
        if not base_url:  # the library's own word on it
            self._check(self._run(lambda: int(self._lib.velkor_internet_run(_text(base_url)))))

        def tick(phase: str, percent: int, value: float) -> None:
            if on_tick is not None and phase not in ("check", "quiet"):
                on_tick(phase, percent, value)

        return self.measure(url=base_url, probes=probes, check=check, on_progress=tick)
