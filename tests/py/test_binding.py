"""The Python binding: the C interface used from another language."""

import os
import threading
import time

import pytest

import velkor
from conftest import free_port


@pytest.fixture
def lib():
    v = velkor.Velkor()
    v.init()
    yield v
    v.set_tick(None)
    v.cleanup()


@pytest.fixture
def server_port(lib):
    for _ in range(5):
        port = free_port()
        try:
            lib.start_server(port)
            break
        except velkor.VelkorError:
            continue
    yield port
    lib.stop_server()


def test_frame(lib):
    assert lib.version == os.environ.get("VELKOR_EXPECTED_VERSION", lib.version)
    assert velkor.SONAME == os.environ.get("VELKOR_EXPECTED_SONAME", velkor.SONAME)
    assert lib.last_error == ""
    assert lib.result() == {"ping_ms": 0.0, "download_mbps": 0.0, "upload_mbps": 0.0,
                            "duration_ms": 0, "jitter_ms": 0.0, "server": "lan",
                            "phase": "idle"}


def test_lan_measurements(lib, server_port):
    assert lib.ping("127.0.0.1", server_port, 3) > 0
    assert lib.download("127.0.0.1", server_port, 200) > 0
    assert lib.upload("127.0.0.1", server_port, 200) > 0
    snap = lib.run_all("127.0.0.1", server_port, 200)
    assert snap["phase"] == "complete"
    assert snap["server"] == f"127.0.0.1:{server_port}"


@pytest.mark.parametrize("call,message", [
    (lambda v, p: v.ping(None, 1), "Invalid host or port"),
    (lambda v, p: v.ping("127.0.0.1", p, 2), "No pings succeeded"),
    (lambda v, p: v.download("127.0.0.1", p, 100), "Connect to host failed"),
    (lambda v, p: v.run_all("127.0.0.1", p, 100), "All tests failed"),
    (lambda v, p: v.internet_run(""), "Invalid or empty base_url"),
])
def test_failures_raise_with_the_library_message(lib, call, message):
    with pytest.raises(velkor.VelkorError, match=f"^{message}$"):
        call(lib, free_port())


def test_internet_run_with_a_python_callback(lib, web_server):
    events = []
    snap = lib.internet_run(web_server, lambda *e: events.append(e))
    assert snap["phase"] == "complete"
    assert [e[0] for e in events[:10]] == ["ping"] * 10
    assert events[-1][0] == "complete" and events[-1][1] == 100
    assert events[-1][2] == pytest.approx(snap["upload_mbps"])


def test_callback_may_cancel_the_run(lib, web_server):
    def tick(phase, percent, value):
        if phase == "download":
            lib.cancel()

    with pytest.raises(velkor.VelkorError, match="^Cancelled by user$"):
        lib.internet_run(web_server, tick)
    assert lib.result()["phase"] == "download"


def test_cancel_from_another_thread(lib, server_port):
    timer = threading.Timer(0.3, lib.cancel)
    timer.start()
    start = time.monotonic()
    rate = lib.download("127.0.0.1", server_port, 30000)
    timer.join()
    assert time.monotonic() - start < 5
    assert rate > 0
    assert lib.last_error == "Cancelled by user"
