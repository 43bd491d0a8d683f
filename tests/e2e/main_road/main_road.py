#!/usr/bin/env python3
"""The main road through the real program, driven over WebDriver on a virtual display.

    main_road.py --program P --standin S --build-dir B --account-service JS --artifacts DIR

The program runs twice under WebKitWebDriver in a desktop session of its own (../session.py: a
fresh HOME and XDG folders, its own Xvfb display, D-Bus session bus and, where allowed, network
namespace, so that 127.0.0.1:8787 belongs to this run), with the local account service on
127.0.0.1:8787 and the sing-box stand-in as sing-box (B/binaries/sing-box).

First run: the sign-in screen (its drawing time from the window's creation is printed), sign-in
with the active demo account, the subscription line, the first active server, connect (a
`sing-box run` child, the connected orb), disconnect (no child, the idle orb), the kill switch
switched on in the settings panel (kill_switch true in vpn-settings.json).
Second run, with the stand-in told to end the tunnel after 3 s with status 1: still signed in,
connect, the tunnel dies, the page shows "Интернет заблокирован" with the kill-switch document
running; sign-out stops it before the sign-in screen comes back. Then a sign-in error that
stays in the card's kept room; the demo account whose device slots are full (servers refused, no
"Подключить"), a slot freed in the devices section bringing the servers back and binding this
computer as a Linux device; the settings at both sizes (the autostart caption, the whole referral
link), the split-tunnel modes with keyboard focus drawn apart from the choice, and the program
chooser's title.

With --real-singbox SING_BOX (tests/e2e/real_tunnel runs it so, inside the client namespace of
its small internet, with --shared-network and an --account-fixture whose first server is its VLESS
server): the first run only, with the real sing-box beside a link to the program, and the
--while-connected command (a request through the tunnel) must succeed while "Подключено" shows.

A screenshot of each screen goes to DIR. Everything started here is ended, also on failure.
Exit 77 (skipped) only when Xvfb, dbus-daemon or WebKitWebDriver is missing.
"""

import argparse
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
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import session  # noqa: E402  (tests/e2e/session.py)

ACCOUNT_PORT = 8787
APP_ID = "com.karvessavpn.desktop"
WINDOW_TITLE = "Karvessa VPN"
EMAIL = "active@karvessa.test"
PASSWORD = "demo-active"
# The demo account whose two device slots are taken (an Android and an iOS device).
FULL_EMAIL = "full@karvessa.test"
FULL_PASSWORD = "demo-full"
DEVICE_LIMIT_TEXT = "Достигнут лимит устройств. Отключите другое устройство в личном кабинете."
SHORT_PASSWORD_TEXT = "Введите email и пароль (минимум 8 символов)"
PROGRAM_CHOOSER_TITLE = "Выберите программу"
TAB_KEY = "\ue004"  # WebDriver's code of the Tab key
MARK_VARIABLE = session.MARK_VARIABLE
INSIDE_VARIABLE = "KV_E2E_MAIN_ROAD_INSIDE"
TUNNEL_DEATH = {
    "KV_STANDIN_EXIT_AFTER_MS": "3000",
    "KV_STANDIN_EXIT_CODE": "1",
    "KV_STANDIN_ONLY_FOR": "active.json",
}
LONG_PROGRAM = "/opt/Example Vendor/bin/a-program-with-a-rather-long-name-for-a-narrow-window.exe"
WINDOW_SIZE = (420, 720)  # the window's size at start
SMALLEST_SIZE = (360, 560)  # its minimum size
# Hang guards, not measures: generous for a cold sanitizer build on two busy cores.
WAIT_S = 120  # a page state, an element, a process
START_WAIT_S = 240  # WebKitWebDriver starting the program with its web processes
INSIDE_LIMIT_S = 900  # the whole run inside; CTest's limit is above two of them
WEBDRIVER_CHECK_S = 1.0  # how often a pending session start looks at the processes


class Failure(Exception):
    pass


def log(text):
    print(f"main-road: {text}", flush=True)


