"""The hosting guide's snippets (docs/hosting.md) for the endpoints in an existing nginx
site and in Apache httpd, each put into a running server as written there
and measured against with a real internet test."""

import json
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import ROOT, free_port, stop, wait_for_port

README_ROOT = "/var/www/speedtest"


def readme_blocks():
    """The fenced blocks of the hosting guide (docs/hosting.md), by language."""
    with open(os.path.join(ROOT, "docs", "hosting.md")) as f:
        section = f.read()
    blocks = {}
    for lang, body in re.findall(r"```(\w+)\n(.*?)```", section, re.S):
        blocks.setdefault(lang, body)  # the first of each language
    return blocks


@pytest.fixture
def site_root():
    """The README's /var/www/speedtest, made by the README's commands in a
    directory the web server's own user may read."""
    top = tempfile.mkdtemp(prefix="velkor-hosting-")
    os.chmod(top, 0o755)
    root = os.path.join(top, "www", "speedtest")
    commands = readme_blocks()["sh"].replace("sudo ", "").replace(README_ROOT, root)
    subprocess.run(["sh", "-ec", commands], check=True, timeout=30)
    for d in (os.path.join(top, "www"), root):
        os.chmod(d, 0o755)
    try:
        yield top, root
    finally:
        shutil.rmtree(top, ignore_errors=True)


def nginx_site(top, root, port):
    """An existing site, as far as nginx needs one, with the snippet in it.
    One process and no user switch, so it runs as whoever starts it."""
    snippet = readme_blocks()["nginx"].replace(README_ROOT, root)
    temp = " ".join(f"{k}_temp_path {top}/tmp/{k};"
                    for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    conf = f"""daemon off; master_process off; worker_processes 1;
error_log {top}/error.log warn; pid {top}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log off; {temp}
  server {{
    listen 127.0.0.1:{port};
    root {top}/site;
    location / {{ try_files $uri =404; }}
{snippet}
  }}
}}
"""
    os.makedirs(f"{top}/tmp", exist_ok=True)
    os.makedirs(f"{top}/site", exist_ok=True)
    with open(f"{top}/nginx.conf", "w") as f:
        f.write(conf)
    return ["nginx", "-p", top, "-c", f"{top}/nginx.conf"]


def apache_site(top, root, port):
    """Apache with the modules a static site uses and the snippet as its
    conf-available file."""
    snippet = readme_blocks()["apache"].replace(README_ROOT, root)
    modules = "/usr/lib/apache2/modules"
    user = "User www-data\nGroup www-data\n" if os.geteuid() == 0 else ""
    conf = f"""ServerRoot {top}
ServerName localhost
Listen 127.0.0.1:{port}
LoadModule mpm_event_module {modules}/mod_mpm_event.so
LoadModule authz_core_module {modules}/mod_authz_core.so
LoadModule alias_module {modules}/mod_alias.so
LoadModule mime_module {modules}/mod_mime.so
TypesConfig /etc/mime.types
{user}PidFile {top}/httpd.pid
ErrorLog {top}/error.log
DefaultRuntimeDir {top}
DocumentRoot {top}/site
Include {top}/velkor-speedtest.conf
"""
    os.makedirs(f"{top}/site", exist_ok=True)
    with open(f"{top}/velkor-speedtest.conf", "w") as f:
        f.write(snippet)
    with open(f"{top}/httpd.conf", "w") as f:
        f.write(conf)
    return ["/usr/sbin/apache2", "-f", f"{top}/httpd.conf", "-DFOREGROUND"]


@pytest.mark.parametrize("server", ["nginx", "apache"])
def test_readme_snippet_hosts_a_real_internet_test(server, site_root, velkor_cli):
    top, root = site_root
    port = free_port()
    argv = {"nginx": nginx_site, "apache": apache_site}[server](top, root, port)
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        if not wait_for_port(port, proc):
            with open(f"{top}/error.log") as log:
                pytest.fail(f"{server} did not start: {log.read()}")
        url = f"http://127.0.0.1:{port}/speedtest"
        r = subprocess.run([velkor_cli, "internet", url, "--json", "--no-proxy"],
                           capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stdout + r.stderr
        snap = json.loads(r.stdout)
        assert snap["phase"] == "complete" and snap["server"] == url
        assert snap["ping_ms"] > 0 and snap["download_mbps"] > 0 and snap["upload_mbps"] > 0
    finally:
        stop(proc)
