"""The Python binding: the C interface used from another language."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import velkor
from conftest import (REFUSED_ENDPOINTS, ROOT, RefusedEndpoint, free_port, start_web_server,
                      stop)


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
    (lambda v, p: v.run_all("127.0.0.1", 0, 100), "Invalid host or port"),
    (lambda v, p: v.internet_run(""), "Invalid or empty base_url"),
    # a host that is no velkor server is named with its cause, as the tool names it
    (lambda v, p: v.ping("127.0.0.1", p, 2), "127.0.0.1:{port}: connection refused"),
    (lambda v, p: v.download("127.0.0.1", p, 100), "127.0.0.1:{port}: connection refused"),
    (lambda v, p: v.upload("127.0.0.1", p, 100), "127.0.0.1:{port}: connection refused"),
    (lambda v, p: v.run_all("127.0.0.1", p, 100), "127.0.0.1:{port}: connection refused"),
    (lambda v, p: v.ping("::1", p), "the LAN test speaks IPv4 and ::1 is IPv6"),
])
def test_failures_raise_with_their_cause(lib, call, message):
    port = free_port()
    with pytest.raises(velkor.VelkorError) as failed:
        call(lib, port)
    assert str(failed.value) == message.format(port=port)


def held_while(port, fn):
    """fn() while another socket listens on port."""
    with socket.socket() as s:
        s.bind(("0.0.0.0", port))
        s.listen(1)
        return fn()


@pytest.mark.parametrize("call,code", [
    (lambda v, p: v.run_all("127.0.0.1", p, 100), "VELKOR_E_CONNECT"),
    (lambda v, p: v.measure(host="127.0.0.1", port=p, only="sideways"), "VELKOR_E_INVALID"),
    (lambda v, p: v.measure(url="http://127.0.0.1:1/x?y"), "VELKOR_E_INVALID"),
    (lambda v, p: held_while(p, lambda: v.start_server(p)), "VELKOR_E_PORT_IN_USE"),
    # the responsiveness test's options, marshalled to the library and judged there
    (lambda v, p: v.measure(url="ftp://127.0.0.1/", test="responsiveness"), "VELKOR_E_INVALID"),
    (lambda v, p: v.measure(url="http://127.0.0.1:1", test="responsiveness",
                            directions="sideways"), "VELKOR_E_INVALID"),
    (lambda v, p: v.measure(host="127.0.0.1", port=p, test="responsiveness"), "VELKOR_E_INVALID"),
    (lambda v, p: v.measure(url=f"http://127.0.0.1:{p}", test="responsiveness",
                            directions="download"), "VELKOR_E_CONNECT"),
])
def test_failures_carry_the_library_s_code(lib, call, code):
    """The exception is chosen by the library's code, not by its text: an
    argument the library cannot take is an InvalidArgument, which is a
    ValueError too."""
    port = free_port()
    with pytest.raises(velkor.VelkorError) as failed:
        call(lib, port)
    assert failed.value.code_name == code and failed.value.code > 0, failed.value
    assert isinstance(failed.value, ValueError) == (code == "VELKOR_E_INVALID")
    if failed.value.result is not None:
        assert failed.value.result["error_code"] == code


def test_run_all_with_probes_gives_latency_under_load(lib, server_port):
    result = lib.run_all("127.0.0.1", server_port, 300, probes=True)
    assert result["phase"] == "complete" and result["test"] == "lan"
    loaded = result["loaded"]
    assert loaded["idle"]["samples"] > 0 and loaded["rpm"] > 0, loaded
    assert result["jitter_ms"] is None, "the LAN test makes no jitter"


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
    """A transfer cut short measured nothing: it raises, as every cancelled
    measurement does, and its code is read on the thread that ran it."""
    timer = threading.Timer(0.3, lib.cancel)
    timer.start()
    start = time.monotonic()
    with pytest.raises(velkor.VelkorError, match="^Cancelled by user$") as cancelled:
        lib.download("127.0.0.1", server_port, 30000)
    timer.join()
    assert time.monotonic() - start < 5
    assert cancelled.value.code_name == "VELKOR_E_CANCELLED"
    assert cancelled.value.result["download_mbps"] is None
    assert lib.last_error == "Cancelled by user"


def test_snapshot_as_a_dataclass(lib, server_port):
    lib.run_all("127.0.0.1", server_port, 200)
    snap = lib.snapshot()
    assert snap.phase == "complete" and snap.download_mbps > 0
    assert snap.as_dict() == lib.result()
    lib.ping("127.0.0.1", server_port, 1)
    assert lib.snapshot().phase == "ping", "the next test's record is its own"
    with pytest.raises(KeyError):
        velkor.Snapshot.from_dict({"phase": "idle"})


# -- in a Python process of its own ------------------------------------------

def python_child(code, **env):
    """Starts Debian's Python on code, with the binding importable; the
    library is the one $VELKOR_LIBRARY names unless env says otherwise."""
    environ = {**os.environ, "PYTHONPATH": os.path.join(ROOT, "python"), **env}
    environ = {k: v for k, v in environ.items() if v is not None}
    return subprocess.Popen([sys.executable, "-c", code], env=environ, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def installed_for_the_loader(soname):
    """Whether the dynamic loader finds soname without help (the package
    installed: /usr/lib/<triplet>/)."""
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    return subprocess.run([sys.executable, "-c", f"import ctypes; ctypes.CDLL({soname!r})"],
                          env=env, capture_output=True).returncode == 0


@pytest.mark.parametrize("where", ["nowhere", "named", "loader"])
def test_the_library_is_found_by_its_soname_and_never_in_the_build_tree(where):
    library = os.environ["VELKOR_LIBRARY"]
    env = {"nowhere": {"VELKOR_LIBRARY": None, "LD_LIBRARY_PATH": None},
           "named": {"LD_LIBRARY_PATH": None},
           "loader": {"VELKOR_LIBRARY": None,
                      "LD_LIBRARY_PATH": os.path.dirname(library)}}[where]
    # started from the source tree, beside build/, where the old module looked
    child = python_child("import velkor; print(velkor.Velkor().version)", **env)
    out, err = child.communicate(timeout=30)
    if where == "nowhere" and not installed_for_the_loader(velkor.SONAME):
        assert child.returncode == 1
        assert f"cannot load {velkor.SONAME} (install libvelkor2, or set VELKOR_LIBRARY)" in err
    else:
        assert child.returncode == 0, err
        assert out.strip() == os.environ.get("VELKOR_EXPECTED_VERSION", out.strip())


CTRL_C_CHILD = """
import json, sys, time, velkor
lib = velkor.Velkor()
{setup}
print("running", flush=True)
began = []