def wait_until(probe, what, timeout=WAIT_S, interval=0.05):
    """Calls probe until it gives a true value, which is returned; fails naming `what`."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() > deadline:
            raise Failure(f"{what}: not within {timeout} s")
        time.sleep(interval)


# ---------------------------------------------------------------------------------------------
# Processes, read from /proc.

read_proc = session.read_proc


def command_line(pid):
    raw = read_proc(pid, "cmdline")
    return [part.decode(errors="replace") for part in raw.split(b"\0")[:-1]] if raw else []


def parent_of(pid):
    raw = read_proc(pid, "stat")
    if not raw:
        return None
    # "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    return int(raw[raw.rindex(b")") + 2:].split()[1])


is_alive = session.is_alive


def all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


marked_pids = session.marked_pids
end_processes = session.end_processes


def watch_ending(pids):
    """Starts watching processes every millisecond; the function returned gives the wall time
    at which the last of them was seen gone, or None while one still runs (waits up to 10 s)."""
    seen = {}

    def watch():
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if not any(is_alive(pid) for pid in pids):
                seen["at"] = time.time()
                return
            time.sleep(0.001)
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()

    def result():
        watcher.join()
        return seen.get("at")
    return result


def bus_name_owned(name):
    reply = subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name],
        capture_output=True, text=True, timeout=10)
    if reply.returncode != 0:
        raise Failure(f"asking the session bus about {name}: {reply.stderr.strip()}")
    return reply.stdout.strip() != "(false,)"


def singbox_children(app_pid):
    """The `sing-box run -c FILE` children of the program: {pid: FILE}."""
    found = {}
    for pid in all_pids():
        if parent_of(pid) != app_pid:
            continue
        args = command_line(pid)
        if len(args) >= 4 and os.path.basename(args[0]).startswith("sing-box") and \
                args[1:3] == ["run", "-c"]:
            found[pid] = args[3]
    return found


# ---------------------------------------------------------------------------------------------
# WebDriver over HTTP (W3C).

class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=WAIT_S):
        url = self.base + path
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(url, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return json.loads(reply.read() or b"null").get("value")
        except urllib.error.HTTPError as error:
            try:
                value = json.loads(error.read()).get("value", {})
                text = f"{value.get('error')}: {value.get('message')}"
            except ValueError:
                text = str(error)
            raise Failure(f"WebDriver {method} {path}: {text}") from None
        except (urllib.error.URLError, OSError) as error:
            raise Failure(f"WebDriver {method} {path}: {error}") from None

    def start(self, binary, args, still_starting):
        """Starts a session on a new start of the program. WebKitWebDriver never notices that
        the program it launched has ended, so the request runs beside a watch: `still_starting`
        is called every second and raises Failure once the start cannot succeed any more."""
        options = {"binary": binary, "args": args}
        outcome = {}

        def request():
            try:
                outcome["value"] = self.call("POST", "/session", {
                    "capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": options}}},
                    timeout=START_WAIT_S)
            except Failure as failure:
                outcome["failure"] = failure
        worker = threading.Thread(target=request, daemon=True)
        worker.start()
        while worker.is_alive():
            worker.join(WEBDRIVER_CHECK_S)
            if worker.is_alive():
                still_starting()
        if "failure" in outcome:
            raise outcome["failure"]
        self.session = outcome["value"]["sessionId"]
        return outcome["value"]

    def in_session(self, method, path, body=None, timeout=WAIT_S):
        return self.call(method, f"/session/{self.session}{path}", body, timeout)

    def end(self):
        if self.session:
            try:
                self.in_session("DELETE", "", timeout=15)
            finally:
                self.session = None

    def script(self, source, *args):
        return self.in_session("POST", "/execute/sync", {"script": source, "args": list(args)})

    def find(self, selector, using="css selector"):
        found = self.in_session("POST", "/elements", {"using": using, "value": selector})
        # An element reference is an object with one member, the W3C element key.
        return next(iter(found[0].values())) if found else None

    def element(self, selector, using="css selector"):
        return wait_until(lambda: self.find(selector, using), f"an element '{selector}'")

    def click(self, element):
        self.in_session("POST", f"/element/{element}/click", {})

    def type(self, element, text):
        self.in_session("POST", f"/element/{element}/value", {"text": text})

    def clear(self, element):
        self.in_session("POST", f"/element/{element}/clear", {})

    def press(self, key):
        """Presses and releases one key on the keyboard, wherever the focus is."""
        self.in_session("POST", "/actions", {"actions": [{
            "type": "key", "id": "keyboard",
            "actions": [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})
        self.in_session("DELETE", "/actions")


# What the page shows, read in one go.
SCREEN_SCRIPT = """
const one = (css) => document.querySelector(css);
const text = (css) => { const e = one(css); return e ? e.textContent.trim() : null; };
const select = one('.vpn-panel select');
const killRow = [...document.querySelectorAll('.toggle-row')]
  .find((row) => row.querySelector('.toggle-label')?.textContent === 'Защита при обрыве');
