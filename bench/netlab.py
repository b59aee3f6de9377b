"""Links as home links are, built from network namespaces on this machine:
a client and a server joined through a router whose egress each way is a
tbf queue (a modem's buffer), optionally with delay on the server's side
(vde_switch and wirefilter: this kernel has no netem), random loss on the
router (an nft rule) and the congestion control each end sends with.

    with RoutedPath(rate_mbit=10, queue_bytes=1_000_000, delay_ms=15) as path:
        subprocess.run(path.client(["velkor", "internet", path.url(8080)]))

Used by bench/bench.py and by the suite's shaped-link tests; everything it
makes is removed by close(), also after a failed set-up. Needs root.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

CLIENT_ADDRESS = "10.214.1.2"
SERVER_ADDRESS = "10.214.2.2"


def _run(argv, check=True):
    return subprocess.run(argv, check=check, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, timeout=60)


def _out(argv):
    """What argv printed; nothing if it failed."""
    return subprocess.run(argv, check=False, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=60).stdout


def namespaces_available():
    """Whether this process may make network namespaces (root, and a kernel
    that has them)."""
    if os.geteuid() != 0 or not shutil.which("ip"):
        return False
    probe = f"vkprobe{os.getpid()}"
    if _run(["ip", "netns", "add", probe], check=False).returncode != 0:
        return False
    _run(["ip", "netns", "del", probe], check=False)
    return True


_counter = 0


def _tag():
    global _counter
    _counter += 1
    return f"{os.getpid() % 100000}x{_counter}"


class RoutedPath:
    """cli -- rtr -- [wire] -- srv. The router forwards with a tbf of
    rate_mbit and queue_bytes on each egress (toward the client: the
    download's queue; toward the server: the upload's). delay_ms is added
    each way between the router and the server. loss_pct drops that share
    of forwarded packets at random. cc sets the congestion control of both
    ends (the download's sender is the server, the upload's the client)."""

    def __init__(self, rate_mbit=10, queue_bytes=1_000_000, delay_ms=0, loss_pct=0, cc=None,
                 managed=None):
        self.rate_mbit = rate_mbit
        self.queue_bytes = queue_bytes
        self.delay_ms = delay_ms
        # managed: the FQ-CoDel bridge (bench/fq_codel_bridge.cpp) that holds
        # the link's queue each way in place of the router's tail-drop tbf
        self.managed = managed
        tag = _tag()
        self.ns_client, self.ns_router, self.ns_server = (f"vkl{tag}c", f"vkl{tag}r",
                                                          f"vkl{tag}s")
        self.ns_wire = f"vkl{tag}w" if delay_ms else None
        self.ns_managed = f"vkl{tag}m" if managed else None
        self.created = []
        self.sockdir = None
        try:
            self._build(loss_pct, cc)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- what runs where ----------------------------------------------------

    def client(self, argv):
        return ["ip", "netns", "exec", self.ns_client, *argv]

    def server(self, argv):
        return ["ip", "netns", "exec", self.ns_server, *argv]

    def router(self, argv):
        return ["ip", "netns", "exec", self.ns_router, *argv]

    def url(self, port, scheme="http"):
        return f"{scheme}://{SERVER_ADDRESS}:{port}"

    # ---- the path's settings, changeable while it stands -------------------------

    def set_queue(self, queue_bytes, rate_mbit=None):
        self.queue_bytes = queue_bytes
        self.rate_mbit = rate_mbit or self.rate_mbit
        if self.managed:  # the bridge is the link: the router only forwards
            for dev in ("r0", "r1"):
                _run(self.router(["tc", "qdisc", "replace", "dev", dev, "root", "pfifo", "limit",
                                  "10000"]))
            return
        for dev in ("r0", "r1"):  # toward the client (download), toward the server (upload)
            _run(self.router(["tc", "qdisc", "replace", "dev", dev, "root", "tbf", "rate",
                              f"{self.rate_mbit}mbit", "burst", "16kb", "limit",
                              str(queue_bytes)]))

    def shape_ends(self, rate_mbit, latency_ms=20):
        """A tbf on the client's and the server's own egress as well, as on a
        host's own link: its queue holds latency_ms, and a socket closed
        with data in its buffers goes on feeding it."""
        for ns, dev in ((self.ns_client, "c0"), (self.ns_server, "s0")):
            _run(["tc", "-n", ns, "qdisc", "replace", "dev", dev, "root", "tbf", "rate",
                  f"{rate_mbit}mbit", "burst", "64kb", "latency", f"{latency_ms}ms"])

    def set_loss(self, pct):
        """Drops pct % of the packets the router forwards, each way."""
        _run(self.router(["nft", "flush", "ruleset"]), check=False)
        if not pct:
            return
        _run(self.router(["nft", "add", "table", "inet", "velkor_lab"]))
        _run(self.router(["nft", "add", "chain", "inet", "velkor_lab", "forward",
                          "{ type filter hook forward priority 0; policy accept; }"]))
        for dev in ("r0", "r1"):  # a rule each way, so that each way's drops are counted
            _run(self.router(["nft", "add", "rule", "inet", "velkor_lab", "forward", "oifname",
                              dev, "numgen", "random", "mod", "100", "<", str(int(pct)),
                              "counter", "drop"]))

    def client_ip_bytes(self):
        """(sent, received) IP bytes of the client namespace's interfaces, as
        a router counts them: the frames' bytes less their Ethernet headers."""
        out = subprocess.run(self.client(["ip", "-s", "-j", "link"]), capture_output=True,
                             text=True, check=True).stdout
        links = [link for link in json.loads(out) if link["ifname"] != "lo"]

        def ip(way):
            return sum(link["stats64"][way]["bytes"] - 14 * link["stats64"][way]["packets"]
                       for link in links)
        return ip("tx"), ip("rx")

    def dropped_toward_server(self):
        """(dropped, offered): the packets the router was given for the
        server's side so far, and those of them it dropped, at random (the
        loss rule) or because the queue was full (its tbf). None where a
        bridge holds the queue."""
        if self.managed:
            return None
        tc = _out(self.router(["tc", "-s", "qdisc", "show", "dev", "r1"]))
        m = re.search(r"Sent \d+ bytes (\d+) pkt \(dropped (\d+)", tc)
        if not m:
            return None
        sent, queue_drops = int(m.group(1)), int(m.group(2))
        rules = _out(self.router(["nft", "list", "chain", "inet", "velkor_lab", "forward"]))
        r = re.search(r'oifname "r1" .*counter packets (\d+)', rules)
        random_drops = int(r.group(1)) if r else 0
        return random_drops + queue_drops, random_drops + queue_drops + sent

    def drop_first_syns(self, n, port):
        """Drops the first n connection requests to the server's port: a
        client's handshake has to be sent again, as on a lossy path."""
        _run(self.router(["nft", "add", "table", "inet", "velkor_syn"]))
        _run(self.router(["nft", "add", "chain", "inet", "velkor_syn", "forward",
                          "{ type filter hook forward priority 0; policy accept; }"]))
        _run(self.router(["nft", "add", "rule", "inet", "velkor_syn", "forward", "tcp", "dport",
                          str(port), "tcp", "flags", "&", "(syn|ack)", "==", "syn", "numgen",
                          "inc", "mod", "1000000", "<", str(n), "drop"]))

    def set_congestion_control(self, cc):
        for ns in (self.ns_client, self.ns_server):
            _run(["ip", "netns", "exec", ns, "sysctl", "-q", "-w",
                  f"net.ipv4.tcp_congestion_control={cc}"])

    # ---- building and removing ------------------------------------------------------

    def _ns(self, name):
        _run(["ip", "netns", "add", name])
        self.created.append(name)
        _run(["ip", "-n", name, "link", "set", "lo", "up"])

    def _address(self, ns, dev, address):
        _run(["ip", "-n", ns, "addr", "add", address, "dev", dev])
        # whole packets on the wire, as a real link carries them, not 64 KiB ones
        _run(["ip", "netns", "exec", ns, "ethtool", "-K", dev, "tso", "off", "gso", "off",
              "gro", "off"], check=False)
        _run(["ip", "-n", ns, "link", "set", dev, "up"])

    def _build(self, loss_pct, cc):
        for ns in (self.ns_client, self.ns_router, self.ns_server):
            self._ns(ns)
        if self.managed:
            # client -- [qa | the bridge, at the link's rate | qb] -- router
            m = self.ns_managed
            self._ns(m)
            _run(["ip", "link", "add", "c0", "netns", self.ns_client, "type", "veth", "peer",
                  "name", "qa", "netns", m])
            _run(["ip", "link", "add", "qb", "netns", m, "type", "veth", "peer", "name", "r0",
                  "netns", self.ns_router])
            for dev in ("qa", "qb"):
                _run(["ip", "netns", "exec", m, "ethtool", "-K", dev, "tso", "off", "gso", "off",
                      "gro", "off"], check=False)
                _run(["ip", "-n", m, "link", "set", dev, "up"])
            subprocess.run(["ip", "netns", "exec", m, "setsid", "-f", "sh", "-c",
                            f"exec {self.managed} qa qb {self.rate_mbit} >/dev/null 2>&1"],
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        else:
            _run(["ip", "link", "add", "c0", "netns", self.ns_client, "type", "veth", "peer",
                  "name", "r0", "netns", self.ns_router])
        self._address(self.ns_client, "c0", f"{CLIENT_ADDRESS}/24")
        self._address(self.ns_router, "r0", "10.214.1.1/24")
        if self.ns_wire:
            self._ns(self.ns_wire)
            _run(["ip", "link", "add", "r1", "netns", self.ns_router, "type", "veth", "peer",
                  "name", "wr", "netns", self.ns_wire])
            _run(["ip", "link", "add", "s0", "netns", self.ns_server, "type", "veth", "peer",
                  "name", "ws", "netns", self.ns_wire])
            self._wire()
        else:
            _run(["ip", "link", "add", "r1", "netns", self.ns_router, "type", "veth", "peer",
                  "name", "s0", "netns", self.ns_server])
        self._address(self.ns_router, "r1", "10.214.2.1/24")
        self._address(self.ns_server, "s0", f"{SERVER_ADDRESS}/24")
        _run(["ip", "-n", self.ns_client, "route", "add", "default", "via", "10.214.1.1"])
        _run(["ip", "-n", self.ns_server, "route", "add", "default", "via", "10.214.2.1"])
        _run(self.router(["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"]))
        self.set_queue(self.queue_bytes)
        if loss_pct:
            self.set_loss(loss_pct)
        if cc:
            self.set_congestion_control(cc)
        if self.managed:
            # the bridge copies frames as they are: their checksums must be
            # in them, not left to a NIC a veth does not have
            for ns, dev in ((self.ns_client, "c0"), (self.ns_router, "r0"), (self.ns_router, "r1"),
                            (self.ns_server, "s0")):
                _run(["ip", "netns", "exec", ns, "ethtool", "-K", dev, "tx", "off"], check=False)
        if self.ns_wire or self.managed:
            self._wait_for_path()

    def _wire(self):
        """Between the router and the server: bridge a (the server's side)
        -- tap a | vde hub -> wirefilter -> tap b | bridge b (the router's),
        every frame held delay_ms each way."""
        w = self.ns_wire
        self.sockdir = tempfile.mkdtemp(prefix="velkor-lab-")
        for side, veth in (("a", "ws"), ("b", "wr")):
            _run(["ip", "-n", w, "tuntap", "add", f"tap{side}", "mode", "tap"])
            _run(["ip", "-n", w, "link", "add", f"br{side}", "type", "bridge"])
            for dev in (veth, f"tap{side}"):
                _run(["ip", "-n", w, "link", "set", dev, "master", f"br{side}"])
                _run(["ip", "-n", w, "link", "set", dev, "up"])
            _run(["ip", "-n", w, "link", "set", f"br{side}", "up"])
        log = os.path.join(self.sockdir, "wire.log")
        _run(["ip", "netns", "exec", w, "vde_switch", "--daemon", "--hub", "--tap", "tapa",
              "--sock", self.sockdir, "--pidfile", os.path.join(self.sockdir, "switch.pid")])
        # wirefilter reads commands from its standard input: keep it open. The
        # pair outlives this call, so it holds none of its pipes.
        subprocess.run(["ip", "netns", "exec", w, "setsid", "-f", "sh", "-c",
                        f"sleep infinity | wirefilter -v {self.sockdir}:tap://tapb"
                        f" -d {self.delay_ms} >{log} 2>&1"],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)

    def _wait_for_path(self):
        deadline = time.monotonic() + 10
        while _run(self.client(["ping", "-c", "1", "-W", "1", SERVER_ADDRESS]),
                   check=False).returncode != 0:
            if time.monotonic() > deadline:
                raise RuntimeError("the delayed or managed path did not come up")

    def close(self):
        # whatever runs in the namespaces (the wire's switch and filter, servers
        # a caller left) ends with them
        for ns in self.created:
            pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True,
                                  text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        for ns in reversed(self.created):
            _run(["ip", "netns", "del", ns], check=False)
        self.created = []
        if self.sockdir:
            shutil.rmtree(self.sockdir, ignore_errors=True)
            self.sockdir = None