def measuring(*event):  # tells the parent the run's first event came
    if not began:
        began.append(event)
        print("measuring", flush=True)
    time.sleep(0.01)


start = time.monotonic()
try:
    {call}
except KeyboardInterrupt:
    print(f"interrupted after {{time.monotonic() - start:.1f}} s", lib.last_error, flush=True)
    print(json.dumps(lib.snapshot().as_dict()), flush=True)
    raise
"""


@pytest.mark.parametrize("test", ["download", "internet_run"])
def test_ctrl_c_cancels_the_running_test_and_raises(test, web_server):
    port = free_port()
    setup, call = {
        "download": (f"lib.start_server({port})", f"lib.download('127.0.0.1', {port}, 60000)"),
        # the internet test's phases are 3 s each; a slow callback lengthens none
        "internet_run": ("", f"lib.internet_run({web_server!r}, measuring)"),
    }[test]
    child = python_child(CTRL_C_CHILD.format(setup=setup, call=call))
    try:
        assert child.stdout.readline() == "running\n"
        if test == "internet_run":
            # the endpoint check, the quiet path and idle come before its
            # first event, and take longer than half a second on a busy machine
            assert child.stdout.readline() == "measuring\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        child.kill()
    # Python ends an uncaught KeyboardInterrupt by dying of SIGINT itself
    assert child.returncode == -signal.SIGINT, err
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    seconds = float(out.split()[2])
    assert seconds < 5 and "Cancelled by user" in out, out
    if test == "internet_run":
        # cut short half a second in: what was not measured stands as no figure
        snap = json.loads(out.splitlines()[-1])
        assert snap["phase"] in ("ping", "download"), snap
        assert all(snap[f] is None for f in ("download_mbps", "upload_mbps", "duration_ms")), snap


def test_a_callback_exception_is_raised_once_after_the_run(web_server):
    child = python_child(f"""
