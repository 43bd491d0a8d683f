#!/usr/bin/env python3
"""The Windows harness under Wine, driven as a user's session drives it, waiting for what it
reports (its lines on standard output) under a generous hang guard.

    windows_harness_test.py --harness H.exe --standin S.exe --wine-run tools/wine/wine-run

The run has a Wine prefix of its own, made here and removed afterwards, whose user is named
"Пользователь Ёж": the program's folders (settings, protected profile, sing-box files) lie below
C:\\users\\Пользователь Ёж\\AppData, and sing-box (the stand-in, under the name "sing-box.exe",
with a wintun.dll beside it) in ...\\AppData\\Local\\Programs\\Karvessa VPN. The prefix's own
wineserver is started first and ended last, with every Windows process of the prefix, also when
a check fails or this script is killed (a watchdog process then does it).

Session: the settings, the profile saved with DPAPI (not plain text on disk) and read back, the
configuration preview, the tray's four items; connect from the tray with the saved profile (the
events, the tooltip with the label, Подключить disabled and Отключить enabled), disconnect from
the tray; connected again, quit from the tray ends the program with exit code 0 and sing-box
with it.
Kill switch (the stand-in's tunnel ends by itself with status 1 a few seconds after it starts):
with the setting off the end is reported (failure text, exit code) and nothing else starts; with
it on, sing-box runs the blocking document and the tray says the internet is blocked until a
disconnect ends it.

Exit 77 (skipped) without a display: the notification-area tray needs one (scripts/test-windows
gives the whole run a virtual display).
"""

import argparse
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from session import read_proc  # noqa: E402  (tests/e2e/session.py)

USER_NAME = "Пользователь Ёж"
APP_FOLDER = rf"C:\users\{USER_NAME}\AppData\Local\Programs\Karvessa VPN"
APP_ID = "com.karvessavpn.desktop"
URI = ("vless://0f6c5a3e-1b2c-4d5e-8f90-a1b2c3d4e5f6@vpn.example.net:443"
       "?security=tls&sni=example.net")
# Hang guards, not measures: generous for Wine on two busy cores.
WAIT_S = 120  # one line from the harness, a process ending
PREFIX_WAIT_S = 300  # a new Wine prefix
MARK_VARIABLE = "KV_WINDOWS_HARNESS_TEST_MARK"

# The stand-in's tunnel ends by itself with status 1, a while after the connect's start-up check
# has seen it alive; the kill-switch document runs on.
TUNNEL_DEATH = {
    "KV_STANDIN_EXIT_AFTER_MS": "5000",
    "KV_STANDIN_EXIT_CODE": "1",
    "KV_STANDIN_ONLY_FOR": "active.json",
}


class Failure(Exception):
    pass


def tray_line(tooltip, connect_enabled):
    items = [("tray_connect", "Подключить", connect_enabled),
             ("tray_disconnect", "Отключить", not connect_enabled),
             ("tray_open", "Открыть", True), ("tray_quit", "Выход", True)]
    return compact({"tray": {"tooltip": tooltip, "items": [
        {"id": item, "label": label, "enabled": enabled} for item, label, enabled in items]}})


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def event(name, payload):
    return compact({"event": name, "payload": payload})


DISCONNECTED = tray_line("Karvessa VPN — отключено", connect_enabled=True)
BLOCKED = tray_line("Karvessa VPN — интернет заблокирован", connect_enabled=False)
# A connect: kill-switch-active false, then vpn-status true once sing-box survived its start.
CONNECTED_EVENTS = [event("kill-switch-active", False), event("vpn-status", True)]
# A disconnect: vpn-status false, then kill-switch-active false.
DISCONNECTED_EVENTS = [event("vpn-status", False), event("kill-switch-active", False)]


def find_tool(*names):
    for name in names:
        found = shutil.which(name) or (name if os.access(name, os.X_OK) else None)
        if found:
            return found
    raise Failure(f"none of {names} found (scripts/install-deps installs Wine)")


