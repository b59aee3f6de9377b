"""One measurement, three hosts: the C host in docs/examples, the velkor
tool and the Python module all run it through the library's velkor_measure,
so they refuse what it refuses and give the same members and verdicts."""
import json
import os
import subprocess
import sys
import time

import pytest

from conftest import ROOT, ScriptedPeer, start_lan_server, stop

sys.path.insert(0, os.path.join(ROOT, "bench"))
from netlab import SERVER_ADDRESS, RoutedPath, namespaces_available  # noqa: E402


@pytest.fixture
def c_host():
    path = os.environ.get("VELKOR_C_HOST")
    if not path:
        pytest.skip("VELKOR_C_HOST names the C host")
    return path


def measured(argv, expect_rc=0):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert r.returncode == expect_rc, (r.returncode, r.stdout, r.stderr)
    return json.loads(r.stdout.splitlines()[-1]), r.stderr


PYTHON_HOST = """
import json, sys, velkor
lib = velkor.Velkor()
target = sys.argv[1:]
try:
    if len(target) == 1:
        result = lib.internet_run(target[0])
    else:
        result = lib.run_all(target[0], int(target[1]), 1000, probes=True)
    print(json.dumps(result))
except velkor.VelkorError as e:
    print(json.dumps(e.result))
    sys.exit(1)
"""


def python_host(*target):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    return [sys.executable, "-c", PYTHON_HOST, *target], env


def hold_silent(conn):
    time.sleep(8)


@pytest.mark.parametrize("case", ["404", "frozen peer"])
def test_the_c_host_is_refused_with_the_code(c_host, web_server, case):
    if case == "404":
        result, said = measured([c_host, web_server + "/nope"], expect_rc=1)
        assert "refused: VELKOR_E_NOT_SERVER (6):" in said and "404 Not Found" in said, said
    else:
        peer = ScriptedPeer(hold_silent)
        try:
            result, said = measured([c_host, "127.0.0.1", str(peer.port)], expect_rc=1)
        finally:
            peer.close()
        assert "refused: VELKOR_E_SILENT (7):" in said and "did not answer the ping" in said, said
    assert result["ping_ms"] is None and result["download_mbps"] is None, result
    assert result["error"] and result["error_code"] in said, result


def test_a_failed_run_is_one_document_in_every_host(c_host, velkor_cli, web_server):
    """The tool prints the library's result as it wrote it: the same members,
    in the same order, as the C host's for the same refusal."""
    target = web_server + "/nope"
    from_c, _ = measured([c_host, target], expect_rc=1)
    from_tool, _ = measured([velkor_cli, "internet", target, "--json"], expect_rc=1)
    assert list(from_tool) == list(from_c), (from_tool, from_c)
    assert from_tool == from_c


def test_the_c_host_gets_a_loaded_run_s_figures(c_host, velkor_cli):
    serve, port = start_lan_server(velkor_cli)
    try:
        result, said = measured([c_host, "127.0.0.1", str(port)])
    finally:
        stop(serve)
    assert result["phase"] == "complete" and result["download_mbps"] > 0, result
    loaded = result["loaded"]
    assert loaded["idle"]["samples"] >= 5 and loaded["download"]["probes"] > 0, loaded
    assert loaded["rpm"] > 0, loaded
    assert said.startswith("check...\nquiet...\nping...\n") and "progress events" in said, said


def same_shape(results):
    """Every host's result has the same members, at every depth."""
    def shape(v):
        if isinstance(v, dict):
            return {k: shape(x) for k, x in v.items()}
        return type(v).__name__ if v is not None else "null"
    shapes = {name: shape(r) for name, r in results.items()}
    first = next(iter(shapes.values()))
    for name, s in shapes.items():
        # the tool's and the C host's JSON write whole numbers without ".0"
        assert json.dumps(s).replace("int", "float") == json.dumps(first).replace("int", "float"), \
            (name, s, first)


def test_three_hosts_one_internet_measurement(c_host, velkor_cli, web_server):
    env = dict(os.environ, VELKOR_LIBRARY=os.environ.get("VELKOR_LIBRARY", ""))
    argv, penv = python_host(web_server)
    results = {
        "c": measured([c_host, web_server])[0],
        "tool": measured([velkor_cli, "internet", web_server, "--json"])[0],
        "python": json.loads(subprocess.run(argv, env=penv | env, capture_output=True, text=True,
                                            timeout=120, check=True).stdout),
    }
    same_shape(results)
    for name, r in results.items():
        assert r["phase"] == "complete" and r["schema"] == 1 and r["test"] == "internet", (name, r)


@pytest.mark.skipif(not namespaces_available(), reason="needs root and namespaces")
def test_three_hosts_one_shaped_lan_measurement(c_host, velkor_cli):
    """10 Mbit/s with a deep queue: the same members, the same verdict, rates
    within a few percent of each other and of the link."""
    with RoutedPath(rate_mbit=10, queue_bytes=1_000_000, cc="reno") as path:
        serve = subprocess.Popen(path.server([velkor_cli, "serve", "--port", "5203"]),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        try:
            assert "listening" in serve.stdout.readline()
            argv, penv = python_host(SERVER_ADDRESS, "5203")
            results = {
                "c": measured(path.client([c_host, SERVER_ADDRESS, "5203"]))[0],
                "tool": measured(path.client([velkor_cli, "lan", f"{SERVER_ADDRESS}:5203",
                                              "--loaded", "--duration", "1000", "--json"]))[0],
                "python": json.loads(subprocess.run(path.client(["env", *(
                    f"{k}={v}" for k, v in penv.items() if k in ("PYTHONPATH", "VELKOR_LIBRARY")),
                    *argv]), capture_output=True, text=True, timeout=120, check=True).stdout),
            }
        finally:
            stop(serve)
    print(json.dumps(results, indent=1))
    same_shape(results)
    rates = {name: r["download_mbps"] for name, r in results.items()}
    for name, r in results.items():
        assert r["phase"] == "complete", (name, r)
        assert 8 <= r["download_mbps"] <= 10 and 8 <= r["upload_mbps"] <= 10, (name, r)
        # the deep queue shows under load in every host's figures
        assert r["loaded"]["download"]["median_ms"] > 5 * r["loaded"]["idle"]["median_ms"], \
            (name, r["loaded"])
    assert max(rates.values()) <= 1.1 * min(rates.values()), rates
