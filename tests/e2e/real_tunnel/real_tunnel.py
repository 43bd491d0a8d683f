#!/usr/bin/env python3
"""Real packets through the real sing-box, in network namespaces this test makes and removes.

    real_tunnel.py --harness HARNESS --singbox SING_BOX [--work DIR] [--only CASE ...]
                   [--program P --standin S --build-dir B --account-service JS --main-road PY]
                   [--bench ROUNDS]

Four namespaces, joined like a small internet and with no link to this machine's own network:

    client 192.0.2.2 ── router ── server 198.51.100.2   (the real sing-box as a VLESS server)
                          └────── site   203.0.113.2    (web site, TLS site, plain DNS on .53,
                                         1.1.1.1         DNS over HTTPS at the tunnel's resolver)

The client runs the program (the headless harness) with the real sing-box and its TUN adapter.
The site logs the source of every request: the server's address for a tunnelled request, the
client's for a direct one, nothing for a blocked one. Cases: a connect through every transport
and security (names resolved over DNS over HTTPS through the tunnel, no plain DNS leaving the
client) and the disconnect; the kill switch blocking after sing-box dies, and a death without it;
split tunnelling in both modes; the program ended by SIGTERM and by SIGKILL while connected; and
the real window's road (tests/e2e/main_road: sign-in, connect, "Подключено", a request through the
tunnel, disconnect) inside the client namespace. After each, no sing-box, TUN device or routing
rule of it is left.

Needs root, iproute2, curl, openssl. Exit 77 with "SKIPPED: ..." where root or namespaces are
missing. Everything it made is removed also on failure, timeout or a signal.
"""

import argparse
import json
import os
import queue
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

WAIT_S = 60  # hang guard for anything the test waits for
SKIP = 77

CLIENT, SERVER, SITE = "192.0.2.2", "198.51.100.2", "203.0.113.2"
SITE_DNS = "203.0.113.53"  # the plain DNS server the client's resolver names
REMOTE_DNS = "1.1.1.1"  # the tunnel document's DNS-over-HTTPS resolver
SITE_NAME = "site.karvessa.test"
USER = str(uuid.UUID(int=0x0F6C5A3E1B2C4D5E8F90A1B2C3D4E5F6))
VISION_USER = str(uuid.UUID(int=0x1A2B3C4D5E6F40718293A4B5C6D7E8F9))
REALITY_SID = "ab12"


class Failure(Exception):
    pass


class Skipped(Exception):
    pass


def run(*command, check=True, capture=True, timeout=WAIT_S):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=capture, text=True,
                            timeout=timeout)
    if check and result.returncode != 0:
        raise Failure(f"{' '.join(command)} failed ({result.returncode}): {result.stderr.strip()}")
    return result


def wait_until(probe, what, limit=WAIT_S):
    deadline = time.monotonic() + limit
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"still not so after {limit} s: {what}")
        time.sleep(0.05)


def check(condition, what):
    if not condition:
        raise Failure(what)


# ------------------------------------------------------------------------------------------------
# The namespaces