return {
  signIn: one('.auth-card') ? text('.auth-card h1') : null,
  signOutButton: text('.header-actions button'),
  checking: text('.main > p.muted'),
  orb: one('.vpn-orb') ? one('.vpn-orb').className : null,
  heading: text('.vpn-hero__text h2'),
  line: text('.vpn-hero__text p.muted'),
  button: text('.vpn-actions .btn-connect'),
  buttonDisabled: one('.vpn-actions .btn-connect') ? one('.vpn-actions .btn-connect').disabled : null,
  loadingServers: [...document.querySelectorAll('.vpn-panel p.muted')]
    .some((p) => p.textContent === 'Загрузка серверов…'),
  server: select ? select.value : null,
  servers: select ? [...select.options].map((o) => [o.value, o.disabled, o.textContent]) : [],
  killSwitch: killRow ? killRow.querySelector('input').checked : null,
  errors: [...document.querySelectorAll('.vpn-error')].map((e) => e.textContent),
};
"""

# Notes, from now on, when the sign-in card comes: when it was put into the document and when
# the frame after that one was drawn (wall clock in ms, the same clock as Python's time.time()).
SIGN_IN_WATCH_SCRIPT = """
const now = () => performance.timeOrigin + performance.now();
const record = { insertedAt: null, drawnAt: null, alreadyThereAt: null };
window.__kvSignInWatch = record;
if (document.querySelector('.auth-card')) {
  record.alreadyThereAt = now();
} else {
  const observer = new MutationObserver(() => {
    if (!document.querySelector('.auth-card')) return;
    observer.disconnect();
    record.insertedAt = now();
    requestAnimationFrame(() => setTimeout(() => { record.drawnAt = now(); }, 0));
  });
  observer.observe(document, { childList: true, subtree: true });
}
return document.readyState;
"""


# How the split-tunnel entry is laid out: the long name cut (its box narrower than its text),
# every button of the entry and of the add row on one line, the add row's two buttons side by
# side.
SPLIT_LAYOUT_SCRIPT = """
const name = document.querySelector('.process-item .process-name');
const remove = document.querySelector('.process-item .btn');
const row = [...document.querySelectorAll('.process-add-row > *')];
const oneLine = (e) => e.getClientRects().length === 1 && e.scrollHeight <= e.clientHeight + 1;
return {
  name: name ? name.textContent : null,
  title: name ? name.title : null,
  cut: name ? name.scrollWidth > name.clientWidth : null,
  removeOneLine: remove ? oneLine(remove) && remove.offsetHeight <= row[1].offsetHeight : null,
  rowTops: row.slice(1).map((e) => e.getBoundingClientRect().top),
  rowOneLine: row.slice(1).every(oneLine),
};
"""


# The sign-in card's error and its kept room: the form's top, and whether the error fits the room.
SIGN_IN_ERROR_SCRIPT = """
const room = document.querySelector('.auth-error');
const error = room ? room.querySelector('.vpn-error') : null;
return {
  formTop: document.querySelector('.auth-card form').getBoundingClientRect().top,
  error: error ? error.textContent : null,
  fits: !room || !error || error.offsetHeight <= parseFloat(getComputedStyle(room).minHeight),
};
"""

# The settings as a narrow window shows them: the switches' captions, and the referral link
# whole (its box inside the card, nothing of its text hidden).
SETTINGS_SCRIPT = """
const link = document.querySelector('.referral-link');
const card = document.querySelector('.settings-panel');
const box = link ? link.getBoundingClientRect() : null;
const cardBox = card.getBoundingClientRect();
return {
  labels: [...document.querySelectorAll('.toggle-label')].map((e) => e.textContent),
  link: link ? link.textContent : null,
  linkWhole: link ? link.scrollWidth <= link.clientWidth && link.scrollHeight <= link.clientHeight
    && box.left >= cardBox.left && box.right <= cardBox.right : null,
  copy: [...document.querySelectorAll('.referral-link-row .btn')].map((e) => e.textContent),
  devices: [...document.querySelectorAll('.device-panel-title strong')].map((e) => e.textContent),
  deviceHint: [...document.querySelectorAll('.referral-section .toggle-hint')]
    .map((e) => e.textContent).find((t) => t.startsWith('Отвяжите')) || null,
};
"""

# The two mode buttons: which is chosen, which has the keyboard focus, and the ring of each.
MODES_SCRIPT = """
return [...document.querySelectorAll('.mode-btn')].map((b) => {
  const active = document.activeElement;
  const style = getComputedStyle(b);
  return {
    label: b.firstElementChild.textContent,
    chosen: b.classList.contains('mode-btn--active'),
    focused: active === b && b.matches(':focus-visible'),
    focus: active === b ? 'focused' : (active ? active.tagName + '.' + active.className : null),
    ring: `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}`,
    background: style.backgroundColor,
  };
});
"""


def capture(window, path):
    """A picture of the window as the X server has it (WebKit's own snapshot, which WebDriver's
    screenshot command uses, never finishes with compositing switched off)."""
    done = subprocess.run(["import", "-window", window, path], capture_output=True, timeout=30)
    if done.returncode != 0:
        raise Failure(f"screenshot {path}: {done.stderr.decode(errors='replace').strip()}")


class Screen:
    def __init__(self, driver, window, artifacts):
        self.driver = driver
        self.window = window
        self.artifacts = artifacts
        self.last = None

    def read(self):
        self.last = self.driver.script(SCREEN_SCRIPT)
        return self.last

    def wait(self, test, what, timeout=WAIT_S):
        try:
            return wait_until(lambda: test(self.read()) and self.last, what, timeout)
        except Failure as failure:
            raise Failure(f"{failure}; the page shows {json.dumps(self.last, ensure_ascii=False)}")

    def shot(self, name):
        path = os.path.join(self.artifacts, name)
        capture(self.window, path)
        log(f"screenshot {path}")

    def resize(self, size):
        width, height = size
        subprocess.run(["xdotool", "windowsize", self.window, str(width), str(height)],
                       check=True, capture_output=True, timeout=30)
        wait_until(lambda: self.driver.script(
            "return [window.innerWidth, window.innerHeight]") == [width, height],
            f"the page at {width}x{height}")
        self.settle()

    def settle(self):
        """Waits two frames, so that a screenshot shows the layout just made."""
        self.driver.in_session("POST", "/execute/async", {
            "script": "const done = arguments[0];"
                      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
            "args": []})

    def scroll_to(self, selector):
        """Scrolls the page so that the element's top is at the top of the window."""
        self.driver.script("document.querySelector(arguments[0]).scrollIntoView({block: 'start'});",
                           selector)
        self.settle()

    def shot_sizes(self, name, check=None, prepare=None):
        """A screenshot at the window's start size and one at its minimum size (name-360x560),
        with `prepare` (say, a scroll) run before each and `check` at each size; the window gets
        its start size back."""
        if prepare:
            prepare()
        self.shot(name)
        if check:
            check()
        try:
            self.resize(SMALLEST_SIZE)
            if prepare:
                prepare()
            if check:
                check()
            stem, ext = os.path.splitext(name)
            self.shot(f"{stem}-{SMALLEST_SIZE[0]}x{SMALLEST_SIZE[1]}{ext}")
        finally:
            self.resize(WINDOW_SIZE)


# ---------------------------------------------------------------------------------------------
# The run inside the D-Bus session and the virtual display.

