#!/usr/bin/env bash
# The window smoke test: the program's GTK backend in a desktop session of its own
# (tests/e2e/session.py: a fresh HOME and XDG folders, its own Xvfb display and D-Bus session bus,
# everything ended afterwards), with a stand-in tray panel (a StatusNotifierWatcher).
#
#   run_smoke.sh <smoke program> <close-request helper> <artifacts folder> <build type>
#
# Checks: the window "Karvessa VPN" appears at 420 x 720, no smaller than 360 x 560; the page comes from the embedded
# table and reaches the native side (a command round trip, a rejected unknown command, a call
# refused by the permission tables); an event reaches the page; the tray item registers with
# the panel and carries its tooltip; a close request hides the window; a second start shows it
# again and ends; the page's storage is there in the next run; with KV_DEV_SERVER=1 a debug build
# loads the page from the development server (here the test's own) and the bridge answers that
# origin, while any other build keeps its embedded page. A screenshot goes to the
# artifacts folder. Exit 77 (skipped) only when Xvfb or dbus-daemon is missing.
set -euo pipefail

app=$1
close_request=$2
artifacts=$3
build_type=${4:-}
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${KV_SMOKE_INSIDE:-}" ]; then
  for tool in xdotool xprop import gdbus /usr/bin/python3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is missing (scripts/install-deps)"; exit 1; }
  done
  export KV_SMOKE_INSIDE=1
  mkdir -p "$artifacts"
  exec /usr/bin/python3 "$here/../session.py" --log "$artifacts/gtk-smoke-session.log" \
    -- "$0" "$@"
fi

source "$here/../e2e_lib.sh"

mkdir -p "$artifacts"
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export NO_AT_BRIDGE=1
# Under AddressSanitizer: leaks of the system libraries are suppressed (lsan.supp); every other
# check, and leak detection for this program's own memory, stays on. Ignored by other builds.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp:print_suppressions=0"
app_id=com.karvessavpn.desktop.smoke

kv_on_fail() {
  import -window root "$artifacts/gtk-smoke-failure.png" 2>/dev/null
}

expect_line() {
  grep -qxF "$1" "$work/app.log" || fail "expected the line: $1"
}

visible_window() {
  xdotool search --onlyvisible --name '^Karvessa VPN$' 2>/dev/null | head -n 1
}

# The stand-in panel.
/usr/bin/python3 "$here/status_notifier_watcher.py" "$work/watcher.log" &
pids+=($!)
panel_up() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null |
    grep -q true
}
# The program looks for a panel once, at its start: the panel must be there first.
wait_until "the stand-in panel on the bus" panel_up

# First run.
"$app" "$app_id" >"$work/app.log" 2>"$work/app-stderr.log" &
app_pid=$!
pids+=($app_pid)
wait_for '^READY$'
wait_for '^REPORT event '

expect_line 'REPORT loaded {"href":"karvessa://localhost/index.html","background":"rgb(16, 27, 46)"}'
expect_line 'REPORT roundtrip {"echo":"ping"}'
expect_line 'REPORT rejected "command no_such_command not found"'
expect_line 'REPORT refused "Command plugin:window|close not allowed by ACL"'
expect_line 'REPORT storage 1'
expect_line 'REPORT event {"n":1}'

has_window() { [ -n "$(visible_window)" ]; }
has_no_window() { [ -z "$(visible_window)" ]; }
wait_until "a visible window named 'Karvessa VPN'" has_window
window=$(visible_window)
geometry=$(xdotool getwindowgeometry "$window")
echo "$geometry" | grep -q 'Geometry: 420x720' || fail "window geometry: $geometry"
hints=$(xprop -id "$window" WM_NORMAL_HINTS)
echo "$hints" | grep -q 'minimum size: 360 by 560' || fail "window size hints: $hints"

# The tray item: registered with the panel, its tooltip (the item's title) set.
wait_for '^REGISTER ' "$work/watcher.log"
read -r _ bus_name item_path < <(grep '^REGISTER ' "$work/watcher.log" | head -n 1)
title=$(gdbus call --session --dest "$bus_name" --object-path "$item_path" \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title)
echo "$title" | grep -q 'Karvessa VPN — отключено' || fail "tray item title: $title"
grep -q 'no system tray' "$work/app-stderr.log" && fail "reported a missing tray although one runs"

sleep 0.5
import -window root "$artifacts/gtk-smoke.png" || fail "no screenshot"

# A close request hides the window; the program keeps running.
"$close_request" "$window"
wait_for '^CLOSE_PREVENTED$'
wait_until "the window hidden after the close request" has_no_window
kill -0 "$app_pid" 2>/dev/null || fail "the program ended on a close request"

# A second start shows the running one's window and ends.
"$app" "$app_id" >"$work/second.log" 2>&1 || fail "the second start failed"
grep -qx HANDED_OVER "$work/second.log" || fail "the second start did not hand over"
wait_until "the window back after the second start" has_window

kill -TERM "$app_pid"
wait "$app_pid" || fail "the program ended with $?"
expect_line 'EXIT 0'

# Next run: the page's storage is still there. The log is emptied here, not by the background
# start's own redirection, which may come after the waits below have read the last run's lines.
: >"$work/app.log"
"$app" "$app_id" >>"$work/app.log" 2>"$work/app-stderr.log" &
app_pid=$!
pids+=($app_pid)
wait_for '^REPORT storage '
expect_line 'REPORT storage 2'
kill -TERM "$app_pid"
wait "$app_pid" || fail "the second run ended with $?"

# The development server: only a debug build follows KV_DEV_SERVER=1.
python3 - "$here/../../fixtures/web-smoke" "$work/http.port" >"$work/http.log" 2>&1 <<'PY' &
import functools, http.server, os, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
with open(sys.argv[2] + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[2] + '.tmp', sys.argv[2])
server.serve_forever()
PY
pids+=($!)
http_up() { [ -s "$work/http.port" ]; }
wait_until "the test's page server" http_up
port=$(cat "$work/http.port")
: >"$work/app.log"
KV_DEV_SERVER=1 KV_SMOKE_DEV_PORT=$port "$app" "$app_id" >>"$work/app.log" 2>"$work/app-stderr.log" &
app_pid=$!
pids+=($app_pid)
wait_for '^REPORT listening '
if [ "$build_type" = Debug ]; then
  expect_line "REPORT loaded {\"href\":\"http://localhost:$port/index.html\",\"background\":\"rgb(16, 27, 46)\"}"
else
  expect_line 'REPORT loaded {"href":"karvessa://localhost/index.html","background":"rgb(16, 27, 46)"}'
fi
expect_line 'REPORT roundtrip {"echo":"ping"}'
expect_line 'REPORT refused "Command plugin:window|close not allowed by ACL"'
kill -TERM "$app_pid"
wait "$app_pid" || fail "the development server run ended with $?"

echo "PASS: gtk smoke (screenshot: $artifacts/gtk-smoke.png)"
