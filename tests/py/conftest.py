"""Fixtures for the tests of the command-line tool and the Python binding:
free loopback ports, a LAN test server process and the project's nginx."""

import os
import socket
import subprocess
import sys
import time

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture
def velkor_cli():
    path = os.environ.get("VELKOR_CLI")
    if not path:
        pytest.skip("VELKOR_CLI names the installed tool")
    return path


@pytest.fixture
def web_server():
    """The project's nginx on a free loopback port; yields the base URL."""
    for _ in range(5):
        port = free_port()
        proc = subprocess.Popen(
            [os.path.join(ROOT, "scripts", "web-server"), "--listen", f"127.0.0.1:{port}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if wait_for_port(port, proc):
            try:
                yield f"http://127.0.0.1:{port}"
            finally:
                stop(proc)
            return
        stop(proc)
    pytest.fail("the web server did not start: " + proc.stderr.read().decode())


@pytest.fixture
def lan_server(velkor_cli):
    """`velkor serve` in a process of its own; yields its port."""
    for _ in range(5):
        port = free_port()
        proc = subprocess.Popen([velkor_cli, "serve", "--port", str(port)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        if wait_for_port(port, proc):
            try:
                yield port
            finally:
                stop(proc)
            return
        stop(proc)
    pytest.fail("velkor serve did not start")