class Network:
    """The four namespaces, their links and addresses; `remove` undoes all of it."""

    def __init__(self, tag):
        self.tag = tag
        letters = {"client": "c", "router": "r", "server": "v", "site": "w"}
        self.names = {role: f"kvt{tag}{letter}" for role, letter in letters.items()}
        self.made = []
        self.netns_etc = []
        self.made_etc_netns = False

    def ns(self, role):
        return self.names[role]

    def ip(self, role, *args, check=True):
        return run("ip", "-n", self.ns(role), *args, check=check)

    def exec_args(self, role):
        return ["ip", "netns", "exec", self.ns(role)]

    def build(self):
        for role, name in self.names.items():
            result = run("ip", "netns", "add", name, check=False)
            # Only a refusal means namespaces are not allowed here; anything else (a name left
            # by a killed run, say) is a failure, not a reason to skip the test.
            refused = any(word in result.stderr for word in ("Operation not permitted",
                                                             "Permission denied"))
            if result.returncode != 0 and not self.made and refused:
                raise Skipped(f"network namespaces are not available here ({result.stderr.strip()})")
            if result.returncode != 0:
                raise Failure(f"ip netns add {name}: {result.stderr.strip()}")
            self.made.append(name)
            self.ip(role, "link", "set", "lo", "up")
        # Each link is made inside the router's namespace with its other end in the neighbour's:
        # nothing is ever made in this machine's own namespace.
        links = {"client": ("192.0.2", "c"), "server": ("198.51.100", "s"), "site": ("203.0.113", "w")}
        for role, (net, letter) in links.items():
            self.ip("router", "link", "add", f"to{letter}", "type", "veth", "peer", "name", "eth0",
                    "netns", self.ns(role))
            self.ip("router", "addr", "add", f"{net}.1/24", "dev", f"to{letter}")
            self.ip("router", "link", "set", f"to{letter}", "up")
            self.ip(role, "addr", "add", f"{net}.2/24", "dev", "eth0")
            self.ip(role, "link", "set", "eth0", "up")
            self.ip(role, "route", "add", "default", "via", f"{net}.1")
        self.ip("site", "addr", "add", f"{SITE_DNS}/24", "dev", "eth0")
        self.ip("site", "addr", "add", f"{REMOTE_DNS}/32", "dev", "lo")
        self.ip("router", "route", "add", f"{REMOTE_DNS}/32", "via", SITE)
        run(*self.exec_args("router"), "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
        # The client's resolver: `ip netns exec` reads /etc/netns/NAME/ in place of /etc.
        folder = f"/etc/netns/{self.ns('client')}"
        if not os.path.isdir("/etc/netns"):
            self.made_etc_netns = True
        os.makedirs(folder, exist_ok=True)
        self.netns_etc.append(folder)
        with open(os.path.join(folder, "resolv.conf"), "w", encoding="ascii") as file:
            file.write(f"nameserver {SITE_DNS}\noptions timeout:2 attempts:1\n")
        with open(os.path.join(folder, "hosts"), "w", encoding="ascii") as file:
            file.write("127.0.0.1 localhost\n")

    def check_isolated(self):
        """Every interface is the loopback or one end of our own links, and every route stays
        among our addresses: nothing reaches this machine's network."""
        ours = {"lo", "eth0", "toc", "tos", "tow"}
        for role in self.names:
            links = json.loads(self.ip(role, "-j", "link", "show").stdout)
            for link in links:
                check(link["ifname"] in ours, f"{role} has an interface of the host: {link}")
                if link["ifname"] != "lo":
                    check(link.get("link_netnsid") is not None,
                          f"{role}'s {link['ifname']} has its other end outside our namespaces")
            for route in json.loads(self.ip(role, "-j", "route", "show").stdout):
                check(route.get("dev") in ours, f"{role} routes beyond our links: {route}")

    def pids(self, role):
        result = run("ip", "netns", "pids", self.ns(role), check=False)
        return [int(p) for p in result.stdout.split()]

    def remove(self):
        for name in self.made:
            for pid in (run("ip", "netns", "pids", name, check=False).stdout.split()):
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        for name in self.made:
            deadline = time.monotonic() + 10
            while run("ip", "netns", "pids", name, check=False).stdout.strip():
                if time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            run("ip", "netns", "del", name, check=False)
        for folder in self.netns_etc:
            shutil.rmtree(folder, ignore_errors=True)
        if self.made_etc_netns:
            try:
                os.rmdir("/etc/netns")  # only when nothing else has come to use it meanwhile
            except OSError:
                pass
        self.made.clear()


# ------------------------------------------------------------------------------------------------
# Certificates, the site and the VLESS server


def make_certificates(work):
    """A test CA and certificates it signs for the DNS-over-HTTPS resolver, the TLS site and the
    VLESS server."""
    ca_key, ca = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Karvessa test CA")
    made = {}
    for name, sans in (("doh", f"IP:{REMOTE_DNS}"), ("site", f"IP:{SITE},DNS:reality.test"),
                       ("server", f"IP:{SERVER},DNS:server.test")):
        key, csr, cert = (os.path.join(work, f"{name}.{ext}") for ext in ("key", "csr", "pem"))
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", csr, "-subj", f"/CN={name}")
        extensions = os.path.join(work, f"{name}.ext")
        with open(extensions, "w", encoding="ascii") as file:
            file.write(f"subjectAltName={sans}\nextendedKeyUsage=serverAuth\n")
        run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", extensions)
        made[name] = (cert, key)
    return ca, made


def read_text(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def start_reporting(command, log_path, what):
    """Starts a process that writes a line to the descriptor in "{fd}" once it is ready."""
    read_end, write_end = os.pipe()
    args = [part.replace("{fd}", str(write_end)) for part in command]
    with open(log_path, "ab") as log:
        process = subprocess.Popen(args, pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=log)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as ready:
        # The process's end closes it too; a process that hangs before it is ready is a failure.
        readable, _, _ = select.select([ready], [], [], WAIT_S)
        line = ready.readline() if readable else b""
    if not line and process.poll() is None:
        process.kill()
        process.wait()
        raise Failure(f"{what} was not ready within {WAIT_S} s (see {log_path})")
    if not line:
        raise Failure(f"{what} ended before it was ready (see {log_path})")
    return process


def window_fixture(options, work):
    """The account service's fixture for the window case: the demo accounts, each with a user id
    of its own, and one server, the plain VLESS inbound of this test's server. Gives the ids."""
    if not options.account_service:
        return []
    with open(os.path.join(os.path.dirname(options.account_service), "fixtures", "accounts.json"),
              encoding="utf-8") as file:
        fixture = json.load(file)
    fixture["servers"] = [{"id": "test-1", "name": "Тестовый сервер", "countryCode": "FI",
                           "isActive": True,
                           "connection_uri": f"vless://{{uuid}}@{SERVER}:8001?type=tcp#test"}]
    ids = []
    for account in fixture["accounts"]:
        account["vless_uuid"] = str(uuid.uuid4())
        ids.append(account["vless_uuid"])
    with open(os.path.join(work, "accounts.json"), "w", encoding="utf-8") as file:
        json.dump(fixture, file, ensure_ascii=False)
    return ids


def server_document(certs, reality_private_key, window_users):
    cert, key = certs["server"]
    users = [{"uuid": USER}]
    tls = {"enabled": True, "certificate_path": cert, "key_path": key}

    def inbound(tag, port, **extra):
        return {"type": "vless", "tag": tag, "listen": SERVER, "listen_port": port, "users": users,
                **extra}

    inbounds = [
        inbound("tcp", 8001, users=users + [{"uuid": u} for u in window_users]),
        inbound("tls", 8002, tls=tls),
        inbound("reality", 8003, users=[{"uuid": VISION_USER, "flow": "xtls-rprx-vision"}],
                tls={"enabled": True, "server_name": "reality.test",
                     "reality": {"enabled": True, "private_key": reality_private_key,
                                 "short_id": [REALITY_SID],
                                 "handshake": {"server": SITE, "server_port": 443}}}),
        inbound("ws", 8004, transport={"type": "ws", "path": "/ws"}),
        inbound("grpc", 8005, transport={"type": "grpc", "service_name": "vless-grpc"}),
        inbound("http", 8006, tls=tls, transport={"type": "http", "path": "/h"}),
        # httpupgrade: tests/e2e/real_tunnel/upgrade_relay.py on 8007 before the plain inbound.
    ]
    return {"log": {"level": "info", "timestamp": True}, "inbounds": inbounds,
            "outbounds": [{"type": "direct", "tag": "direct"}], "route": {"final": "direct"}}


def links(reality_public_key):
    base = f"vless://{USER}@{SERVER}"
    return {
        "tcp": f"{base}:8001?type=tcp&security=none#tcp",
        "tls": f"{base}:8002?security=tls&sni=server.test&insecure=1#tls",
        "reality": (f"vless://{VISION_USER}@{SERVER}:8003?security=reality&sni=reality.test"
                    f"&fp=chrome&pbk={reality_public_key}&sid={REALITY_SID}&type=tcp#reality"),
        "ws": f"{base}:8004?type=ws&path=%2Fws&host=server.test#ws",
        "grpc": f"{base}:8005?type=grpc&serviceName=vless-grpc#grpc",
        "http": f"{base}:8006?security=tls&insecure=1&type=http&path=%2Fh&host=server.test#http",
        "httpupgrade": f"{base}:8007?type=httpupgrade&path=%2Fup&host=server.test#httpupgrade",
    }


class SiteLog:
    def __init__(self, path):
        self.path = path

    def entries(self):
        try:
            with open(self.path, encoding="utf-8") as file:
                return [json.loads(line) for line in file if line.strip()]
        except FileNotFoundError:
            return []

    def mark(self):
        return len(self.entries())

    def since(self, mark, kind=None):
        return [e for e in self.entries()[mark:] if kind is None or e["kind"] == kind]


# ------------------------------------------------------------------------------------------------
# The program in the client namespace


class Harness:
    """The headless program in the client namespace, its output read on a thread of its own."""

    def __init__(self, network, options, home, singbox_dir, ca):
        self.log_path = os.path.join(home, "harness.log")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "DISPLAY", "WAYLAND_"))}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"),
                   KV_HARNESS_SINGBOX_DIR=singbox_dir, KV_HARNESS_SINGBOX_TRUSTED="1",
                   SSL_CERT_FILE=ca)
        env.pop("SSL_CERT_DIR", None)
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(network.exec_args("client") + [options.harness],
                                            env=env, stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=log)
        self.lines = queue.Queue()
        self.seen = []
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            self.lines.put(json.loads(raw.decode("utf-8", "replace")))
        self.lines.put(None)

    def send(self, request):
        self.process.stdin.write(json.dumps(request, ensure_ascii=False).encode() + b"\n")
        self.process.stdin.flush()

    def next(self, limit=WAIT_S):
        try:
            line = self.lines.get(timeout=limit)
        except queue.Empty:
            raise Failure(f"no line from the program within {limit} s") from None
        if line is None:
            raise Failure("the program ended its output")
        self.seen.append(line)
        return line

    def call(self, command, args=None):
        """Sends a call and gives (reply, the events that came before it)."""
        request_id = self.next_id
        self.next_id += 1
        self.send({"id": request_id, "cmd": command, "args": args or {}})
        events = []
        while True:
            line = self.next()
            if line.get("id") == request_id:
                return line, events
            events.append(line)

    def ok(self, command, args=None):
        reply, events = self.call(command, args)
        if "ok" not in reply:
            raise Failure(f"{command} was rejected: {reply.get('err')}")
        return events

    def wait_for_event(self, name, payload):
        """Reads until this event arrives; gives the lines read on the way."""
        passed = []
        while True:
            line = self.next()
            passed.append(line)
            if line.get("event") == name and line.get("payload") == payload:
                return passed

    def quit(self):
        self.send({"quit": True})
        code = self.process.wait(timeout=WAIT_S)
        check(code == 0, f"the program ended with {code} after quit")

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def report(self):
        with open(self.log_path, "rb") as log:
            errors = log.read().decode("utf-8", "replace")[-4000:]
        return ("lines:\n  " + "\n  ".join(json.dumps(l, ensure_ascii=False) for l in self.seen)
                + "\nstandard error:\n" + errors)