import time, velkor
lib = velkor.Velkor()
calls = []
def tick(phase, percent, value):
    calls.append(phase)
    if phase == "download":
        raise ValueError("no more, please")
start = time.monotonic()
try:
    lib.internet_run({web_server!r}, tick)
except ValueError as e:
    print("raised:", e, "after", calls.count("download"), "download events,",
          f"{{time.monotonic() - start:.1f}} s")
    print("snapshot phase:", lib.result()["phase"])
    snap = lib.snapshot()
    print("figures:", snap.ping_ms is not None, snap.download_mbps, snap.upload_mbps,
          snap.duration_ms)
""")
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0 and err == "", err
    lines = out.splitlines()
    assert lines[0].startswith("raised: no more, please after 1 download events"), out
    assert float(lines[0].split()[-2]) < 3  # the download was cancelled, not run out
    assert lines[1] == "snapshot phase: download"
    # the ping was measured; the download was cut short, the upload never ran
    assert lines[2] == "figures: True None None None", out


def test_a_lan_result_has_no_jitter_after_an_internet_run(lib, server_port, web_server):
    assert lib.internet_run(web_server)["jitter_ms"] >= 0
    snap = lib.run_all("127.0.0.1", server_port, 200)
    assert snap["phase"] == "complete" and snap["jitter_ms"] is None, snap
    assert lib.snapshot().jitter_ms is None


def test_pip_installs_the_module_into_a_venv(tmp_path):
    """With Debian's setuptools as the build backend: nothing is fetched."""
    source = tmp_path / "src"
    shutil.copytree(os.path.join(ROOT, "python"), source, symlinks=False)
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, capture_output=True, timeout=120)
    pip = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation",
                          "--no-index", "--no-cache-dir", "."], cwd=source,
                         capture_output=True, text=True, timeout=300)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    with open(os.path.join(ROOT, "VERSION")) as f:
        version = f.read().strip()
    check = subprocess.run(
        [str(venv / "bin" / "python"), "-c",
         "import importlib.metadata as m, velkor; "
         "print(velkor.__file__); print(m.version('velkor')); print(velkor.Velkor().version)"],
        cwd=tmp_path, capture_output=True, text=True, timeout=60,
        env={**os.environ, "PYTHONPATH": ""})
    assert check.returncode == 0, check.stderr
    where, installed, loaded = check.stdout.split()
    assert where.startswith(str(venv)) and installed == version == loaded


SERVER_CHILD = """
import time, velkor
velkor.Velkor().start_server({port})
print("serving", flush=True)
time.sleep(60)
"""


@pytest.mark.parametrize("call", ["download", "upload", "run_all"])
def test_a_transfer_whose_server_freezes_is_a_failure(lib, call):
    """The server frozen (SIGSTOP) 0.8 s into a 3 s transfer and left so:
    the library's call returns once its socket times out, with the bytes
    of the first 0.8 s, which is no figure of the link."""
    port = free_port()
    server = python_child(SERVER_CHILD.format(port=port))
    freeze = threading.Timer(0.8, server.send_signal, (signal.SIGSTOP,))
    try:
        assert server.stdout.readline() == "serving\n", server.stderr.read()
        if call == "run_all":
            lib.ping("127.0.0.1", port)  # (the run's own pings come before its download)
        freeze.start()
        with pytest.raises(velkor.VelkorError) as stalled:
            getattr(lib, call)("127.0.0.1", port, 3000)
    finally:
        freeze.cancel()
        server.send_signal(signal.SIGCONT)
        server.kill()
        server.wait()
    what = "upload" if call == "upload" else "download"
    assert str(stalled.value) == f"the {what} stalled: the server stopped answering for more than 1 s", \
        stalled.value
    snap = stalled.value.snapshot
    assert snap[f"{what}_mbps"] is None and snap["phase"] == what, snap


