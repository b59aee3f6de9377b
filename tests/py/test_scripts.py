"""The project's scripts as a user meets them on a machine of their own."""

import os
import subprocess

import pytest

from conftest import ROOT, start_web_server, stop, wait_for_port

# Debian's GNU hello: small, and no other step needs it.
PACKAGE = "hello"

# systemctl as systemd would answer for nginx, where no systemd runs: active
# while an nginx process runs; a stop ends them, as stopping the unit would.
FAKE_SYSTEMCTL = """#!/bin/sh
[ "$1" = is-active ] && shift
[ "$1" = --quiet ] && shift
case "$*" in
  nginx) exec pgrep -x nginx >/dev/null ;;
  "stop nginx") echo "stop nginx" >>"$VELKOR_SYSTEMCTL_LOG"; exec pkill -x nginx ;;
  *) exit 3 ;;
esac
"""


def installed(package):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True,
                       text=True)
    return "install ok installed" in r.stdout


@pytest.mark.skipif(os.geteuid() != 0, reason="installs a package: needs root")
def test_install_deps_leaves_a_running_web_server_alone(tmp_path):
    """A user's nginx, running before, still runs after an install that
    installed something; only a server the install itself started is
    stopped."""
    if installed(PACKAGE):
        pytest.skip(f"{PACKAGE} is installed already")
    shim = tmp_path / "bin"
    shim.mkdir()
    (shim / "systemctl").write_text(FAKE_SYSTEMCTL)
    (shim / "systemctl").chmod(0o755)
    log = tmp_path / "systemctl.log"
    proc, site = start_web_server(tmp_path / "web")
    try:
        env = dict(os.environ, PATH=f"{shim}:{os.environ['PATH']}",
                   VELKOR_SYSTEMCTL_LOG=str(log))
        r = subprocess.run([os.path.join(ROOT, "scripts", "install-deps"), PACKAGE], env=env,
                           capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stderr
        assert installed(PACKAGE), "it installed something"
        assert not log.exists(), log.read_text()
        port = int(site.url.rsplit(":", 1)[1])
        assert proc.poll() is None and wait_for_port(port, seconds=2), "the user's nginx runs on"
    finally:
        stop(proc)
        subprocess.run(["apt-get", "purge", "-y", "-qq", PACKAGE], capture_output=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