def settings(**changes):
    record = {"kill_switch": False, "updater_check_on_start": False, "autostart_enabled": False,
              "split_tunnel_enabled": False, "split_tunnel_mode": "exclude",
              "split_tunnel_processes": []}
    record.update(changes)
    return {"settings": record}


# ------------------------------------------------------------------------------------------------
# The cases


class Suite:
    def __init__(self, options, work, network, site_log, link_table, ca):
        self.options, self.work, self.net = options, work, network
        self.site_log, self.links, self.ca = site_log, link_table, ca
        self.singbox_dir = os.path.join(work, "client-singbox")
        os.makedirs(self.singbox_dir)
        os.symlink(os.path.abspath(options.singbox), os.path.join(self.singbox_dir, "sing-box"))
        self.baseline = self.network_state()  # the client's network before any tunnel
        self.harnesses = []
        self.count = 0

    # Requests from the client namespace -------------------------------------------------------

    def request(self, path, program="curl", by_name=True, limit=15):
        """A GET to the site from the client; gives the body, or None when it failed."""
        url = f"http://{SITE_NAME if by_name else SITE}{path}"
        result = run(*self.net.exec_args("client"), program, "-sS", "--max-time", str(limit), url,
                     check=False, timeout=limit + WAIT_S)
        return result.stdout if result.returncode == 0 else None

    def request_source(self, path, **kwargs):
        """Where a request came from as the site saw it, or None when nothing arrived."""
        body = self.request(path, **kwargs)
        seen = [e for e in self.site_log.entries() if e["kind"] == "http" and e["what"] == path]
        if body is None:
            check(not seen, f"{path} failed for the client but reached the site: {seen}")
            return None
        check(body == "karvessa tunnel test site\n", f"{path}: unexpected body {body!r}")
        check(len(seen) == 1, f"{path}: the site saw {len(seen)} requests")
        return seen[0]["source"]

    def unique(self, what):
        self.count += 1
        return f"/{what}-{self.count}"

    # What is left of a tunnel ------------------------------------------------------------------

    def network_state(self):
        links = [l["ifname"] for l in json.loads(self.net.ip("client", "-j", "link").stdout)]
        rules = self.net.ip("client", "rule", "show").stdout.strip().splitlines()
        routes = self.net.ip("client", "route", "show", "table", "all").stdout.strip().splitlines()
        return links, rules, sorted(r for r in routes if "tun" not in r)

    def singbox_pids(self):
        found = []
        for pid in self.net.pids("client"):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as file:
                    cmdline = file.read().split(b"\0")
            except OSError:
                continue
            if cmdline and cmdline[0].endswith(b"sing-box"):
                found.append(pid)
        return found

    def check_nothing_left(self, when, rules=True):
        """No sing-box, TUN device or route of it is left; with `rules`, no routing rule either
        (a sing-box killed outright cannot take its rules down: the next one clears them)."""
        wait_until(lambda: not self.singbox_pids(), f"no sing-box left {when}")
        state = self.network_state()
        if not rules:
            state, baseline = (state[0], state[2]), (self.baseline[0], self.baseline[2])
        else:
            baseline = self.baseline
        check(state == baseline,
              f"the client's network is not as before {when}:\n  before {baseline}\n"
              f"  after  {state}")

    def start_harness(self, name):
        home = os.path.join(self.work, name)
        os.makedirs(home)
        harness = Harness(self.net, self.options, home, self.singbox_dir, self.ca)
        self.harnesses.append(harness)
        return harness

    def connect(self, harness, link):
        reply, events = harness.call("vpn_connect", {"connectionUri": link, "profileLabel": "test"})
        if "ok" not in reply:
            raise Failure(f"connect failed: {reply.get('err')}")
        names = [(e.get("event"), e.get("payload")) for e in events]
        check(("vpn-status", True) in names, f"no vpn-status true before the reply: {events}")

    # Cases -------------------------------------------------------------------------------------

    def case_transports(self):
        harness = self.start_harness("transports")
        for name, link in self.links.items():
            mark = self.site_log.mark()
            self.connect(harness, link)
            source = self.request_source(self.unique(f"tunnel-{name}"))
            check(source == SERVER, f"{name}: the site saw {source}, expected the server {SERVER}")
            doh = self.site_log.since(mark, "doh")
            check(any(e["what"] == SITE_NAME for e in doh),
                  f"{name}: the name was not resolved over DNS over HTTPS: {doh}")
            check(all(e["source"] == SERVER for e in doh),
                  f"{name}: DNS over HTTPS went around the tunnel: {doh}")
            plain = self.site_log.since(mark, "dns")
            check(not plain, f"{name}: plain DNS left the client: {plain}")
            harness.ok("vpn_disconnect")
            self.check_nothing_left(f"after disconnecting {name}")
            source = self.request_source(self.unique(f"direct-{name}"))
            check(source == CLIENT, f"{name}: after disconnect the site saw {source}")
            print(f"  {name}: tunnelled via {SERVER}, resolved over DoH, direct after disconnect")
        harness.quit()

    def kill_tunnel(self):
        pids = wait_until(self.singbox_pids, "sing-box running")
        check(len(pids) == 1, f"one sing-box expected, found {pids}")
        os.kill(pids[0], signal.SIGKILL)
        return pids[0]

    def case_kill_switch(self):
        harness = self.start_harness("kill-switch")
        harness.ok("vpn_set_settings", settings(kill_switch=True))
        self.connect(harness, self.links["tcp"])
        killed = self.kill_tunnel()
        harness.wait_for_event("kill-switch-active", True)
        wait_until(lambda: [p for p in self.singbox_pids() if p != killed],
                   "the kill-switch sing-box running")
        check(self.request_source(self.unique("blocked"), by_name=False, limit=5) is None,
              "a request got through while the kill switch blocks")
        harness.ok("vpn_disconnect")
        self.check_nothing_left("after the kill switch was switched off")
        source = self.request_source(self.unique("after-kill-switch"))
        check(source == CLIENT, f"after the kill switch the site saw {source}")
        print("  kill switch: blocked after sing-box died, direct after disconnect")
        harness.quit()

    def case_death_without_kill_switch(self):
        harness = self.start_harness("death")
        self.connect(harness, self.links["tcp"])
        self.kill_tunnel()
        passed = harness.wait_for_event("singbox-exit", 137)
        errors = [l["payload"] for l in passed if l.get("event") == "tray-error"]
        check(len(errors) == 1 and errors[0].startswith("Подключение прервалось (код 137)."),
              f"the exit's report: {passed}")
        self.check_nothing_left("after sing-box died", rules=False)
        source = self.request_source(self.unique("after-death"))
        check(source == CLIENT, f"after sing-box died the site saw {source}")
        # The rules the dead one left are cleared by the next sing-box.
        self.connect(harness, self.links["tcp"])
        harness.ok("vpn_disconnect")
        self.check_nothing_left("after the next connect and disconnect")
        print(f"  death without kill switch: reported ({errors[0]}), direct afterwards")
        harness.quit()

    def case_split_tunnel(self):
        bin_dir = os.path.join(self.work, "bin")
        os.makedirs(bin_dir)
        curl = shutil.which("curl")
        listed, other = os.path.join(bin_dir, "kvlisted"), os.path.join(bin_dir, "kvother")
        for copy in (listed, other):
            shutil.copy2(curl, copy)
        harness = self.start_harness("split")
        for mode, listed_goes, other_goes in (("exclude", CLIENT, SERVER),
                                              ("include", SERVER, CLIENT)):
            harness.ok("vpn_set_settings", settings(split_tunnel_enabled=True,
                                                    split_tunnel_mode=mode,
                                                    split_tunnel_processes=["kvlisted"]))
            self.connect(harness, self.links["tcp"])
            got = self.request_source(self.unique(f"{mode}-listed"), program=listed, by_name=False)
            check(got == listed_goes, f"{mode}: the listed program's request came from {got}")
            got = self.request_source(self.unique(f"{mode}-other"), program=other, by_name=False)
            check(got == other_goes, f"{mode}: another program's request came from {got}")
            harness.ok("vpn_disconnect")
            self.check_nothing_left(f"after split tunnelling ({mode})")
            print(f"  split tunnelling, {mode}: listed program via {listed_goes}, "
                  f"another via {other_goes}")
        harness.quit()

    def case_program_ended(self):
        for how in (signal.SIGTERM, signal.SIGKILL):
            harness = self.start_harness(f"ended-{how.name}")
            self.connect(harness, self.links["tcp"])
            harness.process.send_signal(how)
            harness.process.wait(timeout=WAIT_S)
            self.check_nothing_left(f"after {how.name} to the program")
            source = self.request_source(self.unique(f"after-{how.name}"))
            check(source == CLIENT, f"after {how.name} the site saw {source}")
            print(f"  {how.name} to the program while connected: nothing left, direct afterwards")

    # Figures (--bench) ---------------------------------------------------------------------

    def timed_request(self, path, limit=1):
        """(seconds, source the site saw or None) of one request by address."""
        started = time.monotonic()
        result = run(*self.net.exec_args("client"), "curl", "-sS", "-o", "/dev/null",
                     "--max-time", str(limit), f"http://{SITE}{path}", check=False,
                     timeout=limit + WAIT_S)
        took = time.monotonic() - started
        if result.returncode != 0:
            return took, None
        seen = [e for e in self.site_log.entries() if e["kind"] == "http" and e["what"] == path]
        return took, seen[0]["source"] if seen else None

    def curl_time(self, path):
        result = run(*self.net.exec_args("client"), "curl", "-sS", "-o", "/dev/null", "-w",
                     "%{time_total}", "--max-time", "10", f"http://{SITE}{path}")
        return float(result.stdout) * 1000

    def bench(self, rounds):
        def median(values):
            values = sorted(values)
            return values[len(values) // 2]

        harness = self.start_harness("bench")
        to_status, to_tunnel = [], []
        for _ in range(rounds):
            found = {}

            def probe():
                # Requests one after another from the moment of the connect until one is answered
                # through the tunnel.
                while "at" not in found and time.monotonic() - started < WAIT_S:
                    _, source = self.timed_request(self.unique("probe"))
                    if source == SERVER:
                        found["at"] = time.monotonic()

            started = time.monotonic()
            prober = threading.Thread(target=probe)
            prober.start()
            harness.send({"id": "bench", "cmd": "vpn_connect",
                          "args": {"connectionUri": self.links["tcp"], "profileLabel": "bench"}})
            while True:
                line = harness.next()
                if line.get("event") == "vpn-status" and line.get("payload") is True:
                    to_status.append((time.monotonic() - started) * 1000)
                if line.get("id") == "bench":
                    check("ok" in line, f"connect failed: {line}")
                    break
            prober.join()
            check("at" in found, "no request went through the tunnel")
            to_tunnel.append((found["at"] - started) * 1000)
            tunnelled = [self.curl_time(self.unique("timed")) for _ in range(20)]
            harness.ok("vpn_disconnect")
            direct = [self.curl_time(self.unique("timed")) for _ in range(20)]
        print(f"vpn_connect to \"Подключено\" (vpn-status true): median {median(to_status):.0f} ms "
              f"(n={rounds})")
        print(f"vpn_connect to the first request answered through the tunnel: median "
              f"{median(to_tunnel):.0f} ms (n={rounds})")
        print(f"one request through the tunnel: median {median(tunnelled):.2f} ms; direct: "
              f"{median(direct):.2f} ms; ratio {median(tunnelled) / median(direct):.2f} (n=20)")

        # The kill switch is a restart: until the blocking document runs, requests go direct.
        harness.ok("vpn_set_settings", settings(kill_switch=True))
        self.connect(harness, self.links["tcp"])
        stream = []
        stop = threading.Event()

        def steady():
            while not stop.is_set():
                at = time.monotonic()
                _, source = self.timed_request(self.unique("stream"), limit=1)
                stream.append((at, source))
                time.sleep(0.02)

        streamer = threading.Thread(target=steady)
        streamer.start()
        wait_until(lambda: len(stream) >= 5, "the first requests of the stream")
        killed_at = time.monotonic()
        self.kill_tunnel()
        harness.wait_for_event("kill-switch-active", True)
        switched_at = time.monotonic()
        wait_until(lambda: len([s for s in stream if s[0] > switched_at]) >= 5,
                   "requests after the kill switch started")
        stop.set()
        streamer.join()
        after = [(at - killed_at, source) for at, source in stream if at >= killed_at]
        leaked = [(t, source) for t, source in after if source == CLIENT]
        print(f"kill switch: sing-box killed, blocking document running "
              f"{(switched_at - killed_at) * 1000:.0f} ms later; of {len(after)} requests sent "
              f"from the kill on, {len(leaked)} reached the site directly"
              + (f", the last sent {leaked[-1][0] * 1000:.0f} ms after the kill" if leaked else "")
              + f"; {len([s for s in after if s[1] is None])} were blocked")
        harness.ok("vpn_disconnect")
        harness.quit()

    def case_window(self):
        """The real window: sign-in, connect, "Подключено", a request through the tunnel,
        disconnect (tests/e2e/main_road with the real sing-box, inside the client namespace)."""
        o = self.options
        if not (o.program and o.main_road and o.account_service and o.standin and o.build_dir):
            print("  SKIPPED: the window case needs --program, --standin, --build-dir, "
                  "--account-service and --main-road")
            return
        fixture_path = os.path.join(self.work, "accounts.json")
        path = self.unique("window")
        artifacts = os.path.join(o.build_dir, "e2e-artifacts", "real-tunnel-window")
        command = self.net.exec_args("client") + [
            "env", f"SSL_CERT_FILE={self.ca}", sys.executable, o.main_road,
            "--program", o.program, "--standin", o.standin, "--build-dir", o.build_dir,
            "--account-service", o.account_service, "--artifacts", artifacts,
            "--real-singbox", os.path.abspath(o.singbox), "--shared-network",
            "--account-fixture", fixture_path,
            "--while-connected", f"curl -sS --max-time 15 -o /dev/null http://{SITE}{path}"]
        # main_road's own limit (two runs at most) and a margin; CTest's limit is above all cases.
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=1900)
        if result.returncode == SKIP:
            print(f"  window: {result.stdout.strip()}")
            return
        check(result.returncode == 0,
              f"the window's road failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
        seen = [e for e in self.site_log.entries() if e["kind"] == "http" and e["what"] == path]
        check([e["source"] for e in seen] == [SERVER],
              f"the window's request while connected: the site saw {seen}")
        self.check_nothing_left("after the window's road")
        print(f"  window: signed in, connected, a request went through the tunnel ({SERVER}), "
              f"disconnected (screenshots in {artifacts})")

    def end_harnesses(self):
        for harness in self.harnesses:
            harness.end()

    def run(self, only):
        source = self.request_source(self.unique("before"))
        check(source == CLIENT, f"before any tunnel the site saw {source}")
        cases = {"transports": self.case_transports, "kill-switch": self.case_kill_switch,
                 "death": self.case_death_without_kill_switch,
                 "split": self.case_split_tunnel, "ended": self.case_program_ended,
                 "window": self.case_window}
        try:
            for name, case in cases.items():
                if not only or name in only:
                    print(f"case {name}:")
                    case()
        except Failure:
            for harness in self.harnesses:
                print(harness.report(), file=sys.stderr)
            raise
        finally:
            self.end_harnesses()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    parser.add_argument("--singbox", required=True)
    parser.add_argument("--work", help="folder for the run's files (default: a temporary one)")
    parser.add_argument("--only", nargs="*", default=[])
    # The window case (tests/e2e/main_road/main_road.py with the real sing-box).
    for option in ("--program", "--standin", "--build-dir", "--account-service", "--main-road"):
        parser.add_argument(option)
    parser.add_argument("--bench", type=int, metavar="ROUNDS",
                        help="print the tunnel's figures over ROUNDS connects instead of testing")
    options = parser.parse_args()

    if os.geteuid() != 0:
        print("SKIPPED: the real-tunnel test needs root (network namespaces, TUN devices)")
        return SKIP
    for tool in ("ip", "curl", "openssl"):
        if shutil.which(tool) is None:
            print(f"SKIPPED: the real-tunnel test needs {tool}")
            return SKIP

    work = tempfile.mkdtemp(prefix="kv-real-tunnel-", dir=options.work)
    network = Network(f"{os.getpid() % 100000}")
    site = None

    def on_signal(number, _frame):
        raise Failure(f"ended by signal {number}")

    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, on_signal)
    try:
        network.build()
        network.check_isolated()
        ca, certs = make_certificates(work)
        names = json.dumps({SITE_NAME: SITE})
        site_log = SiteLog(os.path.join(work, "site.log"))
        site = start_reporting(
            network.exec_args("site") + [sys.executable,
                                         os.path.join(os.path.dirname(__file__), "site.py"),
                                         "--site", SITE, "--doh", REMOTE_DNS, "--dns", SITE_DNS,
                                         "--cert", certs["doh"][0], "--key", certs["doh"][1],
                                         "--log", site_log.path, "--names", names,
                                         "--ready-fd", "{fd}"],
            os.path.join(work, "site.out"), "the site")
        keys = run(options.singbox, "generate", "reality-keypair").stdout
        private_key = keys.split("PrivateKey:")[1].split()[0]
        public_key = keys.split("PublicKey:")[1].split()[0]
        server_config = os.path.join(work, "server.json")
        with open(server_config, "w", encoding="utf-8") as file:
            json.dump(server_document(certs, private_key, window_fixture(options, work)), file,
                      indent=2)
        server_log = os.path.join(work, "server.log")
        with open(server_log, "ab") as log:
            subprocess.Popen(network.exec_args("server") + [options.singbox, "run",
                                                            "--disable-color", "-c",
                                                            server_config],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        wait_until(lambda: "sing-box started" in read_text(server_log),
                   "the VLESS server started")
        start_reporting(network.exec_args("server") + [
            sys.executable, os.path.join(os.path.dirname(__file__), "upgrade_relay.py"),
            "--listen", f"{SERVER}:8007", "--path", "/up", "--to", f"{SERVER}:8001",
            "--ready-fd", "{fd}"], os.path.join(work, "relay.out"), "the HTTP-upgrade front")
        suite = Suite(options, work, network, site_log, links(public_key), ca)
        if options.bench:
            try:
                suite.bench(options.bench)
            finally:
                suite.end_harnesses()
            return 0
        suite.run(options.only)
        print("real tunnel: every case passed")
        return 0
    except Skipped as skipped:
        print(f"SKIPPED: {skipped}")
        return SKIP
    except Failure as failure:
        print(f"FAILED: {failure}\n(files of the run: {work})", file=sys.stderr)
        for name in ("server.log", "site.log", "site.out", "relay.out"):
            path = os.path.join(work, name)
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as file:
                    print(f"--- {name} (end)\n{file.read()[-3000:]}", file=sys.stderr)
        work = None  # kept for a look
        return 1
    finally:
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        network.remove()
        if site is not None:
            site.wait(timeout=WAIT_S)
        if work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