@pytest.mark.parametrize("phase", ["download", "upload"])
def test_an_internet_phase_whose_server_stops_raises_with_no_figure_for_it(lib, tmp_path, phase):
    web, site = start_web_server(tmp_path / "web")
    gone = threading.Event()

    def tick(at, percent, value):
        if at == phase and percent >= 33 and not gone.is_set():
            gone.set()
            threading.Thread(target=stop, args=(web,)).start()

    try:
        with pytest.raises(velkor.VelkorError) as stalled:
            lib.internet_run(site.url, tick)
    finally:
        stop(web)
    assert re.fullmatch(rf"the {phase} stalled after \d\.\d s of 3 s: the server stopped "
                        "answering", str(stalled.value)), stalled.value
    snap = stalled.value.snapshot
    assert snap["phase"] == phase and snap["ping_ms"] > 0, snap
    assert snap["upload_mbps"] is None, snap
    assert (snap["download_mbps"] is None) == (phase == "download"), snap


@pytest.mark.parametrize("case", REFUSED_ENDPOINTS)
def test_internet_run_checks_the_endpoints_first(lib, tmp_path, self_signed, web_site, case):
    """The module refuses what the tool refuses, with the tool's texts, and
    sends no measurement traffic; check=False leaves it to the caller."""
    with RefusedEndpoint(case, tmp_path, self_signed, web_site) as refused:
        with pytest.raises(velkor.VelkorError) as raised:
            lib.internet_run(refused.url)
        assert str(raised.value) == refused.expected
        assert lib.result()["phase"] == "idle", "nothing was measured"
        assert refused.asked() <= 3
        if case == "typo":
            # the library alone counts what it gets: nginx's 404 pages, and an
            # upload they never read, which is no figure
            with pytest.raises(velkor.VelkorError) as unread:
                lib.internet_run(refused.url, check=False)
            assert str(unread.value) == f"the upload to {refused.url}/empty moved no data"
            snap = unread.value.snapshot
            assert snap["phase"] == "upload" and snap["download_mbps"] > 0
            assert snap["upload_mbps"] is None


@pytest.mark.parametrize("url", ["{web}/speedtest?x=1", "{web}/#top"])
def test_a_base_url_with_a_query_or_fragment_is_a_value_error(lib, web_site, url):
    url = url.format(web=web_site.url)
    for call in (velkor.check_endpoints, lib.internet_run):
        with pytest.raises(ValueError, match="a base URL takes no query or fragment"):
            call(url)
    assert web_site.requests() == [], "nothing was asked of the server"


def test_internet_run_passes_a_real_server(lib, web_server):
    velkor.check_endpoints(web_server + "///")
    assert lib.internet_run(web_server)["phase"] == "complete"


def test_measure_chooses_among_servers_and_keeps_to_a_family(lib, web_server):
    refused = f"http://127.0.0.1:{free_port()}"
    result = lib.measure(urls=[refused, web_server], family="4", probes=False)
    assert result["server"] == web_server and result["family"] == "4", result
    assert result["address"] == "127.0.0.1", result
    assert [s["error_code"] for s in result["servers"]] == ["VELKOR_E_CONNECT", None], result
    with pytest.raises(velkor.VelkorError) as refusal:
        lib.measure(url=web_server, family="5")
    assert refusal.value.code_name == "VELKOR_E_INVALID"
