#!/usr/bin/env python3
"""A desktop session of its own for one end-to-end test run, torn down completely afterwards.

    session.py [--screen WxHxD] [--private-network] [--keep-home] [--limit S] [--log FILE]
               -- COMMAND [ARG...]

Runs COMMAND with:
- HOME and the XDG folders in a fresh temporary folder (removed afterwards); with --keep-home
  only XDG_RUNTIME_DIR is fresh (for runs that must find the user's caches, e.g. ccache's);
- its own Xvfb display: the server picks a free display number itself and reports it (-displayfd),
  so parallel runs never share or race for a number; -noreset keeps it from resetting whenever
  its last client disconnects (a reset drops the connections being set up at that moment);
- its own D-Bus session bus (a dbus-daemon of its own, whose address is read from the daemon);
- with --private-network, a network namespace of its own with only the loopback interface up, so
  fixed ports such as the account service's 127.0.0.1:8787 belong to this run alone (falls back to
  the shared network with a note where namespaces are not allowed).

Every process started here carries a mark in its environment (KV_E2E_SESSION_MARK); at the end,
also after a failure, a timeout or a signal, every marked process is ended (SIGTERM, then SIGKILL):
the display, the bus, the services it activated, the test's own children. COMMAND's exit status
is passed on; 124 when it ran past --limit.

Importable too: `isolated(...)` and `end_marked(...)` for tests written in Python.
"""

import argparse
import fcntl
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

MARK_VARIABLE = "KV_E2E_SESSION_MARK"
START_GUARD_S = 120  # hang guard for the display and the bus coming up on a loaded machine


class SessionError(Exception):
    pass


def read_proc(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as file:
            return file.read()
    except OSError:
        return None


def is_alive(pid):
    raw = read_proc(pid, "stat")
    return raw is not None and raw[raw.rindex(b")") + 2:raw.rindex(b")") + 3] != b"Z"


def marked_pids(mark):
    """The processes whose environment carries this mark: everything a session started."""
    needle = f"{MARK_VARIABLE}={mark}".encode()
    own = os.getpid()
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) != own:
            if needle in (read_proc(name, "environ") or b"").split(b"\0"):
                found.append(int(name))
    return found


def end_processes(pids, grace=5.0):
    """SIGTERM, then SIGKILL for what is still there after `grace` seconds."""
    pids = [pid for pid in pids if is_alive(pid)]
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and any(is_alive(pid) for pid in pids):
        time.sleep(0.05)
    for pid in pids:
        if is_alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def end_marked(mark):
    # Twice: a process may start another while the first round ends it.
    for _ in range(2):
        end_processes(marked_pids(mark))


def _start_reporting(command, env, what, log):
    """Starts a server that writes one line to the descriptor named by "{fd}" in its arguments
    once it is ready; gives (process, line)."""
    read_end, write_end = os.pipe()
    args = [part.replace("{fd}", str(write_end)) for part in command]
    process = subprocess.Popen(args, env=env, pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                               stdout=log, stderr=log)
    os.close(write_end)
    text = b""
    deadline = time.monotonic() + START_GUARD_S
    try:
        while not text.endswith(b"\n"):
            if time.monotonic() > deadline:
                raise SessionError(f"{what} did not come up within {START_GUARD_S} s")
            ready, _, _ = select.select([read_end], [], [], 0.5)
            if ready:
                chunk = os.read(read_end, 256)
                if not chunk:
                    break
                text += chunk
            elif process.poll() is not None:
                break
    finally:
        os.close(read_end)
    if not text.endswith(b"\n"):
        raise SessionError(f"{what} ended with {process.poll()} before it was ready "
                           f"(see {getattr(log, 'name', 'its log')})")
    return process, text.decode().strip()


def bring_loopback_up():
    """Switches the loopback interface on (a new network namespace starts with it off)."""
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(sock, siocgifflags, request))[1]
        fcntl.ioctl(sock, siocsifflags, struct.pack("16sH14x", b"lo", flags | iff_up))