class WinePrefix:
    """A Wine prefix of this run's own, with its wineserver; end() ends both."""

    def __init__(self, root):
        self.root = root
        self.path = os.path.join(root, "wine-prefix")
        self.wineserver = find_tool("wineserver", "wineserver-stable", "/usr/lib/wine/wineserver")
        self.wineboot = find_tool("wineboot", "wineboot-stable")
        self.env = dict(os.environ, WINEPREFIX=self.path, KV_WINEPREFIX=self.path,
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", USER=USER_NAME,
                        LOGNAME=USER_NAME)
        # Ends the prefix's processes and removes the folder should this script be killed.
        self.watchdog = subprocess.Popen(
            ["sh", "-c", 'while kill -0 "$0" 2>/dev/null; do sleep 1; done; "$1" -k; rm -rf "$2"',
             str(os.getpid()), self.wineserver, root],
            env=self.env, start_new_session=True, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.makedirs(self.path)
        # As scripts/test-windows does: a server that lives until end(), then the prefix made at
        # once, both without this script's output (a Wine process holding it open would keep
        # whoever reads it waiting).
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, env=self.env)
        subprocess.run([self.wineserver, "-p"], check=True, timeout=PREFIX_WAIT_S, **quiet)
        subprocess.run([self.wineboot, "-i"], check=True, timeout=PREFIX_WAIT_S, **quiet)

    def unix_path(self, windows_path):
        assert windows_path.startswith("C:\\")
        return os.path.join(self.path, "drive_c", *windows_path[3:].split("\\"))

    def end(self):
        subprocess.run([self.wineserver, "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=WAIT_S)
        # The server is gone once "-w" returns.
        subprocess.run([self.wineserver, "-w"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=WAIT_S)
        self.watchdog.kill()
        self.watchdog.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def singbox_processes(mark):
    """The command lines of the running sing-box processes that this run's harness started."""
    needle = f"{MARK_VARIABLE}={mark}".encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        if needle not in (read_proc(name, "environ") or b"").split(b"\0"):
            continue
        cmdline = (read_proc(name, "cmdline") or b"").replace(b"\0", b" ").decode("utf-8", "replace")
        if "sing-box.exe" in cmdline:
            found.append(cmdline)
    return found


def wait_until(probe, what):
    deadline = time.monotonic() + WAIT_S
    while not probe():
        if time.monotonic() > deadline:
            raise Failure(f"still not so after {WAIT_S} s: {what}")
        time.sleep(0.05)


class Harness:
    """karvessa-vpn-harness.exe under Wine, its standard output read on a thread of its own."""

    def __init__(self, options, prefix, name, extra_env=None):
        self.mark = uuid.uuid4().hex
        self.log_path = os.path.join(prefix.root, f"{name}.log")
        env = dict(prefix.env, KV_HARNESS_SINGBOX_DIR=APP_FOLDER, KV_HARNESS_SINGBOX_TRUSTED="1")
        env[MARK_VARIABLE] = self.mark
        env.update(extra_env or {})
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([options.wine_run, options.harness], env=env,
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=log)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self.lines.put(None)

    def send(self, request):
        text = request if isinstance(request, str) else compact(request)
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()

    def next_line(self):
        try:
            line = self.lines.get(timeout=WAIT_S)
        except queue.Empty:
            raise Failure(f"no line from the harness within {WAIT_S} s") from None
        if line is None:
            raise Failure("the harness ended its output")
        self.seen.append(line)
        return line

    def expect(self, *lines):
        """The next lines are these, in this order."""
        for wanted in lines:
            got = self.next_line()
            if got != wanted:
                raise Failure(f"expected {wanted}\n      got {got}")

    def expect_events_and(self, events, other):
        """The events in their order, and the line `other` (the answer to a click, written by
        another thread) anywhere among them."""
        pending = list(events)
        other_seen = False
        while pending or not other_seen:
            got = self.next_line()
            if not other_seen and got == other:
                other_seen = True
            elif pending and got == pending[0]:
                pending.pop(0)
            else:
                raise Failure(f"unexpected line {got}\n  waiting for {pending or other}")

    def ask(self, request):
        self.send(request)
        return self.next_line()

    def call(self, request_id, command, args=None):
        """A call's reply value; fails when the call was rejected."""
        request = {"id": request_id, "cmd": command}
        if args is not None:
            request["args"] = args
        reply = json.loads(self.ask(request))
        if reply.get("id") != request_id or "ok" not in reply:
            raise Failure(f"{command}: {reply}")
        return reply["ok"]

    def wait_for_tray(self, expected):
        """Asks for the tray until it shows `expected`: a refresh from another thread (a worker,
        the sing-box watcher) follows the events it reports."""
        deadline = time.monotonic() + WAIT_S
        while (shown := self.ask({"tray": "snapshot"})) != expected:
            if time.monotonic() > deadline:
                raise Failure(f"the tray still shows {shown}\n    expected {expected}")
            time.sleep(0.05)

    def quit_from_tray(self):
        """The tray's quit item: the program ends with exit code 0."""
        self.send({"click": "tray_quit"})
        rest = []
        while (line := self.lines.get(timeout=WAIT_S)) is not None:
            rest.append(line)
        self.seen.extend(rest)
        if compact({"clicked": "tray_quit"}) not in rest:
            raise Failure(f"no answer to the quit item: {rest}")
        code = self.process.wait(timeout=WAIT_S)
        if code != 0:
            raise Failure(f"exit code {code} after the quit item, expected 0")

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass

    def report(self):
        with open(self.log_path, "rb") as log:
            errors = log.read().decode("utf-8", "replace")
        return "lines:\n  " + "\n  ".join(self.seen) + "\nstandard error:\n" + errors


def settings(kill_switch):
    return {"kill_switch": kill_switch, "updater_check_on_start": False,
            "autostart_enabled": False, "split_tunnel_enabled": False,
            "split_tunnel_mode": "exclude", "split_tunnel_processes": []}


def check(condition, what):
    if not condition:
        raise Failure(what)


def connect(harness, request_id, label):
    harness.send({"id": request_id, "cmd": "vpn_connect",
                  "args": {"connectionUri": URI, "profileLabel": label}})
    harness.expect(*CONNECTED_EVENTS, compact({"id": request_id, "ok": None}))


def session(harness, prefix):
    roaming = prefix.unix_path(rf"C:\users\{USER_NAME}\AppData\Roaming\{APP_ID}")
    singbox_dir = prefix.unix_path(rf"C:\users\{USER_NAME}\AppData\Local\{APP_ID}\singbox")

    check(harness.call(1, "vpn_get_settings") == settings(False) | {"updater_check_on_start": True},
          "the first settings are the defaults")
    # A line over the limit gets an error that quotes its start, and the next line is read; a
    # line may end in CR LF.
    start = '{"x":"' + "a" * 74
    harness.send(start + "a" * (3 << 20) + '"}')
    harness.expect(compact({"error": f"request longer than 1048576 bytes: {start}…"}))
    check(harness.ask(compact({"tray": "snapshot"}) + "\r") == DISCONNECTED,
          "a line ending in CR LF is read")
    check(harness.call(2, "vpn_save_profile", {"connectionUri": URI, "profileLabel": "Дом"}) is None,
          "the profile is saved")
    with open(os.path.join(roaming, "vpn-profile.json"), "rb") as file:
        stored = file.read()
    check(URI.encode() not in stored and b"connection_uri" not in stored,
          "the profile file is protected, not plain JSON")
    check(harness.call(3, "vpn_get_profile") == {"connection_uri": URI, "profile_label": "Дом"},
          "the profile reads back")
    preview = harness.call(4, "vpn_build_config_preview",
                           {"connectionUri": URI, "profileLabel": None})
    check(preview.startswith('{\n  "dns"') and "inbounds" in json.loads(preview),
          "the preview is the tunnel document")
    check(harness.ask({"tray": "snapshot"}) == DISCONNECTED, "the tray starts disconnected")

    # Connect from the tray with the saved profile: the task runs on a worker, whose tray
    # refresh is carried over to the main thread.
    harness.send({"click": "tray_connect"})
    harness.expect_events_and(CONNECTED_EVENTS, compact({"clicked": "tray_connect"}))
    # The label, connect disabled, disconnect enabled.
    harness.wait_for_tray(tray_line("Karvessa VPN — Дом", False))
    check(harness.call(5, "vpn_is_connected") is True, "connected")
    check(os.path.isfile(os.path.join(singbox_dir, "active.json")), "active.json written")
    running = singbox_processes(harness.mark)
    check(len(running) == 1 and "active.json" in running[0], f"sing-box runs active.json: {running}")

    harness.send({"click": "tray_disconnect"})
    harness.expect_events_and(DISCONNECTED_EVENTS, compact({"clicked": "tray_disconnect"}))
    check(harness.ask({"tray": "snapshot"}) == DISCONNECTED, "the tray is disconnected again")
    check(harness.call(6, "vpn_is_connected") is False, "disconnected")
    wait_until(lambda: not singbox_processes(harness.mark), "no sing-box after the disconnect")

    # Quit while connected: the program ends with 0 and sing-box with it.
    connect(harness, 7, "Дом")
    check(singbox_processes(harness.mark), "sing-box runs")
    harness.quit_from_tray()
    wait_until(lambda: not singbox_processes(harness.mark), "no sing-box after quit")


def kill_switch(harness, prefix):
    singbox_dir = prefix.unix_path(rf"C:\users\{USER_NAME}\AppData\Local\{APP_ID}\singbox")

    # Off: the tunnel's end is reported, and nothing starts in its place.
    check(harness.call(1, "vpn_set_settings", {"settings": settings(False)}) is None, "settings")
    connect(harness, 2, "Офис")
    check(harness.ask({"tray": "snapshot"}) == tray_line("Karvessa VPN — Офис", False),
          "connected tray")
    harness.expect(*DISCONNECTED_EVENTS,
                   event("tray-error", "Подключение прервалось (код 1). Попробуйте ещё раз."),
                   event("singbox-exit", 1))
    harness.wait_for_tray(DISCONNECTED)
    check(harness.call(3, "vpn_is_kill_switch_active") is False, "no kill switch")
    wait_until(lambda: not singbox_processes(harness.mark), "no sing-box after the tunnel ended")

    # On: the tunnel's end starts sing-box with the blocking document.
    check(harness.call(4, "vpn_set_settings", {"settings": settings(True)}) is None, "settings")
    connect(harness, 5, "Офис")
    harness.expect(event("vpn-status", False), event("kill-switch-active", True))
    # The internet blocked, connect disabled, disconnect enabled.
    harness.wait_for_tray(BLOCKED)
    check(harness.call(6, "vpn_is_kill_switch_active") is True, "the kill switch is active")
    check(harness.call(7, "vpn_is_connected") is False, "the kill switch is no connection")
    with open(os.path.join(singbox_dir, "kill-switch.json"), encoding="utf-8") as file:
        blocking = json.load(file)
    check(blocking["route"] == {"auto_detect_interface": True, "final": "block"},
          "kill-switch.json routes everything to the block outbound")
    running = singbox_processes(harness.mark)
    check(len(running) == 1 and "kill-switch.json" in running[0],
          f"sing-box runs kill-switch.json: {running}")

    # A disconnect ends it.
    harness.send({"id": 8, "cmd": "vpn_disconnect"})
    harness.expect(*DISCONNECTED_EVENTS, compact({"id": 8, "ok": None}))
    check(harness.ask({"tray": "snapshot"}) == DISCONNECTED, "the tray is disconnected")
    check(harness.call(9, "vpn_is_kill_switch_active") is False, "the kill switch has ended")
    wait_until(lambda: not singbox_processes(harness.mark), "no sing-box after the disconnect")
    harness.quit_from_tray()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--wine-run", required=True)
    options = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("windows harness: no display for the tray, skipped")
        return 77

    prefix = WinePrefix(tempfile.mkdtemp(prefix="kvtest-winharness-"))
    try:
        app = prefix.unix_path(APP_FOLDER)
        os.makedirs(app)
        shutil.copyfile(options.standin, os.path.join(app, "sing-box.exe"))
        # The TUN driver library that must lie beside the program; the stand-in never loads it.
        with open(os.path.join(app, "wintun.dll"), "w") as file:
            file.write("driver")
        for name, scenario, env in [("session", session, {}),
                                    ("kill-switch", kill_switch, TUNNEL_DEATH)]:
            harness = Harness(options, prefix, name, env)
            try:
                scenario(harness, prefix)
            except (Failure, OSError, ValueError, queue.Empty, subprocess.TimeoutExpired) as error:
                print(f"windows harness, {name}: {error}\n{harness.report()}", file=sys.stderr)
                return 1
            finally:
                harness.end()
            print(f"windows harness, {name}: as expected")
    finally:
        prefix.end()
    return 0


if __name__ == "__main__":
    sys.exit(main())
