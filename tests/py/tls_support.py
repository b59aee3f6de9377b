"""What the TLS tests share: a private CA with its certificates, bcrypt
hashes, a web configuration file, and monitors started with one."""

import shutil
import subprocess
import time

import pytest

from conftest import start_monitor


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def signed(cwd, name, ca, subject, days=2, san=None):
    """name.key and name.crt, signed by ca (its .crt and .key)."""
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout", f"{name}.key",
            "-out", f"{name}.csr", cwd=cwd)
    extra = []
    if san:
        (cwd / f"{name}.ext").write_text(f"subjectAltName={san}\n")
        extra = ["-extfile", f"{name}.ext"]
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-days", str(days), "-out", f"{name}.crt", *extra, cwd=cwd)


@pytest.fixture
def pki(tmp_path):
    """A CA with a server certificate for localhost and a client one; a
    client certificate from another CA; an expired client certificate."""
    d = tmp_path / "pki"
    d.mkdir()
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                f"/CN=velkor test {ca}", "-keyout", f"{ca}.key", "-out", f"{ca}.crt", cwd=d)
    signed(d, "server", "ca", "/CN=localhost", san="DNS:localhost,IP:127.0.0.1")
    signed(d, "client", "ca", "/CN=prometheus")
    signed(d, "stranger", "other-ca", "/CN=stranger")
    signed(d, "expired", "ca", "/CN=expired", days=-1)
    return d


def bcrypt(password, cost=4):
    htpasswd = shutil.which("htpasswd")
    if not htpasswd:
        pytest.skip("htpasswd (apache2-utils) makes the bcrypt hashes")
    out = subprocess.run([htpasswd, "-nbBC", str(cost), "u", password], capture_output=True,
                         text=True, check=True).stdout
    return out.strip().split(":", 1)[1]


def web_config(pki, client_auth="RequireAndVerifyClientCert", users=None, cost=4):
    lines = ["tls_server_config:", "  cert_file: server.crt", "  key_file: server.key"]
    if client_auth != "NoClientCert":
        lines += [f"  client_auth_type: {client_auth}", "  client_ca_file: ca.crt"]
    if users:
        lines += ["basic_auth_users:"] + [f"  {u}: {bcrypt(p, cost)}" for u, p in users.items()]
    path = pki / "web.yml"
    path.write_text("\n".join(lines) + "\n")
    return path


class TlsMonitor:
    def __init__(self, velkor_cli, tmp_path, config):
        self.log = tmp_path / f"monitor-{time.monotonic_ns()}.log"
        self.m = start_monitor(velkor_cli, "--db", str(tmp_path / "r.db"), "--web-config",
                               str(config), serve=True, stderr=open(self.log, "w"))
        self.port = self.m.port
        self.url = f"https://localhost:{self.port}"

    def logged(self):
        return self.log.read_text()

    def wait_logged(self, text, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.logged():
                return True
            time.sleep(0.1)
        return False

    def stop(self):
        self.m.stop()


@pytest.fixture
def tls_monitor(velkor_cli, tmp_path):
    started = []

    def start(config):
        started.append(TlsMonitor(velkor_cli, tmp_path, config))
        return started[-1]

    yield start
    for m in started:
        m.stop()


def curl(url, *args):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                        *args, url], capture_output=True, text=True)
    return r.returncode, r.stdout