def _network_prefix():
    """The command prefix that gives a run its own network namespace, or None."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    probe = [sys.executable, os.path.abspath(__file__), "--probe-network"]
    for prefix in ([unshare, "-n"], [unshare, "-rn"]):
        if prefix[1] == "-n" and os.geteuid() != 0:
            continue
        if subprocess.run(prefix + probe, capture_output=True).returncode == 0:
            return prefix
    return None


def isolated(command, screen="1280x1024x24", log_path=None, limit=None, extra_env=None,
             keep_home=False):
    """Runs command in a session of its own (see the module's text); gives its exit status."""
    work = tempfile.mkdtemp(prefix="kv-e2e-session-")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("XDG_", "DBUS_", "WAYLAND_", "DISPLAY", "XAUTHORITY"))}
    if keep_home:
        env.update({k: v for k, v in os.environ.items()
                    if k.startswith("XDG_") and k != "XDG_RUNTIME_DIR"})
    else:
        env.update({
            "HOME": os.path.join(work, "home"),
            "XDG_CONFIG_HOME": os.path.join(work, "config"),
            "XDG_DATA_HOME": os.path.join(work, "data"),
            "XDG_CACHE_HOME": os.path.join(work, "cache"),
            "XDG_STATE_HOME": os.path.join(work, "state"),
        })
    env.update({
        "XDG_RUNTIME_DIR": os.path.join(work, "run"),
        "KV_E2E_SESSION_DIR": work,
        MARK_VARIABLE: work,
    })
    env.update(extra_env or {})
    for folder in ("home", "config", "data", "cache", "state"):
        os.makedirs(os.path.join(work, folder))
    os.makedirs(os.path.join(work, "run"), mode=0o700)
    log = open(log_path or os.devnull, "ab")
    try:
        _, display = _start_reporting(
            ["Xvfb", "-displayfd", "{fd}", "-noreset", "-nolisten", "tcp", "-screen", "0", screen],
            env, "the virtual display (Xvfb)", log)
        env["DISPLAY"] = f":{display}"
        _, address = _start_reporting(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"],
            env, "the session bus (dbus-daemon)", log)
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        child = subprocess.Popen(command, env=env)
        try:
            return child.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            print(f"session: {command[0]} did not end within {limit} s", flush=True)
            return 124
        finally:
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
    finally:
        end_marked(work)
        log.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--screen", default="1280x1024x24")
    parser.add_argument("--private-network", action="store_true")
    parser.add_argument("--keep-home", action="store_true")
    parser.add_argument("--probe-network", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--limit", type=float, default=None)
    parser.add_argument("--log", default=None, help="where the display and the bus write")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    if options.probe_network:
        bring_loopback_up()
        return 0
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("no command")
    for tool in ("Xvfb", "dbus-daemon"):
        if shutil.which(tool) is None:
            print(f"SKIPPED: {tool} is not installed (scripts/install-deps)")
            return 77

    if options.private_network and os.environ.get("KV_E2E_SESSION_NETWORK") != "1":
        prefix = _network_prefix()
        if prefix is None:
            print("session: no network namespace allowed here; using the shared network",
                  flush=True)
        else:
            # Inside: this script again, which brings the loopback interface up first.
            inner = [sys.executable, os.path.abspath(__file__), "--screen", options.screen]
            if options.keep_home:
                inner.append("--keep-home")
            if options.limit is not None:
                inner += ["--limit", str(options.limit)]
            if options.log:
                inner += ["--log", options.log]
            env = dict(os.environ, KV_E2E_SESSION_NETWORK="1")
            inside = subprocess.Popen(prefix + inner + ["--"] + command, env=env)

            def forward(number, _frame):
                inside.send_signal(number)
            signal.signal(signal.SIGTERM, forward)
            signal.signal(signal.SIGINT, forward)
            return inside.wait()

    if os.environ.get("KV_E2E_SESSION_NETWORK") == "1":
        bring_loopback_up()

    def on_signal(number, _frame):
        raise SystemExit(128 + number)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        return isolated(command, options.screen, options.log, options.limit,
                        keep_home=options.keep_home)
    except SessionError as error:
        print(f"FAIL: {error}", flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