class Road:
    def __init__(self, options):
        self.options = options
        self.mark = os.environ[MARK_VARIABLE]
        self.config_dir = os.path.join(os.environ["XDG_CONFIG_HOME"], APP_ID)
        self.singbox_dir = os.path.join(os.environ["XDG_DATA_HOME"], APP_ID, "singbox")
        self.artifacts = options.artifacts
        self.service = None
        self.webdriver = None
        self.webdriver_log = None
        self.driver = None
        self.app_pid = None
        self.window = None

    # -- the helpers' processes

    def start_account_service(self):
        if port_is_taken(ACCOUNT_PORT):
            raise Failure(f"port {ACCOUNT_PORT} on 127.0.0.1 is taken: the page is built to call "
                          f"the account service there, so stop whatever listens on it first")
        env = {k: v for k, v in os.environ.items() if not k.startswith("KV_ACCOUNT_")}
        env["KV_ACCOUNT_PORT"] = str(ACCOUNT_PORT)
        if self.options.account_fixture:
            env["KV_ACCOUNT_FIXTURE"] = self.options.account_fixture
        service_log = open(os.path.join(self.artifacts, "account-service.log"), "wb")
        self.service = subprocess.Popen(["node", self.options.account_service], env=env,
                                        stdout=subprocess.PIPE, stderr=service_log)
        service_log.close()
        line = self.service.stdout.readline().decode(errors="replace").strip()
        expected = f"account service listening on http://127.0.0.1:{ACCOUNT_PORT}/v1"
        if line != expected:
            try:
                self.service.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            with open(os.path.join(self.artifacts, "account-service.log"), "rb") as file:
                said = file.read().decode(errors="replace").strip()
            raise Failure(f"the account service did not start on 127.0.0.1:{ACCOUNT_PORT} "
                          f"(is the port taken?): {said or line}")

    def start_webdriver(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        self.webdriver_log = os.path.join(self.artifacts, "program-and-webdriver.log")
        with open(self.webdriver_log, "ab") as out:
            self.webdriver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"],
                                              stdout=out, stderr=subprocess.STDOUT)
        self.driver = WebDriver(port)

        def ready():
            if self.webdriver.poll() is not None:
                raise Failure(f"WebKitWebDriver ended with {self.webdriver.returncode}")
            try:
                return self.driver.call("GET", "/status", timeout=2)
            except Failure:
                return None
        wait_until(ready, "WebKitWebDriver answering")

    def start_program(self, extra_env):
        """A WebDriver session on a new start of the program; gives the wall time at which its
        window appeared and the page's state when the first script ran."""
        binary, args = self.options.program, []
        if extra_env:
            # The driver starts the binary with its own environment: `env` adds to it and
            # replaces itself with the program, which keeps the process id.
            binary = shutil.which("env")
            args = [f"{k}={v}" for k, v in extra_env.items()] + [self.options.program]
        window_seen = {}
        # The window is looked for as long as the session may take to start, not shorter.
        stop_watching = threading.Event()

        def watch_window():
            deadline = time.monotonic() + START_WAIT_S
            while not window_seen and time.monotonic() < deadline and not stop_watching.is_set():
                found = subprocess.run(["xdotool", "search", "--name", f"^{WINDOW_TITLE}$"],
                                       capture_output=True, text=True).stdout.strip()
                if found:
                    window_seen["at"] = time.time()
                    window_seen["id"] = found.split()[0]
                    return
                time.sleep(0.02)
        watcher = threading.Thread(target=watch_window, daemon=True)
        watcher.start()
        seen = {}

        def still_starting():
            if self.webdriver.poll() is not None:
                raise Failure(f"WebKitWebDriver ended with {self.webdriver.returncode} while it "
                              f"started the program")
            pid = self.program_pid()
            if pid:
                seen["pid"] = pid
            elif "pid" in seen:
                raise Failure("the program ended while WebKitWebDriver started its session "
                              "(its output is below)")
        try:
            self.driver.start(binary, args, still_starting)
            watch = self.driver.script(SIGN_IN_WATCH_SCRIPT)
            watcher.join()
        finally:
            stop_watching.set()
        if "id" not in window_seen:
            raise Failure(f"no window named '{WINDOW_TITLE}' within {START_WAIT_S} s")
        self.window = window_seen["id"]
        self.app_pid = self.find_program()
        return window_seen["at"], watch

    def program_pid(self):
        """The running program started in this session, or None."""
        program = os.path.realpath(self.options.program)
        for pid in marked_pids(self.mark):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == program and is_alive(pid):
                    return pid
            except OSError:
                continue
        return None

    def find_program(self):
        return wait_until(self.program_pid, "the program's process")

    def stop_program(self):
        """Quits the program as the system would at log-out (SIGTERM), then ends the session."""
        pid = self.app_pid
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not is_alive(pid), "the program ending on SIGTERM")
        self.app_pid = None
        # The next start must not find the application id still owned on the bus, or it would
        # hand over to the ended program and end at once.
        wait_until(lambda: not bus_name_owned(APP_ID),
                   f"the bus name {APP_ID} free after the program ended")
        try:
            self.driver.end()
        except Failure:
            pass  # the driver may already have noticed that its browser ended

    def cleanup(self):
        if self.app_pid:
            children = list(singbox_children(self.app_pid))
            end_processes([self.app_pid] + children)
        if self.driver and self.driver.session:
            try:
                self.driver.end()
            except Failure:
                pass
        for process in (self.webdriver, self.service):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if self.service and self.service.stdout:
            self.service.stdout.close()

    # -- checks on the program's files and children

    def singbox(self):
        return singbox_children(self.app_pid)

    def service_saw(self, request_line):
        with open(os.path.join(self.artifacts, "account-service.log"), encoding="utf-8") as file:
            return any(line.startswith(request_line) for line in file)

    def settings(self):
        path = os.path.join(self.config_dir, "vpn-settings.json")
        try:
            with open(path, encoding="utf-8") as file:
                return json.load(file)
        except (OSError, ValueError):
            return None

    # -- the road

    def run(self):
        self.start_account_service()
        self.start_webdriver()
        self.first_run()
        self.stop_program()
        if self.options.real_singbox:
            return  # the second run's tunnel dies on the stand-in's command
        self.second_run()
        self.stop_program()

    def first_run(self):
        log("first start: sign-in, connect, disconnect, kill switch on")
        window_at, watch = self.start_program({})
        screen = Screen(self.driver, self.window, self.artifacts)

        screen.wait(lambda s: s["signIn"] == "Вход", "the sign-in screen")
        self.report_sign_in_time(window_at, watch)
        shown = screen.last
        if shown["signOutButton"] is not None:
            raise Failure(f"the sign-in screen has a sign-out button: {shown}")
        screen.shot("01-sign-in.png")

        self.driver.type(self.driver.element(".auth-card input[type=email]"), EMAIL)
        self.driver.type(self.driver.element(".auth-card input[type=password]"), PASSWORD)
        self.driver.click(self.driver.element(".auth-card button[type=submit]"))
        shown = screen.wait(lambda s: s["heading"] is not None and s["server"],
                            "the connection panel with its server list after sign-in")
        # Plan "Год" with 200 days left: "Год · 200 дн. · до <day> <month> <year>".
        if not re.fullmatch(r"Год · 200 дн\. · до \d{1,2} \w+ \d{4}( г\.)?", shown["line"] or ""):
            raise Failure(f"subscription line: {shown['line']!r}")
        if (shown["heading"], shown["orb"], shown["button"]) != (
                "Готов к работе", "vpn-orb", "Подключить"):
            raise Failure(f"the idle panel after sign-in: {shown}")
        if shown["signOutButton"] != "Выйти" or shown["errors"]:
            raise Failure(f"the signed-in screen: {shown}")
        screen.shot("02-signed-in.png")

        active = [value for value, disabled, _ in shown["servers"] if not disabled]
        if not active:
            raise Failure(f"no active server in the list: {shown['servers']}")
        server = active[0]
        self.driver.click(self.driver.element(f'.vpn-panel select option[value="{server}"]'))
        screen.wait(lambda s: s["server"] == server, f"server {server} chosen")
        server_text = next(text for value, _, text in shown["servers"] if value == server)
        screen.shot("03-server-chosen.png")

        self.driver.click(self.driver.element(".vpn-actions .btn-connect"))
        # The status event may come before the connect command's answer: wait for both.
        shown = screen.wait(lambda s: s["heading"] == "Подключено" and s["button"] != "…",
                            "the connected state")
        if shown["orb"] != "vpn-orb vpn-orb--on" or shown["line"] != server_text or \
                shown["button"] != "Отключить" or shown["errors"]:
            raise Failure(f"the connected panel: {shown}")
        tunnel = wait_until(self.singbox, "a `sing-box run` child of the program")
        if [os.path.basename(path) for path in tunnel.values()] != ["active.json"]:
            raise Failure(f"sing-box children while connected: {tunnel}")
        screen.shot_sizes("04-connected.png")
        if self.options.while_connected:
            done = subprocess.run(self.options.while_connected, shell=True, capture_output=True,
                                  text=True, timeout=WAIT_S)
            if done.returncode != 0:
                raise Failure(f"while connected, `{self.options.while_connected}` failed "
                              f"({done.returncode}): {done.stderr.strip()}")
            log(f"while connected: `{self.options.while_connected}` succeeded")

        self.driver.click(self.driver.element(".vpn-actions .btn-connect"))
        shown = screen.wait(lambda s: s["heading"] == "Готов к работе" and s["button"] != "…",
                            "the disconnected state")
        if shown["orb"] != "vpn-orb" or shown["button"] != "Подключить" or shown["errors"]:
            raise Failure(f"the disconnected panel: {shown}")
        wait_until(lambda: not self.singbox(), "no sing-box child after disconnecting")
        screen.shot("05-disconnected.png")

        settings = self.settings()
        if settings is not None and settings.get("kill_switch") is not False:
            raise Failure(f"kill switch on before it was switched on: {settings}")
        screen.wait(lambda s: s["killSwitch"] is False, "the kill-switch box, cleared")
        self.driver.click(self.driver.element(
            "//label[contains(@class, 'toggle-row')]"
            "[.//*[contains(@class, 'toggle-label') and text() = 'Защита при обрыве']]//input",
            "xpath"))
        screen.wait(lambda s: s["killSwitch"] is True, "the kill-switch box ticked")
        wait_until(lambda: (self.settings() or {}).get("kill_switch") is True,
                   f"\"kill_switch\": true in {self.config_dir}/vpn-settings.json")
        screen.shot("06-kill-switch-on.png")
        self.long_program_name(screen)

    def long_program_name(self, screen):
        """Split tunnelling with a long program name, at both window sizes; then undone, so the
        second start connects as before."""
        toggle = ("//label[contains(@class, 'toggle-row')][.//*[contains(@class, 'toggle-label') "
                  "and text() = 'Исключения приложений']]//input")
        self.driver.click(self.driver.element(toggle, "xpath"))
        self.driver.type(self.driver.element(".process-add-row input"), LONG_PROGRAM)
        self.driver.click(self.driver.element(
            "//*[contains(@class, 'process-add-row')]/button[text() = 'Добавить']", "xpath"))
        wait_until(lambda: (self.settings() or {}).get("split_tunnel_processes") == [LONG_PROGRAM],
                   "the long program name saved")
        self.driver.script("document.querySelector('.process-list')"
                           ".scrollIntoView({block: 'center'});")

        def check():
            shown = wait_until(lambda: self.driver.script(SPLIT_LAYOUT_SCRIPT),
                               "the split-tunnel layout")
            expected_name = os.path.splitext(os.path.basename(LONG_PROGRAM))[0]
            tops = shown["rowTops"]
            if shown["name"] != expected_name or shown["title"] != LONG_PROGRAM or \
                    not shown["cut"] or not shown["removeOneLine"] or not shown["rowOneLine"] or \
                    max(tops) - min(tops) > 2:
                raise Failure(f"the split-tunnel entry's layout: {shown}")
        screen.shot_sizes("06b-long-program-name.png", check)

        self.driver.click(self.driver.element(".process-item .btn"))
        self.driver.click(self.driver.element(toggle, "xpath"))
        wait_until(lambda: (self.settings() or {}).get("split_tunnel_enabled") is False and
                   self.settings().get("split_tunnel_processes") == [],
                   "split tunnelling off again")
        self.driver.script("window.scrollTo(0, 0);")

    def second_run(self):
        log("second start, the tunnel set to die after 3 s: kill switch, then sign-out")
        self.start_program(TUNNEL_DEATH)
        screen = Screen(self.driver, self.window, self.artifacts)
        shown = screen.wait(lambda s: s["heading"] is not None and s["server"],
                            "the connection panel (still signed in) after the new start")
        if shown["heading"] != "Готов к работе" or shown["orb"] != "vpn-orb":
            raise Failure(f"the panel after the new start: {shown}")
        screen.wait(lambda s: s["killSwitch"] is True, "the kill-switch box still ticked")
        screen.shot("07-started-again.png")

        kill_switch_file = os.path.join(self.singbox_dir, "kill-switch.json")
        if os.path.exists(kill_switch_file):
            raise Failure(f"{kill_switch_file} exists before the tunnel died")
        self.driver.click(self.driver.element(".vpn-actions .btn-connect"))
        shown = screen.wait(
            lambda s: s["heading"] == "Интернет заблокирован" and s["button"] != "…",
            "the blocked state after the tunnel died")
        if shown["orb"] != "vpn-orb vpn-orb--ks" or \
                shown["line"] != "Подключитесь снова, чтобы открыть доступ в сеть" or \
                shown["button"] != "Отключить":
            raise Failure(f"the blocked panel: {shown}")
        if not os.path.isfile(kill_switch_file):
            raise Failure(f"the page shows the block but {kill_switch_file} is missing")
        running = wait_until(self.singbox, "the kill-switch sing-box child")
        if list(running.values()) != [kill_switch_file]:
            raise Failure(f"sing-box children while blocked: {running}")
        screen.shot_sizes("08-internet-blocked.png")

        # The sign-out must stop sing-box before the sign-in screen comes: the moment the child
        # is gone (watched here every millisecond) against the moment the page put the sign-in
        # card into the document.
        self.driver.script(SIGN_IN_WATCH_SCRIPT)
        gone = watch_ending(list(running))
        self.driver.click(self.driver.element(".header-actions button"))
        screen.wait(lambda s: s["signIn"] == "Вход", "the sign-in screen after signing out")
        card_at = wait_until(
            lambda: self.driver.script("return window.__kvSignInWatch")["insertedAt"],
            "the moment the sign-in card came") / 1000
        gone_at = gone()
        left = self.singbox()
        if left or gone_at is None:
            raise Failure(f"sing-box still runs when the sign-in screen is back: {left}")
        if gone_at > card_at:
            raise Failure(f"the sign-in screen came {(gone_at - card_at) * 1000:.1f} ms before "
                          f"sing-box ended: the sign-out must disconnect first")
        log(f"sign-out: sing-box ended {(card_at - gone_at) * 1000:.1f} ms before the sign-in "
            f"screen came")
        if not self.service_saw("POST /v1/auth/logout 204"):
            raise Failure("the sign-out did not end the sign-in at the account service")
        screen.shot("09-signed-out.png")
        self.device_limit_road(screen)

    def device_limit_road(self, screen):
        """From the sign-in screen: a sign-in error in the card's kept room; the account whose
        device slots are full, its servers refused; a slot freed in the devices section brings
        them back and binds this computer as a Linux device; the settings at both sizes (the
        autostart caption, the whole referral link), the split-tunnel modes with keyboard focus
        apart from the choice, and the program chooser's title."""
        log("the device limit: sign-in error, servers refused, a slot freed, the settings")
        email = self.driver.element(".auth-card input[type=email]")
        password = self.driver.element(".auth-card input[type=password]")
        self.driver.type(email, FULL_EMAIL)
        before = self.driver.script(SIGN_IN_ERROR_SCRIPT)
        self.driver.type(password, "short")
        self.driver.click(self.driver.element(".auth-card button[type=submit]"))
        after = wait_until(lambda: (lambda r: r if r["error"] else None)(
            self.driver.script(SIGN_IN_ERROR_SCRIPT)), "the sign-in card's error")
        if after["error"] != SHORT_PASSWORD_TEXT or abs(after["formTop"] - before["formTop"]) > 0.5:
            raise Failure(f"the sign-in error moved the form: before {before}, after {after}")

        def error_fits():
            shown = self.driver.script(SIGN_IN_ERROR_SCRIPT)
            if not shown["fits"]:
                raise Failure(f"the sign-in error is taller than its room: {shown}")
        screen.shot_sizes("10-sign-in-error.png", error_fits)

        self.driver.clear(password)
        self.driver.type(password, FULL_PASSWORD)
        self.driver.click(self.driver.element(".auth-card button[type=submit]"))
        shown = screen.wait(lambda s: s["heading"] is not None and not s["loadingServers"] and
                            s["errors"], "the connection panel refused by the device limit")
        if shown["errors"] != [DEVICE_LIMIT_TEXT] or shown["servers"] or \
                shown["button"] != "Подключить" or not shown["buttonDisabled"]:
            raise Failure(f"the panel at the device limit: {shown}")
        wait_until(lambda: self.driver.script(SETTINGS_SCRIPT)["devices"] == ["Android", "iOS"],
                   "the two bound devices listed")
        screen.shot_sizes("11-device-limit.png")

        # The confirmation is the web view's own dialog, which WebDriver does not see here.
        self.driver.script("window.confirm = () => true;")
        screen.scroll_to(".device-panel-list")
        self.driver.click(self.driver.element(
            "//li[contains(@class, 'device-panel-item')]//button[text() = 'Отвязать']", "xpath"))
        shown = screen.wait(lambda s: s["server"] and not s["errors"] and not s["buttonDisabled"],
                            "the servers after a device slot was freed")
        devices = wait_until(lambda: (lambda r: r if "Linux" in r["devices"] else None)(
            self.driver.script(SETTINGS_SCRIPT)), "this computer bound as a Linux device")
        if sorted(devices["devices"]) != ["Linux", "iOS"] or \
                not devices["deviceHint"].endswith("Использовано: 2 / 2."):
            raise Failure(f"the devices after the slot was freed: {devices}")
        if not self.service_saw("DELETE /v1/devices/"):
            raise Failure("the account service saw no unbinding")
        screen.shot_sizes("12-device-slot-freed.png", prepare=lambda: screen.scroll_to(".shell"))
        screen.shot_sizes("12b-devices-after-unbinding.png",
                          prepare=lambda: screen.scroll_to(".device-panel-list"))

        def settings_whole():
            shown = self.driver.script(SETTINGS_SCRIPT)
            if shown["labels"][1] != "Запускать при входе в систему" or \
                    not shown["link"] or not shown["link"].startswith("https://") or \
                    not shown["linkWhole"] or shown["copy"] != ["Копировать"]:
                raise Failure(f"the settings as shown: {shown}")
        screen.shot_sizes("13-settings.png", settings_whole,
                          prepare=lambda: screen.scroll_to(".settings-panel"))
        screen.shot_sizes("13b-referral-link.png", settings_whole,
                          prepare=lambda: screen.scroll_to(".referral-link-row"))
        self.split_modes_and_chooser(screen)

    def split_modes_and_chooser(self, screen):
        """The chosen mode and the keyboard focus look different; "Обзор" opens a chooser with a
        title of its own, cancelled again."""
        toggle = self.driver.element(
            "//label[contains(@class, 'toggle-row')][.//*[contains(@class, 'toggle-label') "
            "and text() = 'Исключения приложений']]//input", "xpath")
        self.driver.click(toggle)
        wait_until(lambda: (self.settings() or {}).get("split_tunnel_enabled") is True,
                   "split tunnelling on")
        # From the chosen "Исключить" one Tab press on to "Только выбранные": focus by keyboard.
        # The page draws focus only in the active window, and the display has no window manager
        # to make it so.
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], check=True,
                       capture_output=True, timeout=30)
        self.driver.script("document.querySelector('.mode-btn--active').focus();")
        self.driver.press(TAB_KEY)

        def focus_apart():
            modes = self.driver.script(MODES_SCRIPT)
            chosen = [m for m in modes if m["chosen"]]
            focused = [m for m in modes if m["focused"]]
            if [m["label"] for m in chosen] != ["Исключить"] or \
                    [m["label"] for m in focused] != ["Только выбранные"] or \
                    chosen[0]["ring"] == focused[0]["ring"] or \
                    chosen[0]["background"] == focused[0]["background"]:
                raise Failure(f"the chosen mode and the focused one: {modes}")
        screen.shot_sizes("14-split-modes.png", focus_apart,
                          prepare=lambda: screen.scroll_to(".split-section"))

        self.driver.click(self.driver.element(
            "//*[contains(@class, 'process-add-row')]/button[text() = 'Обзор']", "xpath"))
        chooser = wait_until(lambda: subprocess.run(
            ["xdotool", "search", "--name", f"^{PROGRAM_CHOOSER_TITLE}$"],
            capture_output=True, text=True).stdout.split(),
            f"a window named '{PROGRAM_CHOOSER_TITLE}'")[0]
        # The chooser is a window of its own: the whole screen is taken.
        capture("root", os.path.join(self.artifacts, "15-program-chooser.png"))
        subprocess.run(["xdotool", "windowfocus", "--sync", chooser, "key", "Escape"],
                       check=True, capture_output=True, timeout=30)
        wait_until(lambda: not subprocess.run(
            ["xdotool", "search", "--name", f"^{PROGRAM_CHOOSER_TITLE}$"],
            capture_output=True, text=True).stdout.strip(), "the program chooser closed")
        if (self.settings() or {}).get("split_tunnel_processes") != []:
            raise Failure(f"a cancelled chooser changed the list: {self.settings()}")

    def report_sign_in_time(self, window_at, watch):
        def probe():
            record = self.driver.script("return window.__kvSignInWatch") or {}
            return record if record.get("drawnAt") or record.get("alreadyThereAt") else None
        record = wait_until(probe, "the sign-in screen's drawing time")
        if record.get("drawnAt"):
            log(f"time from window creation to sign-in screen drawn: "
                f"{record['drawnAt'] - window_at * 1000:.0f} ms "
                f"(page at the first script: {watch})")
        else:
            log(f"time from window creation to sign-in screen drawn: at most "
                f"{record['alreadyThereAt'] - window_at * 1000:.0f} ms (drawn before the first "
                f"script ran)")


