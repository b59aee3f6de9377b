"""Python binding of libvelkor, on the standard library's ctypes only.

    import velkor
    lib = velkor.Velkor()                    # libvelkor.so.2, through the loader
    print(lib.ping("192.0.2.10", 5203))      # mean round trip in ms
    snap = lib.run_all("192.0.2.10", 5203)   # the result snapshot as a dict
    print(lib.snapshot().download_mbps)      # or as a Snapshot

The library is the one the dynamic loader finds by its SONAME, unless a
path is given to Velkor() or set in $VELKOR_LIBRARY.

Failures raise VelkorError carrying the library's last-error text. Tests
run on a worker thread while the calling thread waits, so Ctrl-C cancels
the running test and KeyboardInterrupt is raised once it has stopped. An
exception raised by a progress callback cancels the run and is raised once
the run has returned.
"""

from __future__ import annotations

import ctypes
import dataclasses
import json
import os
import threading
from typing import Any, Callable, Optional, TypeVar

__all__ = ["Velkor", "VelkorError", "Snapshot", "TickCallback", "SONAME"]

# The library's name for the loader; the tests check it against the build's.
SONAME = "libvelkor.so.2"

_TICK_CB = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int, ctypes.c_double)

TickCallback = Callable[[str, int, float], Any]
"""fn(phase, percent, value): "ping" (value in ms), "download", "upload"
(value in Mbit/s) or "complete" (the upload rate)."""

_T = TypeVar("_T")


class VelkorError(RuntimeError):
    """A test or server call failed; the message is the library's."""


@dataclasses.dataclass(frozen=True)
class Snapshot:
    """The library's result record."""

    ping_ms: float
    download_mbps: float
    upload_mbps: float
    duration_ms: int
    jitter_ms: float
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
        self._lib.velkor_cancel()

    @property
    def last_error(self) -> str:
        """The latest failure's message, "" when there was none."""
        raw: bytes = self._lib.velkor_last_error()
        return raw.decode("utf-8", "replace")

    def result(self) -> dict[str, Any]:
        """The result snapshot, parsed."""
        raw: bytes = self._lib.velkor_result_json()
        snapshot: dict[str, Any] = json.loads(raw.decode("utf-8"))
        return snapshot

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
        return self._check(
            self._run(lambda: float(self._lib.velkor_ping(_text(host), port, count))))

    def download(self, host: str, port: int, duration_ms: int = 2000) -> float:
        """Mbit/s received from the LAN server over duration_ms."""
        return self._check(
            self._run(lambda: float(self._lib.velkor_download(_text(host), port, duration_ms))))

    def upload(self, host: str, port: int, duration_ms: int = 2000) -> float:
        """Mbit/s the LAN server acknowledged over duration_ms."""
        return self._check(
            self._run(lambda: float(self._lib.velkor_upload(_text(host), port, duration_ms))))

    def run_all(self, host: str, port: int, duration_ms: int = 2000) -> dict[str, Any]:
        """Ping, download and upload; returns the snapshot."""
        self._check(
            self._run(lambda: int(self._lib.velkor_run_all(_text(host), port, duration_ms))))
        return self.result()

    # -- internet -----------------------------------------------------------
    def internet_run(self, base_url: str,
                     on_tick: Optional[TickCallback] = None) -> dict[str, Any]:
        """Runs the internet test against base_url; on_tick, if given,
        receives the progress events. Returns the snapshot."""
        if on_tick is not None:
            self.set_tick(on_tick)
        try:
            self._check(self._run(lambda: int(self._lib.velkor_internet_run(_text(base_url)))))
        finally:
            if on_tick is not None:
                self.set_tick(None)
        return self.result()
