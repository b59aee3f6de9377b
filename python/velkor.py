"""Python binding of libvelkor, on the standard library's ctypes only.

    import velkor
    lib = velkor.Velkor()                   # finds the library by its SONAME
    print(lib.ping("192.0.2.10", 5203))     # mean round trip in ms
    print(lib.run_all("192.0.2.10", 5203))  # the result snapshot as a dict

Failures raise VelkorError carrying the library's last-error text. The
library is found through $VELKOR_LIBRARY, then the build tree beside this
file, then the dynamic loader's usual places.
"""

import ctypes
import ctypes.util
import json
import os
import threading

__all__ = ["Velkor", "VelkorError", "TICK_CB", "SONAME"]

# The library's name for the loader; the tests check it against the build's.
SONAME = "libvelkor.so.2"

TICK_CB = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int, ctypes.c_double)


class VelkorError(RuntimeError):
    """A test or server call failed; the message is the library's."""


def _candidates():
    env = os.environ.get("VELKOR_LIBRARY")
    if env:
        yield env
        return
    here = os.path.dirname(os.path.abspath(__file__))
    for build in ("build/dev", "build"):
        yield os.path.join(here, "..", build, SONAME)
    yield os.path.join(here, "..", "lib", SONAME)
    found = ctypes.util.find_library("velkor")
    yield found or SONAME


def _load():
    errors = []
    for path in _candidates():
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            errors.append(str(e))
    raise OSError("libvelkor not found: " + "; ".join(errors))


_SIGNATURES = {
    "velkor_init": (ctypes.c_int, []),
    "velkor_cleanup": (None, []),
    "velkor_version": (ctypes.c_char_p, []),
    "velkor_set_tick": (None, [TICK_CB]),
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


def _text(value):
    return value.encode("utf-8") if isinstance(value, str) else value


class Velkor:
    """The library's functions, with -1 turned into VelkorError."""

    def __init__(self, path=None):
        self._lib = ctypes.CDLL(path) if path else _load()
        for name, (restype, argtypes) in _SIGNATURES.items():
            fn = getattr(self._lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        # A callback stays alive while registered, and a replaced one until
        # no run that may still call it is in progress.
        self._tick = None
        self._retired = []
        self._runs = 0
        self._tick_lock = threading.Lock()

    # -- frame --------------------------------------------------------------
    def init(self):
        self._lib.velkor_init()

    def cleanup(self):
        self._lib.velkor_cleanup()

    @property
    def version(self):
        return self._lib.velkor_version().decode()

    def cancel(self):
        self._lib.velkor_cancel()

    @property
    def last_error(self):
        return self._lib.velkor_last_error().decode("utf-8", "replace")

    def result(self):
        """The result snapshot, parsed."""
        return json.loads(self._lib.velkor_result_json().decode("utf-8"))

    def set_tick(self, fn):
        """Registers fn(phase: str, percent: int, value: float), or None."""
        tick = TICK_CB() if fn is None else TICK_CB(
            lambda phase, percent, value: fn(phase.decode(), percent, value))
        with self._tick_lock:
            self._lib.velkor_set_tick(tick)
            if self._tick is not None:
                self._retired.append(self._tick)
            self._tick = tick if fn is not None else None
            if self._runs == 0:
                self._retired.clear()

    def _check(self, value):
        if value < 0:
            raise VelkorError(self.last_error)
        return value

    # -- LAN ----------------------------------------------------------------
    def start_server(self, port):
        self._check(self._lib.velkor_start_server(port))

    def stop_server(self):
        self._lib.velkor_stop_server()

    def ping(self, host, port, count=5):
        return self._check(self._lib.velkor_ping(_text(host), port, count))

    def download(self, host, port, duration_ms=2000):
        return self._check(self._lib.velkor_download(_text(host), port, duration_ms))

    def upload(self, host, port, duration_ms=2000):
        return self._check(self._lib.velkor_upload(_text(host), port, duration_ms))

    def run_all(self, host, port, duration_ms=2000):
        self._check(self._lib.velkor_run_all(_text(host), port, duration_ms))
        return self.result()

    # -- internet -----------------------------------------------------------
    def internet_run(self, base_url, on_tick=None):
        """Runs the internet test; on_tick, if given, receives the events."""
        with self._tick_lock:
            self._runs += 1
        try:
            if on_tick is not None:
                self.set_tick(on_tick)
            try:
                self._check(self._lib.velkor_internet_run(_text(base_url)))
            finally:
                if on_tick is not None:
                    self.set_tick(None)
        finally:
            with self._tick_lock:
                self._runs -= 1
                if self._runs == 0:
                    self._retired.clear()
        return self.result()