# ---------------------------------------------------------------------------------------------
# Outside: checks, the stand-in in place, a fresh home, the session and display, the clean-up.

def put_standin_in_place(options):
    """The program finds sing-box in the build tree's "binaries" folder: the stand-in goes there."""
    standin = os.path.realpath(options.standin)
    exe_dir = os.path.dirname(os.path.realpath(options.program))
    names = ["sing-box-x86_64-unknown-linux-gnu", "sing-box"]
    # Looked at before the build tree's folder: these must not hold another sing-box.
    for folder in (exe_dir, os.path.join(exe_dir, "binaries")):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and os.path.realpath(path) != standin:
                raise Failure(f"{path} would be run instead of the sing-box stand-in")
    binaries = os.path.join(options.build_dir, "binaries")
    os.makedirs(binaries, exist_ok=True)
    triple = os.path.join(binaries, names[0])
    if os.path.isfile(triple) and os.path.realpath(triple) != standin:
        raise Failure(f"{triple} would be run instead of the sing-box stand-in")
    link = os.path.join(binaries, "sing-box")
    if os.path.lexists(link):
        if os.path.realpath(link) == standin:
            return
        if not os.path.islink(link) or os.path.exists(link):
            raise Failure(f"{link} is another sing-box; this test runs the stand-in "
                          f"({standin}): move it away first")
        os.remove(link)  # a dangling link
    os.symlink(standin, link)


def real_program_folder(options):
    return os.path.join(options.artifacts, "program")


def put_real_singbox_in_place(options):
    """The program is looked for beside itself first: a hard link to it in a folder of its own,
    with the real sing-box beside it, runs the real one and leaves the build's folders alone."""
    folder = real_program_folder(options)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    program = os.path.join(folder, os.path.basename(options.program))
    try:
        os.link(options.program, program)
    except OSError:
        shutil.copy2(options.program, program)
    os.symlink(os.path.abspath(options.real_singbox), os.path.join(folder, "sing-box"))


def port_is_taken(port):
    with socket.socket() as probe:
        probe.settimeout(1)
        if probe.connect_ex(("127.0.0.1", port)) == 0:
            return True
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


def outside(options):
    missing = [tool for tool in ("Xvfb", "dbus-daemon", "WebKitWebDriver") if not shutil.which(tool)]
    if missing:
        print(f"SKIPPED: {' and '.join(missing)} not installed "
              "(apt-get install --no-install-recommends xvfb dbus webkit2gtk-driver)")
        return 77
    for tool in ("gdbus", "node", "xdotool", "import", "env"):
        if not shutil.which(tool):
            raise Failure(f"{tool} is missing (scripts/install-deps)")
    for path in (options.program, options.standin, options.account_service):
        if not os.path.isfile(path):
            raise Failure(f"{path} is missing: build karvessa-vpn and singbox_standin first")
    if options.real_singbox:
        put_real_singbox_in_place(options)
    else:
        put_standin_in_place(options)

    env = {k: v for k, v in os.environ.items() if not k.startswith(("KV_STANDIN_", "KARVESSA_"))}
    env.update({
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
        "KV_AUTOMATION": "1",
        INSIDE_VARIABLE: "1",
    })
    os.makedirs(options.artifacts, exist_ok=True)
    for name in os.listdir(options.artifacts):
        if name.endswith((".png", ".log")):
            os.remove(os.path.join(options.artifacts, name))
    # The session bus and the services it starts write their chatter here.
    session_log = os.path.join(options.artifacts, "session.log")
    program_log = os.path.join(options.artifacts, "program-and-webdriver.log")
    # Each attempt gets a session of its own: a fresh HOME and XDG folders, its own display, bus
    # and network; session.py ends everything it started, also on a timeout or a signal.
    network = [] if options.shared_network else ["--private-network"]
    command = [sys.executable, session.__file__, *network, "--screen", "1280x800x24",
               "--log", session_log, "--limit", str(INSIDE_LIMIT_S), "--",
               sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
    # A program that could not open its display says nothing about the program: such a run is
    # repeated once, from nothing.
    for attempt in (1, 2):
        if os.path.exists(program_log):
            os.remove(program_log)
        with open(session_log, "ab") as chatter:
            code = subprocess.run(command, env=env, stderr=chatter).returncode
        display_refused = False
        if code != 0 and os.path.exists(program_log):
            with open(program_log, "rb") as file:
                display_refused = b"cannot open the display" in file.read()
        if attempt == 1 and display_refused:
            print("note: the program could not open the virtual display; running once more in a "
                  "fresh session")
            continue
        break
    if code != 0 and code != 77:
        with open(session_log, "rb") as file:
            tail = file.read().decode(errors="replace").splitlines()[-30:]
        print(f"--- {session_log} (last lines)\n" + "\n".join(tail))
    return code


def inside(options):
    # Below the session's own limit, so that the clean-up and the report below still run.
    inside_limit = INSIDE_LIMIT_S - 60

    def too_long(*_):
        raise Failure(f"the run did not end within {inside_limit} s")
    signal.signal(signal.SIGALRM, too_long)
    signal.alarm(inside_limit)
    if options.real_singbox:
        options.program = os.path.join(real_program_folder(options),
                                       os.path.basename(options.program))
    road = Road(options)
    try:
        road.run()
    except Failure as failure:
        print(f"FAIL: {failure}", flush=True)
        try:
            capture(road.window or "root", os.path.join(road.artifacts, "failure.png"))
        except (Failure, OSError, subprocess.SubprocessError):
            pass
        if road.webdriver_log and os.path.exists(road.webdriver_log):
            with open(road.webdriver_log, "rb") as file:
                tail = file.read().decode(errors="replace").splitlines()[-30:]
            print("--- program and WebKitWebDriver output (last lines)\n" + "\n".join(tail))
        return 1
    finally:
        road.cleanup()
        for name in ("sing-box.log",):
            path = os.path.join(road.singbox_dir, name)
            if os.path.exists(path):
                shutil.copy(path, os.path.join(road.artifacts, name))
    print(f"PASS: main road (screenshots in {options.artifacts})", flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--account-service", required=True)
    parser.add_argument("--artifacts", required=True)
    # The real sing-box instead of the stand-in (tests/e2e/real_tunnel runs it so, inside its
    # client namespace): only the first run, and the command below must succeed while connected.
    parser.add_argument("--real-singbox")
    parser.add_argument("--while-connected", help="a shell command run while connected")
    parser.add_argument("--account-fixture", help="the account service's fixture")
    parser.add_argument("--shared-network", action="store_true",
                        help="no network namespace of its own (the caller's is private already)")
    options = parser.parse_args()
    options.artifacts = os.path.abspath(options.artifacts)
    try:
        if os.environ.get(INSIDE_VARIABLE) == "1":
            return inside(options)
        return outside(options)
    except Failure as failure:
        print(f"FAIL: {failure}", flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
